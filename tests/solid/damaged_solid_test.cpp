// Damaged solid archives: every damage to a stored frame or to the stream it
// holds fails `vex test` (and `vex list` where the members come from the
// stream) with its own error, and no spool file is left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "support/archive_maker.h"
#include "support/chunked_archive_maker.h"
#include "support/run_program.h"
#include "support/solid_archive/solid_archive_writer.h"
#include "support/vex_runner.h"

namespace vex {
namespace {

using testing::lengthPrefixed;
using testing::leb128;
using testing::RunResult;
using testing::runVex;
using testing::SolidArchiveOptions;
using testing::SolidStreamOfTree;
using testing::TempDir;

class DamagedSolidArchives : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::makeDirs(dir_ / "src/docs");
    testing::writeFile(dir_ / "src/docs/a.txt", testing::wordText(50000, 1));
    testing::writeFile(dir_ / "src/docs/b.txt", testing::wordText(50000, 2));
    testing::writeFile(dir_ / "src/empty", "");
    environment_.environment = {"VEX_SPOOL_DIR=" + spool_.path()};
  }

  SolidStreamOfTree tree(SolidStreamKind kind = SolidStreamKind::Entries) {
    auto made = testing::solidStreamOf(dir_ / "src", kind, MetadataProfile::Exact);
    EXPECT_TRUE(made.ok()) << errorName(made.error());
    return made.ok() ? *made : SolidStreamOfTree{};
  }

  testing::SolidArchiveFacts store(const SolidStreamOfTree& stream, const SolidArchiveOptions& options) {
    auto stored = testing::storeSolidArchive(stream, archive_, options);
    EXPECT_TRUE(stored.ok()) << errorName(stored.error());
    return stored.ok() ? *stored : testing::SolidArchiveFacts{};
  }

  // `vex test`, and `vex list` when asked, end with `error` and leave no spool file.
  void expectRefused(const std::string& label, const std::vector<std::string>& errors, bool listToo) {
    std::vector<std::vector<std::string>> commands = {{"test", archive_}, {"test", archive_, "--json"}};
    if (listToo) commands.push_back({"list", archive_});
    for (const std::vector<std::string>& command : commands) {
      RunResult result = runVex(command, environment_);
      EXPECT_EQ(result.exitCode, 1) << label << " " << command[0] << "\n" << result.out;
      bool named = false;
      for (const std::string& error : errors) named |= result.err.find("error: " + error + "\n") != std::string::npos;
      EXPECT_TRUE(named) << label << " " << command[0] << ": " << result.err;
      EXPECT_TRUE(testing::listDir(spool_.path()).empty()) << label << " " << command[0];
    }
  }

  TempDir dir_;
  TempDir spool_;
  std::string archive_ = dir_ / "damaged.vex";
  testing::RunOptions environment_;
};

TEST_F(DamagedSolidArchives, DamagedEntryStreams) {
  const SolidStreamOfTree good = tree();
  struct Case {
    const char* name;
    std::function<void(SolidStreamOfTree&, SolidArchiveOptions&)> damage;
    const char* error;
    bool listToo;
  } cases[] = {
      {"unknown entry kind",
       [](SolidStreamOfTree& t, SolidArchiveOptions&) {
         const size_t at = t.stream.find(lengthPrefixed("src/empty"));
         ASSERT_NE(at, std::string::npos);
         t.stream[at - 1] = '\2';
       },
       "UnsupportedSolidEntryType", true},
      {"duplicate path",
       [](SolidStreamOfTree& t, SolidArchiveOptions&) {
         const size_t at = t.stream.find("src/docs/b.txt");
         ASSERT_NE(at, std::string::npos);
         t.stream[at + 9] = 'a';
       },
       "DuplicateOutputPath", true},
      {"trailing byte", [](SolidStreamOfTree& t, SolidArchiveOptions&) { t.stream += '\0'; }, "TrailingSolidBytes",
       true},
      {"file count one off", [](SolidStreamOfTree& t, SolidArchiveOptions& o) { o.declaredFiles = t.files + 1; },
       "FileCountMismatch", false},
      {"link without entry representation 3",
       [](SolidStreamOfTree& t, SolidArchiveOptions&) {
         // One more entry in the stream, a link the manifest was never told of.
         t.stream.replace(5, 1, leb128(t.entries.size() + 1));
         t.stream += std::string(1, '\3') + lengthPrefixed("src/zlink") + leb128(0777) + leb128(1) + lengthPrefixed("empty");
       },
       "UnsupportedSolidEntryType", true},
  };
  for (const auto& c : cases) {
    for (testing::SolidManifestForm form : {testing::SolidManifestForm::Json, testing::SolidManifestForm::Binary}) {
      SolidStreamOfTree damaged = good;
      SolidArchiveOptions options;
      options.manifest = form;
      c.damage(damaged, options);
      store(damaged, options);
      expectRefused(c.name, {c.error}, c.listToo);
    }
  }
}

