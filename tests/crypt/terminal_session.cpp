/*
 * Runs vex in a child process whose controlling terminal is a fresh pseudo-terminal, with its
 * standard output and error on pipes. The parent polls the terminal master and both pipes until
 * the child has exited and both pipes have reached end of file, or until the scaled time limit
 * passes. While polling, it types each step's text once that step's waitFor text has appeared,
 * taking the steps in order. Afterwards it reads the echo flag from the slave, which the test kept
 * open, and reports the child's exit code or terminating signal.
 */
#include "terminal_session.h"
#include "support/time_limits.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace vex::testing {
TerminalRunResult runVexOnTerminal(const std::vector<std::string>& args, const TerminalRunOptions& options) {
  // SIGPIPE is ignored so that a failed write surfaces as an error return rather than a signal
  // that would kill the test process.
  signal(SIGPIPE, SIG_IGN);
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) throw std::runtime_error("pseudo-terminal");
  std::string slaveName = ptsname(master);
  // Held open by the test so the terminal outlives the program and its
  // settings can be read afterwards.
  int slave = open(slaveName.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  // With ICRNL cleared, a typed carriage return reaches the program as a carriage return instead
  // of a line feed.
  if (options.carriageReturnKept) {
    termios settings{};
    tcgetattr(slave, &settings);
    settings.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
    tcsetattr(slave, TCSANOW, &settings);
  }
  int outPipe[2], errPipe[2];
  if (slave < 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipes");

  // The argv and envp pointers point into argvAll and envAll. Those vectors must outlive execve,
  // and both are built before the fork.
  std::vector<std::string> argvAll = {programPath("vex")};
  argvAll.insert(argvAll.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : argvAll) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envAll = environmentWith(options.environment);
  std::vector<char*> envp;
  for (std::string& e : envAll) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    // setsid makes the child a session leader with no controlling terminal. The slave is then
    // opened without O_NOCTTY, and TIOCSCTTY makes it the controlling terminal; if either step
    // fails, the child exits with 126.
    resetSignalsForExec();
    // A session of its own whose controlling terminal is the pseudo-terminal.
    setsid();
    int terminal = open(slaveName.c_str(), O_RDWR);
    if (terminal < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0) _exit(126);
    // Without stdinIsTerminal, standard input is /dev/null, so the program has to find the
    // terminal on its own.
    int input = options.stdinIsTerminal ? terminal : open("/dev/null", O_RDONLY);
    dup2(input, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // The terminal descriptor is closed only if it is not one of 0–2. The master, the pipes and
    // the test's slave descriptor carry O_CLOEXEC, so they close at execve.
    if (terminal > 2) close(terminal);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // The parent closes its copies of the write ends, so reading a pipe returns end of file once the
  // child side has closed it.
  close(outPipe[1]);
  close(errPipe[1]);

  TerminalRunResult result;
  size_t consumed = 0;  // terminal text already matched by earlier steps
  int outFd = outPipe[0], errFd = errPipe[0];
  bool exited = false;
  int status = 0;
  long long start = monotonicMs();
  // The loop runs until the exit has been seen and both pipes are closed, so output written just
  // before exit is still collected.
  while (!exited || outFd >= 0 || errFd >= 0) {
    // On timeout the child is killed, reaped if it is still running, and the loop ends with
    // timedOut set.
    if (monotonicMs() - start > scaledTimeoutMs(options.timeoutMs)) {
      kill(pid, SIGKILL);
      result.timedOut = true;
      if (!exited) waitpid(pid, &status, 0);
      exited = true;
      break;
    }
    std::vector<pollfd> fds = {{master, POLLIN, 0}};
    if (outFd >= 0) fds.push_back({outFd, POLLIN, 0});
    if (errFd >= 0) fds.push_back({errFd, POLLIN, 0});
    // The 20 ms poll bound keeps the time limit and the exit check running even when nothing is
    // written.
    poll(fds.data(), fds.size(), 20);
    for (const pollfd& p : fds) {
      if (p.revents == 0) continue;
      char buffer[4096];
      ssize_t n = read(p.fd, buffer, sizeof(buffer));
      // The master stays in the poll set, and its end of file or error is ignored, because the
      // test's own slave descriptor keeps the terminal alive.
      if (p.fd == master) {
        if (n > 0) result.terminal.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n > 0) {
        (p.fd == outFd ? result.out : result.err).append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(p.fd);
        (p.fd == outFd ? outFd : errFd) = -1;
      }
    }
    // Steps are matched in order, and consumed moves past each match. For example, two steps that
    // both wait for "Password:" need two separate prompts in the text. Several steps can fire in
    // one pass.
    while (result.stepsDone < options.steps.size()) {
      const TerminalStep& step = options.steps[result.stepsDone];
      size_t at = result.terminal.find(step.waitFor, consumed);
      if (at == std::string::npos) break;
      consumed = at + step.waitFor.size();
      if (write(master, step.send.data(), step.send.size()) != static_cast<ssize_t>(step.send.size())) {
        throw std::runtime_error("typing on the terminal");
      }
      ++result.stepsDone;
    }
    // WNOHANG only checks whether the child has exited; the pipes are still drained after that.
    if (!exited && waitpid(pid, &status, WNOHANG) == pid) exited = true;
  }
  if (outFd >= 0) close(outFd);
  if (errFd >= 0) close(errFd);
  termios after{};
  // ECHO on the slave after the child has ended shows whether the program restored the terminal's
  // settings.
  result.echoAfterwards = tcgetattr(slave, &after) == 0 && (after.c_lflag & ECHO) != 0;
  close(slave);
  close(master);
  // exitCode is set only on a normal exit, and termSignal only when a signal killed the child,
  // such as the SIGKILL sent on timeout.
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.termSignal = WTERMSIG(status);
  return result;
}

}  // namespace vex::testing
