/*
 * Tests for `loadMemberTable` and `listArchive`, which turn an archive's manifest into a sorted
 * member listing. Each test writes a small archive with the `writeArchive` and `chunkedManifest`
 * helpers and checks the listing that comes back. The listing carries its entries, the member and
 * selected counts, the selected file bytes, the storage kind and the error names. The tests cover
 * JSON manifests in chunked and solid form, the entry limit, a binary manifest, and the memory and
 * spool limits of `listArchive`. One test also checks that the global `ManifestProfileFlags` has
 * the same value after a load as before it.
 */
#include "read/member_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "container/manifest_tree.h"
#include "read/list_command.h"
#include "read/read_fixture.h"

namespace vex {
namespace {

using testing::chunkedManifest;
using testing::ManifestBytes;
using testing::TempDir;
using testing::writeArchive;

// Defaults to an entry limit of one million and an empty selection, and passes nullptr as the
// first argument, so most tests never reach the limit or filter members.
Result<MemberListing> table(const std::string& path, uint64_t entryLimit = 1000000,
                            const MemberSelection& selection = {}) {
  return loadMemberTable(nullptr, SystemIo::posix(), path, entryLimit, selection);
}

// Turns a successful load into ErrorCode::None, so that table cases can compare a single value
// whether or not loading failed.
ErrorCode tableError(const TempDir& dir, std::string_view manifest, uint64_t entryLimit = 1000000) {
  Result<MemberListing> listing = table(writeArchive(dir, "t.vex", manifest), entryLimit);
  return listing.ok() ? ErrorCode::None : listing.error();
}

// The returned views point into the listing's own entries and are valid only while that listing is
// alive.
std::vector<std::string_view> paths(const MemberListing& listing) {
  std::vector<std::string_view> out;
  for (const MemberEntry& entry : listing.entries()) out.push_back(entry.path);
  return out;
}

TEST(MemberTable, ChunkedManifestSortedAndCounted) {
  TempDir dir;
  std::string archive = writeArchive(dir, "a.vex",
                                     chunkedManifest(R"({"path":"b","type":"file","size":5},)"
                                                     R"({"path":"a/b","type":"file","size":7},)"
                                                     R"({"path":"a","type":"dir"},{"path":"a0","type":"dir"})"));
  Result<MemberListing> listing = table(archive);
  ASSERT_TRUE(listing.ok()) << errorName(listing.error());
  // The order is by bytes: '/' (0x2F) sorts before '0' (0x30), so "a/b" comes ahead of "a0", and
  // the input order b, a/b, a, a0 is not kept.
  EXPECT_EQ(paths(*listing), (std::vector<std::string_view>{"a", "a/b", "a0", "b"}));
  EXPECT_EQ(listing->archive, archive);
  EXPECT_EQ(listing->storage, "chunked");
  EXPECT_EQ(listing->membersTotal, 4u);
  EXPECT_EQ(listing->selectedMembers, 4u);
  // Only the two file sizes count, 5 + 7 = 12, because directory entries carry no size.
  EXPECT_EQ(listing->selectedFileBytes, 12u);
  EXPECT_TRUE(listing->ok && listing->listingComplete);
  EXPECT_FALSE(listing->memberTableRequiresDecode);
  EXPECT_EQ(listing->archiveAuthentication, kArchiveAuthenticationNotApplicable);

  // Selecting "a" brings in its child "a/b" but not its sibling "a0". An entry limit of exactly 4,
  // the member count, is still accepted.
  MemberSelection selection{{"a"}, {}, true};
  Result<MemberListing> picked = table(archive, 4, selection);
  ASSERT_TRUE(picked.ok());
  EXPECT_EQ(paths(*picked), (std::vector<std::string_view>{"a", "a/b"}));
  // membersTotal still counts the whole manifest, while the selected figures drop to the two
  // picked members and their 7 file bytes.
  EXPECT_EQ(picked->membersTotal, 4u);
  EXPECT_EQ(picked->selectedMembers, 2u);
  EXPECT_EQ(picked->selectedFileBytes, 7u);

  // A "files" array with no elements gives a valid, empty listing, not an error.
  Result<MemberListing> empty = table(writeArchive(dir, "e.vex", chunkedManifest("")));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->membersTotal, 0u);
  EXPECT_EQ(empty->selectedFileBytes, 0u);
  EXPECT_TRUE(empty->entries().empty());
}

TEST(MemberTable, ManifestShapesAndTheirErrors) {
  TempDir dir;
  const std::string files = R"("files":[{"path":"x","type":"file","size":1}])";
  struct Case {
    const char* label;
    std::string manifest;
    ErrorCode error;
  } cases[] = {
      {"no storage lists as chunked", "{" + files + "}", ErrorCode::None},
      {"storage in other letter case", "{" + files + R"(,"storage":"Solid"})", ErrorCode::UnsupportedStorage},
      {"storage not a string", "{" + files + R"(,"storage":7})", ErrorCode::None},
      {"root not an object", "[1]", ErrorCode::ExpectedObject},
      {"chunked without files", R"({"storage":"chunked"})", ErrorCode::MissingFiles},
      {"solid without descriptor", "{" + files + R"(,"storage":"solid"})", ErrorCode::MissingSolidDescriptor},
      {"solid descriptor not an object", "{" + files + R"(,"solid":1,"storage":"solid"})", ErrorCode::ExpectedObject},
      {"solid without mode", "{" + files + R"(,"solid":{},"storage":"solid"})", ErrorCode::ExpectedString},
      {"solid data stream", "{" + files + R"(,"solid":{"mode":"SOLID_XZ_FRAME","solid_stream":"data-v1"},)"
                                           R"("storage":"solid"})",
       ErrorCode::None},
      {"unknown solid stream", "{" + files + R"(,"solid":{"mode":"SOLID_XZ_FRAME","solid_stream":"data-v9"},)"
                                              R"("storage":"solid"})",
       ErrorCode::UnsupportedSolidStream},
      {"entry stream without a stored payload",
       R"({"files":[],"solid":{"mode":"SOLID_ZSTD_FRAME","solid_stream":"entries-v2"},"storage":"solid"})",
       ErrorCode::MissingPayloadOffset},
      {"entry stream of a mode this build does not decode",
       R"({"files":[],"solid":{"mode":"SOLID_LZ4_FRAME","solid_stream":"entries-v2"},"storage":"solid"})",
       ErrorCode::OperationUnsupported},
      {"structured container without a stored payload",
       R"({"files":[],"solid":{"mode":"STRUCT_JSONL","payload_codec":"xz"},"storage":"solid"})",
       ErrorCode::MissingPayloadOffset},
      {"structured payload under another codec reads files",
       "{" + files + R"(,"solid":{"mode":"STRUCT_JSONL","payload_codec":"br"},"storage":"solid"})", ErrorCode::None},
      {"selected sizes overflow",
       chunkedManifest(R"({"path":"a","type":"file","size":18446744073709551615},{"path":"b","type":"file","size":1})"),
       ErrorCode::FileSizeMismatch},
  };
  // Every manifest goes into the same file name, so each case overwrites the previous archive
  // before it is loaded.
  for (const Case& c : cases) EXPECT_EQ(tableError(dir, c.manifest), c.error) << c.label;

  Result<MemberListing> solid = table(writeArchive(
      dir, "s.vex", "{" + files + R"(,"solid":{"mode":"SOLID_XZ_FRAME"},"storage":"solid"})"));
  ASSERT_TRUE(solid.ok());
  EXPECT_EQ(solid->storage, "solid");
  // A solid manifest whose descriptor gives only a mode still lists from "files" without any
  // decode step.
  EXPECT_FALSE(solid->memberTableRequiresDecode);

  // The damaged container reaches the caller unchanged.
  testing::writeFile(dir / "bad.vex", "not an archive at all");
  EXPECT_EQ(table(dir / "bad.vex").error(), ErrorCode::BadMagic);
  EXPECT_EQ(table(dir / "missing.vex").error(), ErrorCode::FileNotFound);
}

TEST(MemberTable, EntryLimitCountsTheManifestFirst) {
  TempDir dir;
  std::string three = chunkedManifest(R"({"path":"a","type":"dir"},{"path":"b","type":"dir"},{"path":"c","type":"dir"})");
  // A limit equal to the number of entries passes, and one below it fails, so the limit is
  // inclusive.
  EXPECT_EQ(tableError(dir, three, 3), ErrorCode::None);
  EXPECT_EQ(tableError(dir, three, 2), ErrorCode::EntryLimitExceeded);
  // The solid counts count too, before any member is built: the damaged
  // "files" element is never reached.
  EXPECT_EQ(tableError(dir, R"({"files":[1],"solid":{"mode":"X","file_count":4},"storage":"solid"})", 4),
            ErrorCode::EntryLimitExceeded);
}

TEST(MemberTable, ProfileFlagsComeBackAfterEveryCall) {
  TempDir dir;
  // A non-default profile is installed before each load, so the test can detect whether a load
  // leaves the archive's own profile behind.
  const ManifestProfile before{false, true, true};
  for (std::string manifest :
       {chunkedManifest(R"({"path":"d","type":"dir","mode":0})", R"(,"entry_representation":3)"),
        chunkedManifest(R"({"path":"d","type":"dir","mode":512})", R"(,"entry_representation":3)")}) {
    // The flags are reset before every manifest, so the second case starts from the same state as
    // the first.
    ManifestProfileFlags = before;
    Result<MemberListing> listing = table(writeArchive(dir, "p.vex", manifest));
    EXPECT_EQ(ManifestProfileFlags.entryRepresentation3, before.entryRepresentation3);
    EXPECT_EQ(ManifestProfileFlags.metadataProfileContent, before.metadataProfileContent);
    EXPECT_EQ(ManifestProfileFlags.posixModesNotRecorded, before.posixModesNotRecorded);
    if (listing.ok()) {
      // Built under the archive's own profile: a literal mode 0 and mtime 0.
      const MemberEntry& entry = listing->entries()[0];
      EXPECT_TRUE(entry.hasMode && entry.mode == 0 && entry.hasMtime);
    } else {
      // The other allowed outcome is an explicit rejection of the entry; either way the flags must
      // come back unchanged.
      EXPECT_EQ(listing.error(), ErrorCode::UnsupportedBinaryManifestEntry);
    }
  }
  // Puts the default profile back so that later tests do not inherit the one installed here.
  ManifestProfileFlags = ManifestProfile{};
}

TEST(MemberTable, BinaryManifestWithoutModes) {
  TempDir dir;
  // Chunked, no names, representation 3, POSIX modes not recorded.
  ManifestBytes manifest = ManifestBytes().varint(0x10 | 0x20000 | 0x40000).varint(0).varint(4).varint(0);
  manifest.varint(2);
  manifest.byte(0).text("d").varint(0700).varint(5);
  manifest.byte(1).text("d/f").varint(0600).varint(6).varint(0).varint(0);
  manifest.varint(0);
  Result<MemberListing> listing = table(writeArchive(dir, "b.vex", manifest.bytes()));
  ASSERT_TRUE(listing.ok()) << errorName(listing.error());
  ASSERT_EQ(listing->entries().size(), 2u);
  // Octal modes are written for both entries, but because the header says modes are not recorded,
  // no entry reports one.
  for (const MemberEntry& entry : listing->entries()) EXPECT_FALSE(entry.hasMode) << entry.path;
  EXPECT_EQ(listing->entries()[1].mtimeNs, 6u);
}

TEST(ListArchive, LimitsAndBudget) {
  TempDir dir;
  ReadOptions options;
  options.memoryLimit = 0;
  // The limit check runs before the file is opened: the archive does not exist, yet the error
  // names the memory limit, not a missing file.
  EXPECT_EQ(listArchive(SystemIo::posix(), dir / "missing.vex", options).error(), ErrorCode::InvalidMemoryLimit);
  options.memoryLimit = 1 << 20;
  options.spoolLimit = 0;
  EXPECT_EQ(listArchive(SystemIo::posix(), dir / "missing.vex", options).error(), ErrorCode::InvalidSpoolLimit);

  std::string files;
  for (int i = 0; i < 2000; ++i) files += std::string(i ? "," : "") + R"({"path":"member-)" + std::to_string(i) + R"(","type":"dir"})";
  std::string archive = writeArchive(dir, "big.vex", chunkedManifest(files));
  options.spoolLimit = 1;
  options.memoryLimit = 64 << 10;
  // A 64 KiB memory limit cannot hold a table of 2000 members, so the listing fails on its budget
  // instead of being truncated.
  EXPECT_EQ(listArchive(SystemIo::posix(), archive, options).error(), ErrorCode::MemoryBudgetExceeded);
  options.memoryLimit = 64 << 20;
  Result<MemberListing> listing = listArchive(SystemIo::posix(), archive, options);
  ASSERT_TRUE(listing.ok()) << errorName(listing.error());
  EXPECT_EQ(listing->entries().size(), 2000u);
  ASSERT_NE(listing->ownedBudget, nullptr);
  // The listing owns the budget its entries were allocated from, and that budget reports the bytes
  // in use.
  EXPECT_GT(listing->ownedBudget->memoryUsed(), 0u);
  // The listing keeps its memory when moved around.
  MemberListing moved = std::move(*listing);
  // In byte order "member-999" sorts after "member-1999" because '9' > '1', so it is the last of
  // the 2000 entries.
  EXPECT_EQ(moved.entries()[1999].path, "member-999");
}

}  // namespace
}  // namespace vex
