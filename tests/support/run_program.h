#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vex::testing {

// A file the child finds open for reading at descriptor `fd`.
struct InheritedFile {
  int fd = 3;
  std::string path;
};

struct RunOptions {
  std::string stdinData;
  std::vector<InheritedFile> inheritedFiles;
  bool stdinClosed = false;           // start with descriptor 0 closed
  bool stderrClosed = false;          // start with descriptor 2 closed
  bool stdoutClosedPipe = false;      // standard output is a pipe whose reader is gone
  bool replaceEnvironment = false;    // use `environment` instead of the inherited one
  std::vector<std::string> environment;  // NAME=value entries to add (or the whole set)
  std::string workingDirectory;
  int signalNumber = 0;               // send this signal ...
  int signalAfterMs = -1;             // ... this long after the start, or
  std::string signalWhenStderrHas;    // ... once standard error holds this text, or
  std::string signalWhenPathExists;   // ... once a path matching this glob pattern exists
  bool newSession = false;            // the child leads a new session: no controlling terminal
  // Runs right after the signal went, with the program's process id (to act
  // on a program held by SIGSTOP, say, and then continue it).
  std::function<void(int pid)> afterSignal;
  int timeoutMs = 300000;             // then SIGKILL, and the test fails
  std::vector<std::string> dropPrivileges;  // e.g. {"setpriv", "--reuid=65534", ...} prefixed to argv
};

struct RunResult {
  int exitCode = -1;    // -1 when ended by a signal
  int termSignal = 0;   // the signal that ended it, if any
  bool timedOut = false;
  long maxRssKb = 0;    // the program's peak resident memory (getrusage of the reaped child)
  long long signalledAtMs = -1;  // monotonicMs() when the signal went (-1: it never did)
  long long endedAtMs = -1;      // monotonicMs() when the program was reaped
  std::string out;
  std::string err;
};

// The inherited environment with NAME=value `additions` put in place of
// their names (or only the additions, with `replace`).
std::vector<std::string> environmentWith(const std::vector<std::string>& additions, bool replace = false);

// In a forked child before exec: default SIGPIPE and no blocked signal, as a
// program started from a shell has them.
void resetSignalsForExec();

// The monotonic clock in milliseconds.
long long monotonicMs();

// Runs a program as a user would and collects its streams and status.
RunResult runProgram(const std::vector<std::string>& argv, const RunOptions& options = {});

// Path of a program built by this project ("vex", "format-sniffer", ...).
std::string programPath(std::string_view name);

// A fresh private directory removed with everything in it when dropped.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

void writeFile(const std::string& path, std::string_view contents, unsigned mode = 0644);
std::string readFile(const std::string& path);
bool pathExists(const std::string& path);
void makeDirs(const std::string& path);
// Sets the access and modification times of `path` (a link itself, not its
// target) to `nanoseconds` since the epoch; throws when it cannot.
void setModificationTime(const std::string& path, uint64_t nanoseconds);
// Names in a directory (sorted), without "." and "..".
std::vector<std::string> listDir(const std::string& path);

}  // namespace vex::testing
