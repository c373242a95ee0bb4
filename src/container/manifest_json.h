#pragma once
// The fragment writers of canonical manifest text, shared by every writer of
// manifest JSON and by the binary manifest decoders.
#include <cstdint>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/result.h"

namespace vex {

// A quoted JSON string. Text that is not valid UTF-8 is refused with
// InvalidUtf8Path (its first bytes become the failure detail) and nothing is
// appended.
Status appendJsonString(BudgetBuffer& out, std::string_view bytes);

// The decimal digits of `value`.
Status appendDecimal(BudgetBuffer& out, uint64_t value);
// ,"mode":<value>
Status appendModeJson(BudgetBuffer& out, uint64_t mode);
// ,"mtime_ns":<value>
Status appendMtimeJson(BudgetBuffer& out, uint64_t mtime);
// ,"size":<value>,"chunks":[
Status appendFileSizeJson(BudgetBuffer& out, uint64_t size);
// <content bytes>,"dir_count":<n>,"file_count":<n>,"mode":
Status appendSolidCountsJson(BudgetBuffer& out, uint64_t contentBytes, uint64_t directories, uint64_t files);
// A bounded run of manifest text assembled on the stack and appended to the
// output in one step; for the fixed-shape parts of file and chunk objects.
class TextPiece {
 public:
  static constexpr size_t kCapacity = 768;
  TextPiece& add(std::string_view text);
  TextPiece& addDecimal(uint64_t value);
  // Lower-case hexadecimal between quotes (at most 64 bytes).
  TextPiece& addHexString(std::string_view bytes);
  std::string_view view() const { return std::string_view(buffer_, length_); }
  Status appendTo(BudgetBuffer& out) const { return out.append(view()); }

 private:
  char buffer_[kCapacity];
  size_t length_ = 0;
};

// Reserves room for rebuilt text of about `expected` bytes when the budget
// has it; otherwise the text grows as it goes.
Status reserveRebuiltText(BudgetBuffer& out, uint64_t expected);

// The permission word a file object leaves out: 493 for directories, 420 for
// regular files, 511 for symbolic links.
uint64_t defaultModeForKind(uint8_t kind);

}  // namespace vex
