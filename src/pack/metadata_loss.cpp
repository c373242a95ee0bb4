#include "pack/metadata_loss.h"

#include <sys/xattr.h>

#include <cerrno>
#include <string_view>

#include "core/cancel.h"

namespace vex {
namespace {

constexpr size_t kInitialNameRoom = 4096;
constexpr size_t kMaxNameBytes = 512u << 20;

AttributeListing listWithLlistxattr(void*, const char* path, char* buffer, size_t size) {
  ssize_t length = ::llistxattr(path, buffer, size);
  if (length < 0) return AttributeListing{0, errno};
  return AttributeListing{static_cast<size_t>(length), 0};
}

bool unsupported(int errorNumber) { return errorNumber == EOPNOTSUPP || errorNumber == ENOTSUP; }

// Lists the names of `path` into `names`, growing it until they fit;
// returns their length.
Result<size_t> listAttributeNames(const AttributeNameLister& lister, const char* path, BudgetBuffer& names) {
  if (names.capacity() < kInitialNameRoom) VEX_TRY(names.reserve(kInitialNameRoom));
  for (;;) {
    AttributeListing listing = lister.list(lister.context, path, names.data(), names.capacity());
    if (listing.errorNumber == 0) return listing.length < names.capacity() ? listing.length : names.capacity();
    if (unsupported(listing.errorNumber)) return 0;
    if (listing.errorNumber == ENOENT) return ErrorCode::SourceChangedDuringPack;
    if (listing.errorNumber != ERANGE) return ErrorCode::MetadataInspectionFailed;
    // The names grew past the buffer: ask how much they need now.
    AttributeListing needed = lister.list(lister.context, path, nullptr, 0);
    if (needed.errorNumber == ENOENT) return ErrorCode::SourceChangedDuringPack;
    if (needed.errorNumber != 0 || needed.length > kMaxNameBytes) return ErrorCode::MetadataInspectionFailed;
    size_t doubled = names.capacity() * 2;
    VEX_TRY(names.reserve(needed.length + 1 > doubled ? needed.length + 1 : doubled));
  }
}

struct AttributeKinds {
  bool acl = false;
  bool capability = false;
  bool plain = false;
};

AttributeKinds classifyNames(std::string_view names) {
  AttributeKinds kinds;
  while (!names.empty()) {
    size_t end = names.find('\0');
    std::string_view name = names.substr(0, end);
    names.remove_prefix(end == std::string_view::npos ? names.size() : end + 1);
    if (name.empty()) continue;
    if (name == "system.posix_acl_access" || name == "system.posix_acl_default") kinds.acl = true;
    else if (name == "security.capability") kinds.capability = true;
    else kinds.plain = true;
  }
  return kinds;
}

// Counts one present kind, or refuses it without consent.
Status admitLoss(bool present, bool allowed, uint64_t& count) {
  if (!present) return {};
  if (!allowed) return ErrorCode::MetadataLossRejected;
  ++count;
  return {};
}

}  // namespace

AttributeNameLister posixAttributeNameLister() { return AttributeNameLister{listWithLlistxattr, nullptr}; }

Result<MetadataLossCounts> inspectMetadataLoss(BudgetAllocator* budget, std::span<const SourceEntry> entries,
                                               const MetadataLossConsent& consent, AttributeNameLister lister) {
  MetadataLossCounts counts;
  BudgetBuffer names(budget);  // reused for every entry; only grows
  BudgetBuffer pathCopy(budget);
  for (const SourceEntry& entry : entries) {
    VEX_TRY(pollCancellation());
    VEX_TRY(admitLoss(entry.specialBits != 0, consent.specialModeBits, counts.specialModeBits));

    if (entry.fsPath.find('\0') != std::string_view::npos) return ErrorCode::MetadataInspectionFailed;
    pathCopy.clear();
    VEX_TRY(pathCopy.append(entry.fsPath));
    VEX_TRY(pathCopy.append(std::string_view("", 1)));
    size_t length = VEX_TRY(listAttributeNames(lister, pathCopy.data(), names));

    AttributeKinds kinds = classifyNames(std::string_view(names.data(), length));
    VEX_TRY(admitLoss(kinds.acl, consent.acl, counts.acl));
    VEX_TRY(admitLoss(kinds.capability, consent.capability, counts.capability));
    VEX_TRY(admitLoss(kinds.plain, consent.xattr, counts.xattr));
  }
  return counts;
}

Result<SourceTotals> countSourceTotals(std::span<const SourceEntry> entries) {
  SourceTotals totals;
  for (const SourceEntry& entry : entries) {
    switch (entry.kind) {
      case SourceKind::Directory: ++totals.dirs; break;
      case SourceKind::File:
        ++totals.files;
        if (__builtin_add_overflow(totals.rawBytes, entry.size, &totals.rawBytes)) return ErrorCode::Overflow;
        break;
      case SourceKind::Symlink: ++totals.symlinks; break;
      default: return ErrorCode::UnsupportedSourceEntry;
    }
  }
  return totals;
}

}  // namespace vex
