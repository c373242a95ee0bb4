/*
 * Decodes text-source frames, the kind-2 payloads of VTX1 containers, and rebuilds whole VTX1
 * containers through rebuildEntriesStream. A frame is dispatched on its first four bytes to one of
 * two layouts. In the first, a single skeleton's slot bytes take a token list in order. In the
 * second, line templates draw slot values from shared columns, and a list of template ids gives
 * one line each. Both decoders cross-check every count and bound the exact text length against the
 * limit before emitting any byte.
 */
#include "decode/text_source_decode.h"

#include <algorithm>
#include <cstring>

#include "core/budget_array.h"
#include "decode/byte_fields.h"
#include "decode/column_values.h"
#include "decode/text_emitter.h"

namespace vex {

// No cursor decoder is given, so StructuredWalk::passContent copies each frame whole into memory
// before decoding it.
const StructuredFormat kStructuredTextSourceFormat{"VTX1", decodeTextSourceFrame, nullptr};

namespace {

uint64_t countSlots(std::string_view skeleton) {
  return static_cast<uint64_t>(std::count(skeleton.begin(), skeleton.end(), kTextSourceSlot));
}

// Whether an id read from a frame names one of `count` records and fits
// the 32 bits the frame's tables hold.
bool idWithin(uint64_t id, uint64_t count) { return id < count && id <= UINT32_MAX; }

// The skeleton with the next value of each slot's column in its slot's
// place.
Status emitSkeleton(Emitter& out, std::string_view skeleton, ColumnValues* columns, const uint32_t* slotColumns) {
  size_t at = 0;
  // Each slot byte found by memchr emits the text before it, then a value from that slot's column.
  // When memchr finds no more slots, the remaining tail is emitted.
  for (size_t slot = 0;; ++slot) {
    const auto* mark =
        static_cast<const char*>(std::memchr(skeleton.data() + at, kTextSourceSlot, skeleton.size() - at));
    if (mark == nullptr) return out.put(skeleton.substr(at));
    const size_t found = static_cast<size_t>(mark - skeleton.data());
    VEX_TRY(out.put(skeleton.substr(at, found - at)));
    // Without slotColumns every slot draws from column 0. Otherwise slot, the index among this
    // skeleton's slots, selects its column.
    VEX_TRY(out.put(takeValue(columns[slotColumns == nullptr ? 0 : slotColumns[slot]])));
    at = found + 1;
  }
}

Result<uint64_t> decodeTxf1(BudgetAllocator* budget, std::string_view frame, uint64_t limit, TextSink& sink) {
  // Fields start after the four magic bytes: the token count, the skeleton and the tokens. The
  // tokens must end the frame.
  ByteFields fields{frame, 4};
  const uint64_t tokenCount = VEX_TRY(fields.varint());
  const std::string_view skeleton = VEX_TRY(fields.string());
  const std::string_view tokens = VEX_TRY(fields.string());
  if (!fields.atEnd()) return ErrorCode::TrailingTextSourceBytes;

  // The placeholders are filled in order: a token other than the last needs
  // its line feed before a placeholder past the count is found.
  const uint64_t placeholders = countSlots(skeleton);
  // With 3 tokens and 3 placeholders, 2 line feeds must be present. With no tokens, none are
  // needed.
  const uint64_t separated = tokenCount == 0 ? 0 : std::min(placeholders, tokenCount - 1);
  if (countLineFeeds(tokens) < separated) return ErrorCode::TruncatedTextSourceTokens;
  // Every slot takes exactly one token, and a frame with zero tokens may carry no token text.
  if (placeholders != tokenCount || (tokenCount == 0 && !tokens.empty())) {
    return ErrorCode::TextSourceTokenCountMismatch;
  }
  TextLength length;
  // Each slot is one byte that is replaced by a value, so the slot bytes are subtracted here. For
  // example, a 10-byte skeleton with 2 slots contributes 8 bytes.
  length.add(skeleton.size() - placeholders);
  if (tokenCount > 0) length.add(valueBytes(tokens, tokenCount));
  // The length is checked against the limit before anything is emitted, so the Emitter below is
  // given no limit of its own.
  const uint64_t total = VEX_TRY(length.within(limit));

  ColumnValues values{tokens.data(), tokens.data() + tokens.size(), tokenCount};
  Emitter out(budget, sink);
  VEX_TRY(emitSkeleton(out, skeleton, &values, nullptr));
  VEX_TRY(out.flush());
  return total;
}

// useCount is what the frame declares for a template, and lines is counted from the line ids by
// textLength. firstSlot indexes the template's run in the shared slotColumns.
struct LineTemplate {
  std::string_view skeleton;
  uint64_t useCount;
  uint64_t lines;  // the lines that name it
  size_t firstSlot;
  uint64_t slots;
};

// A "TXF2" frame read and checked whole: every line names a template that
// declares it, and every column holds exactly the values its slots take.
struct Txf2Frame {
  explicit Txf2Frame(BudgetAllocator* budget) : templates(budget), slotColumns(budget), columns(budget) {}

