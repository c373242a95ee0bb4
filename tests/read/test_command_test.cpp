// The test command: its resource plan, its reports, and `vex test` run as a
// user would on hand-made archives.
#include "read/test_command.h"

#include <gtest/gtest.h>

#include <string>

#include "core/system_io.h"
#include "support/chunked_archive_maker.h"
#include "support/run_program.h"
#include "support/vex_runner.h"

namespace vex {
namespace {

using testing::ChunkedArchiveMaker;
using testing::DeltaStream;
using testing::runVex;
using testing::splitLines;
using testing::TempDir;

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

// Describes a host with the given CPU count, both logical and by affinity; available memory is set
// only when given, and is otherwise left unknown.
ResourceProbe hostWith(uint64_t cpus, std::optional<uint64_t> availableMemory) {
  ResourceProbe probe;
  probe.logicalCpus = HostFact::known(cpus);
  probe.affinityCpus = HostFact::known(cpus);
  probe.constraintsObserved = true;
  if (availableMemory) probe.availableMemory = HostFact::known(*availableMemory);
  return probe;
}

TEST(TestResources, MemoryBoundAndWorkers) {
  struct Case {
    const char* name;
    ResourceProbe probe;
    uint64_t memoryLimit;
    uint64_t spoolLimit;
    std::optional<uint8_t> workers;  // none: automatic
    uint64_t bound;
    uint8_t chosen;
    ErrorCode error;
  } cases[] = {
      {"host memory lowers the bound", hostWith(4, 512 * kMiB), kGiB, kGiB, std::nullopt, 512 * kMiB, 4,
       ErrorCode::None},
      {"unknown host memory", hostWith(4, std::nullopt), kGiB, kGiB, std::nullopt, kGiB, 4, ErrorCode::None},
      {"small bound, one worker", hostWith(4, std::nullopt), 32 * kMiB, kGiB, std::nullopt, 32 * kMiB, 1,
       ErrorCode::None},
      {"automatic count capped at 8", hostWith(16, std::nullopt), kGiB, kGiB, std::nullopt, kGiB, 8, ErrorCode::None},
      {"explicit count within the CPUs", hostWith(2, std::nullopt), kGiB, kGiB, 2, kGiB, 2, ErrorCode::None},
      {"explicit count above the CPUs", hostWith(2, std::nullopt), kGiB, kGiB, 8, 0, 0, ErrorCode::CpuBudgetExceeded},
      {"no memory at all", hostWith(2, 0), kGiB, kGiB, std::nullopt, 0, 0, ErrorCode::MemoryBudgetExceeded},
      {"zero spool limit", hostWith(2, std::nullopt), kGiB, 0, std::nullopt, 0, 0, ErrorCode::InvalidSpoolLimit},
  };
  for (const Case& c : cases) {
    TestOptions options;
    options.memoryLimit = c.memoryLimit;
    options.spoolLimit = c.spoolLimit;
    // Without an explicit count the plan chooses its own; the value 1 is only a filler in that
    // case.
    options.workersAuto = !c.workers;
    options.workers = c.workers.value_or(1);
    auto resources = planTestResources(c.probe, options);
    if (c.error == ErrorCode::None) {
      ASSERT_TRUE(resources.ok()) << c.name;
      EXPECT_EQ(resources->memoryBound, c.bound) << c.name;
      EXPECT_EQ(resources->workers, c.chosen) << c.name;
    } else {
      ASSERT_FALSE(resources.ok()) << c.name;
      EXPECT_EQ(resources.error(), c.error) << c.name;
    }
  }
  // Less than one CPU counts as one, estimated or known.
  ResourceProbe fraction = hostWith(4, std::nullopt);
  // A quota of 500 millicpus is half a CPU, and the plan rounds it up to one worker; an empty
  // probe, with nothing known, also gives one.
  fraction.quotaMillicpus = HostFact::known(500);
  TestOptions automatic;
  automatic.workersAuto = true;
  EXPECT_EQ(planTestResources(fraction, automatic)->workers, 1);
  EXPECT_EQ(planTestResources(ResourceProbe{}, automatic)->workers, 1);
}

TEST(TestReports, TextAndJsonForms) {
  // In order: archive path, integrity, storage, chunks, file bytes, the ok flag, the flag that
  // switches the worker fields on, workers selected and workers unavailable.
  TestReport parallel{"dir/a \"b\"\n.vex", "sha256-prefix-16", "chunked", 12, 3456, true, true, 4, 1};
  // Runs a report writer into a StringWriter, requires both the write and the flush to succeed,
  // and returns the collected text.
  auto written = [](auto writer, const TestReport& report) {
    StringWriter out;
    EXPECT_TRUE(writer(report, out).ok());
    EXPECT_TRUE(out.flush().ok());
    return out.take();
  };
  // The text form keeps the quotes in the name but writes the newline as \x0a; the JSON form below
  // escapes both.
  EXPECT_EQ(written(writeTestReportText, parallel),
            "archive: dir/a \"b\"\\x0a.vex\nok: true\nmanifest_integrity: sha256-prefix-16\nstorage: chunked\n"
            "chunks: 12\nfile_bytes: 3456\nworkers_selected: 4\nworkers_unavailable: 1\n");
  // In JSON the two worker fields come first, and the remaining keys follow in alphabetical order.
  EXPECT_EQ(written(writeTestReportJson, parallel),
            "{\n  \"workers_selected\": 4,\n  \"workers_unavailable\": 1,\n  \"archive\": \"dir/a \\\"b\\\"\\n.vex\",\n"
            "  \"chunks\": 12,\n  \"file_bytes\": 3456,\n  \"manifest_integrity\": \"sha256-prefix-16\",\n"
            "  \"ok\": true,\n  \"storage\": \"chunked\"\n}\n");

  TestReport sequential{"a.vex", "unverified-legacy-footer", "chunked", 3, 0, true, false, 0, 0};
  const std::string plain = written(writeTestReportJson, sequential);
  // When the worker flag is false, both worker fields are left out and the object opens with
  // "archive".
  EXPECT_EQ(plain.find("workers"), std::string::npos);
  EXPECT_EQ(plain.rfind("{\n  \"archive\": \"a.vex\",\n", 0), 0u);
}

// Every stored chunk form in one small archive.
ChunkedArchiveMaker everyForm() {
  ChunkedArchiveMaker maker;
  std::string text;
  // Builds at least 20000 bytes of repetitive text, which gives the compressed chunk forms
  // material to work with.
  for (int i = 0; text.size() < 20000; ++i) text += "line " + std::to_string(i * 7919 % 1000) + " of the fixture\n";
  maker.addDictionary(3, text.substr(0, 3000));
  // Chunk ids run in the order of creation: raw 0, zstd 1, dictionary frame 2, duplicate 3, patch
  // 4, delta 5. The dictionary itself takes no chunk id, so the two files cover all six chunks.
  const uint64_t raw = maker.addRaw(text.substr(0, 8000));
  const uint64_t zstd = maker.addZstd(text.substr(8000));
  maker.addDictFrame(text.substr(2000, 5000), 3);
  maker.addDuplicate(raw);
  std::string patched = text.substr(0, 8000);
  // The patch target differs from the raw chunk only in three bytes at offset 4000.
  patched.replace(4000, 3, "###");
  maker.addPatch(raw, patched);
  const std::string& basis = maker.rawBytes(zstd);
  // The delta output is 4 + 3000 + 64 = 3068 bytes, built from the zstd chunk's raw bytes; the
  // last argument is the expected result.
  maker.addDelta(zstd, DeltaStream().insert("new ").copy(50, 3000).run('.', 64).end().bytes(),
                 "new " + basis.substr(50, 3000) + std::string(64, '.'));
  maker.addDir("docs");
  maker.addFile("docs/a.txt", {0, 1});
  maker.addFile("docs/b.txt", {2, 3, 4, 5});
  return maker;
}

class TestCommandRun : public ::testing::Test {
 protected:
  TempDir dir;
};

TEST_F(TestCommandRun, ReportsEveryChunkFormInTextAndJson) {
  ChunkedArchiveMaker maker = everyForm();
  const std::string path = maker.writeTo(dir / "forms.vex");
  auto text = runVex({"test", path});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  // Six chunks and no worker lines: because forms other than RAW and ZSTD_FRAME are present,
  // verification is not reported as parallel.
  EXPECT_EQ(text.out, "archive: " + path + "\nok: true\nmanifest_integrity: sha256-prefix-16\nstorage: chunked\n"
                      "chunks: 6\nfile_bytes: " + std::to_string(maker.fileBytes()) + "\n");
  auto json = runVex({"test", path, "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_EQ(json.out, "{\n  \"archive\": \"" + path + "\",\n  \"chunks\": 6,\n  \"file_bytes\": " +
                          std::to_string(maker.fileBytes()) +
                          ",\n  \"manifest_integrity\": \"sha256-prefix-16\",\n  \"ok\": true,\n"
                          "  \"storage\": \"chunked\"\n}\n");
}

// Only RAW and ZSTD_FRAME chunks: verified in parallel, workers reported.
TEST_F(TestCommandRun, ParallelVerificationReportsItsWorkers) {
  if (availableCpuCount() < 2) GTEST_SKIP() << "two verify workers need two CPUs";
  ChunkedArchiveMaker plain;
  plain.addFile("f", {plain.addRaw("raw bytes"), plain.addZstd(std::string(5000, 'z'))});
  plain.writeTo(dir / "plain.vex");
  auto workers = runVex({"test", dir / "plain.vex", "--workers", "2"});
  ASSERT_EQ(workers.exitCode, 0) << workers.err;
  auto lines = splitLines(workers.out);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[4], "chunks: 2");
  EXPECT_EQ(lines[6], "workers_selected: 2");
  EXPECT_EQ(lines[7], "workers_unavailable: 0");
}

TEST_F(TestCommandRun, DamageFailsWithItsNamedError) {
  struct Case {
    const char* name;
    uint64_t chunk;  // the chunk whose stored bytes get a flipped byte
    bool flip;
    std::string field;
    std::string value;
    std::string error;
  } cases[] = {
      {"flipped raw byte", 0, true, "", "", "ChunkDigestMismatch"},
      {"missing basis", 3, false, "basis_chunk_id", "9", "BasisChunkUnavailable"},
      {"dictionary missing", 2, false, "dict_id", "4", "MissingDictionary"},
      {"delta past its raw size", 5, false, "raw_size", "100", "ChunkSizeMismatch"},
  };
  for (const Case& c : cases) {
    ChunkedArchiveMaker maker = everyForm();
    if (!c.field.empty()) maker.setChunkField(c.chunk, c.field, c.value);
    std::string archive = maker.archive();
    // The raw chunk holds 8000 bytes, so offset 1234 lies inside its stored data.
    if (c.flip) archive[maker.storedOffset(c.chunk) + 1234] ^= 0x10;
    testing::writeFile(dir / "damaged.vex", archive);
    auto result = runVex({"test", dir / "damaged.vex"});
    EXPECT_EQ(result.exitCode, 1) << c.name;
    // On failure nothing is written to stdout in text mode, while the JSON run puts the error name
    // on stdout.
    EXPECT_EQ(result.out, "") << c.name;
    EXPECT_NE(result.err.find("error: " + c.error), std::string::npos) << c.name << ": " << result.err;
    auto json = runVex({"test", dir / "damaged.vex", "--json"});
    EXPECT_EQ(json.exitCode, 1) << c.name;
    EXPECT_NE(json.out.find("\"" + c.error + "\""), std::string::npos) << c.name << ": " << json.out;
  }
  // A zero spool limit is reported instead of the archive's damage, so the limit is checked before
  // any chunk is verified.
  auto spool = runVex({"test", dir / "damaged.vex", "--spool-limit", "0"});
  EXPECT_EQ(spool.exitCode, 1);
  EXPECT_NE(spool.err.find("InvalidSpoolLimit"), std::string::npos) << spool.err;
}

}  // namespace
}  // namespace vex