// A manifest whose digest describes another stream than the one stored:
// whatever reads the stream refuses it, the listing included.
TEST_F(DamagedSolidArchives, ADigestOfAnotherStream) {
  const SolidStreamOfTree good = tree();
  SolidArchiveOptions options;
  options.manifest = testing::SolidManifestForm::Binary;
  const testing::SolidArchiveFacts facts = store(good, options);
  ASSERT_EQ(facts.manifestCodec, "vex-binary-v1");
  std::string manifest = facts.manifest;
  const size_t digest = manifest.find(testing::referenceSha256(good.stream).substr(0, 24));
  ASSERT_NE(digest, std::string::npos);
  manifest[digest + 5] ^= 0x01;
  const std::string payload = testing::readFile(archive_).substr(8, facts.payloadBytes);
  testing::writeFile(archive_, testing::makeArchive(payload, manifest, testing::MadeTrailer::Long));
  expectRefused("digest of another stream", {"SolidStreamDigestMismatch"}, true);
}

TEST_F(DamagedSolidArchives, CompactDeltaOutOfRange) {
  TempDir one;
  testing::makeDirs(one / "a");
  testing::writeFile(one / "a/b", "xyz");
  auto made = testing::solidStreamOf(one / "a", SolidStreamKind::Compact, MetadataProfile::Exact);
  ASSERT_TRUE(made.ok());
  // A file one nanosecond older than a directory dated 0.
  made->stream = "VS3" + lengthPrefixed("a") + leb128(0755) + leb128(0644) + leb128(0) + leb128(1) + lengthPrefixed("b") + leb128(3) + "xyz";
  SolidArchiveOptions options;
  options.stream = SolidStreamKind::Compact;
  store(*made, options);
  expectRefused("compact delta", {"InvalidMtimeDelta"}, true);
}

TEST_F(DamagedSolidArchives, DamagedFrames) {
  const SolidStreamOfTree good = tree();
  for (SolidFrameCodec codec : {SolidFrameCodec::Zstd, SolidFrameCodec::Xz, SolidFrameCodec::Brotli}) {
    SCOPED_TRACE(static_cast<int>(codec));
    SolidArchiveOptions options;
    options.codec = codec;
    options.manifest = testing::SolidManifestForm::Binary;
    const testing::SolidArchiveFacts facts = store(good, options);
    const std::string archive = testing::readFile(archive_);
    const std::string payload = archive.substr(8, facts.payloadBytes);

    // A flipped byte inside the stored frame: the decoder or the digest sees
    // it, also when only the members are read.
    std::string flipped = archive;
    flipped[8 + facts.payloadBytes / 2] ^= 0x10;
    testing::writeFile(archive_, flipped);
    // Brotli frames are decoded in memory, whose decoder names every damage
    // CodecFailed and a stream past its declared size StreamTooLong.
    const bool inMemory = codec == SolidFrameCodec::Brotli;
    expectRefused("flipped byte",
                  inMemory ? std::vector<std::string>{"CodecFailed", "SolidStreamDigestMismatch"}
                           : std::vector<std::string>{"StreamCorrupt", "SolidStreamDigestMismatch", "StreamTruncated"},
                  true);

    // A frame cut short: the payload region ends before the frame does. An
    // xz stream cut short is malformed to its decoder.
    testing::writeFile(archive_, testing::makeArchive(payload.substr(0, payload.size() - 7), facts.manifest,
                                                      testing::MadeTrailer::Long));
    const char* truncated = inMemory ? "CodecFailed" : codec == SolidFrameCodec::Xz ? "StreamCorrupt" : "StreamTruncated";
    expectRefused("truncated frame", {truncated}, true);

    // A declared size smaller than the frame's output stops the decoder there.
    SolidArchiveOptions declared = options;
    declared.manifest = testing::SolidManifestForm::Json;
    declared.declaredRawSize = good.stream.size() - 1;
    store(good, declared);
    expectRefused("declared size", {inMemory ? "StreamTooLong" : "SpoolBudgetExceeded"}, true);
  }
}

}  // namespace
}  // namespace vex
