/*
 * Opens archive files and checks what opening yields: the manifest, where it starts, the file size
 * and whether the trailer is legacy, or the error each damaged form gives. Most cases write bytes
 * to a temporary file and open it through the POSIX system I/O. The bytes come from the archive
 * maker in each trailer form, or are built by hand for the failures. Other cases write a huge
 * sparse file with pwrite, wrap fstat so the file looks longer than it is, and charge the manifest
 * buffer to a budget that must get it back once the opened archive is gone.
 */
#include "container/open_archive.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "support/archive_maker.h"
#include "container/archive_format.h"
#include "container/manifest_tree.h"
#include "support/run_program.h"

namespace vex {
namespace {

using testing::MadeTrailer;
using testing::makeArchive;
using testing::makeTrailer;
using testing::TempDir;
using testing::writeFile;

// Every call rewrites the same a.vex, so each open sees only its own bytes. No budget is passed,
// so the manifest buffer is not charged anywhere.
Result<OpenedArchive> openBytes(const TempDir& dir, std::string_view bytes) {
  std::string path = dir / "a.vex";
  writeFile(path, bytes);
  return openArchive(nullptr, SystemIo::posix(), path);
}

// Success becomes ErrorCode::None, so table cases compare one value whether opening works or
// fails.
ErrorCode openError(const TempDir& dir, std::string_view bytes) {
  Result<OpenedArchive> opened = openBytes(dir, bytes);
  return opened.ok() ? ErrorCode::None : opened.error();
}

TEST(OpenArchive, EveryTrailerForm) {
  TempDir dir;
  const std::string payload = "payload bytes";
  // Lengths 255 and 256 sit on either side of the short/medium limit, which the writer case below
  // sets at 256. The legacy rows also set the expected legacyTrailer flag and integrity name.
  struct Case {
    MadeTrailer form;
    size_t manifestLength;
    bool legacy;
  } cases[] = {
      {MadeTrailer::Short, 255, false},         {MadeTrailer::Medium, 256, false},
      {MadeTrailer::Long, 300, false},          {MadeTrailer::Short, 0, false},
      {MadeTrailer::LegacyShort, 40, true},     {MadeTrailer::LegacyMedium, 300, true},
      {MadeTrailer::LegacyMediumLong, 20, true}, {MadeTrailer::LegacyLong, 70000, true},
  };
  for (const Case& c : cases) {
    std::string manifest(c.manifestLength, 'm');
    // A repeating a-to-z pattern replaces the single letter, so a shifted or misplaced read shows
    // as a mismatch.
    for (size_t i = 0; i < manifest.size(); ++i) manifest[i] = static_cast<char>('a' + i % 26);
    std::string archive = makeArchive(payload, manifest, c.form);
    Result<OpenedArchive> opened = openBytes(dir, archive);
    ASSERT_TRUE(opened.ok()) << static_cast<int>(c.form) << " " << errorName(opened.error());
    EXPECT_EQ(opened->manifest.view(), manifest);
    // The payload follows the 8-byte magic. With the 13-byte payload the manifest must start at 8
    // + 13 = 21.
    EXPECT_EQ(opened->manifestStart, 8 + payload.size());
    EXPECT_EQ(opened->fileSize, archive.size());
    EXPECT_EQ(opened->legacyTrailer, c.legacy);
    // Legacy trailers are reported as unverified, and the other forms as a 16-byte SHA-256 prefix.
    EXPECT_EQ(manifestIntegrityName(*opened), c.legacy ? "unverified-legacy-footer" : "sha256-prefix-16");
  }
}

TEST(OpenArchive, SmallestLegacyArchiveHasAnEmptyManifest) {
  TempDir dir;
  // Ten bytes: the 8-byte magic, then two trailer bytes with nothing between. The manifest
  // therefore starts right after the magic and is empty.
  Result<OpenedArchive> opened = openBytes(dir, std::string("VEX0\r\n\x1a\n\x00\x1f", 10));
  ASSERT_TRUE(opened.ok());
  EXPECT_TRUE(opened->manifest.empty());
  EXPECT_EQ(opened->manifestStart, 8u);
  EXPECT_TRUE(opened->legacyTrailer);
}

TEST(OpenArchive, WriterPicksTheSmallestDigestForm) {
  TempDir dir;
  // 0 and 255 expect the Short form, and 256 and 70000 the Medium one. So no length here makes the
  // writer pick a Long trailer.
  for (size_t length : {size_t{0}, size_t{255}, size_t{256}, size_t{70000}}) {
    std::string manifest(length, 'q');
    MadeTrailer expected = length < 256 ? MadeTrailer::Short : MadeTrailer::Medium;
    // The encoded trailer must equal the maker's bytes exactly, not just parse back.
    EXPECT_EQ(encodeTrailer(manifest).view(), makeTrailer(manifest, expected)) << length;

    std::string path = dir / "written";
    // O_TRUNC matters because each length reuses the same path. Without it, bytes left from a
    // longer earlier file would follow the new trailer.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    SystemIo io = SystemIo::posix();
    ASSERT_TRUE(io.writeAll(fd, std::string("VEX0\r\n\x1a\n", 8) + manifest).ok());
    ASSERT_TRUE(writeTrailer(io, fd, manifest).ok());
    ::close(fd);
    // Round trip: what writeTrailer appended must open back to the same manifest.
    Result<OpenedArchive> opened = openArchive(nullptr, io, path);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened->manifest.view(), manifest);
  }
}

TEST(OpenArchive, DamagedFilesFailWithTheirErrors) {
  TempDir dir;
  const std::string manifest = "{\"format\":\"VEX\"}";
  const std::string good = makeArchive("pay", manifest, MadeTrailer::Short);
  std::string badMagic = good;
  // Index 3 is the last of the four magic letters, so only the magic changes and the trailer stays
  // intact.
  badMagic[3] = '1';
  std::string changedManifest = good;
  // Offset 8 + 3 skips the magic and the three payload bytes. The bit flipped is therefore in the
  // manifest text, while the stored digest keeps its old value.
  changedManifest[8 + 3 + 2] ^= 1;
  std::string changedDigest = good;
  // The byte five from the end is expected to fall in the stored digest, which then no longer
  // matches the manifest.
  changedDigest[good.size() - 5] ^= 1;
  std::string shortWithoutRoom = std::string("VEX0\r\n\x1a\n", 8) + std::string(16, 'x') + "\x1c";
  std::string beforeHeader = std::string("VEX0\r\n\x1a\n", 8) + "\x02\x1f";
  // A valid short trailer for a 20-byte manifest, with only the 8-byte magic in front of it. The
  // declared length reaches back before the end of the header.
  std::string pastStart = std::string("VEX0\r\n\x1a\n", 8) + makeTrailer(std::string(20, 'x'), MadeTrailer::Short);
  std::string mediumTooLong = std::string("VEX0\r\n\x1a\n", 8) + std::string(4, 'x') + "\xff\xff\xff\xff" "V!";
  struct Case {
    std::string bytes;
    ErrorCode error;
  } cases[] = {
      {"", ErrorCode::TruncatedArchive},
      {std::string("VEX0\r\n\x1a\n\x1f", 9), ErrorCode::TruncatedArchive},
      {badMagic, ErrorCode::BadMagic},
      {good.substr(0, good.size() - 1), ErrorCode::BadFooter},
      {good + "x", ErrorCode::BadFooter},
      {shortWithoutRoom, ErrorCode::BadFooter},
      {std::string("VEX0\r\n\x1a\nVEX!", 12), ErrorCode::BadFooter},
      {beforeHeader, ErrorCode::BadManifestLength},
      {pastStart, ErrorCode::BadManifestLength},
      {mediumTooLong, ErrorCode::BadManifestLength},
      {changedManifest, ErrorCode::ManifestDigestMismatch},
      {changedDigest, ErrorCode::ManifestDigestMismatch},
  };
  // Failures print the input as hex, because the byte-string cases carry no names.
  for (const Case& c : cases) EXPECT_EQ(openError(dir, c.bytes), c.error) << testing::toHex(c.bytes);

  // A changed payload byte does not matter to opening.
  std::string changedPayload = good;
  // Index 9 is the second payload byte. Opening is still expected to succeed.
  changedPayload[9] ^= 1;
  EXPECT_EQ(openError(dir, changedPayload), ErrorCode::None);
  EXPECT_EQ(openArchive(nullptr, SystemIo::posix(), dir / "missing").error(), ErrorCode::FileNotFound);
}

TEST(OpenArchive, ManifestLargerThanOneGibibyte) {
  TempDir dir;
  std::string path = dir / "huge.vex";
  // One byte past 1 GiB. Only the magic and the trailer are ever written.
  const uint64_t length = (uint64_t{1} << 30) + 1;
  std::string trailer = std::string("\x01\x00\x00\x40", 4) + std::string(16, '\0') + "V$";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "VEX0\r\n\x1a\n", 8, 0), 8);
  // Writing at 8 + length leaves a hole of length bytes that reads back as zeros, so the gigabyte
  // is never written by this code.
  ASSERT_EQ(::pwrite(fd, trailer.data(), trailer.size(), 8 + length), static_cast<ssize_t>(trailer.size()));
  ::close(fd);
  EXPECT_EQ(openArchive(nullptr, SystemIo::posix(), path).error(), ErrorCode::ManifestTooLarge);
}

