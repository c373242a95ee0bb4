/*
 * Exercises source collection from end to end: the single-source form walks one path and names
 * members from its last component, and the base form resolves selectors against a base directory
 * and names members relative to it. Each test builds a small tree under the fixture's directory
 * and runs a collection. It then checks the sorted member paths, the recorded fields, or the error
 * code together with the failure detail that names the offending path. Fault injection and
 * replaced IO operations are used to prove that entries left out by patterns are never touched.
 * They also simulate access failures, missing entry kinds and objects that change between two
 * reads.
 */
#include "pack/source_collection.h"

#include <grp.h>
#include <signal.h>
#include <sys/wait.h>

#include "source_fixture.h"

namespace vex {
namespace {

using testing::InjectedIo;
using testing::memberPaths;
using Strings = std::vector<std::string>;

// Adds a name arena to the fixture and shortcuts for both collection forms, all running over the
// real platform IO unless a test passes its own.
class Collect : public testing::SourceTest {
 protected:
  Result<SourceEntryList> single(std::string_view source, const PatternSet& patterns = {}) {
    return collectSingleSource(arena_, io_, source, patterns);
  }
  // Wraps the base form: `base` is the directory that selectors are resolved against, and every
  // member path is relative to it.
  Result<SourceEntryList> selected(std::string_view base, std::vector<std::string_view> selectors,
                                   const PatternSet& patterns = {}) {
    SourceSelection selection{base, std::move(selectors), true};
    return collectSelectedSources(arena_, io_, selection, patterns);
  }
  // Looks up an entry by member path; when it is absent, it records a non-fatal failure and
  // returns the first entry so that the test body can continue.
  const SourceEntry& find(const SourceEntryList& entries, std::string_view member) {
    for (const SourceEntry& entry : entries) {
      if (entry.memberPath == member) return entry;
    }
    ADD_FAILURE() << "no member " << member;
    return entries[0];
  }

  // Records every call on a path holding "skip" or "odd" in `touched`.
  void recordTouches(testing::FaultInjector& injected, std::vector<std::string>& touched) {
    // The rule never injects an error, because it always returns nullopt; it only watches. Both
    // path arguments are inspected, so a two-path call is caught on either side.
    injected.setRule([&touched, this](const testing::IoCall& call) -> std::optional<int> {
      for (std::string_view named : {call.path, call.path2}) {
        // Stripping the temp prefix leaves names such as "/skip/abs", so tests can compare the
        // recorded names with fixed strings.
        if (named.starts_with(dir_.path())) named.remove_prefix(dir_.path().size());  // its name is random
        if (named.find("skip") != std::string_view::npos || named.find("odd") != std::string_view::npos) {
          touched.emplace_back(named);
        }
      }
      return std::nullopt;
    });
  }

