#pragma once
// A SystemIo over the real platform that counts every operation a run makes
// and fails the ones a test picks: the Nth call of any kind, the Nth of one
// kind, or whichever calls a rule names, with a chosen errno. The errno
// becomes the error the real operation would report for it, so the code
// under test sees what a misbehaving machine would show it.
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/system_io.h"

namespace vex::testing {

enum class IoOp : uint8_t {
  OpenAt, StatAt, Fstat, ReadDir, ReadLinkAt, SymlinkAt, MkdirAt, UnlinkAt, RenameAt, Fchmod,
  SetModificationTimeAt, FsetModificationTime, Pread, Read, Pwrite, Write, Ftruncate, MapRead, Fsync,
  SelfExePath, RandomBytes, SpawnChild, ChildEnded, ReapChild, SignalProcessGroup, PollReadable, MapReadWrite,
  AllocateFileSpace, RenameNoReplace, SyncFileSystem, RenameExchange,
  Count
};

const char* ioOpName(IoOp op);

// One call as a rule sees it. `path` and `path2` are the call's path
// arguments in order (empty when it has none), `fd` its first descriptor
// argument (a directory handle for the *At calls; -1 when it has none),
// `offset` its last 64-bit number (where a positional read or write starts).
struct IoCall {
  IoOp op;
  uint64_t index;  // 1-based among all counted calls of the run
  int fd = -1;
  const char* path = "";
  const char* path2 = "";
  uint64_t offset = 0;
  const OpenOptions* options = nullptr;  // an open's options
};

// A rule answers with the errno a call fails with, or nothing to let it run.
// It may act before the call (change a file, say). Rules run on whatever
// thread makes the call.
using IoRule = std::function<std::optional<int>(const IoCall&)>;

class FaultInjector {
 public:
  // `cpuCount` is what the commands plan their workers from: 1 makes a run's
  // call order independent of the machine.
  explicit FaultInjector(uint32_t cpuCount = 1);
  FaultInjector(const FaultInjector&) = delete;
  FaultInjector& operator=(const FaultInjector&) = delete;

  // The SystemIo to hand to the code under test; valid while this lives.
  SystemIo io() const { return SystemIo(&ops_, const_cast<FaultInjector*>(this), cpuCount_, 16u << 20); }

  // Fails call number `n` (1-based, all kinds counted together) with `error`;
  // with `persistent`, every call from it on. Resets the counts.
  void failCall(uint64_t n, int error, bool persistent = false);
  // Fails the `n`th call of `op` (and, persistent, every later one of it).
  void failOp(IoOp op, uint64_t n, int error, bool persistent = false);
  // Every call goes to `rule` first.
  void setRule(IoRule rule);
  // No failures any more, counts back to zero.
  void reset();

  uint64_t calls() const { return calls_.load(); }
  uint64_t calls(IoOp op) const { return perOp_[static_cast<size_t>(op)].load(); }
  uint64_t failures() const { return failures_.load(); }
  // Whether failures go on after the first (the machine stays broken).
  bool persistent() const { return persistent_; }
  // The first call that was failed, if any.
  std::optional<IoOp> firstFailedOp() const;
  std::string firstFailedPath() const;

  // Whether `error` is something `op` can report on Linux: EINTR only for
  // the calls that block, the others for the calls that touch storage.
  static bool canFail(IoOp op, int error);

  // For the table's trampolines.
  std::optional<int> decide(IoCall& call);

 private:
  void clearCounts();

  SystemIoOps ops_;
  uint32_t cpuCount_;
  std::atomic<uint64_t> calls_{0};
  std::atomic<uint64_t> perOp_[static_cast<size_t>(IoOp::Count)] = {};
  std::atomic<uint64_t> failures_{0};
  std::atomic<int> firstFailed_{-1};
  std::string firstFailedPath_;  // written once, by the call that set firstFailed_
  // Set before a run, read by its calls.
  uint64_t target_ = 0;
  bool persistent_ = false;
  int error_ = 0;
  bool perKind_ = false;
  IoOp kind_ = IoOp::OpenAt;
  IoRule rule_;
};

}  // namespace vex::testing
