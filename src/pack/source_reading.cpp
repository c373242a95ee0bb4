#include "pack/source_reading.h"

#include <algorithm>
#include <array>

#include "core/failure_detail.h"
#include "core/worker_thread.h"
#include "pack/source_output_conflict.h"

namespace vex {
namespace {

Status recheckEntry(const SystemIo& io, const SourceEntry& entry) {
  auto stat = io.stat(entry.fsPath, false);
  if (!stat) return ErrorCode::SourceChangedDuringPack;
  VEX_TRY(compareSourceIdentity(entry, sourceStatFromFileStat(*stat)));
  if (entry.kind != SourceKind::Symlink) return {};
  auto target = io.readLinkAt(AT_FDCWD, entry.fsPath);
  if (!target || target->size() > kLinkTargetReadBytes || *target != entry.linkTarget) {
    return ErrorCode::SourceChangedDuringPack;
  }
  return {};
}

// A tree of many small files spends most of the check waiting on path
// lookups: shares of at least this many entries go to threads of their own.
constexpr size_t kRecheckShareEntries = 1024;
constexpr uint32_t kMaxRecheckThreads = 8;
constexpr size_t kRecheckStackBytes = 262144;

// One contiguous share of the entries and the first failure in it, with
// the entry it concerns.
struct RecheckShare {
  const SystemIo* io = nullptr;
  std::span<const SourceEntry> entries;
  Status result;
  const SourceEntry* failed = nullptr;
};

void* recheckShare(void* argument) {
  auto* share = static_cast<RecheckShare*>(argument);
  for (const SourceEntry& entry : share->entries) {
    share->result = recheckEntry(*share->io, entry);
    if (!share->result) {
      share->failed = &entry;
      break;
    }
  }
  return nullptr;
}

}  // namespace

Status recheckSources(const SystemIo& io, std::span<const SourceEntry> entries) {
  const size_t shareCount = shareCountFor(entries.size(), kRecheckShareEntries, io.cpuCount(), kMaxRecheckThreads);
  std::array<RecheckShare, kMaxRecheckThreads> shares;
  const size_t per = entries.size() / shareCount;
  for (size_t index = 0; index < shareCount; ++index) {
    const size_t first = index * per;
    const size_t count = index + 1 == shareCount ? entries.size() - first : per;
    shares[index].io = &io;
    shares[index].entries = entries.subspan(first, count);
  }
  runShares(shares.data(), shareCount, kRecheckStackBytes, recheckShare);
  // Each share stops at its own first failure, so the failure of the first
  // share that has one is the first in entry order; it names its entry
  // here, whichever thread met its failure first.
  for (size_t index = 0; index < shareCount; ++index) {
    const RecheckShare& share = shares[index];
    if (!share.result) return namingPath(share.result, share.failed->memberPath);
  }
  return {};
}

Status checkOutputNotSource(const SystemIo& io, std::string_view outputPath, std::string_view sourcePath,
                            const SourceSelection& selection, std::span<const SourceEntry> entries) {
  auto output = io.stat(outputPath, false);
  if (!output && output.error() != ErrorCode::FileNotFound) return output.error();
  if (output && output->kind == FileKind::Regular) {
    for (const SourceEntry& entry : entries) {
      if (entry.kind == SourceKind::File && entry.inode == output->inode && entry.device == output->device) {
        return ErrorCode::SourceOutputConflict;
      }
    }
  }
  return checkOutsideSources(io, outputPath, sourcePath, selection);
}

}  // namespace vex
