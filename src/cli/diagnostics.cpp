#include "cli/diagnostics.h"

#include "core/failure_detail.h"
#include "core/terminal_text.h"

namespace vex {

Status reportArgumentError(ByteWriter& err, std::initializer_list<std::string_view> parts) {
  char storage[kDiagnosticCapacity];
  FixedWriter message(storage, sizeof(storage));
  // A message longer than the buffer is kept cut at its 1024th byte, without
  // its line feed.
  (void)message.write("vex: ");
  for (std::string_view part : parts) (void)message.write(part);
  const bool whole = message.writeByte('\n').ok();

  std::string_view body = message.text();
  body.remove_prefix(5);
  if (whole) body.remove_suffix(1);
  std::string_view detail = body;
  while (!detail.empty() && detail.back() == '\n') detail.remove_suffix(1);
  recordFailureDetail(detail);
  // An argument or a path in the message cannot start a line of its own.
  VEX_TRY(err.write("vex: "));
  VEX_TRY(writeTerminalText(err, body));
  return whole ? err.writeByte('\n') : Status{};
}

ErrorCode refuse(ByteWriter& err, ErrorCode error, std::initializer_list<std::string_view> parts) {
  Status written = reportArgumentError(err, parts);
  return written.ok() ? error : written.error();
}

DecimalText decimalText(uint64_t value) {
  DecimalText text{};
  do {
    text.digits[sizeof(text.digits) - 1 - text.length++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  return text;
}

}  // namespace vex
