#pragma once
// The solid-group search of inputs small enough to hold in memory: each
// representation of the input (a plain stream or a structured container)
// is built as one byte sequence, compressed with every recipe the objective
// admits, described by its solid manifest and measured as the archive it
// would make; only the smallest candidate is kept.
#include <cstdint>
#include <span>
#include <string_view>

#include "container/chunk_records.h"
#include "container/solid_manifest_writer.h"
#include "container/metadata_profile.h"
#include "core/budget_allocator.h"
#include "core/result.h"
#include "core/system_io.h"
#include "pipeline/source_entry.h"
#include "solid/solid_candidates.h"
#include "solid/structured_jsonl_stream.h"

namespace vex {

// What a solid-group search is given of the pack run.
struct SolidGroupInputs {
  explicit SolidGroupInputs(const SystemIo& systemIo) : io(systemIo) {}
  SystemIo io;
  std::string_view sourcePath;           // its last component names the source in the manifest
  std::span<const SourceEntry> entries;  // sorted, as collected
  std::span<const PackedEntry> packed;   // the same entries as the manifest records them
  uint64_t contentBytes = 0;             // the regular files' sizes added up
  uint64_t files = 0;
  uint64_t directories = 0;
  std::string_view policy;
  MetadataProfile profile = MetadataProfile::Exact;
};

// The manifest's source name: the last component of `sourcePath` after any
// trailing "/", empty when there is none.
std::string_view solidSourceName(std::string_view sourcePath);

// What a candidate's manifest is built from: the input, the plain stream
// the payload stands for (its "solid_stream" word, length and digest, and
// whether the manifest lists the entries, as for "data-v1"), and how the
// payload stores it.
struct SolidCandidateStream {
  std::string_view streamWord;
  bool listEntries = false;
  uint64_t rawSize = 0;
  const uint8_t* rawDigest = nullptr;  // kSha256Bytes
};
SolidManifestInputs solidCandidateManifestInputs(const SolidGroupInputs& inputs, const SolidCandidateStream& stream,
                                                 uint64_t storedSize, std::string_view frameKind,
                                                 std::string_view payloadCodec, uint8_t level);

// What building one candidate's manifest can hold at once: its JSON text
// (every byte escaped at worst), its binary form, their compressed forms
// and the largest codec among them, xz at preset 9e. A search that runs
// candidates concurrently builds a manifest only once this much is free (or
// nothing else holds memory), so the manifest codecs it tries are those of
// a search of one candidate at a time.
uint64_t solidManifestMemoryBound(const SolidGroupInputs& inputs);

// InvalidPrivateStrategy unless the zstd levels of the solid candidates are
// 1 to 4 distinct levels from 1 to 22.
Status checkSolidZstdLevels(std::span<const uint8_t> levels);

// Runs the search and hands back the smallest candidate, or an empty
// incumbent when none was produced. The candidates are compressed on up to
// one worker thread per CPU of `inputs.io`, each within a reservation on
// `budget`, and decided in the order of the candidate list, so the result
// and the ledger never depend on the number of workers. A candidate whose memory the budget
// cannot give is skipped, and so is a representation that cannot be held;
// an xz or brotli compression that fails otherwise drops its candidate.
// Errors end the search: Cancelled, InvalidPrivateStrategy (a policy whose
// zstd levels are not 1 to 4 distinct levels from 1 to 22),
// SourceChangedDuringPack and the errors of reading a source, a zstd
// failure other than memory, the manifest builder's errors, and the
// refusals of the stream writers and container builders (InvalidUtf8Path,
// UnsupportedSourceEntry, InvalidMtimeDelta, Overflow).
Result<SolidIncumbent> searchMaterialized(BudgetAllocator* budget, const SolidGroupInputs& inputs,
                                          SolidTrace& trace);

// The structured.jsonl candidates alone, of a container already built: the
// materialized search's candidates of that representation and its rules.
Result<SolidIncumbent> searchStructuredJsonlInMemory(BudgetAllocator* budget, const SolidGroupInputs& inputs,
                                                    SolidTrace& trace, StructuredJsonlBuild&& build);

}  // namespace vex
