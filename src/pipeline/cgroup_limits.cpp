/*
 * Finds the CPU quota, cpuset size, memory limit and memory headroom that control groups impose on
 * the current process, and folds them into the ResourceProbe, keeping the smallest value seen for
 * each. It reads /proc/self/cgroup to learn the process's group in the unified hierarchy and in
 * the cpu, cpuset and memory hierarchies, then scans mountinfo for mounts of each hierarchy. For
 * each matching mount, Discovery maps the group path onto the mount and walks from that directory
 * up to the mount point, reading the limit files at every level. Any unreadable, malformed or
 * untraceable input clears the consistent flag.
 */
#include "pipeline/cgroup_limits.h"

#include <array>
#include <cstring>

#include "pipeline/probe_text.h"

namespace vex {
namespace {

constexpr size_t kCgroupFileBytes = 16384;
constexpr size_t kMountinfoBytes = 131072;
constexpr size_t kControllersBytes = 4096;
constexpr size_t kLimitFileBytes = 8192;
constexpr size_t kCounterFileBytes = 128;
// Bounds the climb up the tree; reaching the bound marks the scan inconsistent instead of reading
// further.
constexpr int kMaxLevelSteps = 64;
constexpr std::string_view kBlanks = " \t\r\n";

enum class Hierarchy : uint8_t { Unified, Cpu, Cpuset, Memory };

struct Controller {
  Hierarchy hierarchy;
  std::string_view name;  // empty for the unified hierarchy
};

// Unified matches only the line with id 0 and an empty controller list; the others match lines
// whose controller list names them.
constexpr Controller kControllers[] = {
    {Hierarchy::Unified, ""}, {Hierarchy::Cpu, "cpu"}, {Hierarchy::Cpuset, "cpuset"}, {Hierarchy::Memory, "memory"}};

// A control-group limit seen anywhere lowers the fact; the smallest wins.
void fold(HostFact& fact, uint64_t value) {
  // An unknown fact takes the first value it is given. A quota of 2000 millicpus at one level and
  // 1500 at its parent leaves 1500.
  if (fact.isUnknown() || value < fact.value) fact = HostFact::known(value);
}

// Only the first 64 blank-separated words are compared, and each must equal the word whole, so
// "cpu" does not match "cpuset".
bool hasToken(std::string_view list, std::string_view word) {
  std::array<std::string_view, 64> tokens;
  size_t count = splitTokens(list, kBlanks, tokens.data(), tokens.size());
  for (size_t i = 0; i < count && i < tokens.size(); ++i) {
    if (tokens[i] == word) return true;
  }
  return false;
}

// True only for a strict descendant: the path must go on past the directory with a slash, so
// neither /a/bc nor /a itself counts as under /a.
bool startsWithDirectory(std::string_view path, std::string_view directory) {
  return path.size() > directory.size() && path.substr(0, directory.size()) == directory &&
         path[directory.size()] == '/';
}

// One line of /proc/self/cgroup: "id:controllers:path".
struct CgroupLine {
  std::string_view id;
  std::string_view controllers;
  std::string_view path;
};

// Splits on the first two colons only, so a path that contains colons stays whole. A line with
// fewer than two colons is rejected.
std::optional<CgroupLine> splitCgroupLine(std::string_view line) {
  size_t first = line.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = line.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  return CgroupLine{line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1)};
}

// Visits each newline-separated line, including empty lines between newlines, but makes no visit
// for the empty text after a trailing newline.
template <class Visit>
void forEachLine(std::string_view text, Visit visit) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    visit(text.substr(0, end));
    if (end == std::string_view::npos) return;
    text = text.substr(end + 1);
  }
}

// Every non-empty line must have a decimal id and a safe absolute path, and at least one such line
// must exist.
bool cgroupFileIsValid(std::string_view text) {
  bool sawLine = false;
  bool valid = true;
  forEachLine(text, [&](std::string_view line) {
    if (line.empty()) return;
    sawLine = true;
    std::optional<CgroupLine> fields = splitCgroupLine(line);
    if (!fields || !parseDecimal(trimWhitespace(fields->id)) || !isSafeAbsolutePath(fields->path)) valid = false;
  });
  return sawLine && valid;
}

