// Inputs the fuzzer once tripped over, kept so they stay harmless: each opens
// or fails with its named error, and its bytes as a manifest load or fail.
#include <gtest/gtest.h>

#include <filesystem>

#include "container/load_manifest.h"
#include "container/open_archive.h"
#include "core/failure_detail.h"
#include "support/run_program.h"

namespace vex {
namespace {

TEST(FuzzRegressions, FixturesFailCleanly) {
  const std::filesystem::path fixtures = std::filesystem::path(VEX_TEST_SOURCE_DIR) / "container" / "fixtures";
  struct Expected {
    const char* prefix;
    ErrorCode open;
    ErrorCode load;
  } expectations[] = {
      // Legacy trailers around an empty manifest: opening works, loading refuses.
      {"fuzz-empty-manifest-", ErrorCode::None, ErrorCode::UnreadableManifest},
      // Digest trailers around an empty manifest whose digest does not match.
      {"fuzz-empty-digest-", ErrorCode::ManifestDigestMismatch, ErrorCode::None},
  };
  size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(fixtures)) {
    const std::string name = entry.path().filename().string();
    const Expected* expected = nullptr;
    for (const Expected& e : expectations) {
      if (name.starts_with(e.prefix)) expected = &e;
    }
    ASSERT_NE(expected, nullptr) << "no expectation for " << name;
    ++seen;
    Result<OpenedArchive> opened = openArchive(nullptr, SystemIo::posix(), entry.path().string());
    EXPECT_EQ(opened.ok() ? ErrorCode::None : opened.error(), expected->open) << name;
    if (opened.ok()) {
      Result<Manifest> loaded = loadManifest(nullptr, opened->manifest.view());
      EXPECT_EQ(loaded.ok() ? ErrorCode::None : loaded.error(), expected->load) << name;
    }
    // The whole file as manifest bytes: any named outcome, no crash.
    Result<Manifest> asManifest = loadManifest(nullptr, testing::readFile(entry.path().string()));
    EXPECT_FALSE(asManifest.ok()) << name;
  }
  EXPECT_GE(seen, 8u);
  clearFailureDetailForTesting();
}

}  // namespace
}  // namespace vex
