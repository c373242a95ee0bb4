// Loads a chunked binary manifest of a million files and a million chunks
// (rebuild, parse, member validation) and hashes a buffer on both SHA-256
// paths; prints times, sizes and the budget's peak.
#include <chrono>
#include <cstdio>
#include <string>

#include "container/binary_manifest.h"
#include "container/load_manifest.h"
#include "core/sha256.h"
#include "bench_support.h"

namespace {

using namespace vex;
using bench::Clock;
using bench::millisecondsSince;

}  // namespace

int main(int argc, char** argv) {
  const size_t entries = argc > 1 ? std::stoul(argv[1]) : 1000000;
  std::string manifest = bench::millionEntryManifest(entries);
  // The first entry's mtime is a delta from 0: the loader sees it as stored.
  std::printf("binary manifest: %zu bytes, %zu files, %zu chunks\n", manifest.size(), entries, entries);

  BudgetAllocator budget(uint64_t{4} << 30, 1);
  auto start = Clock::now();
  Result<BudgetBuffer> text = decodeBinaryManifest(&budget, manifest);
  if (!text.ok()) return std::printf("rebuild failed: %s\n", errorName(text.error()).data()), 1;
  std::printf("rebuild to JSON: %.1f ms (%zu bytes of text)\n", millisecondsSince(start), text->size());
  text->reset();

  start = Clock::now();
  Result<Manifest> loaded = loadManifest(&budget, manifest);
  if (!loaded.ok()) return std::printf("load failed: %s\n", errorName(loaded.error()).data()), 1;
  std::printf("loadManifest: %.1f ms, tree arena %.1f MiB, budget peak %.1f MiB\n", millisecondsSince(start),
              loaded->document.arenaBytes() / 1048576.0, budget.memoryPeak() / 1048576.0);

  start = Clock::now();
  Status members = parseMemberEntry(&budget, loaded->root().find("files")->items());
  std::printf("parseMemberEntry: %.1f ms (%s)\n", millisecondsSince(start),
              members.ok() ? "ok" : errorName(members.error()).data());

  std::string data(256 << 20, 'x');
  uint8_t digest[kSha256Bytes];
  using Digest = void (*)(std::string_view, uint8_t*);
  const std::pair<const char*, Digest> paths[] = {{"portable", sha256DigestPortable}, {"hardware", sha256DigestHardware}};
  for (auto [name, path] : paths) {
    if (path == sha256DigestHardware && probeSha256Implementation() != Sha256Implementation::Hardware) continue;
    start = Clock::now();
    path(data, digest);
    double ms = millisecondsSince(start);
    std::printf("sha256 %s: %.0f MiB/s\n", name, 256 / (ms / 1000));
  }
  return 0;
}