// The process's group in the hierarchy of `controller`, if it has one.
std::optional<std::string_view> groupPathFor(std::string_view cgroupText, const Controller& controller) {
  // Only the first matching line counts. If its path is unsafe the result is empty, and later
  // lines are not tried.
  std::optional<std::string_view> found;
  bool done = false;
  forEachLine(cgroupText, [&](std::string_view line) {
    if (done) return;
    std::optional<CgroupLine> fields = splitCgroupLine(line);
    if (!fields) return;
    bool matches = controller.name.empty() ? fields->id == "0" && fields->controllers.empty()
                                           : commaListContains(fields->controllers, controller.name);
    if (!matches) return;
    done = true;
    if (isSafeAbsolutePath(fields->path)) found = fields->path;
  });
  return found;
}

// Holds one scan's shared state: the probe being lowered, the prefix put before every file path,
// the consistency flag that any doubtful read clears, and the count of mounts that led to the
// process's group.
class Discovery {
 public:
  Discovery(ResourceProbe& probe, std::string_view mountPrefix, bool consistent)
      : probe_(probe), mountPrefix_(mountPrefix), consistent_(consistent) {}

  void scanMounts(std::string_view mountinfo, const Controller& controller, std::string_view groupPath);
  bool observed() const { return matched_ > 0 && consistent_; }

 private:
  void scanMountLine(std::string_view line, const Controller& controller, std::string_view groupPath);
  void walkLevels(Hierarchy hierarchy, std::string_view directory, std::string_view mountPoint, bool rootIsSlash);
  void readLevel(Hierarchy hierarchy, std::string_view level, bool atRoot);
  void readUnifiedLevel(std::string_view level, bool atRoot);
  void applyCpuMax(std::string_view text);
  void applyCpuset(std::string_view text);
  void applyMemoryLimit(std::string_view level, std::string_view limitText, std::string_view usageFile,
                        bool maxMeansNone);
  std::optional<std::string_view> readControllerFile(std::string_view directory, std::string_view name, char* buffer,
                                                     size_t capacity, bool required);

  ResourceProbe& probe_;
  std::string_view mountPrefix_;
  bool consistent_;
  uint64_t matched_ = 0;
};

// Joins prefix, directory, "/" and name into a bounded stack buffer, and an over-long path is
// inconsistent. A missing file is tolerated only when it is not required; any other read error
// clears consistency.
std::optional<std::string_view> Discovery::readControllerFile(std::string_view directory, std::string_view name,
                                                              char* buffer, size_t capacity, bool required) {
  char path[kPathBytes];
  size_t length = mountPrefix_.size() + directory.size() + 1 + name.size();
  if (length >= sizeof path) {
    consistent_ = false;
    return std::nullopt;
  }
  char* out = path;
  for (std::string_view part : {mountPrefix_, directory, std::string_view("/"), name}) {
    std::memcpy(out, part.data(), part.size());
    out += part.size();
  }
  Result<size_t> read = readSmallFile(std::string_view(path, length), buffer, capacity);
  if (!read.ok()) {
    if (read.error() != ErrorCode::FileNotFound || required) consistent_ = false;
    return std::nullopt;
  }
  return std::string_view(buffer, *read);
}

// cpu.max holds "quota period": "150000 100000" folds 1500 millicpus, while "max 100000" means no
// quota at this level. Anything else marks inconsistency.
void Discovery::applyCpuMax(std::string_view text) {
  std::array<std::string_view, 3> tokens;
  size_t count = splitTokens(text, kBlanks, tokens.data(), tokens.size());
  if (count == 2) {
    HostFact quota = parseCpuQuota(tokens[0], tokens[1]);
    if (quota.isKnown()) {
      fold(probe_.quotaMillicpus, quota.value);
      return;
    }
    std::optional<uint64_t> period = parseDecimal(tokens[1]);
    if (tokens[0] == "max" && period && *period != 0) return;  // no quota at this level
  }
  consistent_ = false;
}

