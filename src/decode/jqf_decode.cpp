#include "decode/jqf_decode.h"

#include <cstring>
#include <span>

#include "core/budget_array.h"
#include "core/path_table.h"
#include "decode/byte_fields.h"
#include "decode/json_string_token.h"

namespace vex {
namespace {

// Decoded text is gathered here and handed to the sink in large pieces.
constexpr size_t kEmitPiece = 262144;

using BlockFields = ByteFields;

Status checkEnd(const BlockFields& fields) {
  if (!fields.atEnd()) return ErrorCode::TrailingSolidBytes;
  return {};
}

uint64_t countLineFeeds(std::string_view text) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  constexpr uint64_t kFeeds = 0x0A0A0A0A0A0A0A0AULL;
  uint64_t count = 0;
  size_t at = 0;
  for (; at + 8 <= text.size(); at += 8) {
    uint64_t word;
    std::memcpy(&word, text.data() + at, 8);
    word ^= kFeeds;  // line feeds become zero bytes
    // The top bit of each byte is set exactly where the byte is zero.
    const uint64_t zeros = ~(((word & kLow7) + kLow7) | word | kLow7);
    count += static_cast<uint64_t>(__builtin_popcountll(zeros));
  }
  for (; at < text.size(); ++at) count += text[at] == '\n';
  return count;
}

// The values of one column, taken in order: each but the last ends at a
// line feed, the last runs to the end of the column.
struct ColumnValues {
  const char* next;
  const char* end;
  uint64_t left;
};

// A column cut into `count` values: InvalidSolidStream for none,
// TruncatedSolidFileData without count - 1 line feeds.
Result<ColumnValues> columnValues(std::string_view text, uint64_t count, uint64_t lineFeeds) {
  if (count == 0) return ErrorCode::InvalidSolidStream;
  if (lineFeeds < count - 1) return ErrorCode::TruncatedSolidFileData;
  return ColumnValues{text.data(), text.data() + text.size(), count};
}

Result<ColumnValues> columnValues(std::string_view text, uint64_t count) {
  return columnValues(text, count, countLineFeeds(text));
}

// The bytes of a column's values together: the column less its separators.
uint64_t valueBytes(std::string_view text, uint64_t count) { return text.size() - (count - 1); }

inline std::string_view takeValue(ColumnValues& column) {
  const char* start = column.next;
  if (column.left <= 1) {
    column.left = 0;
    column.next = column.end;
    return std::string_view(start, static_cast<size_t>(column.end - start));
  }
  --column.left;
  const auto* feed = static_cast<const char*>(std::memchr(start, '\n', static_cast<size_t>(column.end - start)));
  column.next = feed + 1;
  return std::string_view(start, static_cast<size_t>(feed - start));
}

// The length of a block's text, summed as its fields are read and checked
// against the caller's limit before anything is produced.
class TextLength {
 public:
  void add(uint64_t bytes) { total_ += bytes; }
  void addLines(uint64_t lines, uint64_t bytesPerLine) {
    total_ += static_cast<unsigned __int128>(lines) * bytesPerLine;
  }
  Result<uint64_t> within(uint64_t limit) const {
    if (total_ > limit) return ErrorCode::FileSizeMismatch;
    return static_cast<uint64_t>(total_);
  }

 private:
  unsigned __int128 total_ = 0;
};

// Gathers the text and hands it on in pieces of kEmitPiece bytes.
class Emitter {
 public:
  Emitter(BudgetAllocator* budget, TextSink& sink) : budget_(budget), sink_(sink) {}

  Status put(std::string_view bytes) {
    if (bytes.empty()) return {};  // empty values and pieces; the buffer may not exist yet
    if (bytes.size() > capacity_ - used_) {
      VEX_TRY(flush());
      if (buffer_.empty()) {
        buffer_ = VEX_TRY(BudgetBuffer::allocate(budget_, kEmitPiece));
        capacity_ = buffer_.size();
      }
      if (bytes.size() > capacity_) return sink_.append(bytes);
    }
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
  }
  Status flush() {
    if (used_ > 0) VEX_TRY(sink_.append(std::string_view(buffer_.data(), used_)));
    used_ = 0;
    return {};
  }

