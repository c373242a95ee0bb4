/*
 * Parses the two password options into a PasswordOption and turns problem codes into sentences.
 * parsePasswordOption checks the argument name, then the descriptor text through parseDecimal,
 * then its range, and only then whether an option was already given. A refusal stores its numeric
 * code in option.problem for passwordProblemMessage.
 */
#include "crypt/password_option.h"

namespace vex {
namespace {

Status refuse(PasswordOption& option, uint8_t problem) {
  option.problem = problem;
  return ErrorCode::PasswordInputInvalid;
}

// A signed 32-bit decimal: an optional sign, then digits; a "_" may stand
// between two digits and is ignored.
std::optional<int32_t> parseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '_') {
      // A "_" is kept only between two digits: "1_000" gives 1000, but "_1", "1_" and "1__0" are
      // refused.
      bool betweenDigits = i > 0 && i + 1 < text.size() && text[i - 1] != '_' && text[i + 1] != '_';
      if (!betweenDigits) return std::nullopt;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Accumulation stops past 2147483648, the size of INT32_MIN, so long digit strings cannot
    // overflow int64_t; "-2147483648" passes, while "2147483648" fails the check below.
    if (value > 2147483648) return std::nullopt;
  }
  if (negative) value = -value;
  if (value > 2147483647) return std::nullopt;
  return static_cast<int32_t>(value);
}

}  // namespace

Status parsePasswordOption(PasswordOption& option, std::string_view argument, std::optional<std::string_view> next,
                           bool& consumedNext) {
  consumedNext = false;
  if (argument == "--password-stdin") {
    if (option.given) return refuse(option, 5);
    option.descriptor = 0;
    option.hasDescriptor = true;
    option.given = true;
    return {};
  }
  if (argument != "--password-fd") return refuse(option, 6);
  if (!next) return refuse(option, 7);
  // Set before parsing, so the next argument counts as used even when it is refused.
  consumedNext = true;
  auto descriptor = parseDecimal(*next);
  // A sign is allowed by the parser; "+0" and "-0" both give descriptor 0.
  if (!descriptor || *descriptor < 0) return refuse(option, 8);
  if (*descriptor == 1 || *descriptor == 2) return refuse(option, 9);
  // The duplicate check comes after the value checks, so a bad value is reported ahead of the
  // duplicate.
  if (option.given) return refuse(option, 5);
  option.descriptor = *descriptor;
  option.hasDescriptor = true;
  option.given = true;
  return {};
}

std::string_view passwordProblemMessage(uint8_t problem) {
  switch (problem) {
    case 1: return "the password is empty";
    case 2: return "the password is longer than 1024 bytes";
    case 3: return "the password is not valid UTF-8";
    case 4: return "the password contains a NUL, carriage return, or line feed byte";
    case 5: return "only one of --password-fd and --password-stdin may be given";
    case 6: return "password values are never accepted on the command line; use --password-fd N or --password-stdin";
    case 7: return "--password-fd requires a descriptor number";
    case 8: return "--password-fd requires a non-negative decimal descriptor number";
    case 9: return "--password-fd cannot read from descriptor 1 or 2; use --password-stdin for descriptor 0";
    case 10: return "the password descriptor is not open";
    case 11: return "the password descriptor is a terminal; omit the option to be prompted instead";
    case 12: return "reading the password descriptor failed before end of input";
    case 13: return "a password option requires --encrypt on creation";
    case kPasswordProblemInspectWithoutUnlock: return "inspect accepts a password option only with --unlock";
    case 15: return "no usable terminal for a password prompt; use --password-fd N or --password-stdin";
    case 16: return "the terminal could not be read or written during the password prompt";
    case 17: return "the password prompt was closed before a password was entered";
    case 18: return "the password prompt was interrupted";
    case 19: return "the passwords did not match";
    case 20: return "protected memory for the password could not be allocated";
    // Any other code, including 0, maps to an empty sentence.
    default: return "";
  }
}

}  // namespace vex
