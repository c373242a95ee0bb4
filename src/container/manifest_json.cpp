/*
 * Writes the fragments of canonical manifest JSON into budget-charged buffers. Numeric fields go
 * through appendNumberAfter, which puts a key prefix and decimal digits together on the stack and
 * appends them in one step. Strings are checked as UTF-8 and then escaped by the shared writer.
 * TextPiece gathers a fixed-shape run of up to 768 bytes and aborts rather than overflow.
 * appendEntryJson builds one member object from these pieces; it leaves out the mode when it
 * equals defaultModeForKind and the mtime when it is 0.
 */
#include "container/manifest_json.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "container/member_links.h"
#include "core/arena.h"
#include "core/json_string.h"
#include "core/varint.h"

namespace vex {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Appends `prefix` and the decimal digits of `value` in one step.
Status appendNumberAfter(BudgetBuffer& out, std::string_view prefix, uint64_t value) {
  // 48 bytes hold the longest prefix used here, 14 bytes, plus the at most 20 digits of a u64.
  char text[48];
  prefix.copy(text, prefix.size());
  char* end = std::to_chars(text + prefix.size(), text + sizeof(text), value).ptr;
  return out.append(std::string_view(text, end - text));
}

// The manifest buffer as a sink for the shared JSON string escaping.
struct BufferSink {
  BudgetBuffer& buffer;
  Status write(std::string_view bytes) { return buffer.append(bytes); }
};

}  // namespace

Status appendJsonString(BudgetBuffer& out, std::string_view bytes) {
  // Validation comes first, so refused text appends nothing. The reservation covers the text and
  // its two quotes; escapes may still grow the buffer.
  VEX_TRY(checkUtf8Field(bytes));
  VEX_TRY(out.reserve(out.size() + bytes.size() + 2));
  BufferSink sink{out};
  return writeJsonStringTo(sink, bytes);
}

Status appendDecimal(BudgetBuffer& out, uint64_t value) { return appendNumberAfter(out, "", value); }

Status appendModeJson(BudgetBuffer& out, uint64_t mode) { return appendNumberAfter(out, ",\"mode\":", mode); }

Status appendMtimeJson(BudgetBuffer& out, uint64_t mtime) { return appendNumberAfter(out, ",\"mtime_ns\":", mtime); }

Status appendFileSizeJson(BudgetBuffer& out, uint64_t size) {
  VEX_TRY(appendNumberAfter(out, ",\"size\":", size));
  return out.append(",\"chunks\":[");
}

Status appendSolidCountsJson(BudgetBuffer& out, uint64_t contentBytes, uint64_t directories, uint64_t files) {
  VEX_TRY(appendDecimal(out, contentBytes));
  VEX_TRY(appendNumberAfter(out, ",\"dir_count\":", directories));
  VEX_TRY(appendNumberAfter(out, ",\"file_count\":", files));
  return out.append(",\"mode\":");
}

TextPiece& TextPiece::add(std::string_view text) {
  if (text.size() > kCapacity - length_) std::abort();  // a caller's shape is larger than it promised
  std::memcpy(buffer_ + length_, text.data(), text.size());
  length_ += text.size();
  return *this;
}

TextPiece& TextPiece::addDecimal(uint64_t value) {
  // A u64 has at most 20 decimal digits, so the conversion always fits.
  char digits[20];
  char* end = std::to_chars(digits, digits + sizeof(digits), value).ptr;
  return add(std::string_view(digits, end - digits));
}

TextPiece& TextPiece::addHexString(std::string_view bytes) {
  // Two quotes plus two hex digits per byte, for up to 64 bytes. Example: bytes 0x0A 0xFF become
  // "0aff" with its quotes.
  char text[2 + 2 * 64];
  if (bytes.size() > 64) std::abort();
  size_t length = 0;
  text[length++] = '"';
  for (char c : bytes) {
    uint8_t byte = static_cast<uint8_t>(c);
    text[length++] = kHexDigits[byte >> 4];
    text[length++] = kHexDigits[byte & 15];
  }
  text[length++] = '"';
  return add(std::string_view(text, length));
}

Status reserveRebuiltText(BudgetBuffer& out, uint64_t expected) {
  BudgetAllocator* budget = out.budget();
  // A hint must not fail the rebuild: when the expected size exceeds half the budget's remaining
  // room, nothing is reserved and the buffer grows as text is appended.
  if (budget != nullptr && expected > budget->memoryRoom() / 2) return {};
  VEX_TRY(out.reserveWholePages(expected));
  adviseHugePages(out.data(), out.capacity());
  return {};
}

Status appendEntryJson(BudgetBuffer& out, bool first, uint8_t kind, std::string_view path, uint64_t mode,
                       uint64_t mtime, std::optional<uint64_t> size, std::optional<std::string_view> target) {
  // The kind is checked before anything is appended, so an unknown kind leaves out unchanged.
  std::string_view type;
  switch (kind) {
    case kMemberKindDirectory: type = ",\"type\":\"dir\""; break;
    case kMemberKindFile: type = ",\"type\":\"file\""; break;
    case kMemberKindSymlink: type = ",\"type\":\"symlink\""; break;
    default: return ErrorCode::UnsupportedBinaryManifestEntry;
  }
  // Only the first member of the array goes without a leading comma.
  VEX_TRY(out.append(first ? "{\"path\":" : ",{\"path\":"));
  VEX_TRY(appendJsonString(out, path));
  VEX_TRY(out.append(type));
  if (mode != defaultModeForKind(kind)) VEX_TRY(appendModeJson(out, mode));
  if (mtime != 0) VEX_TRY(appendMtimeJson(out, mtime));
  if (kind == kMemberKindFile) {
    // A file object without a size is reported as a truncated binary manifest.
    if (!size) return ErrorCode::TruncatedBinaryManifest;
    VEX_TRY(appendNumberAfter(out, ",\"size\":", *size));
  } else if (kind == kMemberKindSymlink) {
    if (!target) return ErrorCode::UnsupportedBinaryManifestEntry;
    if (!linkTargetAcceptable(*target)) return ErrorCode::UnsafeLinkTarget;
    VEX_TRY(out.append(",\"link_target\":"));
    VEX_TRY(appendJsonString(out, *target));
  }
  return out.append("}");
}

uint64_t defaultModeForKind(uint8_t kind) {
  switch (kind) {
    case kMemberKindDirectory: return 0755;
    case kMemberKindSymlink: return 0777;
    // Every kind other than directory and symlink, regular files included, gets 0644.
    default: return 0644;
  }
}

}  // namespace vex