 private:
  BudgetAllocator* budget_;
  TextSink& sink_;
  BudgetBuffer buffer_;
  size_t used_ = 0;
  size_t capacity_ = 0;
};

uint64_t pieceBytes(const std::string_view* pieces, size_t count) {
  uint64_t total = 0;
  for (size_t i = 0; i < count; ++i) total += pieces[i].size();
  return total;
}

// One line: its pieces with the next value of each slot's column between them.
inline Status emitLine(Emitter& out, const std::string_view* pieces, size_t pieceCount, ColumnValues* columns,
                       const uint32_t* slotColumns) {
  for (size_t slot = 0; slot + 1 < pieceCount; ++slot) {
    VEX_TRY(out.put(pieces[slot]));
    VEX_TRY(out.put(takeValue(columns[slotColumns[slot]])));
  }
  VEX_TRY(out.put(pieces[pieceCount - 1]));
  return out.put("\n");
}

// Slots of one template that share a key token, for the repeated-key rule.
struct KeyGroup {
  uint32_t firstSlot;
  uint32_t slots;
  bool identical;  // every slot's column equals the first one's
  int64_t sharedColumn;
};

// The columns of "JQF1": slot c takes N values of its own column, unless its
// column does not hold N values and every slot whose piece starts with the
// same key token carries the same column with G x N values (G >= 2): then
// those G slots take turns in one shared column, line by line.
class Jqf1Columns {
 public:
  Jqf1Columns(BudgetAllocator* budget, std::span<const std::string_view> pieces,
              std::span<const std::string_view> columns, uint64_t lines)
      : budget_(budget), pieces_(pieces), columns_(columns), lines_(lines), values_(budget), slotColumns_(budget),
        groups_(budget), slotGroups_(budget) {}

  Status build(TextLength& length) {
    VEX_TRY(slotColumns_.reserve(columns_.size()));
    for (size_t slot = 0; slot < columns_.size(); ++slot) {
      const uint64_t lineFeeds = countLineFeeds(columns_[slot]);
      if (lineFeeds + 1 != lines_) {
        const int64_t shared = VEX_TRY(sharedColumn(slot, lineFeeds + 1, length));
        if (shared >= 0) {
          VEX_TRY(slotColumns_.push(static_cast<uint32_t>(shared)));
          continue;
        }
      }
      VEX_TRY(slotColumns_.push(static_cast<uint32_t>(values_.size())));
      VEX_TRY(values_.push(VEX_TRY(columnValues(columns_[slot], lines_, lineFeeds))));
      length.add(valueBytes(columns_[slot], lines_));
    }
    return {};
  }

  ColumnValues* values() { return values_.data(); }
  const uint32_t* slotColumns() const { return slotColumns_.data(); }

 private:
  // The shared column of `slot`, or -1 when its column is read on its own.
  Result<int64_t> sharedColumn(size_t slot, uint64_t values, TextLength& length) {
    if (!grouped_) VEX_TRY(groupSlots());
    const uint32_t group = slotGroups_[slot];
    if (group == UINT32_MAX) return int64_t{-1};
    KeyGroup& key = groups_[group];
    uint64_t sharedValues;
    if (!key.identical || key.slots < 2 || __builtin_mul_overflow(uint64_t{key.slots}, lines_, &sharedValues) ||
        sharedValues != values) {
      return int64_t{-1};
    }
    if (key.sharedColumn < 0) {
      key.sharedColumn = static_cast<int64_t>(values_.size());
      const std::string_view text = columns_[key.firstSlot];
      VEX_TRY(values_.push(VEX_TRY(columnValues(text, sharedValues))));
      length.add(valueBytes(text, sharedValues));
    }
    return key.sharedColumn;
  }

  // Groups the slots by the key token of their pieces, once per block.
  Status groupSlots() {
    grouped_ = true;
    PathTable byToken(budget_);
    VEX_TRY(slotGroups_.reserve(columns_.size()));
    for (size_t slot = 0; slot < columns_.size(); ++slot) {
      const std::string_view token = findJsonStringToken(pieces_[slot]);
      if (token.empty()) {
        VEX_TRY(slotGroups_.push(UINT32_MAX));
        continue;
      }
      bool inserted = false;
      uint64_t* group = VEX_TRY(byToken.insert(token, groups_.size(), inserted));
      if (inserted) {
        VEX_TRY(groups_.push(KeyGroup{static_cast<uint32_t>(slot), 0, true, -1}));
      }
      KeyGroup& key = groups_[static_cast<size_t>(*group)];
      if (columns_[slot] != columns_[key.firstSlot]) key.identical = false;
      ++key.slots;
      VEX_TRY(slotGroups_.push(static_cast<uint32_t>(*group)));
    }
    return {};
  }

