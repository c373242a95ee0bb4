// The plain solid streams as written from real trees, byte for byte, and the
// stream digest's fixed parts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "decode/entry_stream.h"
#include "core/name_arena.h"
#include "pack/source_collection.h"
#include "solid/solid_stream_digest.h"
#include "solid/solid_stream_writer.h"
#include "support/archive_maker.h"
#include "support/chunked_archive_maker.h"
#include "support/run_program.h"
#include "support/solid_archive/solid_archive_writer.h"

namespace vex {
namespace {

using testing::leb128;
using testing::TempDir;
using testing::toHex;

// Builds the chosen stream for a tree through the shared test helper. On failure it records the
// error's name and returns an empty string, so the caller's byte comparison fails as well instead
// of reading an absent value.
std::string streamOf(const std::string& source, SolidStreamKind kind, MetadataProfile profile = MetadataProfile::Exact) {
  auto tree = testing::solidStreamOf(source, kind, profile);
  EXPECT_TRUE(tree.ok()) << errorName(tree.error());
  return tree.ok() ? tree->stream : std::string();
}

// What a digest was fed, told by its count and its SHA-256.
void expectFed(StreamDigest& digest, const std::string& bytes) {
  // The count and the SHA-256 must both match, so a digest fed the right length but wrong bytes
  // fails, and so does one fed right bytes plus extras. finish is called once, after the count is
  // read.
  EXPECT_EQ(digest.count(), bytes.size());
  uint8_t out[kSha256Bytes];
  digest.finish(out);
  EXPECT_EQ(toHex(std::string(reinterpret_cast<const char*>(out), sizeof out)), toHex(testing::referenceSha256(bytes)));
}

// The varint cases follow LEB128, seven bits per byte with the top bit marking more to come: 128
// becomes 0x80 then 0x01, and UINT64_MAX needs nine 0xff bytes plus one 0x01 for its 64th bit.
TEST(SolidStreamDigest, VarintsAndEntryHeaders) {
  const struct {
    uint64_t value;
    std::string bytes;
  } varints[] = {{0, std::string(1, '\0')},
                 {127, "\x7f"},
                 {128, "\x80\x01"},
                 {UINT64_MAX, std::string(9, '\xff') + "\x01"}};
  for (const auto& c : varints) {
    // A fresh digest per value, so each count starts at zero and covers only that varint.
    StreamDigest digest;
    ASSERT_TRUE(digestVarint(digest, c.value).ok());
    expectFed(digest, c.bytes);
  }
  // One directory entry, mode 0700 and mtime 1500000000123 ns, is hashed under two profiles to
  // show what each keeps.
  SourceEntry directory;
  directory.memberPath = "d";
  directory.kind = SourceKind::Directory;
  directory.mode = 0700;
  directory.mtimeNs = 1500000000123;
  StreamDigest seconds;
  ASSERT_TRUE(digestSolidEntryHeader(seconds, directory, MetadataProfile::Seconds).ok());
  expectFed(seconds, std::string("\x00\x01\x64\xc0\x03\x80\xb0\xde\xf7\xd3\x2b", 11));
  StreamDigest content;
  ASSERT_TRUE(digestSolidEntryHeader(content, directory, MetadataProfile::Content).ok());
  // The Content profile feeds 6 bytes against the Seconds profile's 11, the first three bytes
  // being the same in both.
  expectFed(content, std::string("\x00\x01\x64\xed\x03\x00", 6));
}

// The data stream is the magic "VSOL1" followed, for each file in member order, by a LEB128 length
// and the bytes. The empty d/b still costs one zero length, and neither the directory d nor the
// link l adds anything.
TEST(SolidStreams, DataStreamHoldsOnlyFileContents) {
  TempDir dir;
  testing::makeDirs(dir / "src/d");
  testing::writeFile(dir / "src/a", "abc");
  testing::writeFile(dir / "src/d/b", "");
  testing::writeFile(dir / "src/d/c", "xy");
  ASSERT_EQ(::symlink("a", (dir / "src/l").c_str()), 0);
  EXPECT_EQ(toHex(streamOf(dir / "src", SolidStreamKind::Data)),
            toHex("VSOL1" + leb128(3) + "abc" + leb128(0) + leb128(2) + "xy"));
  testing::makeDirs(dir / "dirs/only");
  // A tree of directories only gives the bare magic.
  EXPECT_EQ(streamOf(dir / "dirs", SolidStreamKind::Data), "VSOL1");
}

// Each entry in the entries stream is a kind byte (0 directory, 1 file, 3 link), the
// length-prefixed member path beginning with the source name, the mode and the mtime. A file then
// carries its length-prefixed contents and a link its length-prefixed target. The three times 1, 2
// and 3 show that each entry carries its own.
TEST(SolidStreams, EntriesStreamLayout) {
  TempDir dir;
  testing::makeDirs(dir / "src");
  testing::writeFile(dir / "src/f", "hi", 0640);
  // The mode is set after creation so the directory records exactly 0750 whatever the umask.
  ASSERT_EQ(::chmod((dir / "src").c_str(), 0750), 0);
  ASSERT_EQ(::symlink("f", (dir / "src/l").c_str()), 0);
  testing::setModificationTime(dir / "src/l", 3);
  testing::setModificationTime(dir / "src/f", 2);
  // The directory is stamped after both its entries exist, so it keeps time 1.
  testing::setModificationTime(dir / "src", 1);
  // The count is 3: src, then src/f (0640, time 2, "hi"), then src/l (0777, time 3, target "f").
  const std::string expected = "VSOL2" + leb128(3) +                                                      //
                               std::string(1, '\0') + leb128(3) + "src" + leb128(0750) + leb128(1) +        //
                               std::string(1, '\1') + leb128(5) + "src/f" + leb128(0640) + leb128(2) +      //
                               leb128(2) + "hi" +                                                          //
                               std::string(1, '\3') + leb128(5) + "src/l" + leb128(0777) + leb128(3) + leb128(1) + "f";
  EXPECT_EQ(toHex(streamOf(dir / "src", SolidStreamKind::Entries)), toHex(expected));
}

TEST(SolidStreams, CompactStreamOfOneDirectoryAndOneFile) {
  TempDir dir;
  testing::makeDirs(dir / "a");
  testing::writeFile(dir / "a/b", "xyz", 0640);
  ASSERT_EQ(::chmod((dir / "a").c_str(), 0750), 0);
  // A file older than its directory stores an odd delta: 7 - 10 = -3 gives 5.
  testing::setModificationTime(dir / "a/b", 7);
  testing::setModificationTime(dir / "a", 10);
  // The compact form is "VS3", the directory's name, its mode, the file's mode, the directory's
  // mtime, the folded delta, the file's name relative to the directory, and the length-prefixed
  // contents.
  EXPECT_EQ(toHex(streamOf(dir / "a", SolidStreamKind::Compact)),
            toHex("VS3" + leb128(1) + "a" + leb128(0750) + leb128(0640) + leb128(10) + leb128(5) + leb128(1) + "b" +
                  leb128(3) + "xyz"));
  // Two files, or a file not inside the directory, never take the form.
  testing::writeFile(dir / "a/c", "");
  // With a second file in the directory the helper refuses the compact kind instead of falling
  // back to another.
  auto refused = testing::solidStreamOf(dir / "a", SolidStreamKind::Compact, MetadataProfile::Exact);
  EXPECT_EQ(refused.error(), ErrorCode::UnsupportedSolidStream);
  SourceEntry entries[2];
  entries[0].kind = SourceKind::Directory;
  entries[0].memberPath = "a";
  entries[1].kind = SourceKind::File;
  // Only "a/b" is one file directly inside "a". "ab" shares the prefix without a slash, "b/a" lies
  // elsewhere, "a/" has an empty name, and "a/b/c" is one level too deep.
  for (std::string_view path : {"a/b", "ab", "b/a", "a/", "a/b/c"}) {
    entries[1].memberPath = path;
    EXPECT_EQ(compactStreamApplies(entries), path == "a/b") << path;
  }
}

TEST(SolidStreams, MtimeDeltasBothWays) {
  // The fold is zigzag: n >= 0 becomes 2n and n < 0 becomes -2n-1. So 1 gives 2, -3 gives 5, and
  // the two int64 extremes take the top two uint64 values.
  EXPECT_EQ(foldMtimeDelta(0), 0u);
  EXPECT_EQ(foldMtimeDelta(1), 2u);
  EXPECT_EQ(foldMtimeDelta(-3), 5u);
  EXPECT_EQ(foldMtimeDelta(INT64_MAX), UINT64_MAX - 1);
  EXPECT_EQ(foldMtimeDelta(INT64_MIN), UINT64_MAX);
  // compactFileMtime(directory, folded) undoes the fold and adds. For 10 and 5, the delta is -3
  // and the result 7. For 10 and 1 it is -1, giving 9, and for 10 and 2 it is +1, giving 11.
  EXPECT_EQ(*compactFileMtime(10, 5), 7u);
  EXPECT_EQ(*compactFileMtime(10, 1), 9u);
  EXPECT_EQ(*compactFileMtime(10, 2), 11u);
  EXPECT_EQ(*compactFileMtime(1, 1), 0u);
  // A result below zero (0 - 1) or past UINT64_MAX (UINT64_MAX + 1) is refused.
  EXPECT_EQ(compactFileMtime(0, 1).error(), ErrorCode::InvalidMtimeDelta);
  EXPECT_EQ(compactFileMtime(UINT64_MAX, 2).error(), ErrorCode::InvalidMtimeDelta);
  // With the directory at UINT64_MAX, the folded value UINT64_MAX (delta INT64_MIN) is refused.
  // The folded value UINT64_MAX - 2 (delta -(2^63 - 1)) is accepted and gives 2^63.
  EXPECT_EQ(compactFileMtime(UINT64_MAX, UINT64_MAX).error(), ErrorCode::InvalidMtimeDelta);
  EXPECT_EQ(*compactFileMtime(UINT64_MAX, UINT64_MAX - 2), UINT64_MAX - (uint64_t{1} << 63) + 1);
}

TEST(SolidStreams, ContentProfileForgetsPermissionsAndTimes) {
  TempDir dir;
  // The two trees hold the same names and contents but differ in file mode, file time and
  // directory time.
  for (const char* tree : {"one", "two"}) {
    const std::string root = dir / tree;
    testing::makeDirs(root + "/d");
    testing::writeFile(root + "/d/f", "same", std::string(tree) == "one" ? 0600 : 0755);
    testing::setModificationTime(root + "/d/f", std::string(tree) == "one" ? 5 : 1700000000000000000);
    testing::setModificationTime(root + "/d", std::string(tree) == "one" ? 9 : 8);
  }
  // Both trees are named "one" and "two": compare what lies below the name.
  for (SolidStreamKind kind : {SolidStreamKind::Entries, SolidStreamKind::Compact}) {
    // Each stream is taken from the inner d, so both have the same root name and differ only in
    // metadata.
    const std::string one = streamOf(dir / "one/d", kind, MetadataProfile::Content);
    const std::string two = streamOf(dir / "two/d", kind, MetadataProfile::Content);
    // Guards against both builds failing: each would return an empty string and the equality below
    // would pass.
    EXPECT_FALSE(one.empty());
    EXPECT_EQ(toHex(one), toHex(two));
    // Under the default Exact profile the same pair must differ, which shows the Content profile
    // is what hides modes and times.
    EXPECT_NE(toHex(streamOf(dir / "one/d", kind)), toHex(streamOf(dir / "two/d", kind)));
  }
}

TEST(SolidStreams, AFileThatChangedAfterCollection) {
  TempDir dir;
  testing::makeDirs(dir / "src");
  testing::writeFile(dir / "src/f", "before");
  const SystemIo io = SystemIo::posix();
  NameArena arena;
  // Entries are collected while f holds 6 bytes; it is then rewritten to 16 bytes before any
  // stream is written.
  auto entries = collectSingleSource(arena, io, dir / "src", PatternSet{});
  ASSERT_TRUE(entries.ok());
  testing::writeFile(dir / "src/f", "before and after");
  for (SolidStreamKind kind : {SolidStreamKind::Data, SolidStreamKind::Entries, SolidStreamKind::Compact}) {
    BudgetBuffer bytes;
    BufferTextSink sink(bytes);
    auto written = writeSolidStream(io, nullptr, kind, std::span(entries->data(), entries->size()),
                                    MetadataProfile::Exact, sink);
    // Each stream kind must notice that the collected entry no longer matches the file and fail
    // rather than write the new contents.
    EXPECT_EQ(written.error(), ErrorCode::SourceChangedDuringPack);
  }
}

}  // namespace
}  // namespace vex