// An empty cpuset file is accepted and lowers nothing, while unparsable text marks inconsistency.
void Discovery::applyCpuset(std::string_view text) {
  if (std::optional<uint64_t> cpus = countCpuList(text)) {
    fold(probe_.cpusetCpus, *cpus);
  } else if (!trimWhitespace(text).empty()) {
    consistent_ = false;
  }
}

// The limit lowers the memory fact, and the headroom is the limit minus current usage, floored at
// 0: a limit of 1000 with usage 1200 folds 0. With maxMeansNone, "max" means no limit at this
// level. The usage file is required once a limit is found.
void Discovery::applyMemoryLimit(std::string_view level, std::string_view limitText, std::string_view usageFile,
                                 bool maxMeansNone) {
  std::string_view trimmed = trimWhitespace(limitText);
  if (maxMeansNone && trimmed == "max") return;
  std::optional<uint64_t> limit = parseDecimal(trimmed);
  if (!limit) {
    consistent_ = false;
    return;
  }
  fold(probe_.containerMemoryLimit, *limit);
  char usageText[kCounterFileBytes];
  std::optional<std::string_view> usageRead = readControllerFile(level, usageFile, usageText, sizeof usageText, true);
  if (!usageRead) return;
  std::optional<uint64_t> usage = parseDecimal(trimWhitespace(*usageRead));
  if (!usage) {
    consistent_ = false;
    return;
  }
  fold(probe_.containerMemoryHeadroom, *usage >= *limit ? 0 : *limit - *usage);
}

void Discovery::readUnifiedLevel(std::string_view level, bool atRoot) {
  char controllerText[kControllersBytes];
  // cgroup.controllers is required; when it cannot be read, every controller counts as absent.
  std::string_view controllers =
      readControllerFile(level, "cgroup.controllers", controllerText, sizeof controllerText, true).value_or("");
  bool cpu = hasToken(controllers, "cpu");
  bool cpuset = hasToken(controllers, "cpuset");
  bool memory = hasToken(controllers, "memory");
  // The three limit files share one buffer, and each is applied before the next read overwrites
  // it. cpu.max and memory.max are required only below the root and only when the level lists
  // their controller.
  char text[kLimitFileBytes];
  if (auto cpuMax = readControllerFile(level, "cpu.max", text, sizeof text, !atRoot && cpu)) applyCpuMax(*cpuMax);
  if (auto cpus = readControllerFile(level, "cpuset.cpus.effective", text, sizeof text, cpuset)) applyCpuset(*cpus);
  if (auto memoryMax = readControllerFile(level, "memory.max", text, sizeof text, !atRoot && memory)) {
    applyMemoryLimit(level, *memoryMax, "memory.current", true);
  }
}

void Discovery::readLevel(Hierarchy hierarchy, std::string_view level, bool atRoot) {
  char text[kLimitFileBytes];
  switch (hierarchy) {
    case Hierarchy::Unified:
      readUnifiedLevel(level, atRoot);
      return;
    case Hierarchy::Cpu: {
      char periodText[kCounterFileBytes];
      // Both CFS files must be read. A quota of "-1" means no limit; any other quota that does not
      // parse is inconsistent.
      auto quota = readControllerFile(level, "cpu.cfs_quota_us", text, sizeof text, true);
      auto period = readControllerFile(level, "cpu.cfs_period_us", periodText, sizeof periodText, true);
      if (!quota || !period) return;
      HostFact millicpus = parseCpuQuota(*quota, *period);
      if (millicpus.isKnown()) fold(probe_.quotaMillicpus, millicpus.value);
      else if (trimWhitespace(*quota) != "-1") consistent_ = false;
      return;
    }
    case Hierarchy::Cpuset:
      if (auto cpus = readControllerFile(level, "cpuset.cpus", text, sizeof text, true)) applyCpuset(*cpus);
      return;
    case Hierarchy::Memory:
      // The v1 limit must be a plain number, because "max" is not accepted here.
      if (auto limit = readControllerFile(level, "memory.limit_in_bytes", text, sizeof text, true)) {
        applyMemoryLimit(level, *limit, "memory.usage_in_bytes", false);
      }
      return;
  }
}