  BudgetAllocator* budget_;
  std::span<const std::string_view> pieces_;
  std::span<const std::string_view> columns_;
  uint64_t lines_;
  BudgetArray<ColumnValues> values_;
  BudgetArray<uint32_t> slotColumns_;
  BudgetArray<KeyGroup> groups_;
  BudgetArray<uint32_t> slotGroups_;
  bool grouped_ = false;
};

Result<uint64_t> decodeJqf1Block(BudgetAllocator* budget, std::string_view block, uint64_t limit, TextSink& sink) {
  BlockFields fields{block, 4};
  const uint64_t lines = VEX_TRY(fields.varint());
  const uint64_t pieceCount = VEX_TRY(fields.varint());
  if (lines == 0 || pieceCount < 2) return ErrorCode::InvalidSolidStream;
  BudgetArray<std::string_view> pieces(budget);
  for (uint64_t i = 0; i < pieceCount; ++i) VEX_TRY(pieces.push(VEX_TRY(fields.string())));
  BudgetArray<std::string_view> columns(budget);
  for (uint64_t i = 0; i + 1 < pieceCount; ++i) VEX_TRY(columns.push(VEX_TRY(fields.string())));
  VEX_TRY(checkEnd(fields));

  TextLength length;
  length.addLines(lines, pieceBytes(pieces.data(), pieces.size()) + 1);
  Jqf1Columns slots(budget, std::span<const std::string_view>(pieces.data(), pieces.size()),
                    std::span<const std::string_view>(columns.data(), columns.size()), lines);
  VEX_TRY(slots.build(length));
  const uint64_t total = VEX_TRY(length.within(limit));

  Emitter out(budget, sink);
  for (uint64_t line = 0; line < lines; ++line) {
    VEX_TRY(emitLine(out, pieces.data(), pieces.size(), slots.values(), slots.slotColumns()));
  }
  VEX_TRY(out.flush());
  return total;
}

// One template of a "JQF2" or "JQF3" block: where its pieces and slot
// columns lie in the block's flat lists.
struct Shape {
  size_t firstPiece;
  size_t pieceCount;
  size_t firstSlot;
};

// What the multi-template blocks share: the line templates are read twice,
// once to count the lines of each template and again to rebuild the lines.
struct ShapedBlock {
  explicit ShapedBlock(BudgetAllocator* budget)
      : lineCounts(budget), shapes(budget), pieces(budget), slotColumns(budget), values(budget) {}

  // Reads the shape id of each line (InvalidSolidStream at `shapeCount` or
  // more) and counts the lines of each shape.
  Status readLineShapes(BlockFields& fields, uint64_t lines, uint64_t shapeCount) {
    lineShapesAt = fields.at;
    VEX_TRY(lineCounts.reserve(static_cast<size_t>(shapeCount)));
    for (uint64_t i = 0; i < shapeCount; ++i) VEX_TRY(lineCounts.push(0));
    for (uint64_t line = 0; line < lines; ++line) {
      const uint64_t shape = VEX_TRY(fields.varint());
      if (shape >= shapeCount) return ErrorCode::InvalidSolidStream;
      ++lineCounts[static_cast<size_t>(shape)];
    }
    return {};
  }

  // A template's piece count and pieces; InvalidSolidStream for a template
  // no line uses (before its fields are read) and for fewer than 2 pieces.
  Result<Shape> readShape(BlockFields& fields, size_t shape, TextLength& length) {
    if (lineCounts[shape] == 0) return ErrorCode::InvalidSolidStream;
    const uint64_t pieceCount = VEX_TRY(fields.varint());
    if (pieceCount < 2) return ErrorCode::InvalidSolidStream;
    Shape read{pieces.size(), 0, slotColumns.size()};
    for (uint64_t i = 0; i < pieceCount; ++i) VEX_TRY(pieces.push(VEX_TRY(fields.string())));
    read.pieceCount = pieces.size() - read.firstPiece;
    length.addLines(lineCounts[shape], pieceBytes(pieces.data() + read.firstPiece, read.pieceCount) + 1);
    return read;
  }

