/*
 * Tests the placement layer of unpacking against a real scratch tree: how a destination is
 * classified and pinned, which members the selection admits, how member paths are walked below the
 * pinned root without following links, and how directories are made in place or planned inside a
 * stage. Each test builds its tree with the fixture's mkdir, file and symlink helpers. Walking
 * functions look below a root only after openRoot has set ActiveExtraction.rootFd. Descriptor
 * counts taken before and after a step show that the step closes what it opens, and the
 * publications() count shows which directories count as published.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "unpack/destination_probe.h"
#include "unpack/member_output.h"
#include "unpack/member_placement.h"
#include "unpack/output_file_maker.h"
#include "unpack/planned_directory.h"
#include "unpack_fixture.h"

namespace vex {
namespace {

using testing::listDir;
using testing::openDescriptors;
using testing::UnpackTest;

// Adds nothing to UnpackTest; the tests use its io_ handle and its scratch-tree helpers such as
// path, lstatOf and publications.
class Placement : public UnpackTest {};

// Expectations shown by the table: the empty path, a leading "./" and any ".." component are
// refused, while "." and "/" are accepted, and so is a "//" or "." inside a longer path. A link,
// whether it is the destination or one of its parents, gives UnsafeDestination. A regular file in
// either place gives DestinationNotDirectory. Missing paths are Absent at any depth.
TEST_F(Placement, ProbeClassifiesDestinations) {
  mkdir("dir");
  mkdir("dir/sub");
  file("plain");
  symlink("dir", "link");
  struct Case {
    std::string destination;
    // Result holds either a state or an error code, so one row can state either outcome.
    Result<DestinationState> expected;
  };
  const Case cases[] = {
      {"", ErrorCode::UnsafeDestination},
      {".", DestinationState::ExistingDirectory},
      {"/", DestinationState::ExistingDirectory},
      {"./", ErrorCode::UnsafeDestination},
      {"./.", ErrorCode::UnsafeDestination},
      {"a/../b", ErrorCode::UnsafeDestination},
      {path("dir/../dir"), ErrorCode::UnsafeDestination},
      {path("dir"), DestinationState::ExistingDirectory},
      {path("dir/sub/"), DestinationState::ExistingDirectory},
      {path("dir//./sub"), DestinationState::ExistingDirectory},
      {path("new"), DestinationState::Absent},
      {path("new/deeper"), DestinationState::Absent},
      {path("dir/new/"), DestinationState::Absent},
      {path("link"), ErrorCode::UnsafeDestination},
      {path("link/sub"), ErrorCode::UnsafeDestination},
      {path("plain"), ErrorCode::DestinationNotDirectory},
      {path("plain/x"), ErrorCode::DestinationNotDirectory},
  };
  for (const Case& c : cases) {
    auto state = probeDestination(io_, c.destination);
    // The kinds are compared first with ASSERT, so the branch below reads only the alternative
    // that both results hold; each message names the failing row.
    ASSERT_EQ(state.ok(), c.expected.ok()) << c.destination;
    if (state.ok()) EXPECT_EQ(*state, *c.expected) << c.destination;
    else EXPECT_EQ(state.error(), c.expected.error()) << c.destination;
  }
}

// The destination "dir//new/./deeper/" is pinned at its deepest existing directory, dir. Its
// absent components are listed in order, with the doubled slash, the "." and the trailing slash
// dropped. checkStillLeadsTo then compares the held handle with whatever a path opens now.
TEST_F(Placement, TheDestinationIsHeldAndItsPathCheckedAgain) {
  mkdir("dir");
  mkdir("dir/sub");
  const std::string destination = path("dir//new/./deeper/");
  auto pinned = pinDestination(io_, destination);
  ASSERT_TRUE(pinned.ok());
  EXPECT_EQ(pinned->state, DestinationState::Absent);
  EXPECT_EQ(pinned->missing, (std::vector<std::string_view>{"new", "deeper"}));
  int held = pinned->deepest.get();
  EXPECT_TRUE(checkStillLeadsTo(io_, path("dir"), held).ok());
  // dir/sub exists and is a directory, but it is not the held one, so the identity check fails.
  EXPECT_EQ(checkStillLeadsTo(io_, path("dir/sub"), held).error(), ErrorCode::DestinationChanged);
  // Moved away and a link put in its place: the handle still holds the
  // directory, and the path no longer leads there.
  ASSERT_EQ(::rename(path("dir").c_str(), path("moved").c_str()), 0);
  symlink("moved", "dir");
  EXPECT_EQ(checkStillLeadsTo(io_, path("dir"), held).error(), ErrorCode::DestinationChanged);
  // After the rename the held handle and the path "moved" still name the same directory, so the
  // check passes.
  EXPECT_TRUE(checkStillLeadsTo(io_, path("moved"), held).ok());

  struct Case {
    std::string destination;
    std::string holder;
  };
  // The holder is the destination with its last component dropped after the same normalizing: a
  // lone relative name gives ".", a name at the top gives "/", and "./x" gives "." as well.
  for (const Case& c : {Case{"a/b/c", "a/b"}, Case{"c", "."}, Case{"/c", "/"}, Case{"a//b/./c/", "a/b"},
                        Case{"/a/b/", "/a"}, Case{"./x", "."}}) {
    EXPECT_EQ(destinationHolderPath(c.destination), c.holder) << c.destination;
  }
}

// Members are checked in order. "docs" is admitted by its exact entry. "docs/x" and "docs/x/y"
// fall to the exclude pattern. "docs2" only shares a prefix without a slash. "a/b/c" marks both
// "a" and "a/b" through its parents. That makes five considered and two admitted.
TEST_F(Placement, ExactPathsAdmitTheirSubtreeAndAreMarkedBeforePatterns) {
  ActiveExtraction.selectionActive = true;
  ActiveExtraction.members = {"docs", "a", "a/b"};
  // One flag per entry of members, at the same index.
  ActiveExtraction.matched.assign(3, 0);
  ActiveExtraction.patterns.exclude = {"docs/x"};
  EXPECT_TRUE(*admitMember("docs"));
  EXPECT_FALSE(*admitMember("docs/x"));
  EXPECT_FALSE(*admitMember("docs/x/y"));
  EXPECT_FALSE(*admitMember("docs2"));
  EXPECT_EQ(ActiveExtraction.matched, (std::vector<uint8_t>{1, 0, 0}));
  EXPECT_TRUE(*admitMember("a/b/c"));
  EXPECT_EQ(ActiveExtraction.matched, (std::vector<uint8_t>{1, 1, 1}));
  EXPECT_EQ(ActiveExtraction.membersConsidered, 5u);
  EXPECT_EQ(ActiveExtraction.membersAdmitted, 2u);
}

TEST_F(Placement, ManyExactPathsAreLookedUpNotScanned) {
  // 100,000 exact paths, and as many members: each member is matched through
  // its own path and its parents, not against every exact path.
  constexpr int kCount = 100000;
  std::vector<std::string> exact;
  // Built by appends: gcc 12 warns falsely on "literal" + std::string&&.
  auto memberPath = [](int i) {
    // For example, i = 1234 gives "d234/f1234".
    std::string path = "d";
    path += std::to_string(i % 1000);
    path += "/f";
    path += std::to_string(i);
    return path;
  };
  for (int i = 0; i < kCount; ++i) exact.push_back(memberPath(i));
  // "d7/f7" is also memberPath(7), so that path is now listed twice.
  exact.push_back("d7");
  exact.push_back("d7/f7");  // named twice: both are marked
  ActiveExtraction.selectionActive = true;
  ActiveExtraction.members.assign(exact.begin(), exact.end());
  ActiveExtraction.matched.assign(exact.size(), 0);
  uint64_t admitted = 0;
  for (int i = 0; i < kCount; ++i) admitted += *admitMember(memberPath(i));
  EXPECT_EQ(admitted, uint64_t{kCount});
  // No member number gives directory "d1000", because each directory number is taken mod 1000, and
  // neither "d1000" nor "d1000/f1" is an entry.
  EXPECT_FALSE(*admitMember("d1000/f1"));
  // "d7f7" starts with "d7" but has no slash after it, so it is not below that entry.
  EXPECT_FALSE(*admitMember("d7f7"));
  // Admitted only through its ancestor entry "d7".
  EXPECT_TRUE(*admitMember("d7/new/deeper"));
  // All 100,002 entries end up flagged: the 100,000 member paths, the duplicate "d7/f7", and "d7",
  // which is reached as a parent.
  EXPECT_EQ(std::count(ActiveExtraction.matched.begin(), ActiveExtraction.matched.end(), 1), kCount + 2);
}

// With no selection every member passes. The later count of two includes that first admission, so
// switching selection on does not reset the counters.
TEST_F(Placement, PatternsAloneSelectAndNoSelectionAdmitsAll) {
  EXPECT_TRUE(*admitMember("anything/at/all"));
  ActiveExtraction.selectionActive = true;
  ActiveExtraction.patterns.include = {"src/**/*.c"};
  EXPECT_TRUE(*admitMember("src/a/b.c"));
  EXPECT_FALSE(*admitMember("src/a/b.h"));
  EXPECT_EQ(ActiveExtraction.membersAdmitted, 2u);
}

