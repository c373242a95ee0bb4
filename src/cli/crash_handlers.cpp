/*
 * Installs handlers for four fault signals that print the fault's name, its address in hex and a
 * backtrace to standard error, then abort. They run on a per-thread alternate stack held in a
 * thread_local pointer, so a fault from stack overflow can still be reported; other threads
 * install and release their own stack.
 */
#include "cli/crash_handlers.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace vex {
namespace {

constexpr size_t kAlternateStackBytes = 256 * 1024;
thread_local void* tAlternateStack = nullptr;

const char* faultName(int signal) {
  switch (signal) {
    case SIGSEGV: return "segmentation fault";
    case SIGILL: return "illegal instruction";
    case SIGBUS: return "bus error";
    case SIGFPE: return "arithmetic fault";
    default: return "fault";
  }
}

// Only async-signal-safe calls: write, backtrace_symbols_fd, abort.
void writeText(const char* text) {
  ssize_t ignored = ::write(2, text, std::strlen(text));
  (void)ignored;
}

void onCrash(int signal, siginfo_t* info, void*) {
  char address[2 + 16 + 1];
  uintptr_t value = reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr);
  address[0] = '0';
  address[1] = 'x';
  // Writes the address as sixteen hex digits, highest nibble first: an address of 0x1f gives
  // "0x000000000000001f".
  for (int i = 0; i < 16; ++i) address[2 + i] = "0123456789abcdef"[(value >> (60 - 4 * i)) & 15];
  address[18] = '\0';
  writeText("vex: ");
  writeText(faultName(signal));
  writeText(" at address ");
  writeText(address);
  writeText("\n");
  void* frames[64];
  int count = backtrace(frames, 64);
  backtrace_symbols_fd(frames, count, 2);
  std::abort();
}

bool installStack() {
  // A second call on a thread that already has a stack keeps it and reports success.
  if (tAlternateStack != nullptr) return true;
  tAlternateStack = std::malloc(kAlternateStackBytes);
  if (tAlternateStack == nullptr) return false;
  stack_t stack{};
  stack.ss_sp = tAlternateStack;
  stack.ss_size = kAlternateStackBytes;
  return ::sigaltstack(&stack, nullptr) == 0;
}

}  // namespace

void installCrashHandlers() {
  // Loading the unwinder now keeps backtrace() from allocating in the handler.
  void* warmUp[1];
  backtrace(warmUp, 1);
  if (!installStack()) std::abort();
  struct sigaction action {};
  action.sa_sigaction = onCrash;
  sigemptyset(&action.sa_mask);
  // SA_RESETHAND restores the default action once the handler starts, so a fault inside the
  // handler is not caught again; SA_ONSTACK runs it on the stack set up above.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART | SA_RESETHAND;
  for (int signal : {SIGSEGV, SIGILL, SIGBUS, SIGFPE}) {
    if (::sigaction(signal, &action, nullptr) != 0) std::abort();
  }
}

void installThreadAlternateStack() { installStack(); }

void releaseThreadAlternateStack() {
  if (tAlternateStack == nullptr) return;
  stack_t disable{};
  disable.ss_flags = SS_DISABLE;
  ::sigaltstack(&disable, nullptr);
  std::free(tAlternateStack);
  tAlternateStack = nullptr;
}

}  // namespace vex
