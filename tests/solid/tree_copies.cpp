/*
 * Helpers the unpack tests use to compare a source tree with its unpacked copy. They cover a
 * path's lstat and its nanosecond modification time, the process umask, every relative path below
 * a root, leftover stage or temporary names, and the error line of a failure. expectSameTree
 * combines them. It runs `diff -r` first for contents and link targets, then checks each path's
 * permission bits and modification time as `times` asks.
 */
#include "tree_copies.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/run_program.h"
#include "support/vex_runner.h"

namespace vex::testing {

// lstat examines a symlink itself rather than its target. A failure is recorded as a non-fatal
// expectation, and the zeroed stat is returned.
struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

uint64_t mtimeOf(const std::string& path) {
  const struct stat st = lstatOf(path);
  // The time is seconds times 1e9 plus nanoseconds; for example, 2 s and 5 ns give 2000000005.
  return static_cast<uint64_t>(st.st_mtim.tv_sec) * kBillion + st.st_mtim.tv_nsec;
}

mode_t currentUmask() {
  // The umask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

std::vector<std::string> pathsBelow(const std::string& root) {
  // The root comes first as "", so the root itself is compared too.
  std::vector<std::string> paths = {""};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    paths.push_back(std::filesystem::relative(entry.path(), root).string());
  }
  return paths;
}

bool holdsPrivateNames(const std::string& directory) {
  const RunResult found =
      runProgram({"find", directory, "-name", "*.vex-stage-*", "-o", "-name", "*.vex-tmp-*"});
  // Any output from find means at least one such name remains.
  return !found.out.empty();
}

std::string errorLine(const std::string& err) {
  for (const std::string& line : splitLines(err)) {
    // rfind at position 0 tests for the prefix. Without an "error: " line, the whole stderr is
    // returned.
    if (line.rfind("error: ", 0) == 0) return line;
  }
  return err;
}

void expectSameTree(const std::string& source, const std::string& copy, Times times, bool directoryTimes) {
  EXPECT_EQ(runProgram({"diff", "-r", "--no-dereference", source, copy}).exitCode, 0) << source;
  for (const std::string& relative : pathsBelow(source)) {
    SCOPED_TRACE(relative);
    const std::string from = source + "/" + relative;
    const std::string to = copy + "/" + relative;
    const struct stat original = lstatOf(from);
    const struct stat made = lstatOf(to);
    if (!S_ISLNK(original.st_mode)) {
      // The copy's full 07777 bits are compared against the source's 0777, so the copy must carry
      // no setuid, setgid or sticky bit. Symlink modes are not compared.
      EXPECT_EQ(made.st_mode & 07777, original.st_mode & 0777);
    }
    if (S_ISDIR(original.st_mode) && !directoryTimes) continue;
    switch (times) {
      case Times::Exact: EXPECT_EQ(mtimeOf(to), mtimeOf(from)); break;
      // The source time is floored to a whole second; for example, 1765580000123456789 becomes
      // 1765580000000000000.
      case Times::Seconds: EXPECT_EQ(mtimeOf(to), mtimeOf(from) / kBillion * kBillion); break;
      case Times::None: break;
    }
  }
}


}  // namespace vex::testing
