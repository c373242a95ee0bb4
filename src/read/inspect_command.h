#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/budget_allocator.h"
#include "core/byte_writer.h"
#include "core/json_value.h"
#include "core/report_fields.h"
#include "core/result.h"
#include "core/system_io.h"
#include "read/helper_programs.h"

namespace vex {

// A payload mode and the number of payloads stored with it; the name is a
// copy, as the manifest is gone when the report is printed.
using ModeCount = NamedCount;

// How an archive is built, read from its container and manifest alone.
struct InspectionReport {
  std::string_view archive;  // as the caller gave it, not copied
  uint64_t archiveSize = 0;
  uint64_t payloadEnd = 0;  // where the manifest starts
  uint64_t storedPayloadBytes = 0;
  uint64_t manifestAndFooterBytes = 0;
  std::string_view manifestIntegrity;  // "sha256-prefix-16" or "unverified-legacy-footer"
  uint64_t rawBytes = 0;
  uint64_t files = 0;
  uint64_t dirs = 0;
  std::string_view storage;  // "chunked" or "solid"
  uint64_t chunks = 0;
  std::vector<ModeCount> modes;  // in order of first appearance
  std::vector<DecoderRequirement> decoderRequirements;
  std::optional<uint64_t> symlinks;  // absent when the members are inside the payload
  uint64_t entryRepresentation = 1;
  bool decoderReady = true;  // every requirement available
};

// PayloadOutOfRange when the descriptor's "offset" and "stored_size" (or the
// rest of the payload region when the size is absent) leave the payload
// region [8, payloadEnd); a descriptor without an offset passes.
Status checkPayloadRange(const JsonValue& descriptor, uint64_t payloadEnd);

// Gathers the inspection facts without decoding any payload. Errors: those of
// openArchive and loadManifest, ExpectedObject, UnsupportedStorage, the error
// of opening the archive a second time, MissingSolidDescriptor,
// ExpectedString, MissingChunks, InvalidChunks, MissingFiles, InvalidFiles,
// PayloadOutOfRange (also for stored sizes that add up past 2^64 - 1),
// FileSizeMismatch (file sizes that add up past 2^64 - 1), and those of
// addDecoderRequirement. `budget` may be null for the plain heap.
Result<InspectionReport> readInspection(BudgetAllocator* budget, const SystemIo& io, std::string_view archivePath);

// The inspect command's core: readInspection, then EntryLimitExceeded when
// files plus directories exceed `entryLimit`.
// Runs under a budget of `memoryLimit` bytes (InvalidMemoryLimit for 0).
Result<InspectionReport> inspectArchive(const SystemIo& io, std::string_view archivePath, uint64_t entryLimit,
                                        uint64_t memoryLimit = uint64_t{1} << 30);

// The report's fields in JSON order; the unlocked encrypted inspection shows
// some.
std::vector<ReportField> inspectReportFields(const InspectionReport& report);

Status writeInspectReportJson(const InspectionReport& report, ByteWriter& out);
// The text form; the archive path and the mode names are written with their
// control bytes escaped (\xNN).
Status writeInspectReportText(const InspectionReport& report, ByteWriter& out);

}  // namespace vex
