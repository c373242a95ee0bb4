// Feeds arbitrary bytes to archive opening (as the whole file, through an
// in-memory platform layer) and to manifest loading (as stored manifest
// bytes), then walks whatever tree comes out the way the readers do. Loading
// for the members only must end as loading whole does.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "container/binary_manifest.h"
#include "container/load_manifest.h"
#include "container/open_archive.h"
#include "core/failure_detail.h"

namespace {

using namespace vex;

std::string_view gFile;

Result<int> memoryOpen(void*, int, const char*, const OpenOptions&) { return 3; }
void memoryClose(void*, int) {}
Result<FileStat> memoryStat(void*, int) {
  FileStat stat;
  stat.kind = FileKind::Regular;
  stat.size = gFile.size();
  return stat;
}
Result<size_t> memoryPread(void*, int, void* buffer, size_t length, uint64_t offset) {
  if (length == 0 || offset >= gFile.size()) return size_t{0};
  size_t count = gFile.size() - offset < length ? gFile.size() - offset : length;
  std::memcpy(buffer, gFile.data() + offset, count);
  return count;
}

SystemIo memoryIo() {
  static SystemIoOps ops = [] {
    SystemIoOps table{};
    table.openAt = memoryOpen;
    table.close = memoryClose;
    table.fstat = memoryStat;
    table.pread = memoryPread;
    return table;
  }();
  return SystemIo(&ops, nullptr, 1, 0);
}

void walkManifest(BudgetAllocator& budget, const Manifest& manifest) {
  const JsonValue& root = manifest.root();
  loadManifestProfile(root);
  (void)countManifestMembers(root);
  const JsonValue* files = root.find("files");
  if (files != nullptr && files->isArray()) (void)parseMemberEntry(&budget, files->items());
  for (std::string_view key : {"storage", "manifest_codec"}) (void)getManifestString(root, key);
  const JsonValue* chunks = root.find("chunks");
  if (chunks != nullptr && chunks->isArray()) {
    for (const JsonValue& chunk : chunks->items()) {
      for (std::string_view key : {"id", "raw_size", "stored_size", "offset", "basis_chunk_id"}) {
        (void)getManifestUnsigned(chunk, key);
      }
    }
  }
}

bool memoryError(ErrorCode error) { return error == ErrorCode::OutOfMemory || error == ErrorCode::MemoryBudgetExceeded; }

// The members-only load refuses what the whole load refuses, with the same
// error, and its tree has the same members. Running short of memory is the
// one outcome the lighter load may be spared.
void compareWithMembersOnly(BudgetAllocator& budget, std::string_view bytes, const Result<Manifest>& whole) {
  Result<Manifest> members = loadManifest(&budget, bytes, ManifestParts::Members);
  if (!whole.ok() && memoryError(whole.error())) return;
  if (!members.ok() && memoryError(members.error())) return;
  if (whole.ok() != members.ok()) __builtin_trap();
  if (!whole.ok()) {
    if (whole.error() != members.error()) __builtin_trap();
    return;
  }
  const JsonValue* wholeFiles = whole->root().find("files");
  const JsonValue* memberFiles = members->root().find("files");
  if ((wholeFiles == nullptr) != (memberFiles == nullptr)) __builtin_trap();
  if (wholeFiles != nullptr && wholeFiles->items().size() != memberFiles->items().size()) __builtin_trap();
}

void loadAndWalk(BudgetAllocator& budget, std::string_view bytes) {
  (void)decodeBinaryManifest(&budget, bytes);
  Result<Manifest> manifest = loadManifest(&budget, bytes);
  compareWithMembersOnly(budget, bytes, manifest);
  if (manifest.ok()) walkManifest(budget, *manifest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  BudgetAllocator budget(uint64_t{256} << 20, 1);
  gFile = bytes;
  {
    Result<OpenedArchive> opened = openArchive(&budget, memoryIo(), "archive");
    if (opened.ok()) loadAndWalk(budget, opened->manifest.view());
  }
  loadAndWalk(budget, bytes);
  if (budget.memoryUsed() != 0) __builtin_trap();  // everything given back
  clearFailureDetailForTesting();
  return 0;
}
