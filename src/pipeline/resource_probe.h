#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vex {

enum class Confidence : uint8_t { Known = 0, Estimated = 1, Unknown = 2 };
// "known", "estimated", "unknown".
std::string_view confidenceWord(Confidence confidence);

// One probed quantity. An unknown fact has the value 0.
struct HostFact {
  uint64_t value = 0;
  Confidence confidence = Confidence::Unknown;

  static HostFact known(uint64_t value) { return HostFact{value, Confidence::Known}; }
  bool isKnown() const { return confidence == Confidence::Known; }
  bool isUnknown() const { return confidence == Confidence::Unknown; }
};

enum class StorageClass : uint8_t { Unknown = 0, Local = 1, Remote = 2 };
// "unknown", "local", "remote".
std::string_view storageClassWord(StorageClass storage);

enum class Architecture : uint8_t { X86_64 = 0 };
// "x86_64".
std::string_view architectureName(Architecture architecture);

// The host as a command sees it. Whatever cannot be read stays unknown.
struct ResourceProbe {
  HostFact logicalCpus;          // online CPUs
  HostFact physicalCores;        // distinct cores among the CPUs this thread may run on
  HostFact onlinePhysicalCores;  // distinct cores among CPUs 0 .. logicalCpus - 1
  HostFact affinityCpus;         // CPUs in this thread's affinity mask
  HostFact cpusetCpus;           // the control-group cpuset
  HostFact quotaMillicpus;       // the control-group CPU quota, in thousandths of a CPU
  HostFact installedMemory;
  HostFact availableMemory;
  HostFact containerMemoryLimit;
  HostFact containerMemoryHeadroom;
  HostFact processMemoryHeadroom;  // what the address-space and data limits still allow
  HostFact fileDescriptorLimit;
  HostFact pageSize;
  HostFact destinationSpace;
  Architecture architecture = Architecture::X86_64;
  std::optional<bool> sameDevice;
  StorageClass storageClass = StorageClass::Unknown;
  bool constraintsObserved = false;  // control groups found and read consistently
};

// Where the probe finds the kernel's files; tests point it at fake trees.
struct HostRoots {
  std::string proc = "/proc";
  std::string sys = "/sys";
  // Put in front of the mount points that mountinfo names.
  std::string mountPrefix;
};

// Probes the real host. Never fails.
ResourceProbe probeResources();
ResourceProbe probeResources(const HostRoots& roots);

// Adds the free space of `destinationDirectory` and whether it shares a
// device with `source`; what cannot be read stays unknown.
void probeDestinationSpace(ResourceProbe& probe, std::string_view source, std::string_view destinationDirectory);

// Control-group limits: quota, cpuset, memory limit and headroom, and
// whether constraints were observed.
void discoverCgroupLimits(ResourceProbe& probe, const HostRoots& roots);

// The small parsers and readers the probe is made of.

// Reads a whole small file into `buffer`: PathTooLong, FileNotFound,
// ReadFailed, or InputTooLong when it holds more than `capacity` bytes.
Result<size_t> readSmallFile(std::string_view path, char* buffer, size_t capacity);
std::string_view trimWhitespace(std::string_view text);
// A kernel CPU list ("0-3,8,10-11"): the number of CPUs, or none when it is
// malformed, not ascending, overlapping or empty.
std::optional<uint64_t> countCpuList(std::string_view text);
// Distinct (package, core) pairs of the listed CPUs, from the topology files
// below `sysRoot`; unknown past 256 CPUs or on any unreadable file.
HostFact countPhysicalCores(std::string_view cpuList, std::string_view sysRoot);
// "Key:   123 kB" as bytes.
HostFact parseStatusKilobytes(std::string_view text, std::string_view key);
// What the soft address-space and data limits (none when unlimited) still
// allow, given the process status text.
HostFact processMemoryHeadroom(std::string_view status, std::optional<uint64_t> addressSpaceLimit,
                               std::optional<uint64_t> dataLimit);
// A non-empty run of decimal digits that fits 64 bits.
std::optional<uint64_t> parseDecimal(std::string_view text);

}  // namespace vex
