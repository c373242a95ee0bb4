/*
 * Tests discoverCgroupLimits against a fake host built inside a temporary directory. FakeHost
 * writes the cgroup membership file, mountinfo and control-group files under that directory, and
 * HostRoots points discovery there instead of at the real /proc and /sys. The cases cover unified
 * (version 2), version 1 and hybrid layouts. They check how limits from nested levels fold
 * together and which bad inputs clear constraintsObserved. The last test covers the path, escape
 * and quota-parsing helpers directly.
 */
#include "pipeline/cgroup_limits.h"

#include <gtest/gtest.h>

#include <string>

#include "support/run_program.h"

namespace vex {
namespace {

using vex::testing::TempDir;

// A fake host: /proc/self/cgroup, /proc/self/mountinfo and control-group
// files, all below one test directory.
class FakeHost {
 public:
  // roots is built from dir, so dir must stay declared before roots for it to be constructed
  // first.
  FakeHost() : roots{dir / "proc", dir / "sys", dir.path()} {}

  void cgroup(std::string_view text) { put("/proc/self/cgroup", text); }
  void mountinfo(std::string_view text) { put("/proc/self/mountinfo", text); }
  // A file at an absolute path of the fake host.
  void put(const std::string& path, std::string_view contents) {
    std::string full = dir.path() + path;
    // Creates the parent directories first, so put works at any depth.
    vex::testing::makeDirs(full.substr(0, full.rfind('/')));
    vex::testing::writeFile(full, contents);
  }

  ResourceProbe discover() const {
    ResourceProbe probe;
    discoverCgroupLimits(probe, roots);
    return probe;
  }

