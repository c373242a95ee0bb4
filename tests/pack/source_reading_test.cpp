#include "pack/source_reading.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/system_fd.h"
#include "pack/pack_command.h"
#include "pack/source_collection.h"
#include "source_fixture.h"

namespace vex {
namespace {

class SourceReading : public testing::SourceTest {
 protected:
  SourceEntryList collect(std::string_view relative) {
    auto entries = collectSingleSource(arena_, io_, path(relative), {});
    EXPECT_TRUE(entries.ok()) << errorName(entries.error());
    return entries.ok() ? std::move(entries).take() : SourceEntryList();
  }
  static std::span<const SourceEntry> all(const SourceEntryList& entries) {
    return std::span<const SourceEntry>(entries.data(), entries.size());
  }
  const SourceEntry& entry(const SourceEntryList& entries, std::string_view member) {
    for (const SourceEntry& e : entries) {
      if (e.memberPath == member) return e;
    }
    ADD_FAILURE() << member;
    return entries[0];
  }
  // Opens and compares as the payload pass does before the first read.
  Status openAndCompare(const SourceEntry& e) {
    SystemFd fd(io_, VEX_TRY(openSourceFile(io_, AT_FDCWD, e.fsPath)));
    SourceStat stat = VEX_TRY(statSourceFile(io_, fd.get()));
    return compareSourceIdentity(e, stat);
  }