  Status emit(BudgetAllocator* budget, std::string_view block, uint64_t lines, TextSink& sink) {
    BlockFields again{block, lineShapesAt};
    Emitter out(budget, sink);
    for (uint64_t line = 0; line < lines; ++line) {
      const Shape& shape = shapes[static_cast<size_t>(VEX_TRY(again.varint()))];
      VEX_TRY(emitLine(out, pieces.data() + shape.firstPiece, shape.pieceCount, values.data(),
                       slotColumns.data() + shape.firstSlot));
    }
    return out.flush();
  }

  size_t lineShapesAt = 0;
  BudgetArray<uint64_t> lineCounts;
  BudgetArray<Shape> shapes;
  BudgetArray<std::string_view> pieces;
  BudgetArray<uint32_t> slotColumns;
  BudgetArray<ColumnValues> values;
};

Result<uint64_t> decodeJqf2Block(BudgetAllocator* budget, std::string_view block, uint64_t limit, TextSink& sink) {
  BlockFields fields{block, 4};
  const uint64_t lines = VEX_TRY(fields.varint());
  const uint64_t shapeCount = VEX_TRY(fields.varint());
  if (lines == 0 || shapeCount < 2 || shapeCount > kMaxJqfShapes) return ErrorCode::InvalidSolidStream;
  ShapedBlock shaped(budget);
  VEX_TRY(shaped.readLineShapes(fields, lines, shapeCount));
  TextLength length;
  for (size_t index = 0; index < shapeCount; ++index) {
    const Shape shape = VEX_TRY(shaped.readShape(fields, index, length));
    const uint64_t shapeLines = shaped.lineCounts[index];
    for (size_t slot = 0; slot + 1 < shape.pieceCount; ++slot) {
      const std::string_view column = VEX_TRY(fields.string());
      VEX_TRY(shaped.slotColumns.push(static_cast<uint32_t>(shaped.values.size())));
      VEX_TRY(shaped.values.push(VEX_TRY(columnValues(column, shapeLines))));
      length.add(valueBytes(column, shapeLines));
    }
    VEX_TRY(shaped.shapes.push(shape));
  }
  VEX_TRY(checkEnd(fields));
  const uint64_t total = VEX_TRY(length.within(limit));
  VEX_TRY(shaped.emit(budget, block, lines, sink));
  return total;
}

Result<uint64_t> decodeJqf3Block(BudgetAllocator* budget, std::string_view block, uint64_t limit, TextSink& sink) {
  BlockFields fields{block, 4};
  const uint64_t lines = VEX_TRY(fields.varint());
  const uint64_t shapeCount = VEX_TRY(fields.varint());
  const uint64_t columnCount = VEX_TRY(fields.varint());
  if (lines == 0 || shapeCount < 2 || shapeCount > kMaxJqfShapes || columnCount < 1 ||
      columnCount > kMaxJqfColumns) {
    return ErrorCode::InvalidSolidStream;
  }
  ShapedBlock shaped(budget);
  VEX_TRY(shaped.readLineShapes(fields, lines, shapeCount));
  BudgetArray<uint64_t> columnUses(budget);
  for (uint64_t i = 0; i < columnCount; ++i) VEX_TRY(columnUses.push(0));
  TextLength length;
  for (size_t index = 0; index < shapeCount; ++index) {
    const Shape shape = VEX_TRY(shaped.readShape(fields, index, length));
    const uint64_t shapeLines = shaped.lineCounts[index];
    for (size_t slot = 0; slot + 1 < shape.pieceCount; ++slot) {
      const uint64_t column = VEX_TRY(fields.varint());
      if (column >= columnCount) return ErrorCode::InvalidSolidStream;
      uint64_t& uses = columnUses[static_cast<size_t>(column)];
      if (__builtin_add_overflow(uses, shapeLines, &uses)) uses = UINT64_MAX;
      VEX_TRY(shaped.slotColumns.push(static_cast<uint32_t>(column)));
    }
    VEX_TRY(shaped.shapes.push(shape));
  }
  for (size_t column = 0; column < columnCount; ++column) {
    const uint64_t uses = columnUses[column];
    if (uses == 0) return ErrorCode::InvalidSolidStream;
    const std::string_view text = VEX_TRY(fields.string());
    VEX_TRY(shaped.values.push(VEX_TRY(columnValues(text, uses))));
    length.add(valueBytes(text, uses));
  }
  VEX_TRY(checkEnd(fields));
  const uint64_t total = VEX_TRY(length.within(limit));
  VEX_TRY(shaped.emit(budget, block, lines, sink));
  return total;
}

// A block by its magic; a "JQF4" frame where a block belongs is
// InvalidSolidStream, anything else UnsupportedSolidStream.
Result<uint64_t> decodeBlock(BudgetAllocator* budget, std::string_view block, uint64_t limit, TextSink& sink) {
  if (block.size() < 4) return ErrorCode::UnsupportedSolidStream;
  const std::string_view magic = block.substr(0, 4);
  if (magic == kJqf1Magic) return decodeJqf1Block(budget, block, limit, sink);
  if (magic == kJqf3Magic) return decodeJqf3Block(budget, block, limit, sink);
  if (magic == kJqf2Magic) return decodeJqf2Block(budget, block, limit, sink);
  if (magic == kJqf4Magic) return ErrorCode::InvalidSolidStream;
  return ErrorCode::UnsupportedSolidStream;
}

// A decoded block always ends with a line feed and is never empty (every
// block has a line, and every line ends with one), so the texts of a
// "JQF4" frame need no check of their own.

}  // namespace