  TempDir dir;
  HostRoots roots;
};

std::string mountLine(std::string_view root, std::string_view mountPoint, std::string_view type,
                      std::string_view superOptions) {
  // Builds a mountinfo line where the root and mount point are fields four and five, and the
  // filesystem type and super options follow the "-" separator. The type is also used as the
  // source field.
  return "30 22 0:26 " + std::string(root) + " " + std::string(mountPoint) + " rw,nosuid,nodev shared:4 - " +
         std::string(type) + " " + std::string(type) + " " + std::string(superOptions) + "\n";
}

const std::string kUnifiedMount = mountLine("/", "/sys/fs/cgroup", "cgroup2", "rw,nsdelegate");

void expectFact(const HostFact& fact, std::optional<uint64_t> value) {
  EXPECT_EQ(fact.isKnown(), value.has_value());
  if (value) {
    EXPECT_EQ(fact.value, *value);
  }
}

// 150000/100000 gives 1500 millicpus, and the scope's "max" adds no limit. Memory folds to the 4
// GiB of user.slice. Headroom is the smallest of limit minus current over all levels: 4 GiB − 1
// GiB = 3 GiB beats 8 GiB − 4 GiB = 4 GiB.
TEST(CgroupLimits, UnifiedHierarchyFoldsTheSmallestLimitOfEveryLevel) {
  FakeHost host;
  host.cgroup("0::/user.slice/a.scope\n");
  host.mountinfo("25 1 8:1 / / rw - ext4 /dev/sda1 rw\n" + kUnifiedMount);
  const std::string top = "/sys/fs/cgroup";
  host.put(top + "/cgroup.controllers", "cpuset cpu io memory pids\n");
  host.put(top + "/cpuset.cpus.effective", "0-15\n");
  host.put(top + "/user.slice/cgroup.controllers", "cpuset cpu memory\n");
  host.put(top + "/user.slice/cpu.max", "150000 100000\n");
  host.put(top + "/user.slice/cpuset.cpus.effective", "0-7\n");
  host.put(top + "/user.slice/memory.max", "4294967296\n");
  host.put(top + "/user.slice/memory.current", "1073741824\n");
  host.put(top + "/user.slice/a.scope/cgroup.controllers", "cpu memory\n");
  host.put(top + "/user.slice/a.scope/cpu.max", "max 100000\n");
  host.put(top + "/user.slice/a.scope/memory.max", "8589934592\n");
  host.put(top + "/user.slice/a.scope/memory.current", "4294967296\n");

  ResourceProbe probe = host.discover();
  EXPECT_TRUE(probe.constraintsObserved);
  expectFact(probe.quotaMillicpus, 1500);
  // The cpuset narrows from 0-15 at the top to 0-7, which gives 8 CPUs.
  expectFact(probe.cpusetCpus, 8);
  expectFact(probe.containerMemoryLimit, 4294967296);
  expectFact(probe.containerMemoryHeadroom, 3221225472);
}

TEST(CgroupLimits, NamespacedRootReadsTheMountTwice) {
  FakeHost host;
  host.cgroup("0::/\n");
  host.mountinfo(kUnifiedMount);
  host.put("/sys/fs/cgroup/cgroup.controllers", "cpu memory\n");
  host.put("/sys/fs/cgroup/cpu.max", "50000 100000\n");
  // A memory.max of "max" leaves the memory limit unknown, yet the result stays consistent.
  host.put("/sys/fs/cgroup/memory.max", "max\n");
  ResourceProbe probe = host.discover();
  EXPECT_TRUE(probe.constraintsObserved);
  expectFact(probe.quotaMillicpus, 500);
  expectFact(probe.containerMemoryLimit, std::nullopt);

  // The first read is not at the root, so a missing limit file there counts.
  FakeHost bare;
  bare.cgroup("0::/\n");
  bare.mountinfo(kUnifiedMount);
  bare.put("/sys/fs/cgroup/cgroup.controllers", "cpu\n");
  // The controllers file names cpu, but no cpu.max exists, and that missing file counts as an
  // inconsistency.
  EXPECT_FALSE(bare.discover().constraintsObserved);
}

TEST(CgroupLimits, CpuMaxForms) {
  struct Case {
    std::string_view text;
    bool consistent;
    std::optional<uint64_t> millicpus;
  } cases[] = {
      {"max 100000\n", true, std::nullopt}, {"50000 100000\n", true, 500}, {"1 1000000\n", true, 1},
      {"max 0\n", false, std::nullopt},     {"max\n", false, std::nullopt}, {"max 100000 5\n", false, std::nullopt},
      {"50000\n", false, std::nullopt},     {"50000 0\n", false, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FakeHost host;
    host.cgroup("0::/job\n");
    host.mountinfo(kUnifiedMount);
    host.put("/sys/fs/cgroup/cgroup.controllers", "cpu\n");
    host.put("/sys/fs/cgroup/job/cgroup.controllers", "cpu\n");
    host.put("/sys/fs/cgroup/job/cpu.max", c.text);
    ResourceProbe probe = host.discover();
    EXPECT_EQ(probe.constraintsObserved, c.consistent);
    expectFact(probe.quotaMillicpus, c.millicpus);
  }
}

TEST(CgroupLimits, MemoryMaxOfMaxSkipsTheUsageAndOverUsedLimitsLeaveNoHeadroom) {
  FakeHost host;
  host.cgroup("0::/a/b\n");
  host.mountinfo(kUnifiedMount);
  host.put("/sys/fs/cgroup/cgroup.controllers", "memory\n");
  host.put("/sys/fs/cgroup/a/cgroup.controllers", "memory\n");
  // Usage of 1500 over a limit of 1000 gives a headroom of 0 rather than a wrapped value.
  host.put("/sys/fs/cgroup/a/memory.max", "1000\n");
  host.put("/sys/fs/cgroup/a/memory.current", "1500\n");
  host.put("/sys/fs/cgroup/a/b/cgroup.controllers", "memory\n");
  host.put("/sys/fs/cgroup/a/b/memory.max", "max\n");  // no memory.current here: not read
  ResourceProbe probe = host.discover();
  EXPECT_TRUE(probe.constraintsObserved);
  expectFact(probe.containerMemoryLimit, 1000);
  expectFact(probe.containerMemoryHeadroom, 0);

  // An unparsable usage at a level whose limit is set makes the result inconsistent.
  host.put("/sys/fs/cgroup/a/memory.current", "lots\n");
  EXPECT_FALSE(host.discover().constraintsObserved);
}

// A version 1 host, also carrying a unified mount (the hybrid layout).
void hybridHost(FakeHost& host, std::string_view quota) {
  host.cgroup(
      "12:cpuset:/\n"
      "5:memory:/job\n"
      "3:cpu,cpuacct:/job\n"
      "1:name=systemd:/job\n"
      "0::/job\n");
  host.mountinfo(mountLine("/", "/sys/fs/cgroup", "tmpfs", "rw,mode=755") +
                 mountLine("/", "/sys/fs/cgroup/unified", "cgroup2", "rw") +
                 mountLine("/", "/sys/fs/cgroup/cpu,cpuacct", "cgroup", "rw,cpu,cpuacct") +
                 mountLine("/", "/sys/fs/cgroup/cpuset", "cgroup", "rw,cpuset") +
                 mountLine("/", "/sys/fs/cgroup/memory", "cgroup", "rw,memory") +
                 mountLine("/", "/sys/fs/cgroup/systemd", "cgroup", "rw,name=systemd"));
  host.put("/sys/fs/cgroup/unified/cgroup.controllers", "");
  host.put("/sys/fs/cgroup/unified/job/cgroup.controllers", "");
  for (std::string_view level : {"", "/job"}) {
    std::string cpu = "/sys/fs/cgroup/cpu,cpuacct" + std::string(level);
    host.put(cpu + "/cpu.cfs_quota_us", level.empty() ? "-1\n" : quota);
    host.put(cpu + "/cpu.cfs_period_us", "100000\n");
    std::string memory = "/sys/fs/cgroup/memory" + std::string(level);
    // The root level's very large limit loses to the 512 MiB at /job, and 512 MiB − 256 MiB gives
    // 256 MiB of headroom.
    host.put(memory + "/memory.limit_in_bytes", level.empty() ? "9223372036854771712\n" : "536870912\n");
    host.put(memory + "/memory.usage_in_bytes", "268435456\n");
  }
  host.put("/sys/fs/cgroup/cpuset/cpuset.cpus", "0-3\n");
}

TEST(CgroupLimits, HybridLayoutReadsTheVersionOneControllers) {
  FakeHost host;
  hybridHost(host, "250000\n");
  ResourceProbe probe = host.discover();
  EXPECT_TRUE(probe.constraintsObserved);
  expectFact(probe.quotaMillicpus, 2500);
  expectFact(probe.cpusetCpus, 4);
  expectFact(probe.containerMemoryLimit, 536870912);
  expectFact(probe.containerMemoryHeadroom, 268435456);

  FakeHost noQuota;
  hybridHost(noQuota, "-1\n");
  probe = noQuota.discover();
  EXPECT_TRUE(probe.constraintsObserved);
  expectFact(probe.quotaMillicpus, std::nullopt);

  FakeHost zeroQuota;
  hybridHost(zeroQuota, "0\n");
  // A quota of -1 is read as no limit, but a quota of 0 makes discovery inconsistent.
  EXPECT_FALSE(zeroQuota.discover().constraintsObserved);
}

TEST(CgroupLimits, UnlimitedVersionOneMemoryIsStillAKnownLimit) {
  FakeHost host;
  host.cgroup("4:memory:/\n");
  host.mountinfo(mountLine("/", "/sys/fs/cgroup/memory", "cgroup", "rw,memory"));
  host.put("/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n");
  host.put("/sys/fs/cgroup/memory/memory.usage_in_bytes", "1000\n");
  ResourceProbe probe = host.discover();
  EXPECT_TRUE(probe.constraintsObserved);
  // The version 1 "unlimited" value is kept as a known limit. It is not treated as absent.
  expectFact(probe.containerMemoryLimit, 9223372036854771712u);
}

TEST(CgroupLimits, ContainerRootsAndEscapedMountPoints) {
  // A version 1 mount whose root is the container's own group, beside a mount
  // of another subtree that does not concern this process.
  FakeHost host;
  host.cgroup("3:cpu:/docker/abc\n");
  // Only the mount whose root matches the process's group applies, and its mount point is then
  // that group's directory. The mount of /docker/other is ignored.
  host.mountinfo(mountLine("/docker/other", "/elsewhere", "cgroup", "rw,cpu") +
                 mountLine("/docker/abc", "/sys/fs/cgroup/my\\040cpu", "cgroup", "rw,cpu"));
  // The \040 in mountinfo decodes to a space, so the files are written under the decoded name.
  host.put("/sys/fs/cgroup/my cpu/cpu.cfs_quota_us", "50000\n");
  host.put("/sys/fs/cgroup/my cpu/cpu.cfs_period_us", "100000\n");
  ResourceProbe probe = host.discover();
  EXPECT_TRUE(probe.constraintsObserved);
  expectFact(probe.quotaMillicpus, 500);

  FakeHost badEscape;
  badEscape.cgroup("3:cpu:/\n");
  // The unescaper refuses this escape, so the mount cannot be used.
  badEscape.mountinfo(mountLine("/", "/sys/fs/cgroup/my\\041cpu", "cgroup", "rw,cpu"));
  EXPECT_FALSE(badEscape.discover().constraintsObserved);
}

TEST(CgroupLimits, WalksAtMostSixtyFourLevels) {
  for (int depth : {63, 64}) {
    SCOPED_TRACE(depth);
    FakeHost host;
    std::string group;
    // Depth 63 plus the mount point itself makes 64 directories. At depth 64 the walk fails
    // outright, and no quota is reported.
    for (int i = 0; i < depth; ++i) group += "/d";
    host.cgroup("3:cpu:" + group + "\n");
    host.mountinfo(mountLine("/", "/cg", "cgroup", "rw,cpu"));
    std::string level = "/cg";
    for (int i = 0; i <= depth; ++i) {
      // The mount point itself carries the smallest quota.
      host.put(level + "/cpu.cfs_quota_us", i == 0 ? "10000\n" : "-1\n");
      host.put(level + "/cpu.cfs_period_us", "100000\n");
      level += "/d";
    }
    ResourceProbe probe = host.discover();
    EXPECT_EQ(probe.constraintsObserved, depth == 63);
    expectFact(probe.quotaMillicpus, depth == 63 ? std::optional<uint64_t>(100) : std::nullopt);
  }
}

TEST(CgroupLimits, MissingOrMalformedInputs) {
  FakeHost noFiles;
  EXPECT_FALSE(noFiles.discover().constraintsObserved);

  FakeHost noMountinfo;
  noMountinfo.cgroup("0::/\n");
  EXPECT_FALSE(noMountinfo.discover().constraintsObserved);

  FakeHost noMatchingMount;
  noMatchingMount.cgroup("0::/\n");
  noMatchingMount.mountinfo("25 1 8:1 / / rw - ext4 /dev/sda1 rw\n");
  EXPECT_FALSE(noMatchingMount.discover().constraintsObserved);

  // A malformed line still lets the limits be read, but not be trusted.
  FakeHost malformed;
  malformed.cgroup("0::/\nnot a cgroup line\n");
  malformed.mountinfo(kUnifiedMount);
  malformed.put("/sys/fs/cgroup/cgroup.controllers", "cpu\n");
  malformed.put("/sys/fs/cgroup/cpu.max", "200000 100000\n");
  ResourceProbe probe = malformed.discover();
  // The quota is still read (200000/100000 gives 2000), but the malformed membership line marks
  // the probe unobserved.
  EXPECT_FALSE(probe.constraintsObserved);
  expectFact(probe.quotaMillicpus, 2000);

  FakeHost unsafe;
  // A group path containing ".." is refused before any file is read.
  unsafe.cgroup("0::/../escape\n");
  unsafe.mountinfo(kUnifiedMount);
  EXPECT_FALSE(unsafe.discover().constraintsObserved);
}

TEST(CgroupLimits, PathAndFieldHelpers) {
  EXPECT_TRUE(isSafeAbsolutePath("/"));
  EXPECT_TRUE(isSafeAbsolutePath("//a//b/"));
  // Components that merely contain dots are allowed, and only "." and ".." components are refused.
  EXPECT_TRUE(isSafeAbsolutePath("/a/.b/c.."));
  for (std::string_view bad : {"", "a/b", "/a/./b", "/a/..", "/.."}) EXPECT_FALSE(isSafeAbsolutePath(bad)) << bad;

  char out[16];
  // Each escape is a backslash followed by exactly three octal digits. Too few digits or a
  // non-digit fails.
  EXPECT_EQ(unescapeMountField("/a\\040b\\011\\012\\134", out, sizeof out), std::string_view("/a b\t\n\\"));
  EXPECT_FALSE(unescapeMountField("/a\\04", out, sizeof out));
  EXPECT_FALSE(unescapeMountField("/a\\x41", out, sizeof out));
  // The output buffer needs no terminator: 16 bytes fit exactly, and 17 do not.
  EXPECT_FALSE(unescapeMountField("/0123456789abcdef", out, sizeof out)) << "17 bytes into 16";
  EXPECT_TRUE(unescapeMountField("/0123456789abcde", out, sizeof out));

  // Surrounding whitespace is trimmed. A quota of UINT64_MAX with a period of 1 saturates rather
  // than overflowing when scaled to millicpus.
  EXPECT_EQ(parseCpuQuota(" 18446744073709551615 ", "1").value, UINT64_MAX);
  // A zero quota and a -1 quota both parse as unknown.
  EXPECT_TRUE(parseCpuQuota("0", "100000").isUnknown());
  EXPECT_TRUE(parseCpuQuota("-1", "100000").isUnknown());
}

}  // namespace
}  // namespace vex
