#pragma once
#include <cstdint>
#include <string_view>

namespace vex {

// One flat error set for the whole program. Numeric values are internal; only
// names ever leave the process.
enum class ErrorCode : uint16_t {
  None = 0,
#define VEX_ERROR(name) name,
#include "core/error_names.inc"
#undef VEX_ERROR
  Count_,
};

// The name of an error ("" for None).
std::string_view errorName(ErrorCode code);

// Looks a name up again (None when unknown); tests and fixtures use it.
ErrorCode errorFromName(std::string_view name);

// The platform layer's generic errno mapping. Operations that need a sharper
// mapping (rename without replacement, for one) do their own.
ErrorCode errorFromErrno(int err);

// Errors that say only that memory, a mapping, spool, space or system
// resources could not be had, and nothing about the data at hand.
bool isResourceShortage(ErrorCode error);

}  // namespace vex
