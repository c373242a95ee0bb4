#include "core/report_fields.h"

namespace vex {
namespace {
std::string_view booleanWord(bool value) { return value ? "true" : "false"; }
}  // namespace

Status TextReportLines::number(std::string_view key, uint64_t value) {
  VEX_TRY(out_.write(key));
  VEX_TRY(out_.write(": "));
  VEX_TRY(out_.writeDecimal(value));
  return out_.writeByte('\n');
}

Status TextReportLines::flag(std::string_view key, bool value) { return text(key, booleanWord(value)); }

Status TextReportLines::text(std::string_view key, std::string_view bytes) {
  VEX_TRY(out_.write(key));
  VEX_TRY(out_.write(": "));
  VEX_TRY(out_.write(bytes));
  return out_.writeByte('\n');
}

}  // namespace vex
