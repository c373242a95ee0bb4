#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/system_io.h"

namespace vex {

// The private names new files and directories are made under before they are
// published beside them: ".<final name><marker><suffix>". Where that would be
// longer than a directory entry may be, the final name is left out:
// "<marker><suffix>", so any name that fits has a private name that fits.
inline constexpr std::string_view kStageMarker = ".vex-stage-";
inline constexpr std::string_view kTempMarker = ".vex-tmp-";

// Every private name is tried under this many random suffixes at most.
inline constexpr int kPrivateNameAttempts = 16;
inline constexpr size_t kNameSuffixDigits = 16;

// 8 random bytes as 16 lower-case hexadecimal digits, high nibble first.
Result<std::string> drawNameSuffix(const SystemIo& io);

// The private name of `finalName` in its directory: the long form while it
// fits a directory entry and `shortForm` is false, else the short one.
std::string formatPrivateName(std::string_view finalName, std::string_view marker, std::string_view suffix,
                              bool shortForm = false);

// ".<final name>.vex-tmp-<suffix>": a member's private name in its directory.
inline std::string formatTempName(std::string_view finalName, std::string_view suffix) {
  return formatPrivateName(finalName, kTempMarker, suffix);
}

// Draws a suffix, forms the private name of `finalName` with `marker` and
// creates the entry with `create` (which must create exclusively), up to 16
// times while the name exists. A file system that refuses the long form as
// too long gets the short form. The name of the entry created; the error of
// `create` other than PathAlreadyExists at once; TemporaryPathExhausted
// after 16 collisions.
template <class Create>
Result<std::string> createUnderPrivateName(const SystemIo& io, std::string_view finalName, std::string_view marker,
                                           Create&& create) {
  bool shortForm = false;
  for (int attempt = 0; attempt < kPrivateNameAttempts;) {
    std::string suffix = VEX_TRY(drawNameSuffix(io));
    std::string name = formatPrivateName(finalName, marker, suffix, shortForm);
    Status created = create(std::string_view(name));
    if (created) return name;
    if (created.error() == ErrorCode::NameTooLong && !shortForm) {
      shortForm = true;
      continue;
    }
    if (created.error() != ErrorCode::PathAlreadyExists) return created.error();
    ++attempt;
  }
  return ErrorCode::TemporaryPathExhausted;
}

}  // namespace vex