  std::string_view frame;
  // The line ids are validated in read and decoded again from this offset by forEachLine, rather
  // than stored.
  size_t lineIdsAt = 0;
  uint64_t lineCount = 0;
  BudgetArray<LineTemplate> templates;
  BudgetArray<uint32_t> slotColumns;
  BudgetArray<ColumnValues> columns;

  Status read(std::string_view bytes) {
    frame = bytes;
    ByteFields fields{frame, 4};
    lineCount = VEX_TRY(fields.varint());
    const uint64_t templateCount = VEX_TRY(fields.varint());
    const uint64_t columnCount = VEX_TRY(fields.varint());
    // A frame with no lines or no templates is rejected.
    if (lineCount == 0 || templateCount == 0) return ErrorCode::InvalidSolidStream;
    lineIdsAt = fields.at;
    for (uint64_t line = 0; line < lineCount; ++line) {
      // Every line id is checked against the template count here, so forEachLine's ids can index
      // templates directly.
      if (!idWithin(VEX_TRY(fields.varint()), templateCount)) return ErrorCode::InvalidSolidStream;
    }
    // Every record pushed below took bytes of the frame first.
    for (uint64_t id = 0; id < templateCount; ++id) {
      LineTemplate line{};
      line.useCount = VEX_TRY(fields.varint());
      line.slots = VEX_TRY(fields.varint());
      line.skeleton = VEX_TRY(fields.string());
      // Each template's slot columns are appended to one shared array, and firstSlot records where
      // its run begins.
      line.firstSlot = slotColumns.size();
      for (uint64_t slot = 0; slot < line.slots; ++slot) {
        const uint64_t column = VEX_TRY(fields.varint());
        if (!idWithin(column, columnCount)) return ErrorCode::InvalidSolidStream;
        VEX_TRY(slotColumns.push(static_cast<uint32_t>(column)));
      }
      // The declared slot count must match the slot bytes in the skeleton, because emitSkeleton
      // finds slots by scanning for them.
      if (countSlots(line.skeleton) != line.slots) return ErrorCode::TextSourceTokenCountMismatch;
      VEX_TRY(templates.push(line));
    }
    for (uint64_t id = 0; id < columnCount; ++id) {
      const uint64_t valueCount = VEX_TRY(fields.varint());
      const std::string_view text = VEX_TRY(fields.string());
      if (valueCount == 0 && !text.empty()) return ErrorCode::TextSourceTokenCountMismatch;
      // Values are separated by line feeds, so n values need at least n - 1 of them.
      if (valueCount > 0 && countLineFeeds(text) < valueCount - 1) return ErrorCode::TruncatedTextSourceTokens;
      VEX_TRY(columns.push(ColumnValues{text.data(), text.data() + text.size(), valueCount}));
    }
    if (!fields.atEnd()) return ErrorCode::TrailingTextSourceBytes;
    return {};
  }

  template <class Visit>
  Status forEachLine(Visit visit) const {
    ByteFields ids{frame, lineIdsAt};
    for (uint64_t line = 0; line < lineCount; ++line) VEX_TRY(visit(static_cast<size_t>(VEX_TRY(ids.varint()))));
    return {};
  }

