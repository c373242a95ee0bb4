/*
 * Checks that loadManifest yields one tree for binary and JSON manifests, raw or under zstd, xz or
 * brotli, whether given directly or read from hand-made archives with either trailer. It also pins
 * which malformed inputs are merely unreadable and which fail hard, shows that a pending signal
 * cancels loads that run a decoder, and shows that the tree and scratch memory are charged to a
 * budget and given back. writeTree prints a tree as compact JSON so two trees compare as strings.
 */
#include "container/load_manifest.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <zstd.h>

#include "support/archive_maker.h"
#include "support/chunked_archive_maker.h"
#include "container/binary_manifest.h"
#include "container/open_archive.h"
#include "core/cancel.h"
#include "support/run_program.h"

namespace vex {
namespace {

using testing::MadeTrailer;
using testing::ManifestBytes;

// Compressed forms made with the libraries themselves.
std::string zstdFrame(std::string_view data) {
  // ZSTD_compressBound is the worst-case size, so a single one-shot call always fits; the string
  // is then trimmed to the real length.
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t length = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  EXPECT_FALSE(ZSTD_isError(length));
  out.resize(length);
  return out;
}

// A frame that does not declare its content size, so it is decoded step by step.
std::string zstdStreamingFrame(std::string_view data) {
  ZSTD_CCtx* context = ZSTD_createCCtx();
  // With the content size flag off, the frame header omits the size.
  ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
  // The extra 64 bytes are slack above the bound so one ZSTD_e_end call can finish the frame; a
  // return of 0 means it was fully flushed.
  std::string out(ZSTD_compressBound(data.size()) + 64, '\0');
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  ZSTD_inBuffer input{data.data(), data.size(), 0};
  size_t left = ZSTD_compressStream2(context, &output, &input, ZSTD_e_end);
  EXPECT_EQ(left, 0u);
  ZSTD_freeCCtx(context);
  out.resize(output.pos);
  return out;
}

// The tree written back as compact JSON, to compare trees.
void writeTree(const JsonValue& value, std::string& out) {
  switch (value.kind()) {
    case JsonKind::Null: out += "null"; break;
    case JsonKind::Boolean: out += value.boolean() ? "true" : "false"; break;
    case JsonKind::Integer: out += std::to_string(value.integer()); break;
    case JsonKind::Float: out += std::to_string(value.number()); break;
    case JsonKind::NumberText: out += value.text(); break;
    case JsonKind::String: out += "\"" + std::string(value.text()) + "\""; break;
    case JsonKind::Array:
      out += "[";
      // `out += ...` returns out, so each item is written after its separator, which is a comma
      // for every item but the first, found by comparing its address to data().
      for (const JsonValue& item : value.items()) writeTree(item, out += (&item == value.items().data() ? "" : ","));
      out += "]";
      break;
    case JsonKind::Object:
      out += "{";
      for (const JsonMember& member : value.members()) {
        if (&member != value.members().data()) out += ",";
        out += "\"" + std::string(member.key()) + "\":";
        writeTree(member.value, out);
      }
      out += "}";
      break;
  }
}

std::string treeText(const Manifest& manifest) {
  std::string out;
  writeTree(manifest.root(), out);
  return out;
}

// A small chunked binary manifest and its rebuilt JSON text.
ManifestBytes sampleBinary() {
  // The sample holds a directory and a 5-byte file with one chunk, then one chunk record with a
  // literal 32-byte digest.
  ManifestBytes m = ManifestBytes().varint(0x50).varint(0).varint(65536).varint(5);
  m.varint(2).byte(0).text("docs").varint(0700).varint(3).varint(1700000000000000000);
  m.byte(1).text("docs/a.txt").varint(0644).varint(1).varint(5).varint(1).varint(0);
  m.varint(1).byte(0).varint(5).varint(5).varint(8).raw(std::string(32, '\x5a'));
  return m;
}

std::string sampleJson() {
  Result<BudgetBuffer> text = decodeBinaryManifest(nullptr, sampleBinary().bytes());
  EXPECT_TRUE(text.ok());
  return std::string(text->view());
}

ErrorCode loadError(std::string_view bytes, BudgetAllocator* budget = nullptr) {
  Result<Manifest> loaded = loadManifest(budget, bytes);
  return loaded.ok() ? ErrorCode::None : loaded.error();
}

TEST(LoadManifest, EveryEncodingAndCompressionGivesTheSameTree) {
  const std::string binary = sampleBinary().bytes();
  const std::string json = sampleJson();
  // The JSON rebuilt from the binary sample is the reference every form must match.
  Result<Manifest> reference = loadManifest(nullptr, json);
  ASSERT_TRUE(reference.ok());
  const std::string expected = treeText(*reference);
  EXPECT_NE(expected.find("\"docs/a.txt\""), std::string::npos);

  struct Form {
    const char* name;
    std::string bytes;
  } forms[] = {
      {"vex-binary-v1", binary},
      {"vex-binary-v1+zstd", zstdFrame(binary)},
      {"vex-binary-v1+xz", testing::xzCompress(binary)},
      {"vex-binary-v1+br", testing::brotliCompress(binary)},
      {"json", json},
      {"json+zstd", zstdFrame(json)},
      {"json+zstd streamed", zstdStreamingFrame(json)},
      {"json+xz", testing::xzCompress(json)},
      {"json+br", testing::brotliCompress(json)},
  };
  testing::TempDir dir;
  for (const Form& form : forms) {
    Result<Manifest> loaded = loadManifest(nullptr, form.bytes);
    ASSERT_TRUE(loaded.ok()) << form.name << ": " << errorName(loaded.error());
    EXPECT_EQ(treeText(*loaded), expected) << form.name;

    // The same manifest in hand-made archives under a digest and a legacy trailer.
    for (MadeTrailer trailer : {MadeTrailer::Medium, MadeTrailer::LegacyLong}) {
      // One path is reused for every form and trailer; writeFile replaces the previous archive
      // each time.
      std::string path = dir / "a.vex";
      testing::writeFile(path, testing::makeArchive("payload", form.bytes, trailer));
      Result<OpenedArchive> opened = openArchive(nullptr, SystemIo::posix(), path);
      ASSERT_TRUE(opened.ok()) << form.name;
      Result<Manifest> fromArchive = loadManifest(nullptr, opened->manifest.view());
      ASSERT_TRUE(fromArchive.ok()) << form.name;
      EXPECT_EQ(treeText(*fromArchive), expected) << form.name;
    }
  }
}

TEST(LoadManifest, UnreadableAndHardErrors) {
  // One stray byte after a complete binary manifest.
  std::string damagedBinary = sampleBinary().bytes() + "x";
  struct Case {
    const char* name;
    std::string bytes;
    ErrorCode error;
  } cases[] = {
      {"empty", "", ErrorCode::UnreadableManifest},
      {"not any encoding", "plain words", ErrorCode::UnreadableManifest},
      {"repeated key", R"({"format":"VEX","format":"VEX"})", ErrorCode::UnreadableManifest},
      {"xz of neither", testing::xzCompress("neither binary nor json"), ErrorCode::UnreadableManifest},
      {"zstd of neither", zstdFrame("neither binary nor json"), ErrorCode::UnreadableManifest},
      {"brotli of neither", testing::brotliCompress("neither binary nor json"), ErrorCode::UnreadableManifest},
      {"broken xz stream", testing::xzCompress(sampleJson()).substr(0, 40), ErrorCode::CodecFailed},
      {"plain JSON naming posix modes", R"({"posix_mode_recorded":false})", ErrorCode::UnsupportedBinaryManifest},
      {"damaged binary", damagedBinary, ErrorCode::TrailingBinaryManifestBytes},
      {"damaged binary inside zstd", zstdFrame(damagedBinary), ErrorCode::TrailingBinaryManifestBytes},
      {"damaged binary inside brotli", testing::brotliCompress(damagedBinary), ErrorCode::TrailingBinaryManifestBytes},
      {"bad UTF-8 inside xz", testing::xzCompress(ManifestBytes().varint(0).varint(0).text("\xff").text("").bytes()),
       ErrorCode::InvalidUtf8Path},
  };
  // Input no decoder and no parser accepts is UnreadableManifest, while a codec that breaks
  // mid-stream, a key that only binary manifests may carry, leftover binary bytes or a bad path
  // give their own errors, even from inside a compressed frame.
  for (const Case& c : cases) EXPECT_EQ(loadError(c.bytes), c.error) << c.name;
}

TEST(LoadManifest, SignalWhileDecodingIsCancelledNotUnreadable) {
  const std::string json = sampleJson();
  for (const std::string& bytes :
       {testing::brotliCompress(json), zstdStreamingFrame(json), testing::xzCompress(json)}) {
    // The signal is stored directly as a handler would; after the reset the same bytes load, so
    // the cancellation is not remembered.
    ReceivedSignal.store(SIGTERM);
    EXPECT_EQ(loadError(bytes), ErrorCode::Cancelled);
    resetReceivedSignalForTesting();
    EXPECT_EQ(loadError(bytes), ErrorCode::None);
  }
  // Raw manifests need no decoder, so nothing polls.
  ReceivedSignal.store(SIGINT);
  EXPECT_EQ(loadError(json), ErrorCode::None);
  resetReceivedSignalForTesting();
}

TEST(LoadManifest, TreeAndScratchAreChargedToTheBudget) {
  const std::string compressed = zstdFrame(sampleJson());
  // The first argument is the memory limit; 64 MiB is ample for this small manifest.
  BudgetAllocator budget(64 << 20, 1);
  {
    Result<Manifest> loaded = loadManifest(&budget, compressed);
    ASSERT_TRUE(loaded.ok());
    EXPECT_GT(budget.memoryUsed(), 0u);
  }
  // Once the Manifest leaves scope every byte charged for it is returned.
  EXPECT_EQ(budget.memoryUsed(), 0u);

  BudgetAllocator tight(2000, 1);
  ErrorCode error = loadError(sampleJson(), &tight);
  // 2000 bytes cannot hold the tree; the budget reports the failure as exceeded memory and holds
  // nothing afterwards.
  EXPECT_EQ(tight.reportedError(error), ErrorCode::MemoryBudgetExceeded);
  EXPECT_EQ(tight.memoryUsed(), 0u);
}

}  // namespace
}  // namespace vex