// Reads the limits of every level from the process's group up to the mount
// point, at most 64 levels.
void Discovery::walkLevels(Hierarchy hierarchy, std::string_view directory, std::string_view mountPoint,
                           bool rootIsSlash) {
  // The root flag is true only at the mount point itself, and only when the mount's root is /. For
  // a mount at /sys/fs/cgroup and directory /sys/fs/cgroup/a/b, it reads b, then a, then
  // /sys/fs/cgroup. Climbing above the mount point is inconsistent, except that a mount at /
  // reaches / itself.
  std::string_view level = directory;
  int steps = 0;
  while (true) {
    readLevel(hierarchy, level, level == mountPoint && rootIsSlash);
    if (level == mountPoint) return;
    if (++steps == kMaxLevelSteps) {
      consistent_ = false;
      return;
    }
    size_t slash = level.rfind('/');
    if (slash == std::string_view::npos) return;
    std::string_view parent = level.substr(0, slash);
    if (parent.size() < mountPoint.size()) {
      if (parent.empty() && mountPoint == "/") {
        level = "/";
        continue;
      }
      consistent_ = false;
      return;
    }
    level = parent;
  }
}

// mountinfo fields before " - " are id, parent, device, root and mount point; after it come type,
// source and super options. A v1 mount matches when its super options list the controller.
void Discovery::scanMountLine(std::string_view line, const Controller& controller, std::string_view groupPath) {
  if (line.size() < 3) return;
  size_t separator = line.find(" - ");
  if (separator == std::string_view::npos) return;
  std::array<std::string_view, 3> after;
  if (splitTokens(line.substr(separator + 3), " ", after.data(), after.size()) < 3) return;
  bool typeMatches = controller.name.empty()
                         ? after[0] == "cgroup2"
                         : after[0] == "cgroup" && commaListContains(after[2], controller.name);
  if (!typeMatches) return;
  std::array<std::string_view, 5> before;
  if (splitTokens(line.substr(0, separator), " ", before.data(), before.size()) < 5) return;

  char rootText[kPathBytes];
  char mountText[kPathBytes];
  std::optional<std::string_view> root = unescapeMountField(before[3], rootText, sizeof rootText);
  std::optional<std::string_view> mountPoint = unescapeMountField(before[4], mountText, sizeof mountText);
  if (!root || !mountPoint) {
    consistent_ = false;
    return;
  }

  // When the mount's root is /, the whole group path lies under it. Otherwise the group must be
  // the mount's root or below it, and that root is dropped: root /a with group /a/b gives /b,
  // placed under the mount point.
  bool rootIsSlash = *root == "/";
  std::optional<std::string_view> relative;
  if (rootIsSlash) relative = groupPath;
  else if (groupPath == *root || startsWithDirectory(groupPath, *root)) relative = groupPath.substr(root->size());
  std::string_view base = *mountPoint;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  char directory[kPathBytes];
  size_t length = relative ? base.size() + relative->size() : 0;
  if (!relative || length >= sizeof directory) {
    // A mount of another subtree is no concern of this process; one that
    // should have held its group but cannot be followed is.
    if (relative || rootIsSlash) consistent_ = false;
    return;
  }
  std::memcpy(directory, base.data(), base.size());
  std::memcpy(directory + base.size(), relative->data(), relative->size());
  // A mount at / with the group at its root strips down to nothing, so the directory falls back to
  // /.
  std::string_view formed = length == 0 ? std::string_view("/") : std::string_view(directory, length);
  // Counted before walking, so a mount whose walk fails still counts as matched, while the failure
  // itself clears consistency.
  ++matched_;
  walkLevels(controller.hierarchy, formed, *mountPoint, rootIsSlash);
}

