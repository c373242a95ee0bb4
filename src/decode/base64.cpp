/*
 * Decodes strict standard Base64 through a 256-entry table built at compile time. The table maps
 * each alphabet byte to its 6-bit value, '=' to a pad marker and every other byte to a reject
 * marker. The output is sized once from the length and padding. Each group of four characters then
 * packs into 24 bits and yields three bytes, or fewer in a padded last group.
 */
#include "decode/base64.h"

#include <array>

namespace vex {
namespace {

constexpr uint8_t kNotBase64 = 0xFF;
constexpr uint8_t kPad = 0xFE;

constexpr std::array<uint8_t, 256> makeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table) entry = kNotBase64;
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
  table['='] = kPad;
  return table;
}

constexpr std::array<uint8_t, 256> kTable = makeTable();

}  // namespace

Result<BudgetBuffer> decodeBase64Strict(BudgetAllocator* budget, std::string_view text) {
  if (text.size() % 4 != 0) return ErrorCode::InvalidPadding;
  size_t padding = 0;
  // Indexing size() - 2 is sound because the length is a non-zero multiple of 4; for example, 8
  // characters ending in "==" give 8/4*3-2 = 4 bytes.
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  BudgetBuffer out = VEX_TRY(BudgetBuffer::allocate(budget, text.size() / 4 * 3 - padding));
  size_t written = 0;
  for (size_t group = 0; group < text.size(); group += 4) {
    const bool last = group + 4 == text.size();
    uint8_t values[4];
    for (size_t i = 0; i < 4; ++i) {
      // The cast maps bytes above 127 into the table's upper half, where every entry is the reject
      // marker.
      values[i] = kTable[static_cast<uint8_t>(text[group + i])];
      if (values[i] == kNotBase64) return ErrorCode::InvalidCharacter;
      // Padding may only fill the last one or two places of the last group.
      if (values[i] == kPad && (!last || i < 4 - padding)) return ErrorCode::InvalidPadding;
    }
    uint32_t bits = 0;
    for (size_t i = 0; i < 4; ++i) bits = bits << 6 | (values[i] == kPad ? 0 : values[i]);
    // A padded last group has spare bits: one pad leaves 18 bits for 2 bytes, so the low 8 must be
    // zero, and two pads leave 12 bits for 1 byte, so the low 16 must be zero.
    if (last && padding == 1 && (bits & 0xFF) != 0) return ErrorCode::InvalidPadding;
    if (last && padding == 2 && (bits & 0xFFFF) != 0) return ErrorCode::InvalidPadding;
    const size_t count = last ? 3 - padding : 3;
    for (size_t i = 0; i < count; ++i) out.data()[written++] = static_cast<char>(bits >> (16 - 8 * i));
  }
  return out;
}

}  // namespace vex
