#include "pack/metadata_loss.h"

#include <sys/xattr.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include "core/cancel.h"
#include "core/failure_detail.h"
#include "core/worker_thread.h"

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
// returns their length. Where the buffer may not grow, `needsRoom` is set
// and nothing is returned.
Result<size_t> listAttributeNames(const AttributeNameLister& lister, const char* path, BudgetBuffer& names,
                                  bool* needsRoom) {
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
    if (needsRoom != nullptr) {
      *needsRoom = true;
      return 0;
    }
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

// One pass over consecutive entries with buffers of its own: the counts
// and, when it stopped early, where and why. A pass on a share thread may
// not grow its buffers (only the command's thread uses the budget): it
// stops where it would, and the rest is inspected on the command's thread.
struct InspectPass {
  std::span<const SourceEntry> entries;
  const MetadataLossConsent* consent = nullptr;
  AttributeNameLister lister{};
  BudgetBuffer names;
  BudgetBuffer pathCopy;
  bool fixedBuffers = false;
  MetadataLossCounts counts;
  size_t inspected = 0;  // entries done; fewer than all after a stop
  bool needsRoom = false;
  Status result;
};

Status inspectEntry(InspectPass& pass, const SourceEntry& entry) {
  const MetadataLossConsent& consent = *pass.consent;
  MetadataLossCounts& counts = pass.counts;
  VEX_TRY(admitLoss(entry.specialBits != 0, consent.specialModeBits, counts.specialModeBits));

  if (entry.fsPath.find('\0') != std::string_view::npos) return ErrorCode::MetadataInspectionFailed;
  pass.pathCopy.clear();
  VEX_TRY(pass.pathCopy.append(entry.fsPath));
  VEX_TRY(pass.pathCopy.append(std::string_view("", 1)));
  size_t length = VEX_TRY(listAttributeNames(pass.lister, pass.pathCopy.data(), pass.names,
                                             pass.fixedBuffers ? &pass.needsRoom : nullptr));
  if (pass.needsRoom) return {};

  AttributeKinds kinds = classifyNames(std::string_view(pass.names.data(), length));
  VEX_TRY(admitLoss(kinds.acl, consent.acl, counts.acl));
  VEX_TRY(admitLoss(kinds.capability, consent.capability, counts.capability));
  return admitLoss(kinds.plain, consent.xattr, counts.xattr);
}

void runInspectPass(InspectPass& pass) {
  for (const SourceEntry& entry : pass.entries) {
    // Share threads leave the signal to the command's thread.
    if (!pass.fixedBuffers) pass.result = pollCancellation();
    if (pass.result) pass.result = inspectEntry(pass, entry);
    if (!pass.result || pass.needsRoom) return;
    ++pass.inspected;
  }
}

// The failure a pass stopped at, naming its entry. A refusal of lost
// metadata names none: it is a choice about the whole tree (often every
// entry carries the same kind), made with --allow-metadata-loss.
ErrorCode passFailure(const InspectPass& pass) {
  const ErrorCode error = pass.result.error();
  if (error != ErrorCode::MetadataLossRejected) recordPathFailure(error, pass.entries[pass.inspected].memberPath);
  return error;
}

void* runInspectShare(void* argument) {
  runInspectPass(*static_cast<InspectPass*>(argument));
  return nullptr;
}

// A large tree spends most of the inspection waiting on path lookups:
// shares of at least this many entries go to threads of their own.
constexpr size_t kInspectShareEntries = 1024;
constexpr size_t kMaxInspectShares = 8;
constexpr size_t kInspectStackBytes = 262144;

void addCounts(MetadataLossCounts& into, const MetadataLossCounts& more) {
  into.acl += more.acl;
  into.xattr += more.xattr;
  into.capability += more.capability;
  into.specialModeBits += more.specialModeBits;
}

}  // namespace

AttributeNameLister posixAttributeNameLister() { return AttributeNameLister{listWithLlistxattr, nullptr}; }

Result<MetadataLossCounts> inspectMetadataLoss(BudgetAllocator* budget, std::span<const SourceEntry> entries,
                                               const MetadataLossConsent& consent, AttributeNameLister lister,
                                               uint32_t threads) {
  const size_t shareCount = shareCountFor(entries.size(), kInspectShareEntries, threads, kMaxInspectShares);
  std::array<InspectPass, kMaxInspectShares> shares;
  const size_t per = entries.size() / shareCount;
  for (size_t index = 0; index < shareCount; ++index) {
    InspectPass& share = shares[index];
    const size_t first = index * per;
    share.entries = entries.subspan(first, index + 1 == shareCount ? entries.size() - first : per);
    share.consent = &consent;
    share.lister = lister;
    share.names = BudgetBuffer(budget);
    share.pathCopy = BudgetBuffer(budget);
    share.fixedBuffers = shareCount > 1;
    if (!share.fixedBuffers) continue;
    size_t longest = 0;
    for (const SourceEntry& entry : share.entries) longest = std::max(longest, entry.fsPath.size());
    VEX_TRY(share.names.reserve(kInitialNameRoom));
    VEX_TRY(share.pathCopy.reserve(longest + 1));
  }
  runShares(shares.data(), shareCount, kInspectStackBytes, runInspectShare);

  // The shares in entry order; from the first that stopped early, the rest
  // is inspected here, where buffers may grow, as one pass would have.
  MetadataLossCounts counts;
  for (size_t index = 0; index < shareCount; ++index) {
    InspectPass& share = shares[index];
    addCounts(counts, share.counts);
    if (share.inspected == share.entries.size()) continue;
    if (!share.fixedBuffers) return passFailure(share);
    InspectPass rest;
    const size_t offset = static_cast<size_t>(share.entries.data() - entries.data()) + share.inspected;
    rest.entries = entries.subspan(offset);
    rest.consent = &consent;
    rest.lister = lister;
    rest.names = std::move(share.names);
    rest.pathCopy = std::move(share.pathCopy);
    runInspectPass(rest);
    if (!rest.result) return passFailure(rest);
    addCounts(counts, rest.counts);
    break;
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
