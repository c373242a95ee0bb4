/*
 * Runs a program in a forked child with three pipes, its own process group or session, descriptors
 * moved into place and an optional working directory. The parent feeds standard input and drains
 * both outputs without blocking in one poll loop. During that loop it fires the configured signal
 * at most once and kills the group on timeout. It then polls wait4 to reap the child and record
 * its status and peak memory. Alongside are temporary directories and small file helpers.
 */
#include "support/run_program.h"
#include "support/time_limits.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace vex::testing {
namespace {

long long nowMs() { return monotonicMs(); }

// glob returns 0 only when at least one path matches.
bool pathMatchExists(const std::string& pattern) {
  glob_t found{};
  bool exists = glob(pattern.c_str(), GLOB_NOSORT, nullptr, &found) == 0;
  globfree(&found);
  return exists;
}

// Non-blocking ends keep the poll loop from stalling on a full or empty pipe.
void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// The child inherits the parent's ignored SIGPIPE and its signal mask, and both survive exec, so
// they are reset here.
void resetSignalsForExec() {
  signal(SIGPIPE, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

long long monotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Example: 2 s and 500000000 ns give 2500.
  return ts.tv_sec * 1000LL + ts.tv_nsec / 1000000;
}

std::vector<std::string> environmentWith(const std::vector<std::string>& additions, bool replace) {
  std::vector<std::string> entries;
  if (!replace) {
    for (char** e = environ; *e; ++e) entries.emplace_back(*e);
  }
  for (const auto& entry : additions) {
    // The name keeps its '=', so "PATH=" does not remove "PATHEXT="; a later addition also
    // replaces an earlier one of the same name. An addition without '=' gives an empty prefix,
    // which removes every entry before it.
    auto name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(entries, [&](const std::string& s) { return s.rfind(name, 0) == 0; });
    entries.push_back(entry);
  }
  return entries;
}

RunResult runProgram(const std::vector<std::string>& argvIn, const RunOptions& options) {
  // A child that exits before it has read all of its input must not end the
  // test program: writes to its pipe then fail with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  // The prefix comes first, so argv[0] may be a bare tool name that only the PATH search below
  // finds.
  std::vector<std::string> argvAll = options.dropPrivileges;
  argvAll.insert(argvAll.end(), argvIn.begin(), argvIn.end());
  std::vector<char*> argv;
  for (auto& a : argvAll) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  std::vector<std::string> envStrings = environmentWith(options.environment, options.replaceEnvironment);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int inPipe[2], outPipe[2], errPipe[2];
  // Every end is close-on-exec, so after exec the child keeps only the copies that dup2 placed at
  // 0, 1 and 2.
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC)) throw std::runtime_error("pipe");
  if (options.stdoutClosedPipe) {
    // The reader is gone before the child starts, so its first write fails.
    close(outPipe[0]);
    // Marked closed so the parent never polls or reads it.
    outPipe[0] = -1;
  }