// The handler is called directly; admitMember checks for it before counting the member, so nothing
// is considered.
TEST_F(Placement, AdmissionStopsAfterATerminationSignal) {
  onTerminationSignal(15);
  EXPECT_EQ(admitMember("a").error(), ErrorCode::Cancelled);
  EXPECT_EQ(ActiveExtraction.membersConsidered, 0u);
}

// The third argument decides whether the last component is examined too: "dir/final" passes with
// false and fails with true. A link component fails with SymlinkEscape whatever its target, even
// the dangling "x". A file in the middle fails with OutputPathConflict. Missing components pass.
TEST_F(Placement, SymlinkComponentsBelowTheRootAreRefused) {
  mkdir("root");
  mkdir("outside");
  file("root/plain");
  symlink("../outside", "root/escape");
  mkdir("root/dir");
  symlink("x", "root/dir/final");
  // Only the pinned root handle is ever looked below.
  EXPECT_EQ(rejectSymlinkComponents(io_, "a", true).error(), ErrorCode::UnsafeDestination);
  openRoot("root");
  EXPECT_EQ(rejectSymlinkComponents(io_, "escape/f", true).error(), ErrorCode::SymlinkEscape);
  EXPECT_EQ(rejectSymlinkComponents(io_, "plain/f", true).error(), ErrorCode::OutputPathConflict);
  // The last component examined may be any kind; the writers look at it.
  EXPECT_TRUE(rejectSymlinkComponents(io_, "plain", true).ok());
  EXPECT_TRUE(rejectSymlinkComponents(io_, "dir/final", false).ok());
  EXPECT_EQ(rejectSymlinkComponents(io_, "dir/final", true).error(), ErrorCode::SymlinkEscape);
  EXPECT_TRUE(rejectSymlinkComponents(io_, "missing/deeper/f", true).ok());
  EXPECT_EQ(rejectSymlinkComponents(io_, "a/../b", true).error(), ErrorCode::UnsafePath);
  // The explicit length keeps the embedded NUL that a bare literal would stop at.
  EXPECT_EQ(rejectSymlinkComponents(io_, std::string("a\0b", 3), true).error(), ErrorCode::UnsafePath);
}