// A file that shrinks after its size was taken: the reads come up short.
TEST(OpenArchive, ShortReadsAreTruncatedArchive) {
  TempDir dir;
  std::string path = dir / "a.vex";
  std::string manifest(40, 'z');
  writeFile(path, makeArchive("", manifest, MadeTrailer::LegacyShort));
  // Both are static because the fstat hook is a captureless lambda, which can reach statics but no
  // locals.
  static SystemIoOps ops = posixSystemIoOps();
  static uint64_t extra;
  ops.fstat = [](void* context, int fd) -> Result<FileStat> {
    Result<FileStat> stat = posixSystemIoOps().fstat(context, fd);
    // Reports the real size plus extra, so opening believes the file is longer than it is.
    if (stat.ok()) stat->size += extra;
    return stat;
  };
  SystemIo io(&ops, nullptr, 1, 0);
  // With two phantom bytes the trailer is sought two bytes past the real end, so the read returns
  // fewer bytes than asked.
  extra = 2;  // the tail read runs past the end
  EXPECT_EQ(openArchive(nullptr, io, path).error(), ErrorCode::TruncatedArchive);
}

TEST(OpenArchive, ResetsMemberNameBytesEvenWhenItFails) {
  TempDir dir;
  // MemberNameBytes is global. A stale value set here must be zeroed even when opening fails on a
  // five-byte file.
  MemberNameBytes = 12345;
  EXPECT_EQ(openError(dir, "short"), ErrorCode::TruncatedArchive);
  EXPECT_EQ(MemberNameBytes, 0u);
}

TEST(OpenArchive, ManifestBufferIsChargedToTheBudget) {
  TempDir dir;
  std::string archive = makeArchive("", std::string(5000, 'k'), MadeTrailer::Medium);
  BudgetAllocator roomy(1 << 20, 1 << 20);
  std::string path = dir / "a.vex";
  writeFile(path, archive);
  {
    Result<OpenedArchive> opened = openArchive(&roomy, SystemIo::posix(), path);
    ASSERT_TRUE(opened.ok());
    // The 5000-byte manifest alone charges at least 5000 bytes.
    EXPECT_GE(roomy.memoryUsed(), 5000u);
  }
  // Once opened leaves its scope, the buffer's whole charge is back in the budget.
  EXPECT_EQ(roomy.memoryUsed(), 0u);
  // A 100-byte limit cannot hold the 5000-byte manifest. Because the budget records the overrun,
  // reportedError turns the failure into MemoryBudgetExceeded.
  BudgetAllocator tight(100, 1);
  Result<OpenedArchive> refused = openArchive(&tight, SystemIo::posix(), path);
  EXPECT_EQ(tight.reportedError(refused.error()), ErrorCode::MemoryBudgetExceeded);
}

}  // namespace
}  // namespace vex
