/*
 * Tests the host resource probe against the running machine and against fake proc and sys trees
 * built in temporary directories, along with its parsing helpers fed literal text. writeTree
 * creates the parent directories first, so each fake file can sit at any depth. The real-host test
 * mostly checks relations between facts rather than fixed numbers, while the table tests pin exact
 * parse results and the inputs that must be rejected. FakeTopology and HostRoots point the probe
 * at the fake trees instead of the real ones.
 */
#include "pipeline/resource_probe.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include "core/system_io.h"
#include "support/run_program.h"

namespace vex {
namespace {

using vex::testing::TempDir;

void writeTree(const std::string& path, std::string_view contents) {
  // The parent is everything before the last slash of the path.
  vex::testing::makeDirs(path.substr(0, path.rfind('/')));
  vex::testing::writeFile(path, contents);
}

TEST(ResourceProbe, ReadsTheRealHost) {
  ResourceProbe probe = probeResources();
  EXPECT_TRUE(probe.logicalCpus.isKnown());
  ASSERT_TRUE(probe.affinityCpus.isKnown());
  // The affinity count has to match availableCpuCount, not the number of installed CPUs.
  EXPECT_EQ(probe.affinityCpus.value, availableCpuCount()) << "from the affinity mask, not the installed CPUs";
  EXPECT_LE(probe.affinityCpus.value, probe.logicalCpus.value);
  EXPECT_EQ(probe.pageSize.value, static_cast<uint64_t>(sysconf(_SC_PAGESIZE)));
  EXPECT_TRUE(probe.installedMemory.isKnown());
  EXPECT_TRUE(probe.availableMemory.isKnown());
  EXPECT_LE(probe.availableMemory.value, probe.installedMemory.value);
  // The physical core count may be unknown on a host whose topology cannot be read, so it is only
  // bounded when it is known.
  if (probe.physicalCores.isKnown()) {
    EXPECT_GE(probe.physicalCores.value, 1u);
    EXPECT_LE(probe.physicalCores.value, probe.affinityCpus.value);
  }
  // This call is given no destination, and the storage class and destination space come back
  // unknown.
  EXPECT_EQ(probe.storageClass, StorageClass::Unknown);
  EXPECT_FALSE(probe.destinationSpace.isKnown());
  EXPECT_EQ(architectureName(probe.architecture), "x86_64");
}

// Ranges are inclusive and joined by commas: 0-3,8 counts 4+1 = 5, and 0-3,8,10-11 counts 4+1+2 =
// 7 with the surrounding whitespace ignored. The rejected lists are overlapping ranges, descending
// order, open ranges, a trailing comma, empty text, reversed ranges, a double dash, non-digits,
// and 0 to 2^64-1, whose count of 2^64 does not fit in 64 bits.
TEST(ResourceProbe, CountsCpuLists) {
  struct Case {
    std::string_view text;
    std::optional<uint64_t> count;
  } cases[] = {
      {"0-3,8", 5},     {" 0-3,8,10-11\n", 7}, {"5", 1},         {"0 - 3", 4},       {"0-3,2-5", std::nullopt},
      {"3,1", std::nullopt}, {"1-", std::nullopt}, {"0-3,", std::nullopt}, {"", std::nullopt}, {"2-1", std::nullopt},
      {"1-2-3", std::nullopt}, {"x", std::nullopt}, {"0-18446744073709551615", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(countCpuList(c.text), c.count) << c.text;
}

// The value is kilobytes times 1024, so 123 kB becomes 125952. A tab or CRLF is accepted, while a
// missing or other unit, trailing words and non-digits are refused. The first matching key
// decides, the key must match exactly, and 2^54 kB is refused because multiplying by 1024 would
// reach 2^64.
TEST(ResourceProbe, ParsesStatusKilobytes) {
  struct Case {
    std::string_view text;
    std::optional<uint64_t> bytes;
  } cases[] = {
      {"MemTotal: 1 kB\nMemAvailable:     123 kB\n", 125952},
      {"MemAvailable:\t123 kB\r\n", 125952},
      {"MemAvailable: 123\n", std::nullopt},
      {"MemAvailable: 123 kB extra\n", std::nullopt},
      {"MemAvailable: 12a kB\n", std::nullopt},
      {"MemAvailable: 123 MB\n", std::nullopt},
      {"MemAvailable: x kB\nMemAvailable: 5 kB\n", std::nullopt},  // the first match decides
      {"MemAvailableX: 5 kB\n", std::nullopt},
      {"MemAvailable: 18014398509481984 kB\n", std::nullopt},  // 2^54 kB
  };
  for (const Case& c : cases) {
    HostFact fact = parseStatusKilobytes(c.text, "MemAvailable");
    EXPECT_EQ(fact.isKnown(), c.bytes.has_value()) << c.text;
    if (c.bytes) {
      EXPECT_EQ(fact.value, *c.bytes) << c.text;
    }
  }
}

// With VmSize 1000 kB and VmData 400 kB, a data limit of 1024 kB leaves 624 kB, and an
// address-space limit of 2048 kB leaves 1048 kB. With both limits set, the smaller result wins:
// min(1048, 500-400) = 100 kB. A limit below current use gives a known 0, not unknown.
TEST(ResourceProbe, ProcessHeadroomTakesTheTighterLimit) {
  std::string_view status = "VmSize:  1000 kB\nVmData:   400 kB\n";
  EXPECT_TRUE(processMemoryHeadroom(status, std::nullopt, std::nullopt).isUnknown());
  EXPECT_EQ(processMemoryHeadroom(status, std::nullopt, 1024 * 1024).value, 1024u * 1024 - 400 * 1024)
      << "an unlimited address space leaves the data limit alone";
  EXPECT_EQ(processMemoryHeadroom(status, 2048 * 1024, std::nullopt).value, 1048u * 1024);
  EXPECT_EQ(processMemoryHeadroom(status, 2048 * 1024, 500 * 1024).value, 100u * 1024);
  HostFact over = processMemoryHeadroom(status, std::nullopt, 300 * 1024);
  EXPECT_TRUE(over.isKnown());
  EXPECT_EQ(over.value, 0u);
}

TEST(ResourceProbe, ReadSmallFileLimits) {
  TempDir dir;
  char buffer[8];
  writeTree(dir / "eight", "12345678");
  writeTree(dir / "nine", "123456789");
  // With an 8-byte buffer, a file of exactly 8 bytes fits and its size is returned, while 9 bytes
  // is InputTooLong.
  EXPECT_EQ(*readSmallFile(dir / "eight", buffer, sizeof buffer), 8u);
  EXPECT_EQ(readSmallFile(dir / "nine", buffer, sizeof buffer).error(), ErrorCode::InputTooLong);
  EXPECT_EQ(readSmallFile(dir / "absent", buffer, sizeof buffer).error(), ErrorCode::FileNotFound);
  EXPECT_EQ(readSmallFile(dir.path(), buffer, sizeof buffer).error(), ErrorCode::ReadFailed) << "a directory";
  EXPECT_EQ(readSmallFile(std::string(5000, 'a'), buffer, sizeof buffer).error(), ErrorCode::PathTooLong);
}

// Writes per-CPU package and core id files under devices/system/cpu/cpuN/topology inside a
// temporary root, which is passed to countPhysicalCores.
class FakeTopology {
 public:
  void cpu(int number, int package, int core) {
    std::string base = dir / ("devices/system/cpu/cpu" + std::to_string(number) + "/topology/");
    writeTree(base + "physical_package_id", std::to_string(package) + "\n");
    writeTree(base + "core_id", std::to_string(core) + "\n");
  }
  TempDir dir;
};

TEST(ResourceProbe, PhysicalCoresCountDistinctPackageAndCorePairs) {
  FakeTopology topology;
  topology.cpu(0, 0, 0);
  topology.cpu(1, 0, 1);
  topology.cpu(2, 0, 0);  // a hyper-thread of cpu 0
  topology.cpu(3, 1, 0);  // same core id, other package
  // The pairs are (0,0), (0,1), (0,0) and (1,0), which gives 3 distinct cores; CPUs 0 and 2 share
  // (0,0), so they count as 1.
  EXPECT_EQ(countPhysicalCores("0-3", topology.dir.path()).value, 3u);
  EXPECT_EQ(countPhysicalCores("0,2", topology.dir.path()).value, 1u);
  // One CPU without topology makes the whole count unknown rather than partial.
  EXPECT_TRUE(countPhysicalCores("0-4", topology.dir.path()).isUnknown()) << "cpu 4 has no topology";
  EXPECT_TRUE(countPhysicalCores("0-256", topology.dir.path()).isUnknown()) << "257 CPUs";
  // A core id that does not parse also makes the count unknown.
  writeTree(topology.dir / "devices/system/cpu/cpu1/topology/core_id", "x\n");
  EXPECT_TRUE(countPhysicalCores("0-1", topology.dir.path()).isUnknown());
}

TEST(ResourceProbe, FakeProcTreeFacts) {
  TempDir dir;
  HostRoots roots{dir / "proc", dir / "sys", dir.path()};
  writeTree(dir / "proc/meminfo", "MemTotal: 2048 kB\nMemAvailable: 1024 kB\n");
  // Only meminfo exists, so the memory facts are known while headroom and physical cores stay
  // unknown. Affinity stays known even though the tree has no CPU files, and constraintsObserved
  // stays false.
  ResourceProbe probe = probeResources(roots);
  EXPECT_EQ(probe.installedMemory.value, 2048u * 1024);
  EXPECT_EQ(probe.availableMemory.value, 1024u * 1024);
  EXPECT_TRUE(probe.processMemoryHeadroom.isUnknown()) << "no status file";
  EXPECT_TRUE(probe.physicalCores.isUnknown()) << "no topology files";
  EXPECT_TRUE(probe.affinityCpus.isKnown());
  EXPECT_FALSE(probe.constraintsObserved);

  // A file larger than the read buffer makes the fact unknown, even though its first line is
  // valid.
  writeTree(dir / "proc/meminfo", "MemTotal: 2048 kB\n" + std::string(16384, ' '));
  probe = probeResources(roots);
  EXPECT_TRUE(probe.installedMemory.isUnknown()) << "larger than its buffer";
}

TEST(ResourceProbe, DestinationSpaceAndDevice) {
  TempDir dir;
  ResourceProbe probe;
  // With both paths in the same directory, the same-device check is true; against /proc/self,
  // which is on a different filesystem, it is false.
  probeDestinationSpace(probe, dir.path(), dir.path());
  EXPECT_TRUE(probe.destinationSpace.isKnown());
  EXPECT_EQ(probe.sameDevice, true);
  probeDestinationSpace(probe, "/proc/self", dir.path());
  EXPECT_EQ(probe.sameDevice, false);

  ResourceProbe tooLong;
  // A path that is too long or missing leaves the space unknown and sameDevice unset rather than
  // false.
  probeDestinationSpace(tooLong, dir.path(), "/" + std::string(4095, 'a'));
  EXPECT_TRUE(tooLong.destinationSpace.isUnknown());
  EXPECT_FALSE(tooLong.sameDevice.has_value());
  ResourceProbe missing;
  probeDestinationSpace(missing, dir.path(), dir / "absent");
  EXPECT_TRUE(missing.destinationSpace.isUnknown());
  EXPECT_FALSE(missing.sameDevice.has_value());
}

}  // namespace
}  // namespace vex
