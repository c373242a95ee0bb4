// Feeds hand-made archives to the reading commands end to end, and raw
// streams to the patch and delta appliers.
//
// Input: one selector byte, then
//   'p' / 'd': u16 basis length, u16 cap, the basis, the patch or delta stream;
//   anything else: u32 manifest length, the manifest, the payload. The target
//   wraps them into an archive (header, payload, manifest, digest trailer) in
//   a private work directory and runs inspect, list, test, the unpack dry run
//   and unpack on it: into a new destination, or with 'i' into an existing
//   one (with 'o' allowed to overwrite what a first unpack left there). After
//   every run the work directory must hold nothing but the archive and (after
//   a successful or in-place unpack) the destination, the destination no
//   temporary file, and the spool directory nothing at all.
#include <sched.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "container/archive_format.h"
#include "core/byte_writer.h"
#include "core/failure_detail.h"
#include "core/system_io.h"
#include "decode/chunk_streams.h"
#include "read/inspect_command.h"
#include "read/list_command.h"
#include "read/test_engine.h"
#include "unpack/unpack_command.h"
#include "unpack/unpack_dry_run.h"

namespace {

using namespace vex;

std::string gWork;
std::string gSpool;
bool gVerbose = false;  // VEX_FUZZ_VERBOSE: each step's outcome on stderr

template <typename T>
void tell(const char* step, const Result<T>& outcome) {
  if (gVerbose) std::fprintf(stderr, "%s: %s\n", step, outcome.ok() ? "ok" : std::string(errorName(outcome.error())).c_str());
}

uint32_t readLe(std::string_view bytes, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width && i < bytes.size(); ++i) value |= uint32_t{static_cast<uint8_t>(bytes[i])} << (8 * i);
  return value;
}

[[noreturn]] void leftBehind(const std::string& directory, const std::string& name) {
  std::fprintf(stderr, "left behind in %s: %s\n", directory.c_str(), name.c_str());
  __builtin_trap();
}

void streams(bool patch, std::string_view input) {
  const size_t basisLength = std::min<size_t>(readLe(input, 2), input.size() > 4 ? input.size() - 4 : 0);
  const uint64_t cap = readLe(input.substr(std::min<size_t>(2, input.size())), 2);
  input.remove_prefix(std::min<size_t>(4, input.size()));
  std::string_view basis = input.substr(0, basisLength);
  std::string_view stream = input.substr(basisLength);
  BudgetAllocator budget(uint64_t{64} << 20, 0);
  if (patch) {
    Result<BudgetBuffer> copy = BudgetBuffer::allocate(&budget, basis.size());
    if (!copy) return;
    if (!basis.empty()) std::memcpy(copy->data(), basis.data(), basis.size());
    Result<BudgetBuffer> out = applyPatchStream(std::move(*copy), stream, cap);
    if (out && (out->size() != basis.size() || out->size() > cap)) __builtin_trap();
  } else {
    Result<BudgetBuffer> out = applyDeltaStream(&budget, basis, stream, cap);
    if (out && out->size() > cap) __builtin_trap();
  }
  if (budget.memoryUsed() != 0) __builtin_trap();
}

std::vector<DirEntry> entriesOf(const std::string& directory) {
  const SystemIo io = SystemIo::posix();
  Result<int> fd = io.openDirAt(AT_FDCWD, directory);
  if (!fd) __builtin_trap();
  Result<std::vector<DirEntry>> entries = io.readDir(*fd);
  io.close(*fd);
  if (!entries) __builtin_trap();
  return std::move(*entries);
}

void checkClean(bool destinationExpected) {
  for (const DirEntry& entry : entriesOf(gWork)) {
    if (entry.name == "archive.vex") continue;
    if (entry.name == "out" && destinationExpected) continue;
    leftBehind(gWork, entry.name);
  }
  for (const DirEntry& entry : entriesOf(gSpool)) leftBehind(gSpool, entry.name);
}

// No temporary sibling of a member may outlive an unpack.
void checkNoTemporaries(const std::string& directory) {
  for (const DirEntry& entry : entriesOf(directory)) {
    if (entry.name.find(".vex-tmp-") != std::string::npos) leftBehind(directory, entry.name);
    const std::string child = directory + "/" + entry.name;
    Result<FileStat> stat = SystemIo::posix().stat(child, false);
    if (stat.ok() && stat->kind == FileKind::Directory) checkNoTemporaries(child);
  }
}

