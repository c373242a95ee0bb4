// The spool writers and the keep-best rule of the spool-backed searches.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "solid/spool_incumbent.h"
#include "support/private_spool_test.h"

namespace vex {
namespace {

using SpoolIncumbentTest = testing::PrivateSpoolTest;

// Reads the whole file at offset 0, sized by fstat, and fails the test on a short read.
std::string contentsOf(const SystemIo& io, const SpoolFile& file) {
  const FileStat stat = *io.fstat(file.fd());
  std::string bytes(stat.size, '\0');
  EXPECT_EQ(*io.readAt(file.fd(), bytes.data(), bytes.size(), 0), stat.size);
  return bytes;
}

// F_GETFD fails on a descriptor that is not open, so -1 means closed.
bool descriptorOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST_F(SpoolIncumbentTest, VarintsAndLengthPrefixedStringsAreAppendedAndCounted) {
  const SystemIo io = SystemIo::posix();
  struct Case {
    uint64_t value;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {0, std::string("\x00", 1)},
      {127, "\x7f"},
      {128, "\x80\x01"},
      {UINT64_MAX, std::string(9, '\xff') + "\x01"},
  };
  SpoolFile spool = createSpoolFile(io, "test").take();
  // The offset starts at 3 while the bytes land at the start of the file: the writers add what
  // they write to the offset as a running count. The final offset is therefore 3 plus the bytes
  // written.
  uint64_t offset = 3;
  std::string expected;
  for (const Case& c : cases) {
    ASSERT_TRUE(writeVarintToSpool(io, spool.fd(), c.value, offset).ok());
    expected += c.bytes;
  }
  ASSERT_TRUE(writeLengthPrefixedToSpool(io, spool.fd(), "", offset).ok());
  ASSERT_TRUE(writeLengthPrefixedToSpool(io, spool.fd(), std::string(200, 'a'), offset).ok());
  // An empty string is a lone zero length. 200 needs two bytes: 200 - 128 = 72 with the
  // continuation bit gives 0xc8, and the remaining 1 gives 0x01.
  expected += std::string("\x00", 1) + "\xc8\x01" + std::string(200, 'a');
  EXPECT_EQ(contentsOf(io, spool), expected);
  EXPECT_EQ(offset, 3 + expected.size());
}

TEST_F(SpoolIncumbentTest, AnOffsetThatWouldWrapWritesNothing) {
  const SystemIo io = SystemIo::posix();
  SpoolFile spool = createSpoolFile(io, "test").take();
  uint64_t offset = UINT64_MAX;
  // One more byte would pass UINT64_MAX, so the varint is refused, the offset is untouched and
  // nothing is written.
  EXPECT_EQ(writeVarintToSpool(io, spool.fd(), 1, offset).error(), ErrorCode::Overflow);
  EXPECT_EQ(offset, UINT64_MAX);
  offset = UINT64_MAX - 3;  // room for the length byte, not for the string
  EXPECT_EQ(writeLengthPrefixedToSpool(io, spool.fd(), "abcd", offset).error(), ErrorCode::Overflow);
  // The length byte fits and is written, moving the offset to UINT64_MAX - 2. The four string
  // bytes would not fit and are refused. The file is one byte long, so the prefix stays.
  EXPECT_EQ(offset, UINT64_MAX - 2);
  const FileStat stat = *io.fstat(spool.fd());
  EXPECT_EQ(stat.size, 1u);
}

TEST_F(SpoolIncumbentTest, OnlyAStrictlySmallerCandidateReplacesAndLosersAreDeleted) {
  const SystemIo io = SystemIo::posix();
  BudgetAllocator budget(1 << 20, 1 << 20);
  // Each candidate owns a spool payload file and a manifest charged to the shared budget.
  auto candidate = [&](uint64_t archiveSize, std::string_view payload) {
    SpoolIncumbent record;
    record.streamWord = "data-v1";
    record.frameKind = "SOLID_ZSTD_FRAME";
    record.payload = createSpoolFile(io, "zstd-solid").take();
    EXPECT_TRUE(io.writeAll(record.payload.fd(), payload).ok());
    record.payloadSize = payload.size();
    record.manifest = BudgetBuffer(&budget);
    EXPECT_TRUE(record.manifest.append("manifest").ok());
    record.archiveSize = archiveSize;
    return record;
  };
  SpoolIncumbent incumbent;
  SpoolIncumbent first = candidate(100, "first");
  const int firstFd = first.payload.fd();
  // An empty incumbent takes the first candidate as it is, the same descriptor included.
  keepSmallerSpool(incumbent, std::move(first));
  ASSERT_TRUE(incumbent.present);
  EXPECT_EQ(incumbent.payload.fd(), firstFd);

  SpoolIncumbent tie = candidate(100, "second");
  const int tieFd = tie.payload.fd();
  // A tie keeps the incumbent, and the loser's payload descriptor is closed.
  keepSmallerSpool(incumbent, std::move(tie));
  EXPECT_FALSE(descriptorOpen(tieFd));
  EXPECT_EQ(contentsOf(io, incumbent.payload), "first");

  SpoolIncumbent smaller = candidate(90, "third");
  // A strictly smaller archive replaces the incumbent and closes the old payload.
  keepSmallerSpool(incumbent, std::move(smaller));
  EXPECT_FALSE(descriptorOpen(firstFd));
  EXPECT_EQ(contentsOf(io, incumbent.payload), "third");
  EXPECT_EQ(incumbent.archiveSize, 90u);
  EXPECT_EQ(incumbent.manifest.view(), "manifest");
  // With an incumbent of 90, true for 91 and false for 90: only a strictly larger size counts.
  EXPECT_TRUE(spoolArchiveWins(incumbent, 91));
  EXPECT_FALSE(spoolArchiveWins(incumbent, 90));

  const int lastFd = incumbent.payload.fd();
  discardSpoolRecord(incumbent);
  EXPECT_FALSE(descriptorOpen(lastFd));
  EXPECT_FALSE(incumbent.present);
  // After discarding, no budget memory remains and the spool directory is empty. This shows the
  // losers' manifests and files were released as well.
  EXPECT_EQ(budget.memoryUsed(), 0u);
  EXPECT_TRUE(testing::listDir(spoolDir.path()).empty());
}

TEST_F(SpoolIncumbentTest, DeletingAStreamSpoolLeavesTheRecordWithoutOne) {
  const SystemIo io = SystemIo::posix();
  SolidStreamSpool stream;
  stream.file = createSpoolFile(io, "solid-data-stream").take();
  stream.length = 5;
  const int fd = stream.file.fd();
  // The file is closed and the record marked as having none. A second call on such a record is
  // accepted.
  deleteSpoolPath(stream);
  EXPECT_FALSE(descriptorOpen(fd));
  EXPECT_FALSE(stream.file.isOpen());
  deleteSpoolPath(stream);  // a second time is harmless
}

}  // namespace
}  // namespace vex