  // Opened before the fork: the child only moves them into place.
  std::vector<std::pair<int, int>> inherited;
  for (const InheritedFile& file : options.inheritedFiles) {
    int fd = open(file.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + file.path);
    inherited.emplace_back(fd, file.fd);
  }

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    resetSignalsForExec();
    // A group of its own lets the timeout's kill(-pid) reach the program's children too.
    if (options.newSession) setsid(); else setpgid(0, 0);
    if (options.stdinClosed) close(0); else dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    if (options.stderrClosed) close(2); else dup2(errPipe[1], 2);
    for (auto [from, to] : inherited) {
      // dup2 onto itself would keep close-on-exec set.
      if (from == to) fcntl(from, F_SETFD, 0); else dup2(from, to);
    }
    // 126 for a bad working directory and 127 when no exec succeeds.
    if (!options.workingDirectory.empty() && chdir(options.workingDirectory.c_str()) != 0) _exit(126);
    execve(argv[0], argv.data(), envp.data());
    // Fall back to a PATH search for tools such as setpriv.
    execvpe(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  for (auto [from, to] : inherited) close(from);
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  setNonBlocking(inPipe[1]);
  if (outPipe[0] >= 0) setNonBlocking(outPipe[0]);
  setNonBlocking(errPipe[0]);

  RunResult result;
  size_t inOffset = 0;
  int inFd = inPipe[1];
  // With no input the pipe closes at once, so the child reads end-of-file straight away.
  if (options.stdinData.empty()) {
    close(inFd);
    inFd = -1;
  }
  int outFd = outPipe[0], errFd = errPipe[0];
  long long start = nowMs();
  // With no signal configured, `signalled` starts true and checkSignal never fires.
  bool signalled = options.signalNumber == 0;
  int status = 0;
  bool exited = false;
  // Any one of the three triggers fires the signal; it is sent at most once.
  auto checkSignal = [&]() {
    if (signalled) return;
    bool fire = false;
    if (options.signalAfterMs >= 0 && nowMs() - start >= options.signalAfterMs) fire = true;
    if (!options.signalWhenStderrHas.empty() && result.err.find(options.signalWhenStderrHas) != std::string::npos) fire = true;
    if (!options.signalWhenPathExists.empty() && pathMatchExists(options.signalWhenPathExists)) fire = true;
    if (fire) {
      kill(pid, options.signalNumber);
      result.signalledAtMs = nowMs();
      signalled = true;
      if (options.afterSignal) options.afterSignal(pid);
    }
  };
  while (true) {
    std::vector<pollfd> fds;
    if (inFd >= 0) fds.push_back({inFd, POLLOUT, 0});
    if (outFd >= 0) fds.push_back({outFd, POLLIN, 0});
    if (errFd >= 0) fds.push_back({errFd, POLLIN, 0});
    if (fds.empty()) break;
    // The 5 ms wait lets the signal and timeout checks run even when no data moves.
    poll(fds.data(), fds.size(), 5);
    for (auto& p : fds) {
      if (p.fd == inFd && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
        ssize_t n = write(inFd, options.stdinData.data() + inOffset, options.stdinData.size() - inOffset);
        if (n > 0) inOffset += static_cast<size_t>(n);
        // A hard write error such as EPIPE abandons the rest of the input.
        if (n < 0 && errno != EAGAIN) inOffset = options.stdinData.size();
        if (inOffset >= options.stdinData.size()) {
          close(inFd);
          inFd = -1;
        }
      } else if ((p.fd == outFd || p.fd == errFd) && p.revents) {
        char buffer[65536];
        ssize_t n = read(p.fd, buffer, sizeof(buffer));
        if (n > 0) {
          (p.fd == outFd ? result.out : result.err).append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          close(p.fd);
          (p.fd == outFd ? outFd : errFd) = -1;
        }
      }
    }
    checkSignal();
    // Kills the group and the child itself, then stops reading.
    if (nowMs() - start > scaledTimeoutMs(options.timeoutMs)) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      result.timedOut = true;
      break;
    }
  }
  // The streams are closed; the program may still run (a detached grandchild
  // could hold the pipes open, which the loop above already waited out).
  while (!exited) {
    checkSignal();
    rusage usage{};
    // Polled every 2 ms; once past the timeout, SIGKILL is repeated each round until the child is
    // reaped.
    pid_t done = wait4(pid, &status, WNOHANG, &usage);
    if (done == pid) {
      result.endedAtMs = nowMs();
      // On Linux ru_maxrss is in kilobytes.
      result.maxRssKb = usage.ru_maxrss;
      exited = true;
      break;
    }
    if (nowMs() - start > scaledTimeoutMs(options.timeoutMs)) {
      kill(pid, SIGKILL);
      result.timedOut = true;
    }
    usleep(2000);
  }
  if (inFd >= 0) close(inFd);
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
  // After death by a signal `exitCode` stays -1.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  return result;
}

std::string programPath(std::string_view name) { return std::string(VEX_BIN_DIR) + "/" + std::string(name); }

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the X's in place.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/vex-test-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Make everything removable first: tests drop permissions on purpose.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Directories get 0700 so their contents can be listed and removed; symlinks are skipped so no
    // target outside is changed, and errors are ignored.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path_, ignored);
}

void writeFile(const std::string& path, std::string_view contents, unsigned mode) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  out.close();
  // The mode is applied after writing, so even a mode without write permission gets its contents.
  chmod(path.c_str(), mode);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool pathExists(const std::string& path) {
  struct stat st {};
  // lstat counts a dangling symlink as existing.
  return lstat(path.c_str(), &st) == 0;
}

void makeDirs(const std::string& path) { std::filesystem::create_directories(path); }

void setModificationTime(const std::string& path, uint64_t nanoseconds) {
  // Example: 1500000000 ns gives 1 s and 500000000 ns.
  const timespec time{static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)};
  const timespec times[2] = {time, time};
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    throw std::runtime_error("cannot set the times of " + path);
  }
}

std::vector<std::string> listDir(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = opendir(path.c_str());
  if (!dir) return names;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, "..")) names.emplace_back(entry->d_name);
  }
  closedir(dir);
  // Sorted because readdir returns names in no set order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace vex::testing