void removeWork(const std::string& path) {
  const SystemIo io = SystemIo::posix();
  Result<FileStat> stat = io.stat(path, false);
  if (stat.ok()) (void)io.removeTree(AT_FDCWD, path);
}

void archive(char selector, std::string_view input) {
  const size_t manifestLength = std::min<size_t>(readLe(input, 4), input.size() > 4 ? input.size() - 4 : 0);
  input.remove_prefix(std::min<size_t>(4, input.size()));
  std::string_view manifest = input.substr(0, manifestLength);
  std::string_view payload = input.substr(manifestLength);
  const std::string path = gWork + "/archive.vex";
  {
    std::string file(kArchiveHeader);
    file.append(payload);
    file.append(manifest);
    file.append(encodeTrailer(manifest).view());
    FILE* out = std::fopen(path.c_str(), "wb");
    std::fwrite(file.data(), 1, file.size(), out);
    std::fclose(out);
  }
  const SystemIo io = SystemIo::posix();
  ReadOptions options;
  options.memoryLimit = uint64_t{256} << 20;
  options.spoolLimit = uint64_t{256} << 20;
  options.entryLimit = 10000;
  {
    StringWriter text;
    Result<InspectionReport> report = inspectArchive(io, path, options.entryLimit);
    tell("inspect", report);
    if (report) {
      (void)writeInspectReportJson(*report, text);
      (void)writeInspectReportText(*report, text);
    }
    Result<MemberListing> listing = listArchive(io, path, options);
    tell("list", listing);
    if (listing) {
      (void)writeListReportJson(*listing, text);
      (void)writeListReportText(*listing, text);
    }
    BudgetAllocator budget(options.memoryLimit, options.spoolLimit);
    tell("test", runArchiveTest(budget, io, path, 3, true, options.entryLimit));
    if (budget.memoryUsed() != 0) __builtin_trap();
    checkClean(false);
  }
  const std::string destination = gWork + "/out";
  Result<UnpackPlan> plan = planUnpack(io, path, destination, false, options);
  tell("dry run", plan);
  if (plan) {
    StringWriter text;
    (void)writeUnpackPlanJson(*plan, text);
  }
  checkClean(false);
  const bool inPlace = selector == 'i' || selector == 'o';
  if (inPlace) {
    (void)io.mkdirAt(AT_FDCWD, destination, 0700);
    if (selector == 'o') (void)unpackArchive(io, path, destination, false, options);
  }
  Result<UnpackReport> unpacked = unpackArchive(io, path, destination, selector == 'o', options);
  tell("unpack", unpacked);
  checkClean(unpacked.ok() || inPlace);
  if (unpacked.ok() || inPlace) checkNoTemporaries(destination);
  removeWork(destination);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Two CPUs at most: the workers of one run, not the machine, are tested.
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    cpu_set_t two;
    CPU_ZERO(&two);
    int kept = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && kept < 2; ++cpu) {
      if (CPU_ISSET(cpu, &cpus)) {
        CPU_SET(cpu, &two);
        ++kept;
      }
    }
    sched_setaffinity(0, sizeof two, &two);
  }
  const char* base = std::getenv("VEX_FUZZ_WORK");
  gWork = std::string(base != nullptr ? base : "/dev/shm") + "/vex-read-fuzz-" + std::to_string(getpid());
  gSpool = gWork + "-spool";
  const SystemIo io = SystemIo::posix();
  (void)io.mkdirAt(AT_FDCWD, gWork, 0700);
  (void)io.mkdirAt(AT_FDCWD, gSpool, 0700);
  setenv("VEX_SPOOL_DIR", gSpool.c_str(), 1);
  std::atexit([] {
    removeWork(gWork);
    removeWork(gSpool);
  });
  gVerbose = std::getenv("VEX_FUZZ_VERBOSE") != nullptr;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const char selector = input.front();
  input.remove_prefix(1);
  if (selector == 'p' || selector == 'd') {
    streams(selector == 'p', input);
  } else {
    archive(selector, input);
  }
  clearFailureDetailForTesting();
  return 0;
}