// member drops the leading "root/", leaving 1,000 "d" components in 1,999 characters. Each call
// fails, or passes, at the bottom of the chain, and the descriptor count must match afterwards on
// error paths too.
TEST_F(Placement, DeepPathsAreWalkedToTheBottomWithoutLeavingHandles) {
  // 1,000 nested directories: the deepest the path rule allows in 4,096 bytes
  // with room for a final name.
  std::string chain = "root";
  mkdir(chain);
  for (int i = 0; i < 1000; ++i) {
    chain += "/d";
    mkdir(chain);
  }
  symlink("/", chain + "/link");
  file(chain + "/plain");
  std::string member = chain.substr(5);
  openRoot("root");
  size_t before = openDescriptors();
  EXPECT_EQ(rejectSymlinkComponents(io_, member + "/link/x", true).error(), ErrorCode::SymlinkEscape);
  EXPECT_EQ(rejectSymlinkComponents(io_, member + "/plain/x", true).error(), ErrorCode::OutputPathConflict);
  EXPECT_TRUE(rejectSymlinkComponents(io_, member + "/link", false).ok());
  EXPECT_TRUE(rejectSymlinkComponents(io_, member + "/new/x", true).ok());
  EXPECT_EQ(openDescriptors(), before);
}

TEST_F(Placement, ParentsAreOpenedWithoutFollowingLinks) {
  mkdir("root");
  mkdir("outside");
  file("root/plain");
  symlink("../outside", "root/escape");
  // Before openRoot there is no root to look below.
  EXPECT_EQ(openMemberParent(io_, "a", false).error(), ErrorCode::UnsafeDestination);
  openRoot("root");

  auto top = openMemberParent(io_, "top", false);
  ASSERT_TRUE(top.ok());
  // A top-level member's parent is the root itself, returned as not owned, so closeMemberParent
  // must not close it.
  EXPECT_EQ(top->fd, ActiveExtraction.rootFd);
  EXPECT_FALSE(top->owned);
  EXPECT_EQ(top->finalName, "top");

  EXPECT_EQ(openMemberParent(io_, "escape/f", true).error(), ErrorCode::SymlinkEscape);
  EXPECT_EQ(openMemberParent(io_, "plain/f", true).error(), ErrorCode::OutputPathConflict);
  // With false, missing parents are not made, and the walk reports FileNotFound.
  EXPECT_EQ(openMemberParent(io_, "new/f", false).error(), ErrorCode::FileNotFound);
  // The refused walks made nothing through the link.
  EXPECT_TRUE(listDir(path("outside")).empty());

  auto deep = openMemberParent(io_, "new/deeper/f", true);
  ASSERT_TRUE(deep.ok());
  EXPECT_TRUE(deep->owned);
  EXPECT_EQ(deep->finalName, "f");
  closeMemberParent(io_, *deep);
  EXPECT_TRUE(S_ISDIR(lstatOf("root/new/deeper").st_mode));
  // Both "new" and "deeper" were made, and each counts as one publication.
  EXPECT_EQ(publications(), 2u);
}

