// The stored form of a manifest: the smallest readable one, candidates that
// cannot get their memory skipped.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <csignal>
#include <string>

#include "codec/codec_decode.h"
#include "container/manifest_codec_choice.h"
#include "core/cancel.h"

namespace vex {
namespace {

// Text that every codec shrinks.
std::string repetitive(size_t length) {
  // Cycling through 97 distinct lines keeps the text repetitive at any length; the last line is
  // cut to give exactly `length` bytes.
  std::string text;
  for (size_t i = 0; text.size() < length; ++i) text += "member/path/" + std::to_string(i % 97) + "\n";
  text.resize(length);
  return text;
}

BudgetBuffer bufferOf(BudgetAllocator& budget, std::string_view bytes) {
  BudgetBuffer buffer(&budget);
  EXPECT_TRUE(buffer.append(bytes).ok());
  return buffer;
}

// With no '+', rfind gives npos and npos + 1 wraps to 0, so the whole name is returned.
std::string_view codecBehind(std::string_view name) { return name.substr(name.rfind('+') + 1); }

TEST(ManifestCodecChoice, ATinyManifestStaysAsItIs) {
  BudgetAllocator budget(1ull << 30, 1);
  // A three-byte manifest stays raw: the codec name has no suffix and the bytes are unchanged.
  BudgetBuffer manifest = bufferOf(budget, "VM\x50");
  auto choice = chooseBinaryManifestCodec(&budget, manifest);
  ASSERT_TRUE(choice.ok());
  EXPECT_EQ(choice->codec, "vex-binary-v1");
  EXPECT_EQ(choice->bytes.view(), "VM\x50");
}

TEST(ManifestCodecChoice, TheSmallestFormWinsAndDecodesBack) {
  BudgetAllocator budget(1ull << 30, 1);
  std::string text = repetitive(200000);
  BudgetBuffer manifest = bufferOf(budget, text);
  auto choice = chooseBinaryManifestCodec(&budget, manifest);
  ASSERT_TRUE(choice.ok());
  ASSERT_NE(choice->codec, "vex-binary-v1");
  // The winning form must be under a tenth of the input, and decoding by the codec after '+' must
  // give the exact text back.
  EXPECT_LT(choice->bytes.size(), text.size() / 10);
  auto decoded = decodeByCodecName(&budget, choice->bytes.view(), codecBehind(choice->codec));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->view(), text);

  auto json = chooseJsonManifestCodec(&budget, text);
  ASSERT_TRUE(json.ok());
  // The JSON chooser names its forms with a json+ prefix.
  EXPECT_EQ(json->codec.substr(0, 5), "json+");
}

// 64 MiB leave room for zstd only: xz preset 9 extreme and brotli's fixed
// 128 MiB drop out, and the pack goes on with the zstd form.
TEST(ManifestCodecChoice, CandidatesWithoutMemoryAreSkipped) {
  BudgetAllocator budget(64ull << 20, 1);
  std::string text = repetitive(100000);
  BudgetBuffer manifest = bufferOf(budget, text);
  auto choice = chooseBinaryManifestCodec(&budget, manifest);
  ASSERT_TRUE(choice.ok()) << errorName(choice.error());
  EXPECT_EQ(choice->codec, "vex-binary-v1+zstd");
  auto json = chooseJsonManifestCodec(&budget, text);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->codec, "json+zstd");

  // A 4096-byte budget leaves no room for compressing the JSON text, which is refused; the binary
  // manifest, held in a buffer charged to no budget, falls back to its raw form instead.
  BudgetAllocator starved(4096, 1);
  EXPECT_EQ(chooseJsonManifestCodec(&starved, text).error(), ErrorCode::MemoryBudgetExceeded);
  BudgetBuffer small(nullptr);
  ASSERT_TRUE(small.append(text).ok());
  auto rawOnly = chooseBinaryManifestCodec(&starved, small);
  ASSERT_TRUE(rawOnly.ok());
  EXPECT_EQ(rawOnly->codec, "vex-binary-v1");
}

TEST(ManifestCodecChoice, ASignalStopsTheChoiceBeforeAnyCandidate) {
  BudgetAllocator budget(1ull << 30, 1);
  BudgetBuffer manifest = bufferOf(budget, repetitive(1000));
  // With a termination signal recorded, both choosers return Cancelled, and the binary one leaves
  // the caller's buffer intact.
  onTerminationSignal(SIGTERM);
  EXPECT_EQ(chooseBinaryManifestCodec(&budget, manifest).error(), ErrorCode::Cancelled);
  EXPECT_EQ(chooseJsonManifestCodec(&budget, "{}").error(), ErrorCode::Cancelled);
  resetReceivedSignalForTesting();
  EXPECT_EQ(manifest.size(), 1000u) << "a failed choice leaves the manifest with the caller";
}

TEST(ManifestCodecChoice, AManifestNoReaderCouldOpenIsRefused) {
  size_t length = (size_t{1} << 30) + 1;
  // Anonymous read-only pages with MAP_NORESERVE read as zeros and commit no memory, so a manifest
  // just over 1 GiB can be tried cheaply.
  void* pages = mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  EXPECT_EQ(checkStoredManifestSize(std::string_view(static_cast<const char*>(pages), length)).error(),
            ErrorCode::ManifestTooLarge);
  // The size limit is exactly 2^30 bytes: one byte less is accepted.
  EXPECT_TRUE(checkStoredManifestSize(std::string_view(static_cast<const char*>(pages), length - 1)).ok());
  munmap(pages, length);
}

}  // namespace
}  // namespace vex
