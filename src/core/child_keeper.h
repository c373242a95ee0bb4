#pragma once
// The keeper: a process between this one and a child program. It starts the
// program, holds everything the program starts to the program's run (as the
// first process of a PID namespace of its own where the system allows one,
// else as the child subreaper of the program's tree), and tells this
// process how the program ended. It runs in a bare clone of this process,
// where locks of other threads may be held, so it makes system calls only:
// no allocation and nothing of the C or C++ library beyond their wrappers.
#include <cstdint>

namespace vex {

// One record on the keeper's report pipe.
struct KeeperReport {
  enum Kind : int32_t { None = 0, Started = 1, StartFailed = 2, Ended = 3 };
  int32_t kind = None;
  int32_t value = 0;  // StartFailed: the errno of the start; Ended: the program's wait status
};

// A standard stream of the program besides a descriptor to hand over.
inline constexpr int kKeeperStreamInherit = -1;
inline constexpr int kKeeperStreamNull = -2;
inline constexpr int kKeeperStreamClose = -3;

struct KeeperPlan {
  char* const* argv = nullptr;  // null-terminated; argv[0] is the program's path
  char* const* environment = nullptr;
  int workingDirectoryFd = -1;  // -1: the keeper's own
  int streams[3] = {kKeeperStreamInherit, kKeeperStreamInherit, kKeeperStreamInherit};
  // Reading end of the control pipe. Its writer closing it asks the keeper
  // to end the program and all it started: SIGTERM, the grace period,
  // SIGKILL.
  int controlFd = -1;
  // Writing end of the report pipe. Its reader gone means that the process
  // that started the keeper is gone: the keeper then kills the tree at once
  // and removes the abandoned directory.
  int reportFd = -1;
  // Removed with everything in it when the keeper is abandoned (a path
  // relative to the working directory of the process that started it), or
  // null.
  const char* abandonedDirectory = nullptr;
  int graceMs = 0;  // between SIGTERM and SIGKILL on a stop request
};

// Runs the keeper in the calling process, a fresh clone whose signals are
// all blocked; `ownsNamespace` when it is process 1 of a new PID namespace.
[[noreturn]] void runChildKeeper(const KeeperPlan& plan, bool ownsNamespace);

}  // namespace vex
