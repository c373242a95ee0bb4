/*
 * Writes JSON to a ByteWriter through a fixed stack of at most eight open levels, each holding its
 * layout, closer and item count. Every value starts with startValue. Right after key() it writes
 * nothing, because key already wrote the separator, indent and colon; otherwise startItem writes
 * the comma, plus a newline and two spaces a level for line layouts. close adds a newline and
 * indent only when the level had items, so empty containers stay {} or [].
 */
#include "core/json_writer.h"

#include <cstdlib>

#include "core/json_string.h"

namespace vex {

Status JsonWriter::open(char opener, const JsonLayout& layout) {
  VEX_TRY(startValue());
  if (depth_ == kMaxDepth) std::abort();  // reports nest a few levels at most
  levels_[depth_++] = Level{layout, opener == '{' ? '}' : ']', 0};
  return out_.writeByte(opener);
}

Status JsonWriter::close() {
  const Level& level = levels_[--depth_];
  if (level.layout.lines && level.items > 0) {
    VEX_TRY(out_.writeByte('\n'));
    VEX_TRY(indent(depth_));
  }
  return out_.writeByte(level.closer);
}

Status JsonWriter::finish() {
  VEX_TRY(close());
  return out_.writeByte('\n');
}

Status JsonWriter::indent(size_t levels) {
  // Sixteen spaces cover two per level for all eight levels.
  static constexpr std::string_view kSpaces = "                ";
  return out_.write(kSpaces.substr(0, 2 * levels));
}

Status JsonWriter::startItem() {
  Level& level = levels_[depth_ - 1];
  if (level.items++ > 0) VEX_TRY(out_.write(level.layout.comma));
  if (!level.layout.lines) return {};
  VEX_TRY(out_.writeByte('\n'));
  return indent(depth_);
}

Status JsonWriter::startValue() {
  if (afterKey_) {
    afterKey_ = false;
    return {};
  }
  return depth_ == 0 ? Status() : startItem();
}

Status JsonWriter::key(std::string_view name) {
  VEX_TRY(startItem());
  VEX_TRY(writeJsonString(out_, name));
  afterKey_ = true;
  return out_.write(levels_[depth_ - 1].layout.colon);
}

Status JsonWriter::number(uint64_t value) {
  VEX_TRY(startValue());
  return out_.writeDecimal(value);
}

Status JsonWriter::quotedNumber(uint64_t value) {
  VEX_TRY(startValue());
  VEX_TRY(out_.writeByte('"'));
  VEX_TRY(out_.writeDecimal(value));
  return out_.writeByte('"');
}

Status JsonWriter::boolean(bool value) {
  VEX_TRY(startValue());
  return out_.write(value ? "true" : "false");
}

Status JsonWriter::null() {
  VEX_TRY(startValue());
  return out_.write("null");
}

Status JsonWriter::string(std::string_view bytes) {
  VEX_TRY(startValue());
  return writeJsonString(out_, bytes);
}

Status JsonWriter::word(std::string_view text) {
  VEX_TRY(startValue());
  VEX_TRY(out_.writeByte('"'));
  VEX_TRY(out_.write(text));
  return out_.writeByte('"');
}

}  // namespace vex
