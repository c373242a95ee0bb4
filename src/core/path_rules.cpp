#include "core/path_rules.h"

#include <cstdint>

#include "core/utf8.h"

namespace vex {
namespace {

constexpr size_t kEnd = static_cast<size_t>(-1);

// The component starting at `pos`; `next` becomes the position after its "/"
// (or the end). Reading stops once the position reaches the end, so a
// trailing "/" adds no empty component.
std::string_view componentAt(std::string_view text, size_t pos, size_t& next) {
  size_t slash = text.find('/', pos);
  if (slash == std::string_view::npos) {
    next = text.size();
    return text.substr(pos);
  }
  next = slash + 1;
  return text.substr(pos, slash - pos);
}

bool isDotOrEmpty(std::string_view component) { return component.empty() || component == "." || component == ".."; }

// Bytes of the UTF-8 character whose first byte is `lead`, as the lead
// announces it (other bytes count as one-byte characters).
size_t announcedLength(unsigned char lead) {
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 1;
}

size_t characterLength(std::string_view text, size_t pos) {
  size_t length = announcedLength(static_cast<unsigned char>(text[pos]));
  size_t left = text.size() - pos;
  return length < left ? length : left;
}

// One pattern component against one path component: "*" any run, "?" one
// character, other bytes themselves; single-backtrack scan.
bool matchComponent(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0;
  size_t starP = kEnd, starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starP = ++p;
      starN = n;
      continue;
    }
    if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      n += characterLength(name, n);
      continue;
    }
    if (p < pattern.size() && pattern[p] == name[n]) {
      ++p;
      ++n;
      continue;
    }
    if (starP == kEnd) return false;
    starN += characterLength(name, starN);
    p = starP;
    n = starN;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

Status checkRelativePath(std::string_view path) {
  if (path.empty() || path[0] == '/' || !isValidUtf8(path)) return ErrorCode::UnsafePath;
  size_t pos = 0;
  for (;;) {
    size_t next;
    if (isDotOrEmpty(componentAt(path, pos, next))) return ErrorCode::UnsafePath;
    if (next >= path.size()) return path.back() == '/' ? Status(ErrorCode::UnsafePath) : Status();
    pos = next;
  }
}

Status validatePattern(std::string_view pattern) {
  if (pattern.empty() || pattern[0] == '/' || !isValidUtf8(pattern)) return ErrorCode::PatternInvalid;
  size_t pos = 0;
  for (;;) {
    size_t next;
    std::string_view component = componentAt(pattern, pos, next);
    if (isDotOrEmpty(component)) return ErrorCode::PatternInvalid;
    if (component != "**" && component.find("**") != std::string_view::npos) return ErrorCode::PatternInvalid;
    if (next >= pattern.size()) return pattern.back() == '/' ? Status(ErrorCode::PatternInvalid) : Status();
    pos = next;
  }
}

Status validatePatterns(const std::vector<std::string_view>& include, const std::vector<std::string_view>& exclude) {
  for (std::string_view pattern : include) VEX_TRY(validatePattern(pattern));
  for (std::string_view pattern : exclude) VEX_TRY(validatePattern(pattern));
  return {};
}

bool matchGlob(std::string_view pattern, std::string_view path) {
  // "**" is to components what "*" is to bytes, and every other pattern
  // component takes exactly one path component, so the single-backtrack scan
  // over components decides the match without exponential search.
  size_t p = 0, s = 0;
  size_t starP = kEnd, starS = 0;
  for (;;) {
    if (p < pattern.size()) {
      size_t pNext;
      std::string_view pc = componentAt(pattern, p, pNext);
      if (pc == "**") {
        starP = p = pNext;
        starS = s;
        continue;
      }
      if (s < path.size()) {
        size_t sNext;
        std::string_view sc = componentAt(path, s, sNext);
        if (matchComponent(pc, sc)) {
          p = pNext;
          s = sNext;
          continue;
        }
      }
    } else if (s >= path.size()) {
      return true;
    }
    if (starP == kEnd || starS >= path.size()) return false;
    componentAt(path, starS, starS);
    p = starP;
    s = starS;
  }
}

bool matchesAnyPrefix(std::span<const std::string_view> patterns, std::string_view path) {
  for (std::string_view pattern : patterns) {
    for (size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      if (matchGlob(pattern, path.substr(0, slash))) return true;
    }
    if (matchGlob(pattern, path)) return true;
  }
  return false;
}

bool matchesSelection(const PatternSet& patterns, std::string_view path) {
  if (!patterns.include.empty() && !matchesAnyPrefix(patterns.include, path)) return false;
  return !matchesAnyPrefix(patterns.exclude, path);
}

}  // namespace vex
