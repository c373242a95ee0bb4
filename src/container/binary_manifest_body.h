#pragma once
// What the header decoder hands to the two body decoders, and the pieces of
// rebuilt text they share.
#include <cstdint>
#include <string_view>

#include "container/manifest_tree.h"
#include "core/budget_allocator.h"
#include "core/result.h"

namespace vex {

struct BinaryManifestHeader {
  std::string_view bytes;  // the whole manifest
  size_t bodyStart = 0;    // just after the header
  std::string_view sourceName;
  std::string_view policy;
  uint64_t flags = 0;
  ManifestParts parts = ManifestParts::All;  // what the rebuilt text holds
};

Result<BudgetBuffer> decodeChunkedBinaryManifest(BudgetAllocator* budget, const BinaryManifestHeader& header);
Result<BudgetBuffer> decodeSolidBinaryManifest(BudgetAllocator* budget, const BinaryManifestHeader& header);

// ,"dictionaries":[],"encoder":"vex-kap/0.1.0", the two members the flags
// call for, and ,"files":[
Status appendRebuiltMembersBeforeFiles(BudgetBuffer& out, uint64_t flags);
// ],"format":"VEX","manifest_codec":"vex-binary-v1","policy":<policy>
Status appendRebuiltMembersAfterFiles(BudgetBuffer& out, std::string_view policy);
// ,"source_name":<name>,"storage":"<storage>","version":1}
Status appendRebuiltClosing(BudgetBuffer& out, std::string_view sourceName, std::string_view storage);

// One byte at the cursor; TruncatedBinaryManifest at the end.
Result<uint8_t> readManifestByte(std::string_view data, size_t& cursor);
// `count` raw bytes at the cursor; TruncatedBinaryManifest when fewer remain.
Result<std::string_view> readManifestBytes(std::string_view data, size_t& cursor, uint64_t count);

}  // namespace vex
