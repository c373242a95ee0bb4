/*
 * Turns option text into checked values: objectives, byte sizes, positive counts, metadata-loss
 * consents, normalized member selectors, file lists and the ultrafast plan. Each reader either
 * returns the value or an error code for the caller's diagnostic. Text that must outlive the call,
 * such as file lists and selectors, is stored in the CommandArena, and the returned views point
 * into it.
 */
#include "cli/value_readers.h"

#include "core/path_rules.h"

namespace vex {
namespace {

// 64 MiB, the largest file list readWholeFile is allowed to load.
constexpr uint64_t kFileListMaxBytes = 64ull << 20;

// The unsigned decimal of the size and count readers.
Result<uint64_t> parseUnsignedDecimal(std::string_view text) {
  // One leading sign is accepted. Underscores may sit only between digit positions, e.g. "1_000"
  // gives 1000 and "_1" is refused.
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() == '_' || text.back() == '_') return ErrorCode::InvalidCharacter;
  uint64_t value = 0;
  bool overflow = false;
  for (char c : text) {
    if (c == '_') continue;
    if (c < '0' || c > '9') return ErrorCode::InvalidCharacter;
    // After an overflow the scan goes on, so a later non-digit still reports InvalidCharacter.
    // Overflow is reported only for text that is entirely valid.
    if (__builtin_mul_overflow(value, 10u, &value) || __builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) {
      overflow = true;
    }
  }
  if (overflow) return ErrorCode::Overflow;
  // An unsigned number takes a minus sign only in front of zero.
  if (negative && value != 0) return ErrorCode::Overflow;
  return value;
}

}  // namespace

Result<Objective> parseObjectiveName(std::string_view text) {
  if (text == "compact") return Objective::Compact;
  if (text == "fast") return Objective::Fast;
  if (text == "ultrafast") return Objective::Ultrafast;
  return ErrorCode::InvalidOptimizationObjective;
}

// The multiplier suffix is one letter. For example, "4k" gives 4096 and "16M" gives 16777216,
// while "k" alone is refused.
Result<uint64_t> parseSizeValue(std::string_view text) {
  if (text.empty()) return ErrorCode::InvalidArgument;
  uint64_t multiplier = 1;
  switch (text.back()) {
    case 'k': case 'K': multiplier = 1ull << 10; break;
    case 'm': case 'M': multiplier = 1ull << 20; break;
    case 'g': case 'G': multiplier = 1ull << 30; break;
    case 't': case 'T': multiplier = 1ull << 40; break;
    default: break;
  }
  if (multiplier != 1) {
    text.remove_suffix(1);
    if (text.empty()) return ErrorCode::InvalidArgument;
  }
  uint64_t number = VEX_TRY(parseUnsignedDecimal(text));
  uint64_t bytes;
  // An overflow in the multiplication is InvalidArgument, unlike the Overflow of a too-long
  // decimal.
  if (__builtin_mul_overflow(number, multiplier, &bytes)) return ErrorCode::InvalidArgument;
  return bytes;
}

Result<uint64_t> parsePositiveCount(std::string_view text) {
  auto value = parseUnsignedDecimal(text);
  // Every parse error, and zero, collapse into InvalidArgument.
  if (!value || *value == 0) return ErrorCode::InvalidArgument;
  return *value;
}

Status parseMetadataLossList(std::string_view text, MetadataLossConsent& consent) {
  size_t pos = 0;
  for (;;) {
    size_t comma = text.find(',', pos);
    // Each item runs up to the next comma. An empty item, as in "acl," or ",acl", matches nothing
    // and fails.
    std::string_view item = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (item == "acl") consent.acl = true;
    else if (item == "xattr") consent.xattr = true;
    else if (item == "capability") consent.capability = true;
    else if (item == "special-mode-bits") consent.specialModeBits = true;
    else return ErrorCode::InvalidMetadataLossCategory;
    if (comma == std::string_view::npos) return {};
    pos = comma + 1;
  }
}

// For example, "././a/b//" gives "a/b" and "./" gives ".", while the empty text is UnsafePath.
Result<std::string_view> normalizeSelector(CommandArena& arena, std::string_view text) {
  std::string_view rest = text;
  while (rest.size() >= 2 && rest[0] == '.' && rest[1] == '/') rest.remove_prefix(2);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) {
    if (text.empty()) return ErrorCode::UnsafePath;
    rest = ".";
  }
  // "." names the base itself and skips the relative-path check.
  if (rest != ".") VEX_TRY(checkRelativePath(rest));
  // The normalized text is copied into the arena so the returned view outlives the argument.
  return std::string_view(arena.emplace_back(rest));
}

Result<std::vector<std::string_view>> readFileList(CommandArena& arena, const SystemIo& io, std::string_view path,
                                                   bool nulSeparated, uint64_t entryLimit) {
  // "-" for standard input is refused.
  if (path == "-") return ErrorCode::FileListInvalid;
  auto contents = io.readWholeFile(path, kFileListMaxBytes);
  // A list over the cap becomes FileListInvalid; other read errors pass through unchanged.
  if (!contents) return contents.error() == ErrorCode::FileTooBig ? ErrorCode::FileListInvalid : contents.error();
  std::string_view text = arena.emplace_back(std::move(contents).take());
  char separator = nulSeparated ? '\0' : '\n';
  std::vector<std::string_view> records;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(separator, pos);
    if (end == std::string_view::npos) end = text.size();
    // An empty record is refused, as in "a\n\nb". A final separator at the end of the text is
    // allowed.
    if (end == pos) return ErrorCode::FileListInvalid;
    // With an entry limit of 0, any non-empty list fails.
    if (records.size() >= entryLimit) return ErrorCode::EntryLimitExceeded;
    records.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return records;
}

bool isUltrafastChunkSize(uint64_t chunkSize) {
  // A power of two from 64 KiB to 8 MiB; the bit test rejects, for example, 98304.
  return chunkSize >= 65536 && chunkSize <= 8388608 && (chunkSize & (chunkSize - 1)) == 0;
}

Result<UltrafastPlan> validateUltrafastPlan(uint64_t chunkSize, uint64_t workers, uint64_t memoryLimit,
                                            uint64_t spoolLimit, std::string_view metadataProfile) {
  // The checks run in a fixed order, so the chunk size is reported before the workers and the
  // workers before the metadata profile.
  if (!isUltrafastChunkSize(chunkSize)) return ErrorCode::InvalidUltrafastChunkSize;
  if (workers == 0) return ErrorCode::InvalidArgument;
  if (workers > 8) return ErrorCode::UnsupportedUltrafastWorkers;
  if (metadataProfile != "exact") return ErrorCode::UnsupportedUltrafastMetadataProfile;
  return UltrafastPlan{"ultrafast.v1", chunkSize, memoryLimit, spoolLimit, workers};
}

}  // namespace vex