Result<uint64_t> decodeJqfFrame(BudgetAllocator* budget, std::string_view frame, uint64_t limit, TextSink& sink) {
  if (frame.size() < 4) return ErrorCode::UnsupportedSolidStream;
  if (frame.substr(0, 4) != kJqf4Magic) return decodeBlock(budget, frame, limit, sink);
  BlockFields fields{frame, 4};
  const uint64_t count = VEX_TRY(fields.varint());
  if (count == 0) return ErrorCode::InvalidSolidStream;
  uint64_t produced = 0;
  for (uint64_t index = 0; index < count; ++index) {
    const uint64_t length = VEX_TRY(fields.varint());
    if (length > frame.size() - fields.at) return ErrorCode::TruncatedBinaryManifest;
    const std::string_view block = frame.substr(fields.at, static_cast<size_t>(length));
    fields.at += static_cast<size_t>(length);
    produced += VEX_TRY(decodeBlock(budget, block, limit - produced, sink));
  }
  VEX_TRY(checkEnd(fields));
  return produced;
}

Result<uint64_t> decodeJqfFromCursor(BudgetAllocator* budget, SolidCursor& cursor, uint64_t frameLength,
                                     uint64_t limit, TextSink& sink) {
  if (frameLength < 4) return ErrorCode::UnsupportedSolidStream;
  uint64_t frameEnd;
  if (__builtin_add_overflow(cursor.position(), frameLength, &frameEnd)) return ErrorCode::Overflow;
  if (frameEnd > cursor.end()) return ErrorCode::TruncatedSolidEntry;
  struct RegionEnd {
    SolidCursor& cursor;
    uint64_t end;
    ~RegionEnd() { cursor.narrowEnd(end); }
  } restore{cursor, cursor.narrowEnd(frameEnd)};

  char magic[4];
  VEX_TRY(cursor.readExact(magic, sizeof magic));
  BudgetBuffer block(budget);
  if (std::string_view(magic, 4) != kJqf4Magic) {
    VEX_TRY(block.resize(static_cast<size_t>(frameLength)));
    std::memcpy(block.data(), magic, sizeof magic);
    VEX_TRY(cursor.readExact(block.data() + 4, static_cast<size_t>(frameLength - 4)));
    return decodeJqfFrame(budget, block.view(), limit, sink);
  }
  const uint64_t count = VEX_TRY(cursor.readVarint());
  if (count == 0) return ErrorCode::InvalidSolidStream;
  uint64_t produced = 0;
  for (uint64_t index = 0; index < count; ++index) {
    const uint64_t length = VEX_TRY(cursor.readVarint());
    if (length > cursor.remaining()) return ErrorCode::TruncatedSolidEntry;
    VEX_TRY(block.resize(static_cast<size_t>(length)));
    VEX_TRY(cursor.readExact(block.data(), block.size()));
    if (block.size() >= 4 && block.view().substr(0, 4) == kJqf4Magic) return ErrorCode::InvalidSolidStream;
    produced += VEX_TRY(decodeJqfFrame(budget, block.view(), limit - produced, sink));
  }
  if (!cursor.atEnd()) return ErrorCode::TrailingSolidBytes;
  return produced;
}

}  // namespace vex
