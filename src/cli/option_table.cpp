/*
 * Looks up command-line options in a family's table and reads one use of an option, applying its
 * value kind and repeat rule and refusing bad uses with the table's messages.
 */
#include "cli/option_table.h"

#include "cli/diagnostics.h"
#include "cli/value_readers.h"

namespace vex {

const OptionSpec* findOption(std::span<const OptionSpec> table, std::string_view argument, uint32_t command) {
  for (const OptionSpec& spec : table) {
    if (spec.spelling == argument && (spec.commands & command) != 0) return &spec;
  }
  return nullptr;
}

Result<OptionUse> takeOption(std::span<const OptionSpec> table, const OptionSpec& spec, const std::string_view* next,
                             std::vector<uint8_t>& seen, ByteWriter& err) {
  OptionUse use{spec, {}};
  if (spec.value != OptionValue::None && next == nullptr) {
    return refuse(err, ErrorCode::InvalidArgument, {spec.missing});
  }
  // The entry's offset in the table picks its flag in seen, so spec must point into table and seen
  // must hold one flag per entry.
  uint8_t& used = seen[static_cast<size_t>(&spec - table.data())];
  if (spec.repeat == OptionRepeat::Refused && used) {
    return refuse(err, ErrorCode::InvalidArgument, {spec.repeated.empty() ? spec.missing : spec.repeated});
  }
  used = 1;
  if (spec.value == OptionValue::None) return use;
  use.text = *next;
  // A bad size returns the reader's error unchanged, with no message, unlike a bad count.
  if (spec.value == OptionValue::Size) use.number = VEX_TRY(parseSizeValue(use.text));
  if (spec.value == OptionValue::Count) {
    auto count = parsePositiveCount(use.text);
    if (!count) return refuse(err, ErrorCode::InvalidArgument, {spec.badValue});
    use.number = *count;
  }
  return use;
}

}  // namespace vex
