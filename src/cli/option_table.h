#pragma once
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/byte_writer.h"
#include "core/result.h"

namespace vex {

// How an option's value is read before the command sees it.
enum class OptionValue : uint8_t {
  None,   // a flag: no value
  Text,   // the next argument as it is; the command judges it
  Size,   // a byte count (parseSizeValue); a bad one ends the command with the reader's error, no message
  Count,  // a positive count (parsePositiveCount); a bad one is refused with `badValue`
};

// What a second use of an option does.
enum class OptionRepeat : uint8_t {
  Allowed,   // harmless (flags), or the later value replaces the earlier one
  Refused,   // refused with `repeated`
  Appends,   // each value adds to a list
};

// One option of a command family.
struct OptionSpec {
  std::string_view spelling;
  uint8_t id;  // the family's own option number
  OptionValue value = OptionValue::None;
  OptionRepeat repeat = OptionRepeat::Allowed;
  std::string_view missing;   // refusal when the value is missing (last argument)
  std::string_view repeated;  // refusal of a second use; empty: the `missing` message
  std::string_view badValue;  // refusal of a bad count
  uint32_t commands = ~0u;    // the family's commands (bit per command) that know the option

  // The same option, known only to these commands.
  constexpr OptionSpec only(uint32_t mask) const {
    OptionSpec spec = *this;
    spec.commands = mask;
    return spec;
  }
};

// A flag: no value, any number of times.
constexpr OptionSpec flagOption(std::string_view spelling, uint8_t id) {
  return {spelling, id, OptionValue::None, OptionRepeat::Allowed, {}, {}, {}, ~0u};
}

// An option with a value; `missing` is its refusal when the value is absent.
constexpr OptionSpec valueOption(std::string_view spelling, uint8_t id, OptionValue value, OptionRepeat repeat,
                                 std::string_view missing, std::string_view repeated = {},
                                 std::string_view badValue = {}) {
  return {spelling, id, value, repeat, missing, repeated, badValue, ~0u};
}

// An accepted option: its value as written and, for sizes and counts, as read.
struct OptionUse {
  const OptionSpec& spec;
  std::string_view text;
  uint64_t number = 0;
};

// What the scan asks of the command for an argument that is no option of the
// table: `next` is the following argument, when there is one; setting
// `consumedNext` takes it too.
struct OtherArgument {
  std::string_view argument;
  const std::string_view* next;
  bool consumedNext = false;
};

// Finds `argument` among the options of the table known to `command`.
const OptionSpec* findOption(std::span<const OptionSpec> table, std::string_view argument, uint32_t command);

// Reads an option's value (from `next`, when there is one) and checks the
// repeat rule against `seen` (a flag per table entry): the refusals of the
// table, in the order missing value, repeat, bad value.
Result<OptionUse> takeOption(std::span<const OptionSpec> table, const OptionSpec& spec, const std::string_view* next,
                             std::vector<uint8_t>& seen, ByteWriter& err);

// Scans arguments in order: an argument `positional` says is one goes to
// `other`; else an option of the table is taken with its value and handed
// to `apply`; anything else goes to `other`. The first refusal ends the scan.
template <class IsPositional, class Apply, class Other>
Status scanOptions(std::span<const std::string_view> args, std::span<const OptionSpec> table, uint32_t command,
                   ByteWriter& err, IsPositional&& positional, Apply&& apply, Other&& other) {
  std::vector<uint8_t> seen(table.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view* next = i + 1 < args.size() ? &args[i + 1] : nullptr;
    const OptionSpec* spec = positional(args[i]) ? nullptr : findOption(table, args[i], command);
    if (spec == nullptr) {
      OtherArgument argument{args[i], next};
      VEX_TRY(other(argument));
      if (argument.consumedNext) ++i;
      continue;
    }
    OptionUse use = VEX_TRY(takeOption(table, *spec, next, seen, err));
    if (spec->value != OptionValue::None) ++i;
    VEX_TRY(apply(use));
  }
  return {};
}

}  // namespace vex
