// Writing a whole container into a staging file and publishing it without
// replacement, with the commit states along the way.

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "container/archive_writer.h"
#include "container/open_archive.h"
#include "support/archive_maker.h"
#include "support/run_program.h"

namespace vex {
namespace {

using testing::listDir;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

class ArchiveWriter : public ::testing::Test {
 protected:
  // The writers publish at a place reached once, as the pack run does.
  Result<uint64_t> fromSlices(const std::string& destination, std::span<const std::string_view> slices,
                              std::string_view manifest, bool replace, CommitStates& into) {
    // VEX_TRY returns the pinning error from the helper before any writing starts.
    OutputPlace place = VEX_TRY(OutputPlace::pin(io, destination));
    return writeArchiveFromSlices(io, place, slices, manifest, replace, into);
  }
  Result<uint64_t> fromSpool(const std::string& destination, const std::string& spool, uint64_t length,
                             std::string_view manifest, CommitStates& into) {
    OutputPlace place = VEX_TRY(OutputPlace::pin(io, destination));
    // A spool payload is always written with replace off.
    return writeArchiveFromSpool(io, place, spool, length, manifest, false, into);
  }

  SystemIo io = SystemIo::posix();
  TempDir dir;
  CommitStates states;
};

TEST_F(ArchiveWriter, SlicesBecomeOneContainerUnderTheFinalName) {
  // The empty middle slice adds nothing, so the payload is the seven bytes of "payload".
  std::vector<std::string_view> slices = {"pay", "", "load"};
  auto size = fromSlices(dir / "new/a.vex", slices, "{}", false, states);
  ASSERT_TRUE(size.ok()) << errorName(size.error());
  std::string expected = testing::makeArchive("payload", "{}", testing::MadeTrailer::Short);
  EXPECT_EQ(readFile(dir / "new/a.vex"), expected);
  EXPECT_EQ(*size, expected.size());
  // Only the final name is left in new, which the write created, so no staging file remains.
  EXPECT_EQ(listDir(dir / "new"), std::vector<std::string>{"a.vex"});
  // A successful write ends committed, cleaned up and synchronized.
  EXPECT_EQ(states.publication, Publication::Committed);
  EXPECT_EQ(states.cleanup, Cleanup::Complete);
  EXPECT_EQ(states.durability, Durability::Synchronized);
}

TEST_F(ArchiveWriter, SpoolPayloadIsCopiedUpToItsAnnouncedLength) {
  std::string spool(200000, 'x');
  // Each seventh byte takes the low bits of its index, so the payload is not one repeated byte.
  for (size_t i = 0; i < spool.size(); i += 7) spool[i] = static_cast<char>(i);
  // The spool holds bytes past the announced length, which must stay out of the container.
  writeFile(dir / "spool", spool + "not payload");
  std::string manifest(300, 'm');
  ASSERT_TRUE(fromSpool(dir / "s.vex", dir / "spool", spool.size(), manifest, states).ok());
  // Here the expected container uses the medium trailer, where the small ones use the short.
  EXPECT_EQ(readFile(dir / "s.vex"), testing::makeArchive(spool, manifest, testing::MadeTrailer::Medium));
  BudgetAllocator budget(1 << 20, 1);
  auto opened = openArchive(&budget, io, dir / "s.vex");
  ASSERT_TRUE(opened.ok());
  // The payload follows the first 8 bytes, so the manifest starts at 8 + 200000 = 200008.
  EXPECT_EQ(opened->manifestStart, 8 + spool.size());

  // A zero length copies nothing and still yields a full container with the short trailer.
  ASSERT_TRUE(fromSpool(dir / "empty.vex", dir / "spool", 0, "{}", states).ok());
  EXPECT_EQ(readFile(dir / "empty.vex"), testing::makeArchive("", "{}", testing::MadeTrailer::Short));
}

TEST_F(ArchiveWriter, AShortSpoolFailsAndLeavesNothing) {
  // Five bytes on disk against an announced length of six.
  writeFile(dir / "spool", "short");
  CommitStates fresh;
  // The directories made for the output go with the staging file.
  auto written = fromSpool(dir / "new/deeper/s.vex", dir / "spool", 6, "{}", fresh);
  EXPECT_EQ(written.error(), ErrorCode::PayloadSpoolChanged);
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"spool"});
  EXPECT_EQ(fresh.publication, Publication::NotCommitted);
  EXPECT_EQ(fresh.cleanup, Cleanup::Complete);
  // Nothing was published, so durability is not promised.
  EXPECT_EQ(fresh.durability, Durability::NotPromised);
}

TEST_F(ArchiveWriter, NeverReplacesWithoutOverwrite) {
  writeFile(dir / "taken.vex", "mine");
  std::vector<std::string_view> slices = {"p"};
  // An existing file is refused without replace and keeps its bytes.
  EXPECT_EQ(fromSlices(dir / "taken.vex", slices, "{}", false, states).error(),
            ErrorCode::OutputPathExists);
  EXPECT_EQ(readFile(dir / "taken.vex"), "mine");
  EXPECT_EQ(listDir(dir.path()), std::vector<std::string>{"taken.vex"});

  ASSERT_TRUE(fromSlices(dir / "taken.vex", slices, "{}", true, states).ok());
  EXPECT_EQ(readFile(dir / "taken.vex"), testing::makeArchive("p", "{}", testing::MadeTrailer::Short));

  ASSERT_EQ(symlink("taken.vex", (dir / "link.vex").c_str()), 0);
  // Even with replace on, a symlink at the destination is refused and a directory there is a
  // conflict; neither attempt leaves a file behind.
  EXPECT_EQ(fromSlices(dir / "link.vex", slices, "{}", true, states).error(),
            ErrorCode::UnsafeDestination);
  testing::makeDirs(dir / "adir");
  EXPECT_EQ(fromSlices(dir / "adir", slices, "{}", true, states).error(),
            ErrorCode::OutputPathConflict);
  EXPECT_EQ(listDir(dir.path()), (std::vector<std::string>{"adir", "link.vex", "taken.vex"}));
}

TEST_F(ArchiveWriter, ADiscardedStagingFileReportsItsCleanup) {
  auto place = OutputPlace::pin(io, dir / "x.vex");
  ASSERT_TRUE(place.ok());
  auto staging = createStagingFile(io, *place);
  ASSERT_TRUE(staging.ok());
  discardTemporaryOutput(io, *staging, states);
  EXPECT_EQ(states.cleanup, Cleanup::Complete);
  EXPECT_TRUE(listDir(dir.path()).empty());
  discardTemporaryOutput(io, *staging, states);  // already gone
  // The second discard finds nothing to remove and reports Incomplete, replacing the Complete
  // recorded before.
  EXPECT_EQ(states.cleanup, Cleanup::Incomplete);
}

}  // namespace
}  // namespace vex
