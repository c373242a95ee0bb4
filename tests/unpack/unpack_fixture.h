#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/failure_detail.h"
#include "core/member_name_bytes.h"
#include "core/system_io.h"
#include "pack/source_fixture.h"  // InjectedIo and error names in messages
#include "support/run_program.h"
#include "unpack/extraction_context.h"

namespace vex::testing {

// The descriptors this process holds now.
inline size_t openDescriptors() {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// A system layer that notes the most descriptors the process held while
// opening through it: a new descriptor takes the lowest free number, so one
// numbered n means n others were open beside it.
class DescriptorPeak {
 public:
  DescriptorPeak() {
    injected_.openAt = [this](int dirFd, const char* name, const OpenOptions& options) -> Result<int> {
      auto opened = posixSystemIoOps().openAt(nullptr, dirFd, name, options);
      if (opened) {
        size_t seen = peak_.load();
        while (static_cast<size_t>(*opened) + 1 > seen && !peak_.compare_exchange_weak(seen, *opened + 1)) {
        }
      }
      return opened;
    };
  }
  SystemIo io() { return injected_.io(); }
  size_t peak() const { return peak_.load(); }

 private:
  InjectedIo injected_;
  std::atomic<size_t> peak_{0};
};

// A fresh directory per test and a clean extraction record, with helpers to
// lay out a destination and to open it as the extraction root.
class UnpackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetExtractionContext();
    MemberNameBytes = 0;
    clearFailureDetailForTesting();
    resetReceivedSignalForTesting();
  }
  void TearDown() override {
    closeRoot();
    resetExtractionContext();
    resetReceivedSignalForTesting();
  }

 public:
  std::string path(std::string_view relative) const { return dir_ / relative; }
  void mkdir(std::string_view relative, mode_t mode = 0755) const {
    ASSERT_EQ(::mkdir(path(relative).c_str(), mode), 0) << relative;
  }
  void file(std::string_view relative, std::string_view contents = "", unsigned mode = 0644) const {
    writeFile(path(relative), contents, mode);
  }
  void symlink(std::string_view target, std::string_view relative) const {
    ASSERT_EQ(::symlink(std::string(target).c_str(), path(relative).c_str()), 0) << relative;
  }
  struct stat lstatOf(std::string_view relative) const {
    struct stat st {};
    EXPECT_EQ(::lstat(path(relative).c_str(), &st), 0) << relative;
    return st;
  }
  // Makes `relative` the extraction root, opened the way the dispatcher does.
  void openRoot(std::string_view relative) {
    closeRoot();
    ActiveExtraction.rootPath = path(relative);
    ActiveExtraction.rootFd = ::open(ActiveExtraction.rootPath.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(ActiveExtraction.rootFd, 0);
  }
  void closeRoot() {
    if (ActiveExtraction.rootFd >= 0) ::close(ActiveExtraction.rootFd);
    ActiveExtraction.rootFd = -1;
  }
  uint64_t publications() const { return ActiveExtraction.publicationCount.load(); }

 protected:
  TempDir dir_;
  SystemIo io_ = SystemIo::posix();
};

}  // namespace vex::testing
