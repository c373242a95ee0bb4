#pragma once
#include <atomic>
#include <cstdint>
#include <span>

namespace vex {

struct SystemIoOps;

// Where a standard stream of a child program goes.
enum class ChildStream : uint8_t { Inherit, Pipe, Null, Close };

// What a child program is started with. The program runs below a keeper
// process (core/child_keeper.h) that leads a process group of its own and
// holds everything the program starts to the program's run: as the first
// process of a PID namespace of its own where the system allows one, else
// as the subreaper of the program's tree. The program begins with no
// blocked signal, every signal at its default action, and SIGKILL as its
// parent-death signal.
struct SpawnRequest {
  std::span<const char* const> argv;  // argv[0] is the program's path, used as given
  int workingDirectoryFd = -1;        // -1: this process's working directory
  ChildStream input = ChildStream::Inherit;
  ChildStream output = ChildStream::Inherit;
  ChildStream error = ChildStream::Inherit;
  // Removed with everything in it by the keeper should this process end
  // while the program runs (a path relative to this process's working
  // directory); null for none.
  const char* abandonedDirectory = nullptr;
  // Whether the keeper may take a PID namespace of its own (tests turn it
  // off to try the subreaper's containment).
  bool pidNamespace = true;
};

// What the platform hands back for a started child: the keeper's id, the
// reading ends of the pipes asked for (-1 for the others), and this
// process's ends of the keeper's control and report pipes (-1 for a child
// without a keeper).
struct SpawnedChild {
  int32_t pid = 0;
  int outputFd = -1;
  int errorFd = -1;
  int controlFd = -1;
  int reportFd = -1;
};

// How a reaped child ended.
struct ChildTermination {
  enum class Kind : uint8_t { Exited, Signalled, Other };
  Kind kind = Kind::Other;
  int code = 0;  // the exit status byte, or the number of the signal
};

// A child started through SystemIo, owned until it is reaped: its pipes are
// closed and, if it has not been reaped yet, it is stopped with everything
// it started and reaped when the owner is dropped. Its id is its keeper's,
// which names the process group of the program too.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const SystemIoOps* ops, void* context, const SpawnedChild& spawned)
      : ops_(ops),
        context_(context),
        pid_(spawned.pid),
        outputFd_(spawned.outputFd),
        errorFd_(spawned.errorFd),
        controlFd_(spawned.controlFd),
        reportFd_(spawned.reportFd) {}
  ChildProcess(ChildProcess&& other) noexcept { *this = static_cast<ChildProcess&&>(other); }
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  int32_t pid() const { return pid_; }
  // True until the child has been reaped.
  bool unreaped() const { return pid_ > 0; }
  int outputFd() const { return outputFd_; }
  int errorFd() const { return errorFd_; }
  void closeOutput();
  void closeError();

  // Makes the child's id visible in `record` (for a signal handler to stop
  // it). The record is set back to 0 before the child is reaped, on every
  // way the child ends, so the handler never signals a reused id.
  void publish(std::atomic<int32_t>& record);

 private:
  friend class SystemIo;
  void unpublish();
  // Closes the pipes and stops the child: its keeper is asked to end the
  // program and all it started (SIGTERM, the grace period, SIGKILL), and
  // the group is sent the same; after a bounded wait the group is killed and
  // the keeper reaped. A keeper that survives because signals to it are
  // refused is left unreaped rather than waited for.
  void stop();
  // The child has been reaped: nothing is left to signal. Its keeper's
  // report of how the program ended, when there is one, replaces
  // `keeperEnd`, the way the keeper itself ended.
  ChildTermination markReaped(ChildTermination keeperEnd);
  void closeKeeperPipes();

  const SystemIoOps* ops_ = nullptr;
  void* context_ = nullptr;
  int32_t pid_ = 0;
  int outputFd_ = -1;
  int errorFd_ = -1;
  int controlFd_ = -1;
  int reportFd_ = -1;
  std::atomic<int32_t>* published_ = nullptr;
};

// How long a child told to end (SIGTERM to its group) is given before its
// group is killed outright.
inline constexpr int kChildTermGraceMs = 1500;
// How much longer than that a keeper asked to stop its program is waited
// for before it is killed itself.
inline constexpr int kKeeperStopMarginMs = 1000;

}  // namespace vex