// An existing directory is accepted and publishes nothing. "a/b/c" makes three directories. A file
// is refused. A link is refused even though it leads to a directory.
TEST_F(Placement, MemberDirectoriesAcceptDirectoriesOnly) {
  mkdir("root");
  mkdir("root/have");
  file("root/plain");
  symlink("have", "root/link");
  openRoot("root");
  EXPECT_TRUE(makeMemberDirectory(io_, "have").ok());
  EXPECT_EQ(publications(), 0u);
  EXPECT_TRUE(makeMemberDirectory(io_, "a/b/c").ok());
  EXPECT_TRUE(S_ISDIR(lstatOf("root/a/b/c").st_mode));
  EXPECT_EQ(publications(), 3u);
  EXPECT_EQ(makeMemberDirectory(io_, "plain").error(), ErrorCode::OutputPathConflict);
  EXPECT_EQ(makeMemberDirectory(io_, "link").error(), ErrorCode::SymlinkEscape);

  // Inside a private stage nothing counts as published yet.
  ActiveExtraction.stageActive = true;
  EXPECT_TRUE(makeMemberDirectory(io_, "staged/dir").ok());
  EXPECT_EQ(publications(), 3u);
}

// Every directory an unpack in place makes is remembered for the metadata
// step, and each is charged to the run's budget: a run that would make more
// than its budget holds stops with MemoryBudgetExceeded.
TEST_F(Placement, DirectoriesMadeInPlaceAreChargedToTheBudget) {
  mkdir("root");
  mkdir("root/have");
  openRoot("root");
  // The budget holds three directory charges. "have" already exists and costs nothing, "a/b" takes
  // two, "c" the third, and "d" is refused. The checks show four entries in madeDirectories while
  // used memory stays at three charges.
  BudgetAllocator budget(3 * kMadeDirectoryBytes, 1);
  ActiveExtraction.budget = &budget;
  EXPECT_TRUE(makeMemberDirectory(io_, "have").ok());
  EXPECT_EQ(budget.memoryUsed(), 0u);
  EXPECT_TRUE(makeMemberDirectory(io_, "a/b").ok());
  EXPECT_EQ(budget.memoryUsed(), 2 * kMadeDirectoryBytes);
  EXPECT_TRUE(makeMemberDirectory(io_, "c").ok());
  EXPECT_EQ(makeMemberDirectory(io_, "d").error(), ErrorCode::MemoryBudgetExceeded);
  EXPECT_EQ(ActiveExtraction.madeDirectories.size(), 4u);
  EXPECT_EQ(budget.memoryUsed(), 3 * kMadeDirectoryBytes);
}

