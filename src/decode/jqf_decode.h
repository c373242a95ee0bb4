#pragma once
// JQF frames: the text of one JSON-lines file stored as line templates and
// value columns. A line is piece 0, the value of slot 0, piece 1, ..., the
// value of the last slot, the last piece and a line feed; a column holds its
// values joined by single line feeds (the last value runs to the column's
// end). Blocks:
// - "JQF1": N lines of one template: N, P, P pieces, P-1 columns (a column
//   with G x N values shared by G slots of one key is read interleaved);
// - "JQF2" (read only): N lines of K templates, one column set per template;
// - "JQF3": N lines of S templates whose slots name B shared columns.
// "JQF4" is a list of such blocks whose texts follow one another.
//
// Every decoder is bounded by the size the caller expects: the text of a
// block is measured from its fields before any of it is produced, and a text
// that would pass `limit` fails with FileSizeMismatch, so a small block that
// claims a huge text costs nothing. Scratch memory grows with the block's
// templates and columns, never with its text. Errors: TruncatedVarint,
// OversizedVarint, TruncatedBinaryManifest (a string past its block),
// UnsupportedSolidStream (a frame or block under 4 bytes, an unknown magic),
// InvalidSolidStream (zero counts, counts over the limits, indexes out of
// range, unused templates or columns, a "JQF4" inside "JQF4"),
// TruncatedSolidFileData (a column with too few line feeds),
// TrailingSolidBytes, FileSizeMismatch, OutOfMemory, the sink's errors.
#include <cstdint>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/result.h"
#include "decode/solid_cursor.h"
#include "decode/text_sink.h"

namespace vex {

inline constexpr std::string_view kJqf1Magic = "JQF1";
inline constexpr std::string_view kJqf2Magic = "JQF2";
inline constexpr std::string_view kJqf3Magic = "JQF3";
inline constexpr std::string_view kJqf4Magic = "JQF4";
// Templates of a block and columns of a "JQF3" block.
inline constexpr uint64_t kMaxJqfShapes = 4096;
inline constexpr uint64_t kMaxJqfColumns = 4096;

// One whole frame in memory (a block or "JQF4"): its text goes to `sink`;
// the result is the text's length.
Result<uint64_t> decodeJqfFrame(BudgetAllocator* budget, std::string_view frame, uint64_t limit, TextSink& sink);

// The frame of `frameLength` bytes at the cursor, which stands on the first
// byte after it on success. A "JQF4" frame is read one block at a time, so
// memory is bounded by its largest block; any other frame is read whole.
// The cursor's region is narrowed to the frame meanwhile. Besides the
// errors above: UnsupportedSolidStream for a frame under 4 bytes, Overflow,
// TruncatedSolidEntry for a frame past the region (nothing read), the
// cursor's errors.
Result<uint64_t> decodeJqfFromCursor(BudgetAllocator* budget, SolidCursor& cursor, uint64_t frameLength,
                                     uint64_t limit, TextSink& sink);

}  // namespace vex
