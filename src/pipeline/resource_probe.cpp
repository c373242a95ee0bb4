/*
 * Reads the host's CPU, memory and limit facts from sysconf, getrlimit, sched_getaffinity and the
 * text files below the proc and sys roots. probeResources fills a ResourceProbe in a fixed order:
 * online CPUs and their cores, page size, descriptor limit, the affinity mask and its cores,
 * meminfo, the thread's status against the address-space and data limits, and last the
 * control-group limits. Shared helpers carry the work. readSmallFile loads each file into a fixed
 * buffer, parseDecimal and trimWhitespace read numbers, and forEachCpuRange walks kernel CPU lists
 * both for counting and for topology lookups. probeDestinationSpace is called separately to add
 * free space and device sharing.
 */
#include "pipeline/resource_probe.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "pipeline/probe_text.h"

namespace vex {
namespace {

// Holds meminfo and the status file; a file larger than this makes readSmallFile return
// InputTooLong, and the facts from it stay unknown.
constexpr size_t kStatusBytes = 16384;
constexpr size_t kTopologyBytes = 32;
// Bounds the pairs array in countPhysicalCores; longer CPU lists give an unknown core count.
constexpr uint64_t kMaxTopologyCpus = 256;
// A read interrupted by a signal is retried at most this many times before it counts as
// ReadFailed.
constexpr int kMaxReadInterruptions = 8;

// The soft limit of `resource`, or none when it is unlimited or unreadable.
std::optional<uint64_t> softLimit(int resource) {
  struct rlimit limit {};
  // A failed call and RLIM_INFINITY both give none, so callers treat unlimited and unreadable
  // alike.
  if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<uint64_t>(limit.rlim_cur);
}

std::optional<uint64_t> readTopologyNumber(std::string_view sysRoot, uint64_t cpu, const char* file) {
  char path[kPathBytes];
  // %.*s is used because sysRoot is a string_view without a terminating NUL; a root of "/sys", CPU
  // 3 and "core_id" give "/sys/devices/system/cpu/cpu3/topology/core_id".
  int length = std::snprintf(path, sizeof path, "%.*s/devices/system/cpu/cpu%llu/topology/%s",
                             static_cast<int>(sysRoot.size()), sysRoot.data(), static_cast<unsigned long long>(cpu),
                             file);
  // A truncated path gives none instead of reading a different file.
  if (length < 0 || static_cast<size_t>(length) >= sizeof path) return std::nullopt;
  char text[kTopologyBytes];
  Result<size_t> read = readSmallFile(std::string_view(path, length), text, sizeof text);
  if (!read.ok()) return std::nullopt;
  return parseDecimal(trimWhitespace(std::string_view(text, *read)));
}

// The calling thread's affinity mask: its CPU count and, when it fits, its
// CPU list in the kernel's format.
struct AffinityMask {
  std::optional<uint64_t> count;
  std::array<char, 4096> listText{};
  size_t listLength = 0;
  bool listFits = false;
};

AffinityMask readAffinityMask() {
  AffinityMask mask;
  // Starts with room for 1024 CPUs and doubles up to 2^20 while sched_getaffinity rejects the size
  // with EINVAL; an allocation failure or any other error returns the mask with nothing known.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return mask;
    size_t bytes = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(bytes, set);
    if (::sched_getaffinity(0, bytes, set) != 0) {
      CPU_FREE(set);
      if (errno == EINVAL) continue;  // the kernel's mask is larger
      return mask;
    }
    uint64_t count = static_cast<uint64_t>(CPU_COUNT_S(bytes, set));
    // A zero count leaves the count unknown.
    if (count > 0) mask.count = count;
    // Format the ranges; past the buffer the list is simply unavailable.
    mask.listFits = true;
    // Each set bit starts a run that extends over the consecutive set CPUs after it, so bits 0, 1,
    // 2 and 5 give "0-2,5".
    for (int cpu = 0; cpu < cpus && mask.listFits; ++cpu) {
      if (!CPU_ISSET_S(cpu, bytes, set)) continue;
      int last = cpu;
      while (last + 1 < cpus && CPU_ISSET_S(last + 1, bytes, set)) ++last;
      size_t room = mask.listText.size() - mask.listLength;
      const char* separator = mask.listLength == 0 ? "" : ",";
      int written = last == cpu
                        ? std::snprintf(mask.listText.data() + mask.listLength, room, "%s%d", separator, cpu)
                        : std::snprintf(mask.listText.data() + mask.listLength, room, "%s%d-%d", separator, cpu, last);
      // snprintf returns the length it wanted to write, so a value not below room means
      // truncation; that marks the list unavailable and ends the loop through its condition.
      if (written < 0 || static_cast<size_t>(written) >= room) mask.listFits = false;
      else mask.listLength += static_cast<size_t>(written);
      // Jumps to the end of the run; the loop's increment then moves past it.
      cpu = last;
    }
    CPU_FREE(set);
    return mask;
  }
  // Reached only when every size up to 2^20 was rejected with EINVAL.
  return mask;
}

}  // namespace