  // Backs the member names of every collection the helpers run; tests that need a budget build
  // their own arena.
  NameArena arena_;
};

// The expected order follows raw byte values: '-' (0x2d) < '.' (0x2e) < '/' (0x2f) < '0' (0x30),
// so "dir-1" < "dir.txt" < "dir/x" < "dir0". The last name starts with a byte above 0x7f and so
// sorts after every ASCII name.
TEST_F(Collect, TreeIsSortedByUnsignedBytesWithEveryField) {
  mkdir("proj");
  mkdir("proj/dir", 0750);
  file("proj/dir/x", "12345", 0640);
  file("proj/dir-1", "a");
  file("proj/dir.txt", "b");
  file("proj/dir0", "c");
  file("proj/\xc3\xa9", "d");
  symlink("dir/x", "proj/link");
  setMtime("proj/dir/x", 1700000000, 123456789);

  auto entries = single(path("proj"));
  ASSERT_TRUE(entries.ok()) << errorName(entries.error());
  EXPECT_EQ(memberPaths(*entries), (Strings{"proj", "proj/dir", "proj/dir-1", "proj/dir.txt", "proj/dir/x",
                                            "proj/dir0", "proj/link", "proj/\xc3\xa9"}));

  const SourceEntry& x = find(*entries, "proj/dir/x");
  EXPECT_EQ(x.kind, SourceKind::File);
  EXPECT_EQ(x.size, 5u);
  EXPECT_EQ(x.mode, 0640u);
  EXPECT_EQ(x.modePresent, 1);
  EXPECT_EQ(x.mtimeNs, 1700000000123456789ull);
  // fsPath is the path on disk used to reopen the file later, while memberPath is the name stored
  // in the pack.
  EXPECT_EQ(x.fsPath, path("proj/dir/x"));
  struct stat st {};
  ASSERT_EQ(::stat(path("proj/dir/x").c_str(), &st), 0);
  // Inode and device are taken from the file itself, so a hard link or a replaced object can be
  // told apart later.
  EXPECT_EQ(x.inode, st.st_ino);
  EXPECT_EQ(x.device, st.st_dev);

  const SourceEntry& dir = find(*entries, "proj/dir");
  EXPECT_EQ(dir.kind, SourceKind::Directory);
  EXPECT_EQ(dir.size, 0u);
  EXPECT_EQ(dir.mode, 0750u);

  const SourceEntry& link = find(*entries, "proj/link");
  EXPECT_EQ(link.kind, SourceKind::Symlink);
  EXPECT_EQ(link.linkTarget, "dir/x");
  EXPECT_EQ(link.size, 0u);
}

// Any number of trailing slashes is dropped before names are built, and fsPath joins the parts
// with exactly one slash.
TEST_F(Collect, TrailingSlashGivesTheSameMembersAndOneSlashJoins) {
  mkdir("photos");
  file("photos/a.jpg", "x");
  auto plain = single(path("photos"));
  auto slashed = single(path("photos") + "//");
  ASSERT_TRUE(plain.ok() && slashed.ok());
  EXPECT_EQ(memberPaths(*plain), memberPaths(*slashed));
  EXPECT_EQ(find(*slashed, "photos/a.jpg").fsPath, path("photos/a.jpg"));
}

// A file source yields one member named only by its last component, "file.txt", with no "d/"
// prefix.
TEST_F(Collect, SingleFileIsOneEntryNamedByItsLastComponent) {
  mkdir("d");
  file("d/file.txt", "hello");
  auto entries = single(path("d/file.txt"));
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(memberPaths(*entries), Strings{"file.txt"});
  EXPECT_EQ((*entries)[0].size, 5u);

  // The comma operator creates the directory before its path is passed, so an empty directory
  // source yields exactly its own root entry.
  auto empty = single((mkdir("empty"), path("empty")));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(memberPaths(*empty), Strings{"empty"});
}

// The cases cover a root that names no real component, a symlink given as the source, a FIFO given
// directly, a FIFO found during the walk, and a missing path.
TEST_F(Collect, RefusedSources) {
  mkdir("tree");
  fifo("tree/pipe");
  fifo("pipe");
  mkdir("real");
  symlink("real", "alias");
  struct Case {
    std::string source;
    ErrorCode expected;
  } cases[] = {
      {".", ErrorCode::UnsafePath},
      {"..", ErrorCode::UnsafePath},
      {"/", ErrorCode::UnsafePath},
      {path("alias"), ErrorCode::UnsupportedSymlink},
      {path("pipe"), ErrorCode::UnsupportedSourceKind},
      {path("tree"), ErrorCode::UnsupportedSourceKind},
      {path("missing"), ErrorCode::FileNotFound},
  };
  for (const Case& c : cases) {
    // The failure detail is process-wide, so it is cleared per case to keep one case's record out
    // of the next check.
    clearFailureDetailForTesting();
    EXPECT_EQ(single(c.source).error(), c.expected) << c.source;
    // Named as typed, also where the member root is what the rule refuses.
    EXPECT_EQ(failureDetailText(), c.expected == ErrorCode::UnsupportedSourceKind && c.source == path("tree")
                                       ? "tree/pipe"
                                       : c.source);
  }
}

// Hard links are not merged: each name becomes its own member, and only the shared inode shows
// they are one object.
TEST_F(Collect, HardLinksAreTwoEntriesWithOneInode) {
  mkdir("h");
  file("h/a", "same");
  ASSERT_EQ(::link(path("h/a").c_str(), path("h/b").c_str()), 0);
  auto entries = single(path("h"));
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(memberPaths(*entries), (Strings{"h", "h/a", "h/b"}));
  EXPECT_EQ(find(*entries, "h/a").inode, find(*entries, "h/b").inode);
}

// "t/l" appears as a single symlink entry, and nothing below it is listed, so the link is recorded
// and not followed.
TEST_F(Collect, LinkToDirectoryIsNotWalked) {
  mkdir("t");
  mkdir("t/d");
  file("t/d/f");
  symlink("d", "t/l");
  auto entries = single(path("t"));
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(memberPaths(*entries), (Strings{"t", "t/d", "t/d/f", "t/l"}));
}

// An absolute target, a target with an invalid byte, and a target that climbs above the tree root
// are all refused with the same code.
TEST_F(Collect, UnsafeLinkTargets) {
  for (std::string target : {"/etc/passwd", "bad\xff", "../../outside"}) {
    // SetUp is rerun per target to reset the process-wide records. Each iteration uses its own
    // scratch directory, so the link name "t/l" never collides.
    SetUp();
    testing::TempDir scratch;
    std::string tree = scratch / "t";
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(target.c_str(), (tree + "/l").c_str()), 0);
    // The first two are refused when the link is read, the escape by the link rules.
    EXPECT_EQ(single(tree).error(), ErrorCode::UnsafeLinkTarget) << target;
  }
}

// The walk stops at the bad name and records it as typed, with the invalid byte left in place.
TEST_F(Collect, InvalidUtf8NameIsRefusedAndRecorded) {
  mkdir("u");
  file("u/bad\xff");
  EXPECT_EQ(single(path("u")).error(), ErrorCode::InvalidUtf8Path);
  EXPECT_EQ(failureDetailText(), "u/bad\xff");
}

// An mtime of -10 seconds, before the epoch, fails the whole collection and does not clamp to
// zero.
TEST_F(Collect, TimesBeforeTheEpochAreRefusedAndLateOnesKeptWhole) {
  mkdir("old");
  file("old/f");
  setMtime("old/f", -10);
  EXPECT_EQ(single(path("old")).error(), ErrorCode::UnsupportedTimestamp);

  // Year 2300 lies beyond signed 64-bit nanoseconds but within unsigned ones.
  mkdir("late");
  file("late/f");
  const time_t seconds = 10413792000;
  setMtime("late/f", seconds, 5);
  struct stat st {};
  ASSERT_EQ(::stat(path("late/f").c_str(), &st), 0);
  // Some file systems store fewer bits of time. If the stored seconds differ, the check below
  // would test the file system and not the code, so the test is skipped.
  if (st.st_mtim.tv_sec != seconds) GTEST_SKIP() << "file system cannot hold the year 2300";
  auto entries = single(path("late"));
  ASSERT_TRUE(entries.ok()) << errorName(entries.error());
  // 10413792000 * 10^9 + 5 is about 1.04e19, above INT64_MAX (about 9.22e18) but below UINT64_MAX
  // (about 1.84e19). The entry therefore keeps the exact value in unsigned form.
  EXPECT_EQ(find(*entries, "late/f").mtimeNs, static_cast<uint64_t>(seconds) * 1000000000ull + 5);
  auto snapshot = SystemIo::posix().stat(path("late/f"));
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(snapshot->mtimeNs, INT64_MAX) << "the signed nanoseconds saturate instead of overflowing";
}

// Calls makeSourceEntry directly with a hand-made snapshot, so limits that a real file system
// cannot produce can be reached.
TEST_F(Collect, MakeSourceEntryRefusesTimesBeyondUnsignedNanoseconds) {
  file("f");
  SourceStat stat;
  stat.kind = FileKind::Regular;
  stat.modePresent = true;
  stat.mtimeNs = static_cast<WideNanos>(~0ull) + 1;
  EXPECT_EQ(makeSourceEntry(arena_, io_, AT_FDCWD, path("f"), stat, "f", path("f")).error(),
            ErrorCode::UnsupportedTimestamp);
  stat.mtimeNs = static_cast<WideNanos>(~0ull);
  EXPECT_TRUE(makeSourceEntry(arena_, io_, AT_FDCWD, path("f"), stat, "f", path("f")).ok());
  // A socket is refused at the same point as a FIFO, after the time check has passed.
  stat.kind = FileKind::Socket;
  EXPECT_EQ(makeSourceEntry(arena_, io_, AT_FDCWD, path("f"), stat, "f", path("f")).error(),
            ErrorCode::UnsupportedSourceKind);
}

// MemberNameBytes is a process-wide running total that SetUp resets to zero. Presetting it shrinks
// what is left for this run.
TEST_F(Collect, MemberNameBytesAreLimitedPerRun) {
  mkdir("n");
  file("n/abc");
  // This leaves 5 bytes for 6 needed, so the second name crosses the limit and is named in the
  // detail. At -6, exactly 6 remain and the run fits.
  MemberNameBytes = kMaxMemberNameBytes - 5;  // "n" and "n/abc" need 6 bytes
  EXPECT_EQ(single(path("n")).error(), ErrorCode::NameBytesExceeded);
  EXPECT_EQ(failureDetailText(), "n/abc");
  MemberNameBytes = kMaxMemberNameBytes - 6;
  EXPECT_TRUE(single(path("n")).ok());
}

// onTerminationSignal records the signal as if a handler had caught it. The directory walk notices
// it and returns Cancelled.
TEST_F(Collect, SignalDuringTheWalkCancels) {
  mkdir("c");
  file("c/f");
  onTerminationSignal(SIGINT);
  EXPECT_EQ(single(path("c")).error(), ErrorCode::Cancelled);
  resetReceivedSignalForTesting();
  // A single file makes no walk, so there is no polling point.
  onTerminationSignal(SIGINT);
  EXPECT_TRUE(single(path("c/f")).ok());
}

// The rule matches the bare name "locked", not a full path, because the walk opens each child
// relative to its parent's descriptor. A denied open anywhere fails the whole collection.
TEST_F(Collect, UnreadableSubdirectoryEndsTheCollection) {
  mkdir("p");
  mkdir("p/locked");
  file("p/locked/f");
  testing::FaultInjector injected;
  injected.setRule([](const testing::IoCall& call) -> std::optional<int> {
    if (call.op == testing::IoOp::OpenAt && std::string_view(call.path) == "locked") return EACCES;
    return std::nullopt;
  });
  EXPECT_EQ(collectSingleSource(arena_, injected.io(), path("p"), {}).error(), ErrorCode::AccessDenied);
}

// Unlike the injected failure above, this one comes from real permissions, so the error mapping of
// the platform IO is exercised too.
TEST_F(Collect, DirectoryClosedToTheUserEndsTheCollection) {
  mkdir("q");
  mkdir("q/closed", 0700);
  file("q/closed/f");
  // The unprivileged child must be able to pass through the temp directory to reach "q";
  // "q/closed" stays 0700 for the test's own user.
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
  // Root reads everything, so the walk runs in a child as nobody.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Supplementary groups and the group IDs are dropped before the user ID. Once the user ID is
    // unprivileged, the process could no longer change its groups.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
      ::_exit(2);
    }
    // The child uses its own arena and real IO. It reports by exit code: 0 for AccessDenied, 1 for
    // any other result, and 2 if it could not drop privileges.
    NameArena arena;
    auto entries = collectSingleSource(arena, SystemIo::posix(), path("q"), {});
    ::_exit(!entries.ok() && entries.error() == ErrorCode::AccessDenied ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// With every listed kind reported as Unknown, the walk must stat each name to learn whether it is
// a directory. Otherwise "k/a" and everything below it would be lost.
TEST_F(Collect, ListingWithoutEntryKindsStillWalksEveryDirectory) {
  mkdir("k");
  mkdir("k/a");
  mkdir("k/a/b");
  file("k/a/b/deep", "x");
  InjectedIo injected;
  injected.readDir = [](int dirFd) -> Result<std::vector<DirEntry>> {
    auto listing = posixSystemIoOps().readDir(nullptr, dirFd);
    if (listing) {
      for (DirEntry& entry : *listing) entry.kind = FileKind::Unknown;  // as DT_UNKNOWN
    }
    return listing;
  };
  auto entries = collectSingleSource(arena_, injected.io(), path("k"), {});
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(memberPaths(*entries), (Strings{"k", "k/a", "k/a/b", "k/a/b/deep"}));
}

// In the single-source form, patterns match full member paths, which begin with the source name.
// "docs" therefore matches nothing, and an empty result is an error, not an empty list.
TEST_F(Collect, PatternsAndLinkRulesApplyToTheCollection) {
  mkdir("proj");
  mkdir("proj/docs");
  file("proj/docs/a.txt");
  file("proj/b.bin");
  auto docs = single(path("proj"), PatternSet{{"proj/docs"}, {}});
  ASSERT_TRUE(docs.ok());
  EXPECT_EQ(memberPaths(*docs), (Strings{"proj", "proj/docs", "proj/docs/a.txt"}));
  EXPECT_EQ(single(path("proj"), PatternSet{{"docs"}, {}}).error(), ErrorCode::SelectionEmpty);
  EXPECT_EQ(single(path("proj"), PatternSet{{"a**"}, {}}).error(), ErrorCode::PatternInvalid);
}

// What an exclude pattern matches is left where it lies: no stat, no open,
// no link read, in both forms, so nothing in it can refuse the pack.
TEST_F(Collect, ExcludedEntriesAreNeverLookedAt) {
  // The tree under "skip" holds things that each refuse a pack: an absolute link target and a
  // FIFO. "odd" carries an invalid byte.
  mkdir("p");
  mkdir("p/keep");
  file("p/keep/a");
  mkdir("p/skip");
  mkdir("p/skip/deep");
  file("p/skip/deep/f");
  symlink("/etc/passwd", "p/skip/abs");
  fifo("p/skip/pipe");
  file("p/odd\xff");
  std::vector<std::string> touched;
  testing::FaultInjector injected;
  recordTouches(injected, touched);
  // An empty selector list chooses the single-source form and anything else the base form, so each
  // case can use either form through one call.
  auto collect = [&](std::string_view source, std::vector<std::string_view> selectors, PatternSet patterns) {
    touched.clear();
    if (selectors.empty()) return collectSingleSource(arena_, injected.io(), source, patterns);
    SourceSelection selection{source, std::move(selectors), true};
    return collectSelectedSources(arena_, injected.io(), selection, patterns);
  };

  auto positional = collect(path("p"), {}, PatternSet{{}, {"p/skip", "p/odd*"}});
  ASSERT_TRUE(positional.ok()) << errorName(positional.error());
  EXPECT_EQ(memberPaths(*positional), (Strings{"p", "p/keep", "p/keep/a"}));
  EXPECT_EQ(touched, Strings{});

  auto based = collect(path("p"), {"."}, PatternSet{{}, {"skip", "odd*"}});
  ASSERT_TRUE(based.ok()) << errorName(based.error());
  EXPECT_EQ(memberPaths(*based), (Strings{"keep", "keep/a"}));
  EXPECT_EQ(touched, Strings{});

  // A selector below an excluded directory is excluded with it.
  auto below = collect(path("p"), {"keep", "skip/deep"}, PatternSet{{}, {"skip"}});
  ASSERT_TRUE(below.ok()) << errorName(below.error());
  EXPECT_EQ(memberPaths(*below), (Strings{"keep", "keep/a"}));
  EXPECT_EQ(touched, Strings{});

  // Everything excluded leaves nothing to pack, whichever form left it out.
  EXPECT_EQ(collect(path("p"), {}, PatternSet{{}, {"p"}}).error(), ErrorCode::SelectionEmpty);
  EXPECT_EQ(touched, Strings{});
  // The lone selector is itself excluded, so the walk never starts and nothing is recorded.
  EXPECT_EQ(collect(path("p"), {"skip"}, PatternSet{{}, {"skip"}}).error(), ErrorCode::SelectionEmpty);
  EXPECT_EQ(touched, Strings{});

  // Without the exclusion the same trees are refused.
  EXPECT_FALSE(collect(path("p"), {}, PatternSet{}).ok());
  EXPECT_FALSE(collect(path("p"), {"."}, PatternSet{{}, {"odd*"}}).ok());
}

// With include patterns, what no pattern can reach is left where it lies as
// an excluded entry is: nothing in it can refuse the pack.
TEST_F(Collect, EntriesNoIncludeReachesAreNeverLookedAt) {
  // "pipe-skip" holds "skip" in its name, so any touch of it would also be recorded.
  mkdir("p");
  mkdir("p/docs");
  file("p/docs/a.txt");
  mkdir("p/docs/sub");
  file("p/docs/sub/b.txt");
  mkdir("p/skip");
  symlink("/etc/passwd", "p/skip/abs");
  fifo("p/skip/pipe");
  file("p/odd\xff");
  fifo("p/pipe-skip");
  std::vector<std::string> touched;
  testing::FaultInjector injected;
  recordTouches(injected, touched);

  // Only "p/docs" and everything under it are kept, and the ancestor "p" is kept as the path
  // leading there.
  auto positional = collectSingleSource(arena_, injected.io(), path("p"), PatternSet{{"p/docs"}, {}});
  ASSERT_TRUE(positional.ok()) << errorName(positional.error());
  EXPECT_EQ(memberPaths(*positional), (Strings{"p", "p/docs", "p/docs/a.txt", "p/docs/sub", "p/docs/sub/b.txt"}));
  EXPECT_EQ(touched, Strings{});

  const std::string base = path("p");
  SourceSelection everything{base, {"."}, true};
  // The include "docs/sub" keeps "docs" only as its parent, and "docs/a.txt" is left out.
  auto based = collectSelectedSources(arena_, injected.io(), everything, PatternSet{{"docs/sub"}, {}});
  ASSERT_TRUE(based.ok()) << errorName(based.error());
  EXPECT_EQ(memberPaths(*based), (Strings{"docs", "docs/sub", "docs/sub/b.txt"}));
  EXPECT_EQ(touched, Strings{});
}

// A directory that is not selected but below which an include pattern may
// select something is walked. It becomes a member, checked as any other,
// only when something below it is selected; what it holds that no pattern
// selects is never refused.
TEST_F(Collect, DirectoriesAnIncludeMayReachAreWalkedAndKeptOnlyWhenTheyLeadSomewhere) {
  // "p/a" and "p/old" each hold something that would refuse a pack if it were checked as a member.
  // "p/bad\xff" is a directory whose own name is invalid.
  mkdir("p");
  mkdir("p/a");
  file("p/a/x.txt");
  fifo("p/a/pipe");
  symlink("/etc/passwd", "p/a/abs");
  file("p/a/odd\xff");
  file("p/a/old");
  setMtime("p/a/old", -300000000);
  mkdir("p/bad\xff");
  file("p/bad\xff/y.bin");
  mkdir("p/old");
  file("p/old/y.bin");
  setMtime("p/old", -300000000);
  const PatternSet textFiles{{"**/*.txt"}, {}};
  auto kept = single(path("p"), textFiles);
  ASSERT_TRUE(kept.ok()) << errorName(kept.error());
  EXPECT_EQ(memberPaths(*kept), (Strings{"p", "p/a", "p/a/x.txt"}));

  const std::string base = path("p");
  // Selecting "old" directly does not make it a member; it still needs a selected entry below it.
  SourceSelection selectors{base, {"a", "old"}, true};
  auto based = collectSelectedSources(arena_, io_, selectors, textFiles);
  ASSERT_TRUE(based.ok()) << errorName(based.error());
  EXPECT_EQ(memberPaths(*based), (Strings{"a", "a/x.txt"}));

  // Once something below them is selected, they are refused as members.
  file("p/old/z.txt");
  // Creating z.txt updated the directory's mtime, so it is set back before the run.
  setMtime("p/old", -300000000);
  EXPECT_EQ(single(path("p"), textFiles).error(), ErrorCode::UnsupportedTimestamp);
  EXPECT_EQ(failureDetailText(), "p/old");
  clearFailureDetailForTesting();
  // Removing z.txt takes "p/old" out of the result again, so the next run reaches the invalid
  // directory name instead.
  ASSERT_EQ(::unlink(path("p/old/z.txt").c_str()), 0);
  file("p/bad\xff/z.txt");
  EXPECT_EQ(single(path("p"), textFiles).error(), ErrorCode::InvalidUtf8Path);

  // A selection that reaches nothing leaves nothing to pack.
  EXPECT_EQ(single(path("p"), PatternSet{{"p/*/none"}, {}}).error(), ErrorCode::SelectionEmpty);
  EXPECT_EQ(collectSelectedSources(arena_, io_, selectors, PatternSet{{"**/none"}, {}}).error(),
            ErrorCode::SelectionEmpty);
}

// Both an include that is malformed and an exclude with a ".." step are refused before any IO
// call, which the injector's zero count proves.
TEST_F(Collect, PatternsAreCheckedBeforeAnythingIsRead) {
  mkdir("p");
  testing::FaultInjector injected;
  for (PatternSet patterns : {PatternSet{{"a**"}, {}}, PatternSet{{}, {"a/../b"}}}) {
    EXPECT_EQ(collectSingleSource(arena_, injected.io(), path("p"), patterns).error(), ErrorCode::PatternInvalid);
    SourceSelection selection{path("p"), {"."}, true};
    EXPECT_EQ(collectSelectedSources(arena_, injected.io(), selection, patterns).error(), ErrorCode::PatternInvalid);
  }
  EXPECT_EQ(injected.calls(), 0u);
}

// Two hundred long names cannot fit into a 16 KiB budget. The refusal surfaces as OutOfMemory, and
// the allocator records that it was exceeded.
TEST_F(Collect, BudgetRefusalIsOutOfMemoryWithTheFlagSet) {
  mkdir("big");
  for (int i = 0; i < 200; ++i) file("big/file-with-a-longish-name-" + std::to_string(i));
  BudgetAllocator budget(16 * 1024, 1);
  NameArena arena(&budget);
  EXPECT_EQ(collectSingleSource(arena, io_, path("big"), {}).error(), ErrorCode::OutOfMemory);
  EXPECT_TRUE(budget.exceeded());
}

// "a" already covers "a/b", so the overlapping selectors yield each member once, in sorted order
// whatever order the selectors came in.
TEST_F(Collect, BaseFormCollectsSelectorsOnceAndDotWithoutTheBase) {
  mkdir("base");
  mkdir("base/a");
  mkdir("base/a/b");
  file("base/a/b/f");
  file("base/top");
  auto nested = selected(path("base"), {"a/b", "a"});
  ASSERT_TRUE(nested.ok()) << errorName(nested.error());
  EXPECT_EQ(memberPaths(*nested), (Strings{"a", "a/b", "a/b/f"}));
  EXPECT_EQ(find(*nested, "a/b/f").fsPath, path("base/a/b/f"));

  // The "." selector means the whole base. The base itself becomes no member, and only what it
  // holds is listed.
  auto everything = selected(path("base"), {"."});
  ASSERT_TRUE(everything.ok());
  EXPECT_EQ(memberPaths(*everything), (Strings{"a", "a/b", "a/b/f", "top"}));

  // A selected file that is not inside a selected directory keeps no parent.
  auto deep = selected(path("base"), {"a/b/f"});
  ASSERT_TRUE(deep.ok());
  EXPECT_EQ(memberPaths(*deep), Strings{"a/b/f"});
}

// Each case names what the detail holds: the selector as typed when the selector is at fault, and
// the base path when the base is at fault.
TEST_F(Collect, BaseFormRefusals) {
  mkdir("base");
  file("base/f");
  file("plain");
  mkdir("real");
  file("real/x");
  symlink("real", "linked");
  struct Case {
    std::string base;
    std::string_view selector;
    ErrorCode expected;
    std::string named;
  } cases[] = {
      {path("base"), "../plain", ErrorCode::UnsafePath, "../plain"},
      {path("plain"), ".", ErrorCode::UnsupportedSourceKind, path("plain")},
      {path("missing"), ".", ErrorCode::FileNotFound, path("missing")},
      {path("base"), "nothing", ErrorCode::FileNotFound, "nothing"},
  };
  for (const Case& c : cases) {
    clearFailureDetailForTesting();
    EXPECT_EQ(selected(c.base, {c.selector}).error(), c.expected) << c.base << " " << c.selector;
    EXPECT_EQ(failureDetailText(), c.named);
  }
  // A base that is a link to a directory is accepted.
  auto viaLink = selected(path("linked"), {"."});
  ASSERT_TRUE(viaLink.ok());
  EXPECT_EQ(memberPaths(*viaLink), Strings{"x"});
}

// The first stat of "a/f" is left as is; every later stat reports a different inode. Reaching the
// same member path a second time with another identity is refused as DuplicateMember, not merged.
TEST_F(Collect, AnotherObjectUnderAKnownMemberPathIsADuplicate) {
  mkdir("base");
  mkdir("base/a");
  file("base/a/f");
  // The object at base/a/f changes between the two selectors that reach it.
  InjectedIo injected;
  int calls = 0;
  injected.statAt = [&calls](int dirFd, const char* p, bool follow) -> Result<FileStat> {
    auto stat = posixSystemIoOps().statAt(nullptr, dirFd, p, follow);
    // The counter is shared by every stat of a path ending in "f", so it also counts the stat made
    // for the second selector.
    if (stat && std::string_view(p).ends_with("f") && ++calls > 1) stat->inode += 1;
    return stat;
  };
  std::string base = path("base");
  SourceSelection selection{base, {"a/f", "a"}, true};
  EXPECT_EQ(collectSelectedSources(arena_, injected.io(), selection, {}).error(), ErrorCode::DuplicateMember);
}

}  // namespace
}  // namespace vex