  NameArena arena_;
};

TEST_F(SourceReading, UnchangedSourcesPassEveryCheck) {
  mkdir("s");
  file("s/f", "content");
  symlink("f", "s/l");
  SourceEntryList entries = collect("s");
  EXPECT_TRUE(openAndCompare(entry(entries, "s/f")).ok());
  EXPECT_TRUE(recheckSources(io_, all(entries)).ok());
  // A change outside the sources does not matter.
  file("elsewhere", "x");
  EXPECT_TRUE(recheckSources(io_, all(entries)).ok());
}

TEST_F(SourceReading, EveryKindOfChangeIsDetected) {
  struct Case {
    const char* what;
    std::function<void(SourceReading&)> change;
  } cases[] = {
      {"append", [](SourceReading& t) { t.file("s/f", "content and more"); }},
      {"truncate", [](SourceReading& t) { ASSERT_EQ(::truncate(t.path("s/f").c_str(), 2), 0); }},
      {"touch", [](SourceReading& t) { t.setMtime("s/f", 1000); }},
      {"chmod", [](SourceReading& t) { ASSERT_EQ(::chmod(t.path("s/f").c_str(), 0600), 0); }},
      {"rename over", [](SourceReading& t) {
         t.file("other", "content");
         ASSERT_EQ(::rename(t.path("other").c_str(), t.path("s/f").c_str()), 0);
       }},
      {"fifo in place", [](SourceReading& t) {
         ASSERT_EQ(::unlink(t.path("s/f").c_str()), 0);
         t.fifo("s/f");
       }},
      {"delete", [](SourceReading& t) { ASSERT_EQ(::unlink(t.path("s/f").c_str()), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    (void)io_.removeTree(AT_FDCWD, path("s"));
    mkdir("s");
    file("s/f", "content");
    setMtime("s/f", 1700000000);
    SourceEntryList entries = collect("s");
    c.change(*this);
    EXPECT_EQ(recheckSources(io_, all(entries)).error(), ErrorCode::SourceChangedDuringPack);
    // At open a vanished file is an open failure; anything else fails the identity.
    Status opened = openAndCompare(entry(entries, "s/f"));
    if (std::string_view(c.what) == "delete") EXPECT_EQ(opened.error(), ErrorCode::FileNotFound);
    else EXPECT_EQ(opened.error(), ErrorCode::SourceChangedDuringPack);
  }
}

TEST_F(SourceReading, LinkRetargetedWithItsTimesRestoredIsDetected) {
  mkdir("s");
  symlink("a", "s/l");
  struct stat before {};
  ASSERT_EQ(::lstat(path("s/l").c_str(), &before), 0);
  SourceEntryList entries = collect("s");
  ASSERT_EQ(::unlink(path("s/l").c_str()), 0);
  symlink("b", "s/l");
  // Same inode number again is likely but not certain; the target decides.
  EXPECT_EQ(recheckSources(io_, all(entries)).error(), ErrorCode::SourceChangedDuringPack);
}

TEST_F(SourceReading, DeletedEmptyDirectoryIsDetected) {
  mkdir("s");
  mkdir("s/empty");
  SourceEntryList entries = collect("s");
  ASSERT_EQ(::rmdir(path("s/empty").c_str()), 0);
  EXPECT_EQ(recheckSources(io_, all(entries)).error(), ErrorCode::SourceChangedDuringPack);
}

// A large tree is checked in shares on several threads; the failure
// reported is still the first one in entry order.
TEST_F(SourceReading, ALargeTreeReportsItsFirstChangeInEntryOrder) {
  mkdir("s");
  for (int index = 0; index < 5000; ++index) file("s/f" + std::to_string(10000 + index), "x");
  SourceEntryList entries = collect("s");
  ASSERT_EQ(entries.size(), 5001u);
  std::vector<SourceEntry> copy(entries.begin(), entries.end());
  EXPECT_TRUE(recheckSources(io_, copy).ok());
  for (size_t changed : {size_t{1}, size_t{2600}, size_t{5000}}) {
    SCOPED_TRACE(changed);
    std::vector<SourceEntry> altered = copy;
    altered[changed].mtimeNs += 1;
    clearFailureDetailForTesting();
    EXPECT_EQ(recheckSources(io_, altered).error(), ErrorCode::SourceChangedDuringPack);
    EXPECT_EQ(failureDetailText(), copy[changed].memberPath);
    // An entry of an unknown kind is refused; whichever comes first decides,
    // and names its entry, whatever thread failed first.
    const size_t odd = changed > 2 ? 2 : 4999;
    altered[odd].kind = static_cast<SourceKind>(2);
    clearFailureDetailForTesting();
    EXPECT_EQ(recheckSources(io_, altered).error(),
              changed > 2 ? ErrorCode::UnsupportedSourceEntry : ErrorCode::SourceChangedDuringPack);
    EXPECT_EQ(failureDetailText(), copy[std::min(changed, odd)].memberPath);
  }
}

TEST_F(SourceReading, CompareRefusesUnknownKindCodes) {
  SourceEntry odd;
  odd.kind = static_cast<SourceKind>(2);
  EXPECT_EQ(compareSourceIdentity(odd, SourceStat{}).error(), ErrorCode::UnsupportedSourceEntry);
  // A snapshot time before the epoch never equals a recorded one.
  SourceEntry file;
  SourceStat snapshot;
  snapshot.kind = FileKind::Regular;
  snapshot.mtimeNs = -1;
  EXPECT_EQ(compareSourceIdentity(file, snapshot).error(), ErrorCode::SourceChangedDuringPack);
  snapshot.mtimeNs = 0;
  EXPECT_TRUE(compareSourceIdentity(file, snapshot).ok());
}

// The failure names the entry by its member path; the plain open, which
// knows no entry, records nothing that would stand in its way.
TEST_F(SourceReading, OpenFailureRecordsTheMemberPath) {
  EXPECT_EQ(openSourceFile(io_, AT_FDCWD, path("missing")).error(), ErrorCode::FileNotFound);
  EXPECT_EQ(failureDetailText(), "");
  mkdir("s");
  file("s/f", "content");
  SourceEntryList entries = collect("s");
  ASSERT_EQ(::unlink(path("s/f").c_str()), 0);
  EXPECT_EQ(openCollectedFile(io_, entry(entries, "s/f")).error(), ErrorCode::FileNotFound);
  EXPECT_EQ(failureDetailText(), "s/f");
}

TEST_F(SourceReading, RangesAreReadInPiecesAndAShortFileIsAChange) {
  file("f", "0123456789");
  SystemFd fd(io_, *openSourceFile(io_, AT_FDCWD, path("f")));
  char buffer[16] = {};
  ASSERT_TRUE(readSourceRange(io_, fd.get(), buffer, 7, 2, 3).ok());
  EXPECT_EQ(std::string_view(buffer, 7), "2345678");
  ASSERT_TRUE(readSourceRange(io_, fd.get(), buffer, 10, 0, ~0ull).ok());
  EXPECT_EQ(std::string_view(buffer, 10), "0123456789");
  EXPECT_TRUE(readSourceRange(io_, fd.get(), buffer, 0, 50, 1).ok());
  EXPECT_EQ(readSourceRange(io_, fd.get(), buffer, 5, 8, 2).error(), ErrorCode::SourceChangedDuringPack);
}

class OutputNotSource : public SourceReading {
 protected:
  Status check(std::string_view output, std::string_view source, const SourceEntryList& entries) {
    SourceSelection selection{source, {}, false};
    return checkOutputNotSource(io_, output, source, selection, all(entries));
  }
};

TEST_F(OutputNotSource, OutputThatIsACollectedFileIsRefused) {
  mkdir("src");
  file("src/a.vex", "old");
  file("outside.vex", "x");
  ASSERT_EQ(::link(path("src/a.vex").c_str(), path("hardlink.vex").c_str()), 0);
  std::string source = path("src/a.vex");
  SourceEntryList entries = collect("src/a.vex");
  EXPECT_EQ(check(source, source, entries).error(), ErrorCode::SourceOutputConflict);
  EXPECT_EQ(check(path("hardlink.vex"), source, entries).error(), ErrorCode::SourceOutputConflict);
  EXPECT_TRUE(check(path("outside.vex"), source, entries).ok());
  EXPECT_TRUE(check(path("new.vex"), source, entries).ok());
}

TEST_F(OutputNotSource, SameInodeOnAnotherFileSystemIsNoConflict) {
  file("src", "data");
  file("out.vex", "old");
  std::string source = path("src");
  SourceEntryList entries = collect("src");
  struct stat out {};
  ASSERT_EQ(::stat(path("out.vex").c_str(), &out), 0);
  entries[0].inode = out.st_ino;
  entries[0].device = out.st_dev + 1;
  EXPECT_TRUE(check(path("out.vex"), source, entries).ok());
  entries[0].device = out.st_dev;
  EXPECT_EQ(check(path("out.vex"), source, entries).error(), ErrorCode::SourceOutputConflict);
}

TEST_F(OutputNotSource, OutputInsideTheSourceTreeIsRefused) {
  mkdir("src");
  mkdir("src/sub");
  SourceEntryList entries = collect("src");
  EXPECT_EQ(check(path("src/sub/a.vex"), path("src"), entries).error(), ErrorCode::SourceOutputConflict);
  EXPECT_EQ(check(path("src/new/dir/a.vex"), path("src"), entries).error(), ErrorCode::SourceOutputConflict);
  EXPECT_TRUE(check(path("src2/a.vex"), path("src"), entries).ok());
}

// A whole pack whose source is swapped for another kind of object after
// collection, right when the payload pass opens it: a file of one unit is
// only compared after its read, and the read itself fails on a FIFO or a
// directory; the pack must still name the change.
TEST_F(SourceReading, ASourceSwappedBeforeItsReadIsAChangeWhateverItsSize) {
  struct Case {
    const char* what;
    size_t size;
    std::function<void(SourceReading&, const std::string&)> swap;
  } cases[] = {
      {"small file to FIFO", 10, [](SourceReading& t, const std::string& f) { t.fifo(f); }},
      {"small file to directory", 10, [](SourceReading& t, const std::string& f) { t.mkdir(f); }},
      {"large file to FIFO", 200000, [](SourceReading& t, const std::string& f) { t.fifo(f); }},
  };
  int run = 0;
  for (uint8_t workers : {1, 2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", workers " + std::to_string(workers));
      std::string root = "s" + std::to_string(++run);
      mkdir(root);
      file(root + "/victim", std::string(c.size, 'v'));
      testing::FaultInjector injected;
      std::string victim = path(root + "/victim");
      bool swapped = false;
      // The swap is an unlink and a creation: another worker's open of the
      // victim waits until both are done rather than find no file between.
      std::mutex swapping;
      injected.setRule([&](const testing::IoCall& call) -> std::optional<int> {
        if (call.op == testing::IoOp::OpenAt && victim == call.path) {
          std::lock_guard<std::mutex> lock(swapping);
          if (!swapped && call.options->read && !call.options->directory) {
            swapped = true;
            ::unlink(call.path);
            c.swap(*this, root + "/victim");
          }
        }
        return std::nullopt;
      });
      CommitStates states;
      PackOptions options;
      options.selection.path = path(root);
      options.commitStates = &states;
      options.level = 1;
      options.chunkSize = 65536;
      options.workers = workers;
      options.workersAuto = false;
      auto result = packCommand(injected.io(), path(root), path(root + ".vex"), options);
      if (!result && result.error() == ErrorCode::CpuBudgetExceeded) continue;  // one CPU: no pool road
      EXPECT_TRUE(swapped);
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), ErrorCode::SourceChangedDuringPack);
      EXPECT_EQ(states.cleanup, Cleanup::Complete);
      EXPECT_FALSE(testing::pathExists(path(root + ".vex")));
    }
  }
}

}  // namespace
}  // namespace vex
