#pragma once
// Text helpers shared by the host probe and the control-group discovery.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>

#include "pipeline/resource_probe.h"

namespace vex {

inline constexpr size_t kPathBytes = 4096;

// A NUL-terminated copy of `path` in `out`; false when it does not fit or
// holds a NUL byte.
inline bool terminatePath(std::string_view path, char (&out)[kPathBytes]) {
  if (path.size() >= kPathBytes || path.find('\0') != std::string_view::npos) return false;
  std::memcpy(out, path.data(), path.size());
  out[path.size()] = '\0';
  return true;
}

// Splits `text` at runs of the `separators` bytes; stores at most `capacity`
// tokens and returns how many there are in all.
inline size_t splitTokens(std::string_view text, std::string_view separators, std::string_view* tokens,
                          size_t capacity) {
  size_t count = 0;
  size_t position = 0;
  while (true) {
    position = text.find_first_not_of(separators, position);
    if (position == std::string_view::npos) break;
    size_t end = text.find_first_of(separators, position);
    if (end == std::string_view::npos) end = text.size();
    if (count < capacity) tokens[count] = text.substr(position, end - position);
    ++count;
    position = end;
  }
  return count;
}

// Calls `visit(lo, hi)` for every item of a kernel CPU list in order; false
// when the list is malformed, descending or overlapping, or `visit` says so.
template <class Visit>
bool forEachCpuRange(std::string_view text, Visit visit) {
  text = trimWhitespace(text);
  if (text.empty()) return false;
  std::optional<uint64_t> previousHi;
  while (true) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    size_t dash = item.find('-');
    std::optional<uint64_t> lo = parseDecimal(trimWhitespace(item.substr(0, dash)));
    std::optional<uint64_t> hi = lo;
    if (dash != std::string_view::npos) {
      std::string_view rest = item.substr(dash + 1);
      if (rest.find('-') != std::string_view::npos) return false;
      hi = parseDecimal(trimWhitespace(rest));
    }
    if (!lo || !hi || *hi < *lo) return false;
    if (previousHi && *lo <= *previousHi) return false;
    if (!visit(*lo, *hi)) return false;
    previousHi = hi;
    if (comma == std::string_view::npos) return true;
    text = text.substr(comma + 1);
  }
}

// True when one comma-separated item of `list` equals `word`.
inline bool commaListContains(std::string_view list, std::string_view word) {
  while (true) {
    size_t comma = list.find(',');
    if (list.substr(0, comma) == word) return true;
    if (comma == std::string_view::npos) return false;
    list = list.substr(comma + 1);
  }
}

}  // namespace vex
