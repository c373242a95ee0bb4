// Whole runs: the document over several inputs, the argument count, inputs
// that cannot be examined, and a standard output that cannot be written.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "sniff.h"

namespace vex::testing {
namespace {

const ExpectedVerdict kZip{"zip", "prefix"};
const ExpectedVerdict kUnknown{"unknown", "unrecognized"};

void expectStoppedAfter(const RunResult& result, const std::vector<ExpectedVerdict>& examined) {
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.termSignal, 0);
  EXPECT_EQ(result.out, verdictPrefix(examined));
  EXPECT_EQ(result.err, "");
}

TEST(FormatSnifferRun, PrintsOneObjectPerInputInOrder) {
  TempDir dir;
  writeFile(dir / "a.zip", "PK\x03\x04");
  writeFile(dir / "notes", "plain words");
  RunResult result = sniff({dir / "a.zip", dir / "notes"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out,
            "{\"version\":1,\"inputs\":[{\"index\":0,\"kind\":\"zip\",\"basis\":\"prefix\"},"
            "{\"index\":1,\"kind\":\"unknown\",\"basis\":\"unrecognized\"}]}\n");
  EXPECT_EQ(result.err, "");
}

TEST(FormatSnifferRun, TakesOneTo128Paths) {
  TempDir dir;
  writeFile(dir / "a.zip", "PK\x03\x04");
  std::vector<std::string> paths(128, dir / "a.zip");
  RunResult full = sniff(paths);
  EXPECT_EQ(full.exitCode, 0);
  EXPECT_EQ(full.out, verdictDocument(std::vector<ExpectedVerdict>(128, kZip)));

  for (size_t count : {size_t{0}, size_t{129}}) {
    SCOPED_TRACE(count);
    paths.assign(count, dir / "a.zip");
    RunResult result = sniff(paths);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "");
  }
}

TEST(FormatSnifferRun, DashedNamesAndLinkedDirectoriesAreOrdinaryPaths) {
  TempDir dir;
  makeDirs(dir / "real");
  ASSERT_EQ(symlink("real", (dir / "linked").c_str()), 0);
  writeFile(dir / "real/archive", "PK\x03\x04");
  writeFile(dir / "-h", "");
  writeFile(dir / "--", "PK\x03\x04");
  RunOptions options;
  options.workingDirectory = dir.path();
  RunResult result = sniff({"-h", "--", "linked/archive"}, options);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, verdictDocument({kUnknown, kZip, kZip}));
  EXPECT_EQ(result.err, "");
}

TEST(FormatSnifferRun, StopsAtTheFirstInputThatIsNotAReadableRegularFile) {
  TempDir dir;
  writeFile(dir / "a.zip", "PK\x03\x04");
  makeDirs(dir / "directory");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0644), 0);
  ASSERT_EQ(symlink("a.zip", (dir / "link").c_str()), 0);
  for (const std::string& bad :
       {dir / "missing", dir / "directory", dir / "fifo", dir / "link", std::string("/dev/null"), std::string()}) {
    SCOPED_TRACE(bad);
    RunOptions options;
    options.timeoutMs = 20000;  // a FIFO must not wait for a writer
    RunResult result = sniff({dir / "a.zip", bad, dir / "a.zip"}, options);
    EXPECT_FALSE(result.timedOut);
    expectStoppedAfter(result, {kZip});
  }
}

TEST(FormatSnifferRun, StopsAtAFileItMayNotRead) {
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  writeFile(dir / "open.zip", "PK\x03\x04", 0644);
  writeFile(dir / "private.zip", "PK\x03\x04", 0600);
  RunOptions options;
  options.dropPrivileges = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  RunResult result = sniff({dir / "open.zip", dir / "private.zip", dir / "open.zip"}, options);
  expectStoppedAfter(result, {kZip});
}

TEST(FormatSnifferRun, BoundsTheSumOfTheSizes) {
  // Only a file system that holds sparse files of 2^63 - 1 bytes can show it.
  TempDir dir;
  const std::string huge = "/dev/shm/format-sniffer-huge-" + std::to_string(getpid());
  int fd = open(huge.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) GTEST_SKIP() << "no /dev/shm";
  const bool grown = ftruncate(fd, INT64_MAX) == 0;
  close(fd);
  if (!grown) {
    unlink(huge.c_str());
    GTEST_SKIP() << "/dev/shm holds no file of 2^63 - 1 bytes";
  }
  writeFile(dir / "empty", "");
  writeFile(dir / "one", "x");
  const ExpectedVerdict zeroBlocks{"tar", "prefix"};

  RunResult fits = sniff({dir / "empty", huge});
  EXPECT_EQ(fits.exitCode, 0);
  EXPECT_EQ(fits.out, verdictDocument({kUnknown, zeroBlocks}));
  expectStoppedAfter(sniff({huge, dir / "one"}), {zeroBlocks});
  unlink(huge.c_str());
}

TEST(FormatSnifferRun, FailsWhenAnInputChangesWhileExamined) {
  TempDir dir;
  const std::string growing = dir / "growing";
  writeFile(growing, "x");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    int fd = open(growing.c_str(), O_WRONLY | O_APPEND);
    while (!stop.load()) {
      if (write(fd, "x", 1) != 1) break;
    }
    close(fd);
  });
  // The writer appends without pause, so some input of some run sees its
  // size move between the two looks.
  bool sawChange = false;
  for (int attempt = 0; attempt < 50 && !sawChange; ++attempt) {
    RunResult result = sniff(std::vector<std::string>(128, growing));
    EXPECT_EQ(result.err, "");
    if (result.exitCode == 0) continue;
    sawChange = true;
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out.rfind(kOpening, 0), 0u);
    EXPECT_EQ(result.out.find("]}"), std::string::npos);
  }
  stop = true;
  writer.join();
  EXPECT_TRUE(sawChange);
}

TEST(FormatSnifferRun, FailsWhenStandardOutputIsGone) {
  TempDir dir;
  writeFile(dir / "a.zip", "PK\x03\x04");
  RunOptions options;
  options.stdoutClosedPipe = true;
  RunResult result = sniff({dir / "a.zip"}, options);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.termSignal, 0);
  EXPECT_EQ(result.err, "");
}

TEST(FormatSnifferRun, NeedsNoSharedLibraryButTheCLibrary) {
  RunResult dynamic = runProgram({"readelf", "-d", programPath("format-sniffer")});
  if (dynamic.exitCode != 0) GTEST_SKIP() << "readelf is not available";
  std::vector<std::string> needed;
  for (size_t at = dynamic.out.find("(NEEDED)"); at != std::string::npos; at = dynamic.out.find("(NEEDED)", at + 1)) {
    const size_t open = dynamic.out.find('[', at);
    needed.push_back(dynamic.out.substr(open + 1, dynamic.out.find(']', open) - open - 1));
  }
  EXPECT_EQ(needed, std::vector<std::string>{"libc.so.6"});
}

}  // namespace
}  // namespace vex::testing
