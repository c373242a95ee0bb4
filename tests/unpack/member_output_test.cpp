/*
 * Tests how unpacked members are written beneath a root directory: regular files through
 * SolidMemberWriter, temporary files through createTempOutputFile and publishOutputFile, symlinks
 * through createMemberSymlinks, and directory modes and times through applyDirectoryMetadata. The
 * fixture makes "root" and opens it as the extraction root before each test, and write() reads
 * ActiveExtraction.rootPath from that shared state. Tests change ActiveExtraction and
 * ManifestProfileFlags directly to steer how modes and times are applied. publications() counts
 * the entries each run has put in place, so refused writes can be shown to publish nothing.
 */
#include <sys/stat.h>

#include "container/manifest_tree.h"
#include "unpack/member_output.h"
#include "unpack/member_placement.h"
#include "unpack/solid_member_writer.h"
#include "unpack_fixture.h"

namespace vex {
namespace {

using testing::listDir;
using testing::readFile;
using Strings = std::vector<std::string>;

// The umask can only be read by setting it, so it is set to 0 and then restored at once; leaving
// it at 0 would change the modes of every file created later in the test.
mode_t currentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// Joins seconds and nanoseconds into one count: 1700000000 s and 123456789 ns give
// 1700000000123456789, which still fits in int64.
int64_t mtimeNs(const struct stat& st) { return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec; }

// Member content that is a fixed string; it holds only a view, so the text must outlive it, as the
// content argument does within write().
class TextContent final : public MemberContent {
 public:
  TextContent(const SystemIo& io, std::string_view text) : io_(io), text_(text) {}
  Status writeTo(const MemberFile& file) override { return writeMemberBytes(io_, file, text_); }

