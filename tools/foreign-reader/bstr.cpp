/*
 * Allocates and measures BSTRs in the layout the plug-in expects, frees the BSTR held by a
 * PROPVARIANT, turns wide characters holding UTF-16 code units into UTF-8, and checks that a byte
 * string is well-formed UTF-8. A BSTR points just past its 4-byte length prefix, so SysStringLen
 * and VariantClear step back four bytes to find the prefix and the malloc block.
 */
#include "bstr.h"

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <stdexcept>

namespace foreign {

BSTR SysAllocStringLen(const wchar_t* characters, size_t count) {
  // The cap keeps the byte length 4 * count within the 32-bit prefix.
  if (count > 0x3FFFFFFC) return nullptr;
  // 8 covers the 4-byte prefix and the 4-byte terminating zero character.
  auto* block = static_cast<uint8_t*>(std::malloc(8 + 4 * count));
  if (!block) return nullptr;
  const uint32_t bytes = static_cast<uint32_t>(4 * count);
  std::memcpy(block, &bytes, 4);
  auto* text = reinterpret_cast<wchar_t*>(block + 4);
  // With no source, only the terminator is written.
  if (characters) std::memcpy(text, characters, 4 * count);
  text[count] = 0;
  return text;
}

size_t SysStringLen(BSTR text) {
  if (!text) return 0;
  uint32_t bytes;
  // The prefix holds bytes, not characters: 3 characters store 12, and 12 / 4 gives back 3.
  std::memcpy(&bytes, reinterpret_cast<const uint8_t*>(text) - 4, 4);
  return bytes / 4;
}

HRESULT VariantClear(PROPVARIANT* value) {
  // The block begins at the prefix, so it is freed from there.
  if (value->vt == VT_BSTR && value->bstrVal) std::free(reinterpret_cast<uint8_t*>(value->bstrVal) - 4);
  value->vt = VT_EMPTY;
  return S_OK;
}

std::string utf8(const wchar_t* characters, size_t count) {
  std::string out;
  out.reserve(count);
  char encoded[MB_LEN_MAX];
  for (size_t i = 0; i < count; ++i) {
    uint32_t unit = static_cast<uint32_t>(characters[i]);
    uint32_t codePoint = unit;
    // A high surrogate must be followed by a low one: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600.
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // At the end of the input the low unit reads as 0 and fails the check.
      const uint32_t low = i + 1 < count ? static_cast<uint32_t>(characters[i + 1]) : 0;
      if (low < 0xDC00 || low > 0xDFFF) throw std::runtime_error("invalid unicode");
      codePoint = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      ++i;
    } else if ((unit >= 0xDC00 && unit <= 0xDFFF) || unit > 0x10FFFF) {
      throw std::runtime_error("invalid unicode");
    }
    std::mbstate_t state{};
    const size_t length = std::wcrtomb(encoded, static_cast<wchar_t>(codePoint), &state);
    // wcrtomb follows the current locale and returns -1 for a character it cannot encode.
    if (length == static_cast<size_t>(-1)) throw std::runtime_error("invalid unicode");
    out.append(encoded, length);
  }
  return out;
}

bool valid_target(std::string_view target) {
  if (target.empty() || target.size() > 4096) return false;
  size_t i = 0;
  while (i < target.size()) {
    const uint8_t lead = static_cast<uint8_t>(target[i]);
    if (lead == 0) return false;
    size_t continuation;
    uint32_t value;
    if (lead < 0x80) {
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      continuation = 1;
      value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      continuation = 2;
      value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      continuation = 3;
      value = lead & 0x07;
    } else {
      return false;
    }
    // Fewer bytes remain after the lead than its continuation count needs.
    if (target.size() - i - 1 < continuation) return false;
    for (size_t k = 1; k <= continuation; ++k) {
      const uint8_t next = static_cast<uint8_t>(target[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = (value << 6) | (next & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0), surrogates and values above 10FFFF.
    if (continuation == 1 && value < 0x80) return false;
    if (continuation == 2 && (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF))) return false;
    if (continuation == 3 && (value < 0x10000 || value > 0x10FFFF)) return false;
    i += continuation + 1;
  }
  return true;
}

}  // namespace foreign
