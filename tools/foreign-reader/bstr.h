#pragma once
// BSTR and PROPVARIANT handling shared with the plug-in, and the conversions
// of its wide strings to UTF-8.
#include <cstddef>
#include <string>
#include <string_view>

#include "com.h"

namespace foreign {

// A block from malloc: a 4-byte byte-length prefix, the characters, one zero
// character.  The plug-in frees what it receives at the prefix, so the layout
// and the allocator must match its own.
BSTR SysAllocStringLen(const wchar_t* characters, size_t count);
size_t SysStringLen(BSTR text);
HRESULT VariantClear(PROPVARIANT* value);

// Wide characters holding UTF-16 code units to UTF-8; throws
// std::runtime_error("invalid unicode") on a lone surrogate or a value above
// 10FFFF.  Needs the "C.UTF-8" character-type locale.
std::string utf8(const wchar_t* characters, size_t count);

// 1 to 4096 bytes of well-formed UTF-8 without a zero byte.
bool valid_target(std::string_view target);

}  // namespace foreign
