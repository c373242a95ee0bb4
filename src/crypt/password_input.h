#pragma once
#include <atomic>
#include <string_view>

#include "core/result.h"
#include "crypt/password_option.h"
#include "crypt/secret_buffer.h"

namespace vex {

// The password of an encrypted archive, from the option's descriptor (0 for
// "--password-stdin") or, without an option, from the controlling terminal
// with echo off after the prompt "Password: ".
//
// Descriptor: read to end of input, nothing removed (a final line feed is a
// byte of the password and so refused). Afterwards the descriptor is closed,
// or, for standard input, replaced by /dev/null.
// Terminal: one line; a final carriage return is dropped. SIGINT, SIGTERM,
// SIGHUP and SIGQUIT at the prompt restore the terminal and end the process
// by that signal; SIGTSTP suspends with echo restored and the prompt resumes.
//
// PasswordInputInvalid: descriptor 1, 2 or negative, a terminal descriptor,
// an empty password, more than 1,024 bytes, a byte 0x00, 0x0A or 0x0D,
// invalid UTF-8. PasswordRequired: a descriptor that is not open, a failed
// read, no usable terminal. PasswordPromptCancelled: end of input at the
// prompt. OutOfMemory: no guarded memory. Cancelled: a termination signal
// while waiting on the descriptor.
Result<SecretBuffer> readPassword(const PasswordOption& option);

// Holds whether a password's bytes may be used: not empty, no NUL, carriage
// return or line feed, valid UTF-8.
bool isAcceptablePassword(std::string_view bytes);

// The terminal road alone (readPassword without an option).
Result<SecretBuffer> readPasswordFromTerminal();

// The number of the signal that reached the open prompt, taken by the prompt.
extern std::atomic<int> PromptSignalSlot;

}  // namespace vex