std::string_view confidenceWord(Confidence confidence) {
  switch (confidence) {
    case Confidence::Known: return "known";
    case Confidence::Estimated: return "estimated";
    case Confidence::Unknown: break;
  }
  return "unknown";
}

std::string_view storageClassWord(StorageClass storage) {
  switch (storage) {
    case StorageClass::Local: return "local";
    case StorageClass::Remote: return "remote";
    case StorageClass::Unknown: break;
  }
  return "unknown";
}

// The argument is ignored because X86_64 is the enum's only value.
std::string_view architectureName(Architecture) { return "x86_64"; }

std::string_view trimWhitespace(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<uint64_t> parseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // The overflow builtins reject values past 64 bits instead of wrapping, so
    // "18446744073709551616" gives none.
    if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, c - '0', &value)) {
      return std::nullopt;
    }
  }
  return value;
}

Result<size_t> readSmallFile(std::string_view path, char* buffer, size_t capacity) {
  char terminated[kPathBytes];
  if (!terminatePath(path, terminated)) return ErrorCode::PathTooLong;
  int fd = ::open(terminated, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // A missing file is told apart from every other open failure.
  if (fd < 0) return errno == ENOENT ? ErrorCode::FileNotFound : ErrorCode::ReadFailed;
  size_t filled = 0;
  int interruptions = 0;
  ErrorCode failure = ErrorCode::None;
  for (;;) {
    char probe;
    // Once the buffer is full, a one-byte read tells a file of exactly capacity bytes (end of
    // file, success) from a longer one (InputTooLong).
    bool full = filled == capacity;
    ssize_t count = full ? ::read(fd, &probe, 1) : ::read(fd, buffer + filled, capacity - filled);
    if (count < 0) {
      if (errno == EINTR && ++interruptions <= kMaxReadInterruptions) continue;
      failure = ErrorCode::ReadFailed;
      break;
    }
    if (count == 0) break;
    if (full) {
      failure = ErrorCode::InputTooLong;
      break;
    }
    filled += static_cast<size_t>(count);
  }
  // The descriptor is closed on every path; a close error is reported only when nothing failed
  // before it.
  if (::close(fd) != 0 && failure == ErrorCode::None) failure = ErrorCode::ReadFailed;
  if (failure != ErrorCode::None) return failure;
  return filled;
}

std::optional<uint64_t> countCpuList(std::string_view text) {
  uint64_t count = 0;
  bool valid = forEachCpuRange(text, [&count](uint64_t lo, uint64_t hi) {
    // Each range adds hi - lo + 1 CPUs, so "0-3,8" counts 4 + 1 = 5; an overflow makes the visitor
    // return false, which gives none.
    return !__builtin_add_overflow(count, hi - lo + 1, &count);
  });
  if (!valid || count == 0) return std::nullopt;
  return count;
}

HostFact countPhysicalCores(std::string_view cpuList, std::string_view sysRoot) {
  std::optional<uint64_t> cpus = countCpuList(cpuList);
  // Checked before the walk so that distinct, which never exceeds the number of CPUs, stays within
  // the 256 pairs.
  if (!cpus || *cpus > kMaxTopologyCpus) return {};
  std::array<std::pair<uint64_t, uint64_t>, kMaxTopologyCpus> pairs;
  size_t distinct = 0;
  bool readable = forEachCpuRange(cpuList, [&](uint64_t lo, uint64_t hi) {
    for (uint64_t cpu = lo; cpu <= hi; ++cpu) {
      std::optional<uint64_t> package = readTopologyNumber(sysRoot, cpu, "physical_package_id");
      if (!package) return false;
      std::optional<uint64_t> core = readTopologyNumber(sysRoot, cpu, "core_id");
      if (!core) return false;
      std::pair<uint64_t, uint64_t> pair{*package, *core};
      bool seen = false;
      // CPUs that share a package and core id count once: CPUs 0-3 with core ids 0, 1, 0, 1 in
      // package 0 give 2.
      for (size_t i = 0; i < distinct && !seen; ++i) seen = pairs[i] == pair;
      if (!seen) pairs[distinct++] = pair;
    }
    return true;
  });
  // One unreadable topology file makes the whole count unknown rather than partial.
  if (!readable) return {};
  return HostFact::known(distinct);
}

HostFact parseStatusKilobytes(std::string_view text, std::string_view key) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is still examined.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || line.substr(0, colon) != key) continue;
    std::array<std::string_view, 3> tokens;
    size_t count = splitTokens(line.substr(colon + 1), " \t\r", tokens.data(), tokens.size());
    // The value must be exactly a number and "kB"; three slots let splitTokens report a trailing
    // extra token, which like any other unit gives unknown.
    if (count != 2 || tokens[1] != "kB") return {};
    std::optional<uint64_t> kilobytes = parseDecimal(tokens[0]);
    // Below 2^54 kilobytes, multiplying by 1024 stays below 2^64.
    if (!kilobytes || *kilobytes >= (uint64_t{1} << 54)) return {};
    return HostFact::known(*kilobytes * 1024);
  }
  return {};
}

