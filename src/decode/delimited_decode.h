#pragma once
// Decoding of the delimited-text representation: tables that share one
// header line, stored column by column.
// - "VCV2" (comma, quoting on) and "VCV3" (then a delimiter byte and a
//   quoting byte): the entry table (kind 0 directory: path, mode, mtime;
//   kind 2 table: path, mode, mtime, size, rows), the shared header, the
//   column count M (2 to 256), the total rows R, then M columns, each the
//   R values of its field over all tables in entry order, joined by line
//   feeds. A table is its header, a line feed, and each of its rows: the
//   values joined by the delimiter, then a line feed.
// - "VCV1" (read only): the structured layout of structured_container.h
//   whose kind-2 entries hold one "CVF1" frame each: R (at least 1), M, a
//   comma header of M fields, M columns of R values.
//
// Everything is checked before any text is produced; columns are walked in
// place, so memory grows with neither the rows nor the columns a payload
// declares, and every table is held to its size while it is rebuilt.
#include <cstdint>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/result.h"
#include "decode/delimited_record.h"
#include "decode/structured_container.h"
#include "decode/text_sink.h"

namespace vex {

inline constexpr std::string_view kVcv1Magic = "VCV1";
inline constexpr std::string_view kVcv2Magic = "VCV2";
inline constexpr std::string_view kVcv3Magic = "VCV3";
inline constexpr std::string_view kCvf1Magic = "CVF1";
inline constexpr uint64_t kMinDelimitedColumns = 2;
inline constexpr uint64_t kMaxDelimitedColumns = 256;
// Kind of a table entry in "VCV2" and "VCV3".
inline constexpr uint8_t kDelimitedTable = 2;

// "VCV1": tables as "CVF1" frames.
extern const StructuredFormat kStructuredDelimitedV1Format;

// One "CVF1" frame's table to `sink`; the result is its length.
// UnsupportedSolidStream (under 4 bytes, another magic), InvalidSolidStream
// (R = 0, M outside 2 to 256, an empty header or one that is not a comma
// record of M fields, a column cut into no value), TruncatedSolidFileData
// (a column of fewer than R values), TrailingSolidBytes, TruncatedVarint,
// OversizedVarint, TruncatedBinaryManifest, FileSizeMismatch past `limit`,
// OutOfMemory, the sink's errors.
Result<uint64_t> decodeCvf1Frame(BudgetAllocator* budget, std::string_view frame, uint64_t limit, TextSink& sink);

// The "VSOL2" stream of a "VCV2" or "VCV3" container whose header of
// `headerLength` bytes names `dialect`, appended to `output`. Besides the frame's errors:
// TruncatedSolidEntry (no kind byte), the errors of checkArchivePath,
// InvalidUtf8Path, UnsupportedSolidEntryType (a kind other than 0 and 2,
// after the mtime), Overflow (the rows' sum), InvalidSolidStream (R other
// than that sum), FileSizeMismatch (a table whose text is not its size),
// the bound's error as soon as the stream would pass it.
Status rebuildDelimitedEntries(BudgetAllocator* budget, std::string_view container, size_t headerLength,
                               DelimitedDialect dialect, StreamBound bound, BudgetBuffer& output);

// The "VSOL2" stream of any delimited container: UnsupportedSolidStream
// under 4 bytes or for another magic; "VCV3" of 5 bytes or less is
// TruncatedSolidEntry, a CR or LF delimiter or a quoting byte above 1
// InvalidSolidStream.
Result<BudgetBuffer> decodeStructuredDelimitedStream(BudgetAllocator* budget, std::string_view container,
                                                     StreamBound bound);
// The same, appended to `output` (which holds what was rebuilt before a
// failure).
Status decodeStructuredDelimitedStreamInto(BudgetAllocator* budget, std::string_view container, StreamBound bound,
                                           BudgetBuffer& output);

}  // namespace vex
