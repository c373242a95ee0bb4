#pragma once
// The text-source transform: a source text cut line by line into a
// skeleton (the line with each word and each number replaced by one 0x01
// byte) and the tokens cut out. Lines with byte-identical skeletons share a
// template; each slot of each template has a column of its own, which holds
// its tokens in line order joined by line feeds, so that like tokens lie
// together for the compressor. The result is a "TXF2" frame, which
// decodeTextSourceFrame turns back into the very same text.
//
// Words are runs of A-Z, a-z and "_", numbers runs of 0-9 (abc123 is two
// tokens). Control bytes other than TAB make a text not transformable, as
// does anything else the frame cannot hold exactly; that is no error: the
// caller stores the text as it is.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/result.h"

namespace vex {

inline constexpr uint64_t kTextSourceLargestFile = 8388608;
inline constexpr uint64_t kTextSourceSmallestFile = 32;
inline constexpr uint64_t kTextSourceMaxTemplates = 16384;
inline constexpr uint64_t kTextSourceMaxColumns = 65535;

// Whether a member path ends with one of the source endings the transform
// takes (".c", ".h", ".py", ".md", ...; case matters).
bool hasTextSourceEnding(std::string_view memberPath);

// One template: its skeleton, the column of each slot, the lines using it.
struct TextSourceTemplate {
  std::string_view skeleton;
  std::span<const uint32_t> columnIds;
  uint64_t lineCount = 0;
};

// The frame of `text`, or nullopt when it is not transformable: under 32
// bytes or over 8 MiB, without a final line feed, not UTF-8, a control
// byte, a 16,385th template or a 65,536th column, no token at all, or a
// frame larger than the text by more than min(n / 4, 1,044,480) + 4,096
// bytes. OutOfMemory is the only error.
Result<std::optional<BudgetBuffer>> transformTextSource(BudgetAllocator* budget, std::string_view text);

// "TXF2" of the parts: L, K, H, the line template ids, the templates (line
// count, slot count, skeleton, column ids) and the columns (value count,
// text). InvalidTextSourceTransform when `valueCounts` and `columns` differ
// in number; OutOfMemory.
Result<BudgetBuffer> encodeTxf2Frame(BudgetAllocator* budget, std::span<const TextSourceTemplate> templates,
                                     std::span<const uint32_t> lineTemplateIds,
                                     std::span<const std::string_view> columns,
                                     std::span<const uint64_t> valueCounts);

}  // namespace vex
