#pragma once
#include <string_view>

namespace vex {

// The first complete double-quoted string of `text`, both quote marks
// included and escapes left as written: a backslash takes the next byte
// whatever it is, an unescaped quote closes the string. Empty when there is
// no quote, when the string is not closed before the end, or when an
// unescaped byte below 0x20 comes first. The JSON-lines transform names its
// columns by this token of the text before each value, and the block decoder
// finds repeated keys by it, so both sides must agree on every byte.
std::string_view findJsonStringToken(std::string_view text);

}  // namespace vex
