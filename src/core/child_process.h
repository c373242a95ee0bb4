#pragma once
#include <atomic>
#include <cstdint>
#include <span>

namespace vex {

struct SystemIoOps;

// Where a standard stream of a child program goes.
enum class ChildStream : uint8_t { Inherit, Pipe, Null, Close };

// What a child program is started with. Every child leads a process group of
// its own, so it can be stopped together with whatever it starts, and begins
// with no blocked signal and every signal at its default action.
struct SpawnRequest {
  std::span<const char* const> argv;  // argv[0] is the program's path, used as given
  int workingDirectoryFd = -1;        // -1: this process's working directory
  ChildStream input = ChildStream::Inherit;
  ChildStream output = ChildStream::Inherit;
  ChildStream error = ChildStream::Inherit;
};

// What the platform hands back for a started child: its id and the reading
// ends of the pipes asked for (-1 for the others).
struct SpawnedChild {
  int32_t pid = 0;
  int outputFd = -1;
  int errorFd = -1;
};

// How a reaped child ended.
struct ChildTermination {
  enum class Kind : uint8_t { Exited, Signalled, Other };
  Kind kind = Kind::Other;
  int code = 0;  // the exit status byte, or the number of the signal
};

// A child started through SystemIo, owned until it is reaped: its pipes are
// closed and, if it has not been reaped yet, it is killed with its process
// group and reaped when the owner is dropped.
class ChildProcess {
 public:
  ChildProcess() = default;
  ChildProcess(const SystemIoOps* ops, void* context, const SpawnedChild& spawned)
      : ops_(ops), context_(context), pid_(spawned.pid), outputFd_(spawned.outputFd), errorFd_(spawned.errorFd) {}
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
  // Closes the pipes, stops the child's group (SIGTERM, a bounded wait,
  // SIGKILL) and reaps it; a child that survives because signals to it are
  // refused is left unreaped rather than waited for.
  void stop();
  // The child has been reaped: nothing is left to signal.
  void markReaped() { pid_ = 0; }

  const SystemIoOps* ops_ = nullptr;
  void* context_ = nullptr;
  int32_t pid_ = 0;
  int outputFd_ = -1;
  int errorFd_ = -1;
  std::atomic<int32_t>* published_ = nullptr;
};

// How long a child told to end (SIGTERM to its group) is given before its
// group is killed outright.
inline constexpr int kChildTermGraceMs = 1500;

}  // namespace vex
