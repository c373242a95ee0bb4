#pragma once

namespace vex {

// Installs the 256 KiB alternate signal stack of the main thread and the
// SIGSEGV, SIGILL, SIGBUS and SIGFPE handlers that describe the fault and abort.
void installCrashHandlers();

// Every thread the program starts gives the crash handlers a stack of its own.
void installThreadAlternateStack();
void releaseThreadAlternateStack();

}  // namespace vex
