// "VJQ1" containers turned back into the "VSOL2" stream they stand for, in
// memory: the written examples byte for byte, and every malformed container
// refused with its own error.
#include "decode/structured_container.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "core/cancel.h"
#include "core/failure_detail.h"
#include "support/archive_maker.h"
#include "support/chunked_archive_maker.h"

namespace vex {
namespace {

using testing::lengthPrefixed;
using testing::leb128;

std::string directory(std::string_view path, uint64_t mode = 0755, uint64_t mtime = 7) {
  return std::string(1, '\0') + lengthPrefixed(path) + leb128(mode) + leb128(mtime);
}

std::string file(uint8_t kind, std::string_view path, uint64_t size, std::string_view payload, uint64_t mode = 0644,
                 uint64_t mtime = 9) {
  return std::string(1, static_cast<char>(kind)) + lengthPrefixed(path) + leb128(mode) + leb128(mtime) +
         leb128(size) + lengthPrefixed(payload);
}

std::string container(uint64_t count, const std::string& entries) { return "VJQ1" + leb128(count) + entries; }

Result<std::string> rebuild(const std::string& bytes, uint64_t limit = UINT64_MAX) {
  auto stream = decodeStructuredJsonlStream(nullptr, bytes, StreamBound{limit});
  if (!stream) return stream.error();
  return std::string(stream->view());
}

// "abc" and a line feed: one line of the pieces "a" and "c" and the value "b".
const std::string kAbcFrame = "JQF1" + leb128(1) + leb128(2) + lengthPrefixed("a") + lengthPrefixed("c") +
                              lengthPrefixed("b");

TEST(StructuredContainer, WrittenExamplesRebuildTheirStreams) {
  EXPECT_EQ(*rebuild(container(0, "")), std::string("VSOL2\0", 6));

  // Four log lines of one shape, under the content profile.
  std::string text;
  for (int n = 1; n <= 4; ++n) text += "{\"level\":\"info\",\"n\":" + std::to_string(n) + "}\n";
  std::string values;
  for (int n = 1; n <= 4; ++n) values += (n > 1 ? "\n" : "") + std::string("\"info\"");
  const std::string block = "JQF1" + leb128(4) + leb128(3) + lengthPrefixed("{\"level\":") + lengthPrefixed(",\"n\":") +
                            lengthPrefixed("}") + lengthPrefixed(values) + lengthPrefixed("1\n2\n3\n4");
  ASSERT_EQ(block.size(), 60u);
  const std::string vjq1 = container(1, file(2, "a.jsonl", 92, block, 420, 0));
  ASSERT_EQ(vjq1.size(), 79u);
  const std::string plain = "VSOL2" + std::string("\x01\x01\x07" "a.jsonl" "\xA4\x03\x00\x5C", 14) + text;
  ASSERT_EQ(plain.size(), 111u);
  EXPECT_EQ(*rebuild(vjq1), plain);

  // A directory has no size: the byte after its mtime starts the next entry.
  // Modes and times are copied as they are, whatever their value.
  const std::string mixed =
      container(3, directory("d", 0, 1) + file(2, "d/abc", 4, kAbcFrame, 0xFFFFFFFF, UINT64_MAX) +
                       file(1, "d/raw", 3, "xyz"));
  const std::string expected = "VSOL2" + leb128(3) + std::string(1, '\0') + lengthPrefixed("d") + leb128(0) +
                               leb128(1) + "\x01" + lengthPrefixed("d/abc") + leb128(0xFFFFFFFF) +
                               leb128(UINT64_MAX) + leb128(4) + "abc\n" + "\x01" + lengthPrefixed("d/raw") +
                               leb128(0644) + leb128(9) + leb128(3) + "xyz";
  EXPECT_EQ(*rebuild(mixed), expected);
}

TEST(StructuredContainer, MalformedContainersFailWithTheirErrors) {
  struct Case {
    const char* name;
    std::string bytes;
    ErrorCode error;
  } cases[] = {
      {"shorter than the magic", "VJQ", ErrorCode::UnsupportedSolidStream},
      {"another magic", "VJQ2" + leb128(0), ErrorCode::UnsupportedSolidStream},
      {"no count", "VJQ1", ErrorCode::TruncatedVarint},
      {"count of an eleven-byte varint", "VJQ1" + std::string(10, '\x80') + "\x01", ErrorCode::OversizedVarint},
      {"more entries counted than present", container(2, directory("d")), ErrorCode::TruncatedSolidEntry},
      {"path past the end", "VJQ1" + leb128(1) + std::string(1, '\0') + leb128(9) + "ab",
       ErrorCode::TruncatedBinaryManifest},
      {"parent component", container(1, directory("a/../b")), ErrorCode::UnsafePath},
      {"absolute path", container(1, directory("/etc")), ErrorCode::UnsafePath},
      {"symbolic link kind", container(1, file(3, "l", 1, "x")), ErrorCode::UnsupportedSolidEntryType},
      {"symbolic link kind with its size cut off", "VJQ1" + leb128(1) + "\x03" + lengthPrefixed("l") + leb128(0) +
                                                       leb128(0) + "\x80",
       ErrorCode::TruncatedVarint},
      {"raw file one byte short", container(1, file(1, "f", 4, "abc")), ErrorCode::FileSizeMismatch},
      {"raw payload past the end", "VJQ1" + leb128(1) + "\x01" + lengthPrefixed("f") + leb128(0) + leb128(0) +
                                       leb128(3) + leb128(3) + "ab",
       ErrorCode::TruncatedBinaryManifest},
      {"frame one byte longer than its size", container(1, file(2, "f", 3, kAbcFrame)), ErrorCode::FileSizeMismatch},
      {"frame one byte shorter than its size", container(1, file(2, "f", 5, kAbcFrame)), ErrorCode::FileSizeMismatch},
      {"frame of another magic", container(1, file(2, "f", 4, "JQF9" + kAbcFrame.substr(4))),
       ErrorCode::UnsupportedSolidStream},
      {"frame with zero lines", container(1, file(2, "f", 4, "JQF1" + leb128(0) + kAbcFrame.substr(5))),
       ErrorCode::InvalidSolidStream},
      {"one byte after the last entry", container(1, directory("d")) + "x", ErrorCode::TrailingSolidBytes},
  };
  for (const Case& c : cases) EXPECT_EQ(rebuild(c.bytes).error(), c.error) << c.name;

  clearFailureDetailForTesting();
  EXPECT_EQ(rebuild(container(1, directory("bad\xFFname"))).error(), ErrorCode::InvalidUtf8Path);
  EXPECT_EQ(failureDetailText(), "bad\xFFname");
}

// A stream that would pass its bound stops before the entry that passes it
// is produced; a size the frame does not decode to is refused.
TEST(StructuredContainer, TheRebuildStaysWithinItsBound) {
  const std::string one = container(1, file(2, "f", 4, kAbcFrame));
  const uint64_t length = rebuild(one)->size();
  EXPECT_TRUE(rebuild(one, length).ok());
  EXPECT_EQ(rebuild(one, length - 1).error(), ErrorCode::SolidStreamSizeMismatch);
  EXPECT_EQ(rebuild(one, 3).error(), ErrorCode::SolidStreamSizeMismatch);

  const std::string claims = container(1, file(2, "f", uint64_t{1} << 40, kAbcFrame));
  EXPECT_EQ(rebuild(claims, uint64_t{1} << 41).error(), ErrorCode::FileSizeMismatch);
  EXPECT_EQ(rebuild(claims, 1000).error(), ErrorCode::SolidStreamSizeMismatch);
}

// A small container may stand for a huge text: a signal ends its rebuild
// within the next 64 KiB produced, from a frame or from stored bytes alike.
TEST(StructuredContainer, ASignalEndsALongRebuild) {
  constexpr uint64_t kLines = 100000;  // two bytes each: "x" and a line feed
  const std::string lines = "JQF1" + leb128(kLines) + leb128(2) + lengthPrefixed("x") + lengthPrefixed("") +
                            lengthPrefixed(std::string(kLines - 1, '\n'));
  const std::string framed = container(1, file(2, "f", 2 * kLines, lines));
  const std::string stored = container(1, file(1, "f", 2 * kLines, std::string(2 * kLines, 's')));
  ASSERT_TRUE(rebuild(framed).ok());
  ASSERT_TRUE(rebuild(stored).ok());
  onTerminationSignal(SIGINT);
  EXPECT_EQ(rebuild(framed).error(), ErrorCode::Cancelled);
  EXPECT_EQ(rebuild(stored).error(), ErrorCode::Cancelled);
  resetReceivedSignalForTesting();
}

}  // namespace
}  // namespace vex
