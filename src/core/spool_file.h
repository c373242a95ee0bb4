#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/failure_detail.h"
#include "core/result.h"
#include "core/system_io.h"

namespace vex {

// What spool planning reads of the pack request.
struct SpoolRequest {
  bool singleAttempt = false;  // the ultrafast road
  bool solidAllowed = false;
  bool solidRefused = false;
};

// The spool bytes a pack run may need at its peak: the input once on the
// single-attempt road, twelve times when solid candidates are tried, three
// times otherwise, plus 4 KiB per entry and 64 MiB. SpoolBudgetExceeded when
// that passes 64 bits or there are 2^52 entries or more.
Result<uint64_t> planSpoolBytes(uint64_t inputBytes, uint64_t entries, const SpoolRequest& request);

// The spool directory as given: "VEX_SPOOL_DIR" when set, else "/tmp".
std::string_view spoolDirectorySetting();

// `result` of making or writing a spool the run cannot do without (none it
// would step past when full): a failure, a full file system included, names
// the spool directory as given.
template <class T>
Result<T> namingSpool(Result<T> result) {
  return namingOutput(std::move(result), spoolDirectorySetting());
}

// The directory that holds private spool files, the setting checked:
// InvalidSpoolDirectory when it is empty or relative, or names no directory
// (a symbolic link to one included).
Result<std::string> spoolBaseDirectory(const SystemIo& io);

// "<base>/vex-<purpose>-<32 random lower-case hex digits><suffix>".
Result<std::string> randomSpoolPath(const SystemIo& io, std::string_view base, std::string_view purpose,
                                    std::string_view suffix);

// A private spool file, open for reading and writing, readable by its owner
// only. It has no name in the spool base (an unnamed file, or one unlinked
// right after its exclusive creation), so nothing of it outlives the process,
// however it ends. Dropping it closes it and gives back the spool bytes
// charged to it.
class SpoolFile {
 public:
  SpoolFile() = default;
  SpoolFile(const SystemIo& io, int fd);
  SpoolFile(SpoolFile&& other) noexcept { *this = std::move(other); }
  SpoolFile& operator=(SpoolFile&& other) noexcept;
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  ~SpoolFile() { release(); }

  // A path under which this process opens the file again, with a handle of
  // its own, while this one is open ("/proc/self/fd/N").
  const std::string& path() const { return path_; }
  int fd() const { return fd_; }
  bool isOpen() const { return fd_ >= 0; }
  const SystemIo& io() const { return *io_; }

  // Charges `bytes` more of the budget's spool side to this file.
  Status reserveSpool(BudgetAllocator* budget, uint64_t bytes);
  uint64_t spoolReserved() const { return spoolReserved_; }

  // Closes the file, which ends it, and gives the spool charge back. Safe to
  // call again.
  void release();
  // The same, leaving any spool charge to whoever accounts for it.
  void closeAndDelete();

 private:
  std::optional<SystemIo> io_;
  std::string path_;
  int fd_ = -1;
  BudgetAllocator* budget_ = nullptr;
  uint64_t spoolReserved_ = 0;
};

// Creates a spool file in the spool base: an unnamed file where the file
// system has them, otherwise "<base>/vex-<purpose>-<32 hex>.bin" created
// exclusively with mode 0600 (16 random names tried) and unlinked at once.
// InvalidSpoolDirectory, TemporaryPathExhausted, or the creation error.
Result<SpoolFile> createSpoolFile(const SystemIo& io, std::string_view purpose);

inline void releaseSpoolFile(SpoolFile& file) { file.release(); }
inline void closeAndDeleteSpoolFile(SpoolFile& file) { file.closeAndDelete(); }

}  // namespace vex
