#include "crypt/password_option.h"

namespace vex {
namespace {

Status refuse(PasswordOption& option, uint8_t problem) {
  option.problem = problem;
  return ErrorCode::PasswordInputInvalid;
}

// A decimal from 0 to 2,147,483,647, digits only, with any leading zeros.
std::optional<int32_t> parseDescriptor(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > 2147483647) return std::nullopt;
  }
  return static_cast<int32_t>(value);
}

}  // namespace

Status parsePasswordOption(PasswordOption& option, std::string_view argument, std::optional<std::string_view> next,
                           bool& consumedNext) {
  consumedNext = false;
  bool isStdin = argument == "--password-stdin";
  bool isFd = argument == "--password-fd";
  if (!isStdin && !isFd) return refuse(option, 6);
  if (option.given) return refuse(option, 5);
  if (isStdin) {
    option.descriptor = 0;
    option.hasDescriptor = true;
    option.given = true;
    return {};
  }
  if (!next) return refuse(option, 7);
  consumedNext = true;
  auto descriptor = parseDescriptor(*next);
  if (!descriptor) return refuse(option, 8);
  if (*descriptor == 1 || *descriptor == 2) return refuse(option, 9);
  option.descriptor = *descriptor;
  option.hasDescriptor = true;
  option.given = true;
  return {};
}

std::string_view passwordProblemMessage(uint8_t problem) {
  switch (problem) {
    case 5: return "only one of --password-fd and --password-stdin may be given";
    case 6: return "password values are never accepted on the command line; use --password-fd N or --password-stdin";
    case 7: return "--password-fd requires a descriptor number";
    case 8: return "--password-fd requires a non-negative decimal descriptor number";
    case 9: return "--password-fd cannot read from descriptor 1 or 2; use --password-stdin for descriptor 0";
    case kPasswordProblemInspectWithoutUnlock: return "inspect accepts a password option only with --unlock";
    default: return "invalid password option";
  }
}

}  // namespace vex
