// The terminal road of the password input: "/dev/tty" with echo off.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "crypt/password_input.h"

namespace vex {

std::atomic<int> PromptSignalSlot{0};

namespace {

constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
constexpr size_t kSignalCount = sizeof(kPromptSignals) / sizeof(kPromptSignals[0]);
constexpr std::string_view kPrompt = "Password: ";

// Write end of the pipe that wakes the prompt's wait: a signal may be
// handled on any thread, not only on the one that waits.
std::atomic<int> PromptWakeFd{-1};

void onPromptSignal(int signal) {
  int savedErrno = errno;
  PromptSignalSlot.exchange(signal);
  int wake = PromptWakeFd.load();
  if (wake >= 0) {
    char byte = 0;
    (void)!::write(wake, &byte, 1);
  }
  errno = savedErrno;
}

// Writes every byte, repeating after EINTR.
Status writeTerminal(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t wrote = ::write(fd, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return ErrorCode::WriteFailed;
    }
    bytes.remove_prefix(static_cast<size_t>(wrote));
  }
  return {};
}

// The terminal and the signal actions held while the prompt is open; every
// way out puts both back.
class PromptTerminal {
 public:
  ~PromptTerminal() {
    restore();
    PromptWakeFd.store(-1);
    for (int fd : {fd_, wake_[0], wake_[1]}) {
      if (fd >= 0) ::close(fd);
    }
  }

  Status open() {
    fd_ = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) return ErrorCode::PasswordRequired;
    if (::tcgetattr(fd_, &saved_) != 0) return ErrorCode::PasswordRequired;
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return ErrorCode::PasswordRequired;
    PromptWakeFd.store(wake_[1]);
    PromptSignalSlot.store(0);
    installHandlers();
    if (!disableEcho(TCSAFLUSH)) return ErrorCode::PasswordRequired;
    return {};
  }

  int fd() const { return fd_; }
  int wakeFd() const { return wake_[0]; }
  int outcome() const { return outcome_; }

  // Handles a signal that reached the prompt: nothing (go on reading),
  // PasswordPromptCancelled, or PasswordRequired when echo cannot be
  // switched off again after a suspension.
  Status handleSignal() {
    char drain[16];
    while (::read(wake_[0], drain, sizeof(drain)) > 0) {
    }
    int signal = PromptSignalSlot.exchange(0);
    if (signal == 0) return {};
    if (signal != SIGTSTP) {
      outcome_ = signal;
      return ErrorCode::PasswordPromptCancelled;
    }
    // Suspend with the terminal as it was, then take it over again; the
    // prompt is not written a second time.
    ::tcsetattr(fd_, TCSANOW, &saved_);
    echoDisabled_ = false;
    reinstateActions();
    ::raise(SIGTSTP);
    installHandlers();
    if (!disableEcho(TCSANOW)) return ErrorCode::PasswordRequired;
    return {};
  }

  void restore() {
    if (echoDisabled_) {
      ::tcsetattr(fd_, TCSAFLUSH, &saved_);
      echoDisabled_ = false;
    }
    if (handlersInstalled_) reinstateActions();
  }

 private:
  void installHandlers() {
    struct sigaction action {};
    action.sa_handler = onPromptSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // a read is interrupted, not restarted
    for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(kPromptSignals[i], &action, &savedActions_[i]);
    handlersInstalled_ = true;
  }

  void reinstateActions() {
    for (size_t i = 0; i < kSignalCount; ++i) ::sigaction(kPromptSignals[i], &savedActions_[i], nullptr);
    handlersInstalled_ = false;
  }

  bool disableEcho(int when) {
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    if (::tcsetattr(fd_, when, &quiet) != 0) return false;
    echoDisabled_ = true;
    return true;
  }

  int fd_ = -1;
  int wake_[2] = {-1, -1};
  termios saved_{};
  struct sigaction savedActions_[kSignalCount] {};
  bool handlersInstalled_ = false;
  bool echoDisabled_ = false;
  int outcome_ = 0;
};

// Reads one line into `password`. Once the buffer is full the rest of the
// line goes through a small scratch that is wiped after every read; any of
// it makes the password too long.
Status readLine(PromptTerminal& terminal, SecretBuffer& password) {
  uint8_t scratch[64];
  size_t stored = 0;
  bool tooLong = false;
  while (true) {
    pollfd waits[2] = {{terminal.fd(), POLLIN, 0}, {terminal.wakeFd(), POLLIN, 0}};
    int ready = ::poll(waits, 2, -1);
    if (ready < 0 && errno != EINTR) return ErrorCode::PasswordRequired;
    if (ready < 0 || waits[1].revents != 0) {
      VEX_TRY(terminal.handleSignal());
      continue;
    }
    bool intoBuffer = stored < SecretBuffer::kCapacity;
    uint8_t* target = intoBuffer ? password.data() + stored : scratch;
    size_t room = intoBuffer ? SecretBuffer::kCapacity - stored : sizeof(scratch);
    ssize_t got = ::read(terminal.fd(), target, room);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return ErrorCode::PasswordRequired;
    }
    if (got == 0) return ErrorCode::PasswordPromptCancelled;
    size_t count = static_cast<size_t>(got);
    const void* lineFeed = std::memchr(target, '\n', count);
    size_t before = lineFeed ? static_cast<size_t>(static_cast<const uint8_t*>(lineFeed) - target) : count;
    if (intoBuffer) {
      stored += before;
    } else {
      if (before != 0) tooLong = true;
      sodium_memzero(scratch, sizeof(scratch));
    }
    if (lineFeed == nullptr) continue;
    // Bytes after the line feed in the same read are ignored; wipe them.
    if (intoBuffer) sodium_memzero(target + before, count - before);
    (void)writeTerminal(terminal.fd(), "\n");
    password.setSize(stored);
    return tooLong ? ErrorCode::PasswordInputInvalid : Status{};
  }
}

// Ends the process by the signal that cancelled the prompt, with the
// terminal and the actions already restored.
void raiseAgain(int signal) {
  ::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signal);
}

}  // namespace

Result<SecretBuffer> readPasswordFromTerminal() {
  int cancelledBy = 0;
  Result<SecretBuffer> outcome = [&]() -> Result<SecretBuffer> {
    PromptTerminal terminal;
    VEX_TRY(terminal.open());
    SecretBuffer password;
    if (!password.allocate()) return ErrorCode::OutOfMemory;
    if (!writeTerminal(terminal.fd(), kPrompt)) return ErrorCode::PasswordRequired;
    Status read = readLine(terminal, password);
    cancelledBy = terminal.outcome();
    if (!read) return read.error();
    std::string_view bytes = password.view();
    if (!bytes.empty() && bytes.back() == '\r') password.setSize(bytes.size() - 1);
    if (!isAcceptablePassword(password.view())) return ErrorCode::PasswordInputInvalid;
    return password;
  }();
  // The buffer is wiped and freed and the terminal restored by now.
  if (!outcome && outcome.error() == ErrorCode::PasswordPromptCancelled && cancelledBy != 0) raiseAgain(cancelledBy);
  return outcome;
}

}  // namespace vex
