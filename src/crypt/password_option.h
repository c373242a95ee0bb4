#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/result.h"

namespace vex {

// Where the password of an encrypted archive comes from; empty means the
// controlling terminal.
struct PasswordOption {
  int32_t descriptor = 0;
  bool hasDescriptor = false;
  bool given = false;
  uint8_t problem = 0;
};

inline constexpr uint8_t kPasswordProblemInspectWithoutUnlock = 14;

// Takes a "--password..." argument (and, for "--password-fd", the next one).
// Sets `consumedNext` when the next argument was used. Refusals return
// PasswordInputInvalid with the problem code left in `option`.
Status parsePasswordOption(PasswordOption& option, std::string_view argument, std::optional<std::string_view> next,
                           bool& consumedNext);

// The fixed sentence of a password problem code.
std::string_view passwordProblemMessage(uint8_t problem);

}  // namespace vex
