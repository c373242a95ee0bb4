/*
 * Shared test support for pack source tests: a per-test temp directory with helpers that create
 * files, directories, links and FIFOs with exact modes and times. It also provides a member-path
 * extractor and an IO wrapper whose operations a test can override. SourceTest resets the
 * process-wide pack records in SetUp and TearDown. InjectedIo routes each operation through a
 * context pointer back to itself, then calls a test-set function when one is present.
 */
#pragma once
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/cancel.h"
#include "core/failure_detail.h"
#include "core/member_name_bytes.h"
#include "core/system_io.h"
#include "pipeline/source_entry.h"
#include "support/fault_injector.h"
#include "support/run_program.h"

namespace vex {
// Error names in test failure messages.
inline void PrintTo(ErrorCode code, std::ostream* out) { *out << errorName(code); }
}  // namespace vex

namespace vex::testing {

// A fresh directory per test, with the process-wide records of a pack run
// reset so that tests do not see each other's counts.
class SourceTest : public ::testing::Test {
 protected:
  // Tests share one process, so the name-byte total, the failure detail and the received signal
  // are cleared before each test.
  void SetUp() override {
    MemberNameBytes = 0;
    clearFailureDetailForTesting();
    resetReceivedSignalForTesting();
  }
  // A test that raised a signal would otherwise cancel the collection in the next test.
  void TearDown() override { resetReceivedSignalForTesting(); }

 public:
  std::string path(std::string_view relative) const { return dir_ / relative; }
  // The chmod after mkdir sets the exact mode regardless of the process umask, which mkdir
  // applies.
  void mkdir(std::string_view relative, mode_t mode = 0755) const {
    ASSERT_EQ(::mkdir(path(relative).c_str(), mode), 0) << relative;
    ASSERT_EQ(::chmod(path(relative).c_str(), mode), 0);
  }
  void file(std::string_view relative, std::string_view contents = "", unsigned mode = 0644) const {
    writeFile(path(relative), contents, mode);
    ASSERT_EQ(::chmod(path(relative).c_str(), mode), 0);
  }
  void symlink(std::string_view target, std::string_view relative) const {
    ASSERT_EQ(::symlink(std::string(target).c_str(), path(relative).c_str()), 0) << relative;
  }
  void fifo(std::string_view relative) const { ASSERT_EQ(::mkfifo(path(relative).c_str(), 0644), 0); }
  // Access and modification times are set alike. AT_SYMLINK_NOFOLLOW sets a link's own times, not
  // its target's.
  void setMtime(std::string_view relative, time_t seconds, long nanoseconds = 0) const {
    timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path(relative).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

 protected:
  TempDir dir_;
  SystemIo io_ = SystemIo::posix();
};

inline std::vector<std::string> memberPaths(const SourceEntryList& entries) {
  std::vector<std::string> paths;
  for (const SourceEntry& entry : entries) paths.emplace_back(entry.memberPath);
  return paths;
}

// A SystemIo over the real platform whose operations a test may replace one
// by one; each replacement may fall through to the real one.
class InjectedIo {
 public:
  // Starts from the real operation table and replaces four entries with trampolines; every other
  // operation stays the platform one.
  InjectedIo() : ops_(posixSystemIoOps()) {
    ops_.openAt = [](void* ctx, int dirFd, const char* p, const OpenOptions& o) -> Result<int> {
      auto* self = static_cast<InjectedIo*>(ctx);
      if (self->openAt) return self->openAt(dirFd, p, o);
      return posixSystemIoOps().openAt(nullptr, dirFd, p, o);
    };
    ops_.statAt = [](void* ctx, int dirFd, const char* p, bool follow) -> Result<FileStat> {
      auto* self = static_cast<InjectedIo*>(ctx);
      if (self->statAt) return self->statAt(dirFd, p, follow);
      return posixSystemIoOps().statAt(nullptr, dirFd, p, follow);
    };
    ops_.readDir = [](void* ctx, int dirFd) -> Result<std::vector<DirEntry>> {
      auto* self = static_cast<InjectedIo*>(ctx);
      if (self->readDir) return self->readDir(dirFd);
      return posixSystemIoOps().readDir(nullptr, dirFd);
    };
    ops_.randomBytes = [](void* ctx, void* buffer, size_t length) -> Status {
      auto* self = static_cast<InjectedIo*>(ctx);
      if (self->randomBytes) return self->randomBytes(buffer, length);
      return posixSystemIoOps().randomBytes(nullptr, buffer, length);
    };
  }
  // Copying is removed because io() passes `this` as the context. A copy would keep calling into
  // the original object.
  InjectedIo(const InjectedIo&) = delete;
  InjectedIo& operator=(const InjectedIo&) = delete;

  SystemIo io() { return SystemIo(&ops_, this, 1, 1 << 20); }

  // An empty function means the real platform operation runs; a set one may still call
  // posixSystemIoOps itself to fall through.
  std::function<Result<int>(int, const char*, const OpenOptions&)> openAt;
  std::function<Result<FileStat>(int, const char*, bool)> statAt;
  std::function<Result<std::vector<DirEntry>>(int)> readDir;
  std::function<Status(void*, size_t)> randomBytes;

 private:
  SystemIoOps ops_;
};

}  // namespace vex::testing
