#include "core/report_fields.h"

#include "core/json_string.h"

namespace vex {
namespace {
std::string_view booleanWord(bool value) { return value ? "true" : "false"; }
}  // namespace

Status JsonReportFields::key(std::string_view key) {
  VEX_TRY(out_.write(started_ ? ",\n  \"" : "{\n  \""));
  started_ = true;
  VEX_TRY(out_.write(key));
  return out_.write("\": ");
}

Status JsonReportFields::number(std::string_view name, uint64_t value) {
  VEX_TRY(key(name));
  return out_.writeDecimal(value);
}

Status JsonReportFields::flag(std::string_view name, bool value) {
  VEX_TRY(key(name));
  return out_.write(booleanWord(value));
}

Status JsonReportFields::string(std::string_view name, std::string_view bytes) {
  VEX_TRY(key(name));
  return writeJsonString(out_, bytes);
}

Status JsonReportFields::word(std::string_view name, std::string_view word) {
  VEX_TRY(key(name));
  VEX_TRY(out_.writeByte('"'));
  VEX_TRY(out_.write(word));
  return out_.writeByte('"');
}

Status JsonReportFields::finish() { return out_.write(started_ ? "\n}\n" : "{\n}\n"); }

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
