#pragma once
// What the end-to-end unpack tests share: a fresh directory with a packed
// tree, hand-made archives, and checks on what a run leaves behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/chunked_archive_maker.h"
#include "support/run_program.h"
#include "support/vex_runner.h"

namespace vex::unpack_e2e {

using testing::ChunkedArchiveMaker;
using testing::listDir;
using testing::makeDirs;
using testing::pathExists;
using testing::readFile;
using testing::RunOptions;
using testing::RunResult;
using testing::runProgram;
using testing::runVex;
using testing::TempDir;
using testing::writeFile;
using Strings = std::vector<std::string>;

inline constexpr int64_t kBillion = 1000000000;


inline mode_t currentUmask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

inline struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

inline int64_t mtimeNs(const std::string& path) {
  struct stat st = lstatOf(path);
  return int64_t(st.st_mtim.tv_sec) * kBillion + st.st_mtim.tv_nsec;
}

inline void setMtime(const std::string& path, int64_t ns) {
  timespec times[2] = {{ns / kBillion, ns % kBillion}, {ns / kBillion, ns % kBillion}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Bytes that do not compress, so a file spans several stored chunks.
inline std::string noise(size_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    bytes[i] = static_cast<char>(seed >> 56);
  }
  return bytes;
}

inline void expectFailure(const RunResult& run, const std::string& error) {
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("error: " + error + "\n"), std::string::npos) << run.err;
}

inline bool treesEqual(const std::string& a, const std::string& b) {
  return runProgram({"diff", "-r", "--no-dereference", a, b}).exitCode == 0;
}

// Names in a directory that a run must never leave behind.
inline bool holdsPrivateNames(const std::string& directory) {
  RunResult found = runProgram({"find", directory, "-name", "*.vex-stage-*", "-o", "-name", "*.vex-tmp-*"});
  return !found.out.empty();
}

class UnpackCommand : public ::testing::Test {
 protected:
  std::string path(std::string_view relative) const { return dir_ / relative; }

  // src/ with nested directories, empty and multi-chunk files, a link, and
  // recorded modes and times.
  void makeTree() {
    makeDirs(path("src/docs/deep"));
    makeDirs(path("src/bin"));
    writeFile(path("src/docs/a.txt"), "alpha\n", 0600);
    writeFile(path("src/docs/deep/b.txt"), "beta\n");
    writeFile(path("src/docs/empty"), "");
    writeFile(path("src/bin/large"), noise(9 << 20, 7) + std::string(3 << 20, 'z'));
    ASSERT_EQ(::symlink("../docs/a.txt", path("src/bin/link").c_str()), 0);
    ASSERT_EQ(::chmod(path("src/docs/a.txt").c_str(), 0600), 0);
    ASSERT_EQ(::chmod(path("src/bin").c_str(), 0750), 0);
    setMtime(path("src/docs/a.txt"), 1500000000 * kBillion + 123456789);
    setMtime(path("src/bin/link"), 1400000000 * kBillion + 5);
    setMtime(path("src/docs/deep"), 1000000000 * kBillion + 999999999);
    setMtime(path("src/bin"), 1200000000 * kBillion);
  }

  std::string pack(const std::string& source, const std::string& name = "a.vex") {
    std::string archive = path(name);
    RunResult run = runVex({"pack", source, archive});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    return archive;
  }

  TempDir dir_;
};

// A chunked archive whose "files" array is written by hand.
inline std::string handMadeArchive(const std::string& archive, const std::string& files, bool links = true) {
  ChunkedArchiveMaker maker;
  maker.addRaw("content");
  maker.setRootField("files", "[" + files + "]");
  if (links) maker.setRootField("entry_representation", "3");
  return maker.writeTo(archive);
}

// Enough members that the extraction is still running when the signal lands.
inline void makeManyFiles(const std::string& root) {
  for (int d = 0; d < 20; ++d) {
    std::string directory = root + "/d" + std::to_string(d);
    makeDirs(directory);
    for (int f = 0; f < 100; ++f) writeFile(directory + "/f" + std::to_string(f), noise(3000, d * 100 + f));
  }
  writeFile(root + "/zeros", std::string(48 << 20, '\0'));
}

// Runs as the unprivileged user "nobody".
inline RunOptions asNobody() {
  RunOptions nobody;
  nobody.dropPrivileges = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  return nobody;
}

}  // namespace vex::unpack_e2e