// Inside a stage the members reach their directories through the plan the
// previous members left, with the verdicts of a walk from the root.
TEST_F(Placement, StageMembersGetTheVerdictsOfAWalkFromTheRoot) {
  mkdir("root");
  mkdir("root/d");
  mkdir("root/d/e");
  file("root/d/plain");
  symlink("e", "root/d/link");
  openRoot("root");
  ActiveExtraction.stageActive = true;
  size_t before = openDescriptors();
  {
    // Each case either makes a directory or creates a file, then checks the error code and, on
    // success, the type found at the member's own path. The trailing slash on a file member and
    // the ".." component are refused as UnsafePath.
    OutputFileMaker maker(io_, false);
    struct Case {
      std::string_view member;
      bool directory;
      ErrorCode expected;
    } cases[] = {
        {"d/e/f", false, ErrorCode::None},
        {"d/e/g", false, ErrorCode::None},
        {"d/plain/x", false, ErrorCode::OutputPathConflict},
        {"d/link/x", false, ErrorCode::SymlinkEscape},
        {"d/plain", true, ErrorCode::OutputPathConflict},
        {"d/link", true, ErrorCode::SymlinkEscape},
        {"d/e", true, ErrorCode::None},
        {"d/e/new/deeper", true, ErrorCode::None},
        {"d/e/new/deeper/f", false, ErrorCode::None},
        {"d/other/f", false, ErrorCode::None},
        {"top", false, ErrorCode::None},
        {"d/e/new/f", false, ErrorCode::None},
        {"d/e/", false, ErrorCode::UnsafePath},
        {"d/../x", true, ErrorCode::UnsafePath},
    };
    for (const Case& c : cases) {
      Status made;
      if (c.directory) {
        made = maker.directory(c.member);
      } else {
        const std::string output = path("root/" + std::string(c.member));
        auto file = maker.create(c.member, output, 0644);
        // Discarding each file keeps its descriptors from counting against the check after the
        // block.
        if (file) discardTempOutputFile(*file, io_);
        made = file ? Status{} : Status{file.error()};
      }
      EXPECT_EQ(made.ok() ? ErrorCode::None : made.error(), c.expected) << c.member;
      if (made) {
        EXPECT_EQ(lstatOf("root/" + std::string(c.member)).st_mode & S_IFMT, c.directory ? S_IFDIR : S_IFREG);
      }
    }
    // After the loop d/e holds only f, g and the planned "new" directory.
    EXPECT_TRUE(listDir(path("root/d/e")) == (std::vector<std::string>{"f", "g", "new"}));
  }
  // The maker and its plan are destroyed at the end of the block above.
  EXPECT_EQ(openDescriptors(), before) << "the plan closes what it opened";
  EXPECT_EQ(publications(), 0u);
}

