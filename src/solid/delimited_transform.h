#pragma once
// The delimited-text representation of a solid group: a set of tables
// (CSV, semicolon-separated, TSV or pipe-separated) that share one header
// line, stored column by column in one "VCV2" or "VCV3" stream (layout in
// decode/delimited_decode.h): the entry table, the shared header once, then
// each column's values over all rows of all tables. Fields keep their bytes,
// quotes included: nothing is unquoted. The length and SHA-256 of the
// "VSOL2" stream it decodes to are taken while it is written.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "container/metadata_profile.h"
#include "core/budget_allocator.h"
#include "core/result.h"
#include "core/system_io.h"
#include "decode/delimited_record.h"
#include "pipeline/source_entry.h"
#include "solid/structured_container_builder.h"

namespace vex {

inline constexpr uint64_t kDelimitedLargestFile = 67108864;
inline constexpr uint64_t kDelimitedSmallestFile = 32;

// The dialects a group is tried with, in this order, and the member-path
// endings each accepts.
struct DelimitedDialectChoice {
  DelimitedDialect dialect;
  std::span<const std::string_view> endings;
};
std::span<const DelimitedDialectChoice> delimitedDialects();

// The stream of the group's sorted entries in `dialect`, their modes and
// times after `profile`; every regular file is read whole. nullopt (no
// error) when the representation does not apply: a regular file without
// one of the dialect's endings or over 64 MiB, no regular file, a file
// under 32 bytes, not ending with a line feed or holding a CR, a header
// that is empty, not a valid record or not of 2 to 256 fields, a header
// other than the first table's, a table without rows, a row that is not a
// record of the header's field count, or no row at all. Errors:
// UnsupportedSourceEntry (neither directory nor regular file),
// SourceChangedDuringPack, InvalidUtf8Path, Overflow, read errors,
// OutOfMemory.
Result<std::optional<StructuredContainerBuild>> buildStructuredDelimitedStream(BudgetAllocator* budget,
                                                                               const SystemIo& io,
                                                                               std::span<const SourceEntry> entries,
                                                                               MetadataProfile profile,
                                                                               DelimitedDialect dialect);

}  // namespace vex
