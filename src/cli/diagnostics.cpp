#include "cli/diagnostics.h"

#include "core/failure_detail.h"

namespace vex {

Status reportArgumentError(ByteWriter& err, std::initializer_list<std::string_view> parts) {
  char storage[kDiagnosticCapacity];
  FixedWriter message(storage, sizeof(storage));
  // A message longer than the buffer is kept cut at its 1024th byte.
  (void)message.write("vex: ");
  for (std::string_view part : parts) (void)message.write(part);
  (void)message.writeByte('\n');

  std::string_view text = message.text();
  std::string_view detail = text;
  if (detail.size() >= 5 && detail.substr(0, 5) == "vex: ") detail.remove_prefix(5);
  while (!detail.empty() && detail.back() == '\n') detail.remove_suffix(1);
  recordFailureDetail(detail);
  return err.write(text);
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