// A tree deeper than the levels held: making it, writing at its bottom,
// going back far above the held levels and down another branch, and giving
// every directory its metadata deepest first, hold a few handles whatever
// the depth.
TEST_F(Placement, ADeepStageHoldsAFewHandles) {
  mkdir("root");
  openRoot("root");
  ActiveExtraction.stageActive = true;
  // The peak tracker wraps the io so that every descriptor opened through it counts toward the
  // peak.
  testing::DescriptorPeak peak;
  const SystemIo io = peak.io();
  const size_t before = openDescriptors();
  std::vector<std::string> members;
  // members are "d", "d/d" and so on, so members[i] has i + 1 components.
  std::string chain = "d";
  for (int i = 0; i < 1000; ++i) {
    members.push_back(chain);
    chain += "/d";
  }
  std::vector<std::string> outputs;
  {
    OutputFileMaker maker(io, false);
    for (const std::string& member : members) ASSERT_TRUE(maker.directory(member).ok()) << member.size();
    for (const std::string& file : {members[999] + "/bottom", members[499] + "/middle", members[0] + "/top",
                                    members[998] + "/x/y/other"}) {
      auto created = maker.create(file, path("root/" + file), 0600);
      ASSERT_TRUE(created.ok()) << errorName(created.error());
      ASSERT_TRUE(publishOutputFile(*created, io).ok());
      discardTempOutputFile(*created, io);
    }
  }
  EXPECT_LT(peak.peak(), before + 2 * PlannedTree::kHeldLevels);
  EXPECT_EQ(openDescriptors(), before);
  EXPECT_TRUE(S_ISREG(lstatOf("root/" + members[999] + "/bottom").st_mode));
  EXPECT_TRUE(S_ISREG(lstatOf("root/" + members[499] + "/middle").st_mode));
  EXPECT_TRUE(S_ISREG(lstatOf("root/" + members[998] + "/x/y/other").st_mode));

  // Listed top down, closed by their modes: restored deepest first.
  for (const std::string& member : members) outputs.push_back(path("root/" + member));
  std::vector<PendingDirectory> pending;
  // Odd indices get mode 0500 and even ones 0700. The third value is what the checks later compare
  // with st_mtim.tv_nsec: for example, i = 999 gives 999000.
  for (size_t i = 0; i < members.size(); ++i) pending.push_back({outputs[i], i % 2 ? 0500u : 0700u, i * 1000});
  // Both limits are 1 << 30, far above what 1,000 entries need, so the budget does not interfere.
  BudgetAllocator budget(uint64_t{1} << 30, uint64_t{1} << 30);
  ASSERT_TRUE(applyDirectoryMetadata(budget, io, pending).ok());
  EXPECT_LT(peak.peak(), before + 2 * PlannedTree::kHeldLevels);
  EXPECT_EQ(openDescriptors(), before);
  for (size_t i : {size_t{0}, size_t{1}, size_t{500}, size_t{999}}) {
    struct stat st = lstatOf("root/" + members[i]);
    EXPECT_EQ(st.st_mode & 07777, i % 2 ? 0500u : 0700u) << i;
    EXPECT_EQ(st.st_mtim.tv_nsec, static_cast<long>(i * 1000)) << i;
  }
}

