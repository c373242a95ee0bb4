#pragma once
// Decoding of the text-source representation: a "VTX1" container (the
// structured layout of structured_container.h) whose kind-2 entries hold a
// source text as a token frame.
// - "TXF2": the text as lines, each an instance of one of K line templates
//   (a skeleton in which every 0x01 byte is a slot) whose slots take, in
//   turn, the next value of a column: L, K, H, the L template ids, the K
//   templates (use count, slot count, skeleton, the column of each slot),
//   the H columns (value count, values joined by line feeds). Every line
//   ends with a line feed.
// - "TXF1" (read only): the whole text with every 0x01 a placeholder, and
//   the tokens that fill them, joined by line feeds.
//
// A frame is checked whole before any text is produced, so the length of
// its text is known first and a text longer than the caller's limit fails
// with FileSizeMismatch at no cost; its tables grow with the bytes read,
// never with a count the frame declares. Errors: TruncatedVarint,
// OversizedVarint, TruncatedBinaryManifest (a string past the frame),
// UnsupportedTextSourceTransform (under 4 bytes, another magic),
// TrailingTextSourceBytes, InvalidSolidStream ("TXF2" without lines or
// templates, an id out of range), TruncatedTextSourceTokens (a separating
// line feed missing), TextSourceTokenCountMismatch (slots, values, tokens
// or use counts that do not pair up), FileSizeMismatch, OutOfMemory, the
// sink's errors.
#include <cstdint>
#include <string_view>

#include "core/budget_allocator.h"
#include "core/result.h"
#include "decode/structured_container.h"
#include "decode/text_sink.h"

namespace vex {

inline constexpr std::string_view kTxf1Magic = "TXF1";
inline constexpr std::string_view kTxf2Magic = "TXF2";
// The byte that stands for a cut-out token in a skeleton.
inline constexpr char kTextSourceSlot = 0x01;

// One frame: its text goes to `sink`; the result is the text's length.
Result<uint64_t> decodeTextSourceFrame(BudgetAllocator* budget, std::string_view frame, uint64_t limit,
                                       TextSink& sink);

// "VTX1": source texts as token frames.
extern const StructuredFormat kStructuredTextSourceFormat;

// The "VSOL2" stream of a whole "VTX1" container (rebuildEntriesStream).
Result<BudgetBuffer> decodeTextSourceStream(BudgetAllocator* budget, std::string_view container, StreamBound bound);
// The same, appended to `output` (rebuildEntriesStreamInto).
Status decodeTextSourceStreamInto(BudgetAllocator* budget, std::string_view container, StreamBound bound,
                                  BudgetBuffer& output);

}  // namespace vex