HostFact processMemoryHeadroom(std::string_view status, std::optional<uint64_t> addressSpaceLimit,
                               std::optional<uint64_t> dataLimit) {
  HostFact headroom;
  // The room is zero when usage already reaches the limit.
  auto room = [](uint64_t limit, uint64_t inUse) { return inUse >= limit ? 0 : limit - inUse; };
  if (addressSpaceLimit) {
    HostFact size = parseStatusKilobytes(status, "VmSize");
    if (size.isKnown()) headroom = HostFact::known(room(*addressSpaceLimit, size.value));
  }
  if (dataLimit) {
    HostFact data = parseStatusKilobytes(status, "VmData");
    if (data.isKnown()) {
      uint64_t fromData = room(*dataLimit, data.value);
      // The smaller room wins when both limits are readable: 4 GiB left under the address-space
      // limit and 1 GiB under the data limit give 1 GiB.
      if (headroom.isUnknown() || fromData < headroom.value) headroom = HostFact::known(fromData);
    }
  }
  return headroom;
}

ResourceProbe probeResources() { return probeResources(HostRoots{}); }

ResourceProbe probeResources(const HostRoots& roots) {
  ResourceProbe probe;
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (online > 0) {
    probe.logicalCpus = HostFact::known(static_cast<uint64_t>(online));
    char list[32];
    // The online count becomes a list of CPUs 0 through N - 1, so 8 online CPUs give "0-7" for the
    // core count.
    int length = std::snprintf(list, sizeof list, "0-%ld", online - 1);
    if (length > 0 && static_cast<size_t>(length) < sizeof list) {
      probe.onlinePhysicalCores = countPhysicalCores(std::string_view(list, length), roots.sys);
    }
  }
  long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0) probe.pageSize = HostFact::known(static_cast<uint64_t>(page));
  if (std::optional<uint64_t> files = softLimit(RLIMIT_NOFILE)) probe.fileDescriptorLimit = HostFact::known(*files);

  // The CPUs this thread may use come from its affinity mask itself.
  AffinityMask affinity = readAffinityMask();
  if (affinity.count) {
    probe.affinityCpus = HostFact::known(*affinity.count);
    // Without the formatted list, physicalCores stays unknown even though the affinity count is
    // known.
    if (affinity.listFits) {
      probe.physicalCores =
          countPhysicalCores(std::string_view(affinity.listText.data(), affinity.listLength), roots.sys);
    }
  }

  // One buffer serves both files; meminfo is fully parsed before the status read overwrites it.
  std::array<char, kStatusBytes> text;
  Result<size_t> meminfo = readSmallFile(roots.proc + "/meminfo", text.data(), text.size());
  if (meminfo.ok()) {
    std::string_view contents(text.data(), *meminfo);
    probe.installedMemory = parseStatusKilobytes(contents, "MemTotal");
    probe.availableMemory = parseStatusKilobytes(contents, "MemAvailable");
  }
  Result<size_t> status = readSmallFile(roots.proc + "/thread-self/status", text.data(), text.size());
  if (status.ok()) {
    probe.processMemoryHeadroom = processMemoryHeadroom(std::string_view(text.data(), *status),
                                                        softLimit(RLIMIT_AS), softLimit(RLIMIT_DATA));
  }

  // Runs last, on the probe as filled so far.
  discoverCgroupLimits(probe, roots);
  return probe;
}

void probeDestinationSpace(ResourceProbe& probe, std::string_view source, std::string_view destinationDirectory) {
  char sourcePath[kPathBytes];
  char destinationPath[kPathBytes];
  // A source or destination path that is too long or holds a NUL leaves both facts unknown.
  if (!terminatePath(source, sourcePath) || !terminatePath(destinationDirectory, destinationPath)) return;
  struct statvfs space {};
  if (::statvfs(destinationPath, &space) == 0) {
    uint64_t bytes;
    // Available blocks times the fragment size; the product saturates at UINT64_MAX instead of
    // wrapping.
    if (__builtin_mul_overflow(static_cast<uint64_t>(space.f_bavail), static_cast<uint64_t>(space.f_frsize), &bytes)) {
      bytes = UINT64_MAX;
    }
    probe.destinationSpace = HostFact::known(bytes);
  }
  struct stat sourceStat {};
  struct stat destinationStat {};
  // sameDevice is set only when both stat calls succeed, and otherwise stays empty.
  if (::stat(sourcePath, &sourceStat) == 0 && ::stat(destinationPath, &destinationStat) == 0) {
    probe.sameDevice = sourceStat.st_dev == destinationStat.st_dev;
  }
}

}  // namespace vex