  // The use counts and the values taken from each column must match what
  // the frame declares; the text's length follows from them.
  Result<uint64_t> textLength(BudgetAllocator* budget, uint64_t limit) {
    VEX_TRY(forEachLine([&](size_t id) -> Status {
      // lines starts at zero from LineTemplate{} and is counted only here.
      ++templates[id].lines;
      return {};
    }));
    BudgetArray<uint64_t> taken(budget);
    VEX_TRY(taken.reserve(columns.size()));
    for (size_t i = 0; i < columns.size(); ++i) VEX_TRY(taken.push(0));
    TextLength length;
    for (const LineTemplate& line : templates) {
      if (line.lines != line.useCount) return ErrorCode::TextSourceTokenCountMismatch;
      // Each line is its skeleton minus the slot bytes, plus the line feed decodeTxf2 appends. For
      // example, 4 lines of a 6-byte skeleton with 2 slots give 4 x 5 = 20 bytes before values.
      // TextLength sums in 128 bits, so the product cannot wrap before within compares it.
      length.addLines(line.lines, line.skeleton.size() - line.slots + 1);
      for (uint64_t slot = 0; slot < line.slots; ++slot) {
        uint64_t& count = taken[slotColumns[line.firstSlot + slot]];
        // Each line naming a template takes one value from each slot's column. A column's draw is
        // therefore that template's line count, added once per slot that names it.
        if (__builtin_add_overflow(count, line.lines, &count)) return ErrorCode::TextSourceTokenCountMismatch;
      }
    }
    for (size_t i = 0; i < columns.size(); ++i) {
      // Every column must be used up exactly, and left holds its declared value count.
      if (taken[i] != columns[i].left) return ErrorCode::TextSourceTokenCountMismatch;
      if (taken[i] > 0) length.add(valueBytes(std::string_view(columns[i].next, columns[i].end), taken[i]));
    }
    return length.within(limit);
  }
};

Result<uint64_t> decodeTxf2(BudgetAllocator* budget, std::string_view frame, uint64_t limit, TextSink& sink) {
  Txf2Frame read(budget);
  VEX_TRY(read.read(frame));
  // The whole frame is checked and its length bounded before the first byte reaches the sink.
  const uint64_t total = VEX_TRY(read.textLength(budget, limit));
  Emitter out(budget, sink);
  VEX_TRY(read.forEachLine([&](size_t id) -> Status {
    const LineTemplate& line = read.templates[id];
    VEX_TRY(emitSkeleton(out, line.skeleton, read.columns.data(), read.slotColumns.data() + line.firstSlot));
    // Every line, the last one included, ends with a line feed, matching the +1 per line counted
    // in textLength.
    return out.put("\n");
  }));
  VEX_TRY(out.flush());
  return total;
}

}  // namespace

Result<uint64_t> decodeTextSourceFrame(BudgetAllocator* budget, std::string_view frame, uint64_t limit,
                                       TextSink& sink) {
  // A frame too short to hold a magic is reported as an unsupported transform, the same as an
  // unknown magic.
  if (frame.size() < 4) return ErrorCode::UnsupportedTextSourceTransform;
  const std::string_view magic = frame.substr(0, 4);
  if (magic == kTxf2Magic) return decodeTxf2(budget, frame, limit, sink);
  if (magic == kTxf1Magic) return decodeTxf1(budget, frame, limit, sink);
  return ErrorCode::UnsupportedTextSourceTransform;
}

// Each file frame of the container is decoded by decodeTextSourceFrame through the VTX1 format.
Result<BudgetBuffer> decodeTextSourceStream(BudgetAllocator* budget, std::string_view container, StreamBound bound) {
  return rebuildEntriesStream(budget, container, kStructuredTextSourceFormat, bound);
}

Status decodeTextSourceStreamInto(BudgetAllocator* budget, std::string_view container, StreamBound bound,
                                  BudgetBuffer& output) {
  return rebuildEntriesStreamInto(budget, container, kStructuredTextSourceFormat, bound, output);
}

}  // namespace vex
