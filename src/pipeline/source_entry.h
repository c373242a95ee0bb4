#pragma once
#include <cstdint>
#include <span>
#include <string_view>

#include "core/budget_array.h"
#include "core/system_io.h"

namespace vex {

// Kind codes of collected entries, shared by every later stage of pack (the
// value 2 is not used).
enum class SourceKind : uint8_t { Directory = 0, File = 1, Symlink = 3 };

// Nanoseconds since the epoch, wide enough for any time the platform reports.
using WideNanos = __int128;

// A metadata snapshot of one file-system object.
struct SourceStat {
  WideNanos mtimeNs = 0;
  WideNanos ctimeNs = 0;
  uint64_t inode = 0;
  uint64_t device = 0;
  uint64_t size = 0;
  uint64_t mode = 0;         // the nine permission bits
  bool modePresent = false;  // always true on this platform
  uint64_t specialBits = 0;  // set-user-ID, set-group-ID and sticky bits
  FileKind kind = FileKind::Unknown;
};

// One collected member. The strings are owned by the run's NameArena.
struct SourceEntry {
  std::string_view memberPath = {};  // archive-relative, passes checkArchivePath, valid UTF-8
  std::string_view fsPath = {};      // reaches the object again, relative or absolute as given
  uint64_t mode = 0;            // permission bits (0 when not present)
  uint64_t mtimeNs = 0;
  uint64_t ctimeNs = 0;
  uint64_t inode = 0;
  uint64_t size = 0;            // regular files only
  std::string_view linkTarget = {};  // symbolic links only
  uint64_t specialBits = 0;     // directories and regular files only
  SourceKind kind = SourceKind::File;
  uint8_t modePresent = 0;
  // The file system the object lives on: with the inode it names the object,
  // so the output-is-a-source check cannot mistake another file system's file.
  uint64_t device = 0;
};

using SourceEntryList = BudgetArray<SourceEntry>;

// A symbolic link's target is read into this many bytes; a longer one is
// refused at collection and counts as a change afterwards.
inline constexpr size_t kLinkTargetReadBytes = 4096;

SourceStat sourceStatFromFileStat(const FileStat& stat);

// Member-path order: bytes compared as unsigned values, a prefix first.
bool memberPathLess(std::string_view a, std::string_view b);
// Sorts by member path. Member paths of one list are unique, so the order is
// fully decided whatever the sort's stability.
void sortSourceEntries(SourceEntryList& entries);

// Reading a collected source again. openCollectedFile, readCollectedRange
// and checkCollectedFileRead record their failures for the entry; the
// others record nothing, as the workers use them: the driver names the
// entry when it takes a worker's failure, in entry order.

// Opens a collected regular file for reading without following a final link
// (a link put in its place is SourceChangedDuringPack; the identity check
// that follows refuses anything else). Never blocks on a FIFO or device put
// in its place. A failure is returned unchanged.
Result<int> openSourceFile(const SystemIo& io, int dirFd, std::string_view path);

// The snapshot of an open handle, as collection takes it.
Result<SourceStat> statSourceFile(const SystemIo& io, int fd);

// SourceChangedDuringPack unless the snapshot is the collected object: same
// kind, inode, modification and status-change times, permission bits and,
// for a regular file, size. UnsupportedSourceEntry for an unknown kind code.
Status compareSourceIdentity(const SourceEntry& entry, const SourceStat& snapshot);
// SourceChangedDuringPack unless the open file `fd` is still the collected
// `entry`.
Status recheckOpenSource(const SystemIo& io, const SourceEntry& entry, int fd);

// Opens a collected regular file and checks that it is still the collected
// object: the errors of openSourceFile and compareSourceIdentity, recorded
// for the entry.
Result<int> openCollectedFile(const SystemIo& io, const SourceEntry& entry);

// SourceChangedDuringPack when the open file has a byte at `size`, that is
// when it grew since it was collected.
Status checkSourceEnd(const SystemIo& io, int fd, uint64_t size);

// Reads `length` bytes at `offset` into `buffer`, in pieces of at most
// `pieceSize` bytes. A file that ends early has changed:
// SourceChangedDuringPack. Read failures are returned unchanged.
Status readSourceRange(const SystemIo& io, int fd, void* buffer, uint64_t length, uint64_t offset, uint64_t pieceSize);

// readSourceRange of a collected file, its failure recorded for the entry.
Status readCollectedRange(const SystemIo& io, const SourceEntry& entry, int fd, void* buffer, uint64_t length,
                          uint64_t offset, uint64_t pieceSize);

// After the last read of a collected file: it has not grown (checkSourceEnd)
// and still is the collected object; a change is recorded for the entry.
Status checkCollectedFileRead(const SystemIo& io, const SourceEntry& entry, int fd);

}  // namespace vex