void Discovery::scanMounts(std::string_view mountinfo, const Controller& controller, std::string_view groupPath) {
  forEachLine(mountinfo, [&](std::string_view line) { scanMountLine(line, controller, groupPath); });
}

}  // namespace

// Steps past each slash and checks the component up to the next one, so empty components from
// doubled or trailing slashes pass. /a//b/ is accepted and /a/../b is not.
bool isSafeAbsolutePath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  while (!path.empty()) {
    path.remove_prefix(1);
    size_t slash = path.find('/');
    std::string_view component = path.substr(0, slash);
    if (component == "." || component == "..") return false;
    if (slash == std::string_view::npos) break;
    path = path.substr(slash);
  }
  return true;
}

// Each backslash must be followed by three characters naming one of the four escapes:
// /mnt/my\040disk becomes /mnt/my disk. The output is bounded by capacity and checked as a safe
// absolute path after unescaping.
std::optional<std::string_view> unescapeMountField(std::string_view field, char* out, size_t capacity) {
  size_t length = 0;
  for (size_t i = 0; i < field.size(); ++i) {
    char byte = field[i];
    if (byte == '\\') {
      if (field.size() - i - 1 < 3) return std::nullopt;
      std::string_view code = field.substr(i + 1, 3);
      if (code == "040") byte = ' ';
      else if (code == "011") byte = '\t';
      else if (code == "012") byte = '\n';
      else if (code == "134") byte = '\\';
      else return std::nullopt;
      i += 3;
    }
    if (length == capacity) return std::nullopt;
    out[length++] = byte;
  }
  std::string_view result(out, length);
  if (!isSafeAbsolutePath(result)) return std::nullopt;
  return result;
}

// Multiplies in 128 bits so quota × 1000 cannot overflow, caps the result at UINT64_MAX and raises
// a tiny positive quota to 1. 50000 over 100000 gives 500 millicpus, and 1 over 100000 gives 1. A
// non-numeric or zero quota yields unknown.
HostFact parseCpuQuota(std::string_view quota, std::string_view period) {
  std::optional<uint64_t> quotaValue = parseDecimal(trimWhitespace(quota));
  std::optional<uint64_t> periodValue = parseDecimal(trimWhitespace(period));
  if (!quotaValue || !periodValue || *quotaValue == 0 || *periodValue == 0) return {};
  unsigned __int128 millicpus = static_cast<unsigned __int128>(*quotaValue) * 1000 / *periodValue;
  if (millicpus > UINT64_MAX) return HostFact::known(UINT64_MAX);
  return HostFact::known(millicpus == 0 ? 1 : static_cast<uint64_t>(millicpus));
}

// Returns without touching the probe when either proc file cannot be read. Both buffers live until
// the scan ends, since every group path and mount field is a view into them. An invalid cgroup
// file still lets the walk lower facts, but the result is then reported as not observed.
void discoverCgroupLimits(ResourceProbe& probe, const HostRoots& roots) {
  std::array<char, kCgroupFileBytes> cgroupBuffer;
  Result<size_t> cgroupRead = readSmallFile(roots.proc + "/self/cgroup", cgroupBuffer.data(), cgroupBuffer.size());
  if (!cgroupRead.ok()) return;
  std::array<char, kMountinfoBytes> mountinfoBuffer;
  Result<size_t> mountinfoRead =
      readSmallFile(roots.proc + "/self/mountinfo", mountinfoBuffer.data(), mountinfoBuffer.size());
  if (!mountinfoRead.ok()) return;
  std::string_view cgroupText(cgroupBuffer.data(), *cgroupRead);
  std::string_view mountinfo(mountinfoBuffer.data(), *mountinfoRead);

  Discovery discovery(probe, roots.mountPrefix, cgroupFileIsValid(cgroupText));
  for (const Controller& controller : kControllers) {
    std::optional<std::string_view> groupPath = groupPathFor(cgroupText, controller);
    if (groupPath) discovery.scanMounts(mountinfo, controller, *groupPath);
  }
  probe.constraintsObserved = discovery.observed();
}

}  // namespace vex