 private:
  const SystemIo& io_;
  std::string_view text_;
};

class MemberOutput : public testing::UnpackTest {
 protected:
  void SetUp() override {
    UnpackTest::SetUp();
    mkdir("root");
    openRoot("root");
  }
  // One member file written the way the solid roads write theirs.
  Status write(std::string_view member, std::string_view content, uint64_t mode = 0644, uint64_t mtime = 0,
               bool overwrite = false, const SystemIo* io = nullptr) {
    // With no io given, the fixture's own io_ is used; tests pass a FaultInjector's io to watch
    // which paths are created.
    const SystemIo& used = io != nullptr ? *io : io_;
    // Both limits are 2^30, far above what these small members need.
    BudgetAllocator budget(uint64_t{1} << 30, uint64_t{1} << 30);
    SolidMemberWriter writer(budget, used, ActiveExtraction.rootPath, overwrite);
    TextContent text(used, content);
    return writer.file(member, content.size(), mode, mtime, text);
  }
  // Counts are added to linksMade_ even when the call fails, so the total covers every call made.
  Status links(std::vector<PendingLink> pending, bool overwrite = false) {
    ExtractionCounts counts;
    Status made = createMemberSymlinks(io_, pending, overwrite, counts);
    linksMade_ += counts.symlinks;
    return made;
  }
  uint64_t linksMade_ = 0;
};

TEST_F(MemberOutput, InPlaceFilesGoThroughATemporarySiblingAndStageFilesDoNot) {
  testing::FaultInjector injected;
  std::vector<std::string> created;
  // Records the path of each open that creates, then returns nullopt so the call goes ahead
  // unchanged.
  injected.setRule([&](const testing::IoCall& call) -> std::optional<int> {
    if (call.options != nullptr && call.options->create) created.emplace_back(call.path);
    return std::nullopt;
  });
  SystemIo io = injected.io();
  ASSERT_TRUE(write("d/a.txt", "alpha", 0640, 1700000000123456789, false, &io).ok());
  ASSERT_EQ(created.size(), 1u);
  // With no stage, the file is created under a hidden sibling name ending in 16 characters and
  // then moved into place, so only "a.txt" remains.
  EXPECT_EQ(created[0].rfind(".a.txt.vex-tmp-", 0), 0u) << created[0];
  EXPECT_EQ(created[0].size(), std::string(".a.txt.vex-tmp-").size() + 16);
  EXPECT_EQ(listDir(path("root/d")), Strings{"a.txt"});
  EXPECT_EQ(readFile(path("root/d/a.txt")), "alpha");
  struct stat st = lstatOf("root/d/a.txt");
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(mtimeNs(st), 1700000000123456789);
  EXPECT_EQ(publications(), 2u);  // the directory d and the file

  // Once a stage is active, the file is created directly under its final name, with no temporary
  // sibling.
  ActiveExtraction.stageActive = true;
  created.clear();
  ASSERT_TRUE(write("b.txt", "beta", 0644, 0, false, &io).ok());
  EXPECT_EQ(created, Strings{"b.txt"});
  EXPECT_EQ(publications(), 3u);
}

TEST_F(MemberOutput, ExistingEntriesAndOverwrite) {
  file("root/file", "old");
  mkdir("root/dir");
  symlink("file", "root/link");
  // Without overwrite, an existing file or directory is refused; a symlink is refused as an escape
  // even with overwrite, and a directory stays a conflict.
  EXPECT_EQ(write("file", "new").error(), ErrorCode::OutputPathExists);
  EXPECT_EQ(write("dir", "new").error(), ErrorCode::OutputPathExists);
  EXPECT_EQ(write("link", "new").error(), ErrorCode::SymlinkEscape);
  EXPECT_EQ(write("link", "new", 0644, 0, true).error(), ErrorCode::SymlinkEscape);
  EXPECT_EQ(write("dir", "new", 0644, 0, true).error(), ErrorCode::OutputPathConflict);
  EXPECT_EQ(readFile(path("root/file")), "old");
  EXPECT_EQ(listDir(path("root")), (Strings{"dir", "file", "link"}));
  EXPECT_EQ(publications(), 0u);

  ASSERT_TRUE(write("file", "new", 0600, 0, true).ok());
  EXPECT_EQ(readFile(path("root/file")), "new");
  EXPECT_EQ(lstatOf("root/file").st_mode & 0777, 0600u);
  EXPECT_EQ(listDir(path("root")), (Strings{"dir", "file", "link"}));
}

// A name taken by someone else between creating the temporary file and publishing it is kept; the
// publish fails and the temporary is discarded.
TEST_F(MemberOutput, ANameThatAppearsBeforeTheMoveIsNotReplaced) {
  auto file = createTempOutputFile(io_, "late", path("root/late"), 0644, false);
  ASSERT_TRUE(file.ok());
  ASSERT_TRUE(io_.writeAll(file->fd, "ours").ok());
  this->file("root/late", "theirs");
  EXPECT_EQ(publishOutputFile(*file, io_).error(), ErrorCode::OutputPathExists);
  discardTempOutputFile(*file, io_);
  EXPECT_EQ(listDir(path("root")), Strings{"late"});
  EXPECT_EQ(readFile(path("root/late")), "theirs");
}

TEST_F(MemberOutput, AParentThatIsALinkWritesNothing) {
  mkdir("outside");
  symlink("../outside", "root/escape");
  EXPECT_EQ(write("escape/f", "x").error(), ErrorCode::SymlinkEscape);
  EXPECT_TRUE(listDir(path("outside")).empty());
}

// The setuid bit is dropped, so 04755 becomes 0755, and a recorded 0 becomes 0644 unless
// entryRepresentation3 asks for the exact mode.
TEST_F(MemberOutput, ModesAreMaskedAndChosenByProfile) {
  mode_t mask = currentUmask();
  ASSERT_TRUE(write("setuid", "x", 04755).ok());
  EXPECT_EQ(lstatOf("root/setuid").st_mode & 07777, 0755u);
  ASSERT_TRUE(write("unrecorded", "x", 0).ok());
  EXPECT_EQ(lstatOf("root/unrecorded").st_mode & 07777, 0644u);

  ManifestProfileFlags.entryRepresentation3 = true;
  ASSERT_TRUE(write("exact-zero", "x", 0).ok());
  EXPECT_EQ(lstatOf("root/exact-zero").st_mode & 07777, 0u);

  // Flags are reset to {} so that entryRepresentation3 does not carry into the next case.
  ManifestProfileFlags = {};
  ManifestProfileFlags.posixModesNotRecorded = true;
  ASSERT_TRUE(write("modeless", "x", 0700, 5000000000).ok());
  // Unrecorded modes fall back to 0666 without the umask bits, which gives 0644 under a umask of
  // 022, while the time is still applied.
  EXPECT_EQ(lstatOf("root/modeless").st_mode & 07777, 0666u & ~mask);
  EXPECT_EQ(mtimeNs(lstatOf("root/modeless")), 5000000000);

  ManifestProfileFlags = {};
  ActiveExtraction.profile = MetadataProfile::Seconds;
  ASSERT_TRUE(write("seconds", "x", 0600, 1700000000999999999).ok());
  // The Seconds profile drops the nanoseconds: 1700000000999999999 becomes 1700000000000000000.
  EXPECT_EQ(mtimeNs(lstatOf("root/seconds")), 1700000000000000000);

  ActiveExtraction.profile = MetadataProfile::Content;
  ASSERT_TRUE(write("content", "x", 0600, 5).ok());
  struct stat st = lstatOf("root/content");
  EXPECT_EQ(st.st_mode & 07777, 0666u & ~mask);
  // The Content profile applies neither the mode nor the time, so the time is the moment of
  // writing.
  EXPECT_GT(st.st_mtim.tv_sec, 1000000000);
}

TEST_F(MemberOutput, LinksComeThroughATemporaryNameAndReplaceOnlyWithOverwrite) {
  file("root/file", "f");
  mkdir("root/dir");
  symlink("old", "root/oldlink");
  // The target need not exist, the missing parent "sub" is made, and the time is set on the link
  // itself.
  ASSERT_TRUE(links({{"sub/new", "../missing/target", 1234567890}}).ok());
  char target[64] = {};
  ASSERT_GT(::readlink(path("root/sub/new").c_str(), target, sizeof target), 0);
  EXPECT_STREQ(target, "../missing/target");
  EXPECT_EQ(mtimeNs(lstatOf("root/sub/new")), 1234567890);

  EXPECT_EQ(links({{"file", "x", 0}}).error(), ErrorCode::OutputPathExists);
  EXPECT_EQ(links({{"dir", "x", 0}}, true).error(), ErrorCode::OutputPathConflict);
  ASSERT_TRUE(links({{"file", "x", 0}, {"oldlink", "y", 0}}, true).ok());
  EXPECT_TRUE(S_ISLNK(lstatOf("root/file").st_mode));
  EXPECT_TRUE(S_ISLNK(lstatOf("root/oldlink").st_mode));
  // One link from the first call and two from the overwriting call; the refused calls add none.
  EXPECT_EQ(linksMade_, 3u);
  EXPECT_EQ(listDir(path("root")), (Strings{"dir", "file", "oldlink", "sub"}));
  EXPECT_EQ(listDir(path("root/sub")), Strings{"new"});
}

TEST_F(MemberOutput, DirectoryMetadataIsMaskedAndOnlyForDirectoriesThisRunMade) {
  ASSERT_TRUE(makeMemberDirectory(io_, "a").ok());
  ASSERT_TRUE(makeMemberDirectory(io_, "a/b").ok());
  ASSERT_TRUE(write("a/b/f", "x").ok());
  const std::string a = path("root/a"), b = path("root/a/b"), elsewhere = path("elsewhere/a"), rootx = path("rootx");
  std::vector<PendingDirectory> pending = {{a, 01750, 3000000000}, {b, 0, 4000000001}};
  BudgetAllocator budget(uint64_t{1} << 30, uint64_t{1} << 30);
  ASSERT_TRUE(applyDirectoryMetadata(budget, io_, pending).ok());
  // The sticky bit is dropped (01750 becomes 0750), and a mode of 0 gives 0755.
  EXPECT_EQ(lstatOf("root/a").st_mode & 07777, 0750u);
  EXPECT_EQ(lstatOf("root/a/b").st_mode & 07777, 0755u);
  EXPECT_EQ(mtimeNs(lstatOf("root/a")), 3000000000);
  EXPECT_EQ(mtimeNs(lstatOf("root/a/b")), 4000000001);

  // In place, a directory this run did not make keeps its mode and time.
  mkdir("root/there", 0700);
  struct stat before = lstatOf("root/there");
  const std::string therePath = path("root/there");
  std::vector<PendingDirectory> there = {{therePath, 0777, 5}};
  ASSERT_TRUE(applyDirectoryMetadata(budget, io_, there).ok());
  EXPECT_EQ(lstatOf("root/there").st_mode & 07777, 0700u);
  EXPECT_EQ(mtimeNs(lstatOf("root/there")), mtimeNs(before));
  EXPECT_EQ(publications(), 5u);  // a, a/b, the file, and the two directories given metadata

  std::vector<PendingDirectory> outside = {{elsewhere, 0755, 0}};
  // A path outside the root, or a sibling such as "rootx" that only shares its prefix, is refused.
  EXPECT_EQ(applyDirectoryMetadata(budget, io_, outside).error(), ErrorCode::UnsafeDestination);
  std::vector<PendingDirectory> sibling = {{rootx, 0755, 0}};
  EXPECT_EQ(applyDirectoryMetadata(budget, io_, sibling).error(), ErrorCode::UnsafeDestination);
}

}  // namespace
}  // namespace vex
