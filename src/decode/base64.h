#pragma once
#include <string_view>

#include "core/budget_allocator.h"
#include "core/result.h"

namespace vex {

// Strict Base64 (standard alphabet, "=" padding required): InvalidPadding for
// a length that is not a multiple of 4, misplaced padding or non-zero unused
// bits in the last group; InvalidCharacter for a byte outside the alphabet.
// The decoded bytes are charged to `budget`.
Result<BudgetBuffer> decodeBase64Strict(BudgetAllocator* budget, std::string_view text);

}  // namespace vex