// The walk names directories without making them; threads that need one at
// once make it and its parents once and hold the same directory, a
// directory left with nothing in it is handed back to be made on its own,
// and what stands in the way gets the verdicts of a walk from the root.
TEST_F(Placement, PlannedDirectoriesAreMadeOnceByWhicheverThreadNeedsThem) {
  mkdir("root");
  file("root/plain");
  symlink("/", "root/link");
  openRoot("root");
  ActiveExtraction.stageActive = true;
  size_t before = openDescriptors();
  {
    PlannedTree tree(ActiveExtraction.rootFd, DirectoryReach::MakeFirst, true);
    std::shared_ptr<PlannedDirectory> c = tree.parentOf("a/b/c/f");
    // The same parent path yields the same object, and "a/b/d" is a different one.
    EXPECT_EQ(tree.parentOf("a/b/c/g"), c);
    std::shared_ptr<PlannedDirectory> d = tree.parentOf("a/b/d/g");
    EXPECT_NE(d, c);
    tree.directory("e");
    tree.directory("e/empty");
    std::shared_ptr<PlannedDirectory> throughFile = tree.parentOf("plain/x");
    std::shared_ptr<PlannedDirectory> throughLink = tree.parentOf("link/x");
    std::string deep = "z";
    for (int i = 0; i < 1000; ++i) deep += "/z";
    std::shared_ptr<PlannedDirectory> deepest = tree.parentOf(deep + "/f");
    // Met again after the walk left it: a new object for the same directory.
    std::shared_ptr<PlannedDirectory> cAgain = tree.parentOf("a/b/c/h");
    tree.leaveAll();
    // Only "e/empty" had nothing placed in it; "e" counts as used through its child. Nothing is on
    // disk yet, as the missing root/a shows.
    std::vector<UnclaimedDirectory> unclaimed = tree.takeUnclaimed();
    ASSERT_EQ(unclaimed.size(), 1u);
    EXPECT_EQ(unclaimed[0].path, "e/empty");
    EXPECT_FALSE(std::filesystem::exists(path("root/a")));

    const std::shared_ptr<PlannedDirectory> empty = unclaimed[0].directory;
    std::vector<std::shared_ptr<PlannedDirectory>> wanted = {c, d, cAgain, empty, c, d, cAgain, deepest};
    // Each thread writes only its own slot, and every slot is read only after join.
    std::vector<Result<int>> opened(wanted.size(), Result<int>(-1));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < wanted.size(); ++i) {
      // The threads race to open c and d, which share the parents a and a/b that must be made
      // once.
      threads.emplace_back([&, i] { opened[i] = wanted[i]->open(io_); });
    }
    for (std::thread& thread : threads) thread.join();
    const char* named[] = {"root/a/b/c", "root/a/b/d", "root/a/b/c", "root/e/empty"};
    for (size_t i = 0; i < wanted.size(); ++i) {
      ASSERT_TRUE(opened[i].ok()) << i << " " << errorName(opened[i].error());
      struct stat held {};
      ASSERT_EQ(::fstat(*opened[i], &held), 0);
      // Slots 0 to 6 map to the four named paths by i % 4. Slot 7 is the 1,001-level z chain.
      std::string expected = i == 7 ? "root/" + deep : named[i % 4];
      EXPECT_EQ(held.st_ino, lstatOf(expected).st_ino) << i;
    }
    EXPECT_EQ(*opened[0], *opened[4]) << "one handle per directory object";
    EXPECT_EQ(throughFile->open(io_).error(), ErrorCode::OutputPathConflict);
    EXPECT_EQ(throughLink->open(io_).error(), ErrorCode::SymlinkEscape);
    // Asked twice, the link path gives the same verdict both times.
    EXPECT_EQ(throughLink->open(io_).error(), ErrorCode::SymlinkEscape);
  }
  EXPECT_EQ(openDescriptors(), before) << "the directories close what they opened";
}

}  // namespace
}  // namespace vex
