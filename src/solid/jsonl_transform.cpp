/*
 * Turns one JSON-lines text into a columnar JQF block. Each line must be a one-line object with
 * quoted keys. It is cut into pieces (the literal text around its values) and values. Lines with
 * identical pieces share a shape. Each value goes into a column chosen by its key and by how often
 * that key came earlier in the shape, so columns are shared across shapes. A text with one shape
 * is encoded as JQF1; otherwise it is encoded as JQF3 with a shape id per line. Any line that
 * fails to parse, or that passes the shape or column limits, makes the whole text untransformable.
 */
#include "solid/jsonl_transform.h"

#include <cstring>
#include <vector>

#include "core/budget_array.h"
#include "core/name_arena.h"
#include "core/path_table.h"
#include "core/varint.h"
#include "decode/jqf_decode.h"
#include "decode/json_string_token.h"

namespace vex {
namespace {

bool isBlank(char byte) { return byte == ' ' || byte == '\t'; }

size_t skipBlanks(std::string_view line, size_t at) {
  while (at < line.size() && isBlank(line[at])) ++at;
  return at;
}

// Where the value starting at `at` ends: the comma or closing brace at
// depth 0 outside strings, or npos when the line ends first, a "]" comes at
// depth 0, or a string holds an unescaped control byte. Brackets are not
// matched by kind.
size_t valueEnd(std::string_view line, size_t at) {
  // Example: for `[1,{"b":2}],"c":3` starting at `[`, depth rises to 2 and falls back to 0, and
  // the index of the comma after `]` is returned.
  bool inString = false;
  bool escaped = false;
  uint64_t depth = 0;
  for (; at < line.size(); ++at) {
    const auto byte = static_cast<unsigned char>(line[at]);
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (byte == '\\') {
        escaped = true;
      } else if (byte == '"') {
        inString = false;
      } else if (byte < 0x20) {
        return std::string_view::npos;
      }
      continue;
    }
    switch (byte) {
      case '[':
      case '{': ++depth; break;
      case ']':
        if (depth == 0) return std::string_view::npos;
        --depth;
        break;
      case '}':
        // A closing brace at depth 0 ends the last value; that brace belongs to the enclosing
        // object.
        if (depth == 0) return at;
        --depth;
        break;
      case ',':
        if (depth == 0) return at;
        break;
      case '"': inString = true; break;
      case '\n':
      case '\r': return std::string_view::npos;
      default: break;
    }
  }
  return std::string_view::npos;
}

// The end of the quoted key starting at `at` (just past its closing quote),
// or npos.
size_t keyEnd(std::string_view line, size_t at) {
  // A backslash skips the byte after it, so an escaped quote does not end the key.
  for (++at; at < line.size(); ++at) {
    const auto byte = static_cast<unsigned char>(line[at]);
    if (byte == '\\') {
      ++at;
    } else if (byte == '"') {
      return at + 1;
    } else if (byte < 0x20) {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// Marks a line that fits no shape, and also means no last shape yet.
constexpr size_t kNoShape = SIZE_MAX;

class JsonlTransformer {
 public:
  explicit JsonlTransformer(BudgetAllocator* budget)
      : budget_(budget), pieces_(budget), values_(budget), shapePieces_(budget), shapeColumns_(budget),
        shapes_(budget), lineShapes_(budget), columnCounts_(budget), names_(budget), shapeIndex_(budget),
        occurrences_(budget), columnIndex_(budget), signature_(budget), columnKey_(budget) {}

  // False when the text is not transformable.
  Result<bool> addText(std::string_view text) {
    // The text must end in a line feed and hold no carriage return, so every line, the last
    // included, ends at a found '\n'.
    if (text.empty() || text.back() != '\n' || std::memchr(text.data(), '\r', text.size()) != nullptr) return false;
    for (size_t start = 0; start < text.size();) {
      const size_t feed = text.find('\n', start);
      if (!VEX_TRY(addLine(text.substr(start, feed - start)))) return false;
      start = feed + 1;
    }
    return true;
  }

  Result<BudgetBuffer> encode() {
    // Columns and shapes become views over the transformer's own storage, so the encoders copy
    // from buffers still owned here.
    std::vector<JsonlColumn> columns;
    columns.reserve(columnTexts_.size());
    for (size_t i = 0; i < columnTexts_.size(); ++i) columns.push_back({columnTexts_[i].view(), columnCounts_[i]});
    std::vector<JsonlShape> shapes;
    shapes.reserve(shapes_.size());
    for (const ShapeRecord& record : shapes_) {
      // A shape with n pieces has n - 1 column ids, one per value between them.
      shapes.push_back({std::span<const std::string_view>(shapePieces_.data() + record.firstPiece, record.pieceCount),
                        std::span<const uint32_t>(shapeColumns_.data() + record.firstColumn, record.pieceCount - 1),
                        record.lines});
    }
    // A transformable text holds at least one line and so at least one shape; a single shape needs
    // no per-line shape ids.
    if (shapes.size() == 1) return encodeJqf1Block(budget_, shapes[0], lines_, columns);
    return encodeJqf3Block(budget_, shapes, std::span<const uint32_t>(lineShapes_.data(), lineShapes_.size()),
                           columns, lines_);
  }

 private:
  // Where a shape's pieces and column ids start in the shared arrays, and how many lines use it.
  struct ShapeRecord {
    size_t firstPiece;
    size_t pieceCount;
    size_t firstColumn;
    uint64_t lines;
  };

  // Cuts the line into pieces and values; false when it cannot be.
  Result<bool> parseLine(std::string_view line) {
    pieces_.clear();
    values_.clear();
    // Example: `{"a":1,"b":"x"}` gives pieces `{"a":`, `,"b":` and `}`, and values `1` and `"x"`;
    // pieces always outnumber values by one.
    if (line.size() < 2 || line.front() != '{' || line.back() != '}') return false;
    size_t at = 1;
    size_t pieceStart = 0;
    for (;;) {
      at = skipBlanks(line, at);
      if (at == line.size()) return false;
      if (line[at] == '}') {
        if (at + 1 != line.size()) return false;
        VEX_TRY(pieces_.push(line.substr(pieceStart)));
        return !values_.empty();
      }
      if (line[at] != '"') return false;
      at = keyEnd(line, at);
      if (at == std::string_view::npos) return false;
      at = skipBlanks(line, at);
      if (at == line.size() || line[at] != ':') return false;
      at = skipBlanks(line, at + 1);
      if (at == line.size()) return false;
      const size_t end = valueEnd(line, at);
      if (end == std::string_view::npos) return false;
      VEX_TRY(pieces_.push(line.substr(pieceStart, at - pieceStart)));
      VEX_TRY(values_.push(line.substr(at, end - at)));
      // The next piece starts at the comma or brace that ended the value, so that delimiter
      // belongs to the piece.
      pieceStart = end;
      at = end;
      if (line[at] == ',' && ++at >= line.size()) return false;
    }
  }

  bool sameShape(size_t shape) const {
    const ShapeRecord& record = shapes_[shape];
    if (record.pieceCount != pieces_.size()) return false;
    for (size_t i = 0; i < record.pieceCount; ++i) {
      if (shapePieces_[record.firstPiece + i] != pieces_[i]) return false;
    }
    return true;
  }

  // The shape of the parsed line, made when it is new; kNoShape past the
  // limits of shapes or columns.
  Result<size_t> shapeOfLine() {
    // The previous line's shape is tried first by direct comparison, which avoids building a
    // signature and looking it up.
    if (lastShape_ != kNoShape && sameShape(lastShape_)) return lastShape_;
    signature_.clear();
    // The pieces, each with its length in front, form the key for the shape table.
    for (const std::string_view piece : pieces_) VEX_TRY(appendLengthPrefixed(signature_, piece));
    if (const uint64_t* known = shapeIndex_.find(signature_.view())) return static_cast<size_t>(*known);
    if (shapes_.size() == kMaxJqfShapes) return kNoShape;

    // The record points at the current ends of the shared arrays, where this shape's pieces and
    // column ids are about to be pushed; addLine counts its lines.
    ShapeRecord record{shapePieces_.size(), pieces_.size(), shapeColumns_.size(), 0};
    occurrences_.clear();
    for (size_t slot = 0; slot < values_.size(); ++slot) {
      // The key token is looked for in the piece before the value; a piece without one refuses the
      // line.
      const std::string_view token = findJsonStringToken(pieces_[slot]);
      if (token.empty()) return kNoShape;
      bool inserted = false;
      uint64_t* occurrence = VEX_TRY(occurrences_.insert(token, 0, inserted));
      columnKey_.clear();
      // The column key is the key's occurrence within this shape followed by the key. In
      // `{"a":1,"a":2}` the two "a" values get two columns, while a single "a" in another shape
      // reuses the first of them.
      VEX_TRY(appendVarint(columnKey_, (*occurrence)++));
      VEX_TRY(columnKey_.append(token));
      uint64_t column;
      if (const uint64_t* known = columnIndex_.find(columnKey_.view())) {
        column = *known;
      } else {
        if (columnTexts_.size() == kMaxJqfColumns) return kNoShape;
        column = columnTexts_.size();
        // Table keys are copied into the arena because columnKey_ is reused for every slot.
        VEX_TRY(columnIndex_.insert(VEX_TRY(names_.copy(columnKey_.view())), column, inserted));
        columnTexts_.emplace_back(budget_);
        VEX_TRY(columnCounts_.push(0));
      }
      VEX_TRY(shapeColumns_.push(static_cast<uint32_t>(column)));
    }
    for (const std::string_view piece : pieces_) VEX_TRY(shapePieces_.push(piece));
    bool inserted = false;
    VEX_TRY(shapeIndex_.insert(VEX_TRY(names_.copy(signature_.view())), shapes_.size(), inserted));
    VEX_TRY(shapes_.push(record));
    return shapes_.size() - 1;
  }

  Result<bool> addLine(std::string_view line) {
    if (!VEX_TRY(parseLine(line))) return false;
    const size_t shape = VEX_TRY(shapeOfLine());
    if (shape == kNoShape) return false;
    lastShape_ = shape;
    ShapeRecord& record = shapes_[shape];
    for (size_t slot = 0; slot < values_.size(); ++slot) {
      const uint32_t column = shapeColumns_[record.firstColumn + slot];
      BudgetBuffer& text = columnTexts_[column];
      // Values of one column are joined with line feeds; the first value has none before it.
      if (columnCounts_[column]++ > 0) VEX_TRY(text.append("\n"));
      VEX_TRY(text.append(values_[slot]));
    }
    ++record.lines;
    // Each line's shape id is kept for a JQF3 block; with one shape they go unused.
    VEX_TRY(lineShapes_.push(static_cast<uint32_t>(shape)));
    ++lines_;
    return true;
  }

  BudgetAllocator* budget_;
  BudgetArray<std::string_view> pieces_;  // of the line at hand
  BudgetArray<std::string_view> values_;
  BudgetArray<std::string_view> shapePieces_;
  BudgetArray<uint32_t> shapeColumns_;
  BudgetArray<ShapeRecord> shapes_;
  BudgetArray<uint32_t> lineShapes_;
  std::vector<BudgetBuffer> columnTexts_;
  BudgetArray<uint64_t> columnCounts_;
  NameArena names_;        // the keys of the two tables below
  PathTable shapeIndex_;   // length-prefixed pieces -> shape id
  PathTable occurrences_;  // key token -> slots of the new shape with it so far
  PathTable columnIndex_;  // occurrence varint and key token -> column id
  BudgetBuffer signature_;
  BudgetBuffer columnKey_;
  size_t lastShape_ = kNoShape;
  uint64_t lines_ = 0;
};

// Room for the block: its fixed fields and every text it copies.
size_t blockSize(std::span<const std::string_view> pieces, std::span<const JsonlColumn> columns) {
  size_t total = 64;
  for (const std::string_view piece : pieces) total += piece.size() + kMaxVarintBytes;
  for (const JsonlColumn& column : columns) total += column.text.size() + kMaxVarintBytes;
  return total;
}

}  // namespace

Result<std::optional<BudgetBuffer>> transformJsonlText(BudgetAllocator* budget, std::string_view text) {
  JsonlTransformer transformer(budget);
  // nullopt when the text does not transform; a budget failure comes back as an error instead.
  if (!VEX_TRY(transformer.addText(text))) return std::optional<BudgetBuffer>();
  return std::optional<BudgetBuffer>(VEX_TRY(transformer.encode()));
}

Result<BudgetBuffer> encodeJqf1Block(BudgetAllocator* budget, const JsonlShape& shape, uint64_t lineCount,
                                     std::span<const JsonlColumn> columns) {
  for (const uint32_t column : shape.columnIds) {
    // Column ids are checked before anything is written, so a bad shape yields an error and no
    // partial block.
    if (column >= columns.size()) return ErrorCode::InvalidStructuredJsonlField;
  }
  BudgetBuffer block(budget);
  VEX_TRY(block.reserve(blockSize(shape.pieces, columns)));
  VEX_TRY(block.append(kJqf1Magic));
  VEX_TRY(appendVarint(block, lineCount));
  // Only the piece count is written; the column count is one less, and the column texts follow in
  // the shape's order.
  VEX_TRY(appendVarint(block, shape.pieces.size()));
  for (const std::string_view piece : shape.pieces) VEX_TRY(appendLengthPrefixed(block, piece));
  for (const uint32_t column : shape.columnIds) VEX_TRY(appendLengthPrefixed(block, columns[column].text));
  return block;
}

Result<BudgetBuffer> encodeJqf3Block(BudgetAllocator* budget, std::span<const JsonlShape> shapes,
                                     std::span<const uint32_t> lineShapes, std::span<const JsonlColumn> columns,
                                     uint64_t lineCount) {
  // The reservation allows two bytes for each line's shape id and for each shape's column id.
  size_t room = blockSize({}, columns) + lineShapes.size() * 2;
  for (const JsonlShape& shape : shapes) room += blockSize(shape.pieces, {}) + shape.columnIds.size() * 2;
  BudgetBuffer block(budget);
  VEX_TRY(block.reserve(room));
  VEX_TRY(block.append(kJqf3Magic));
  VEX_TRY(appendVarint(block, lineCount));
  VEX_TRY(appendVarint(block, shapes.size()));
  VEX_TRY(appendVarint(block, columns.size()));
  // JQF3 layout after the counts: a shape id per line, then each shape's pieces and column ids,
  // then every column's text once, in column-id order.
  for (const uint32_t shape : lineShapes) VEX_TRY(appendVarint(block, shape));
  for (const JsonlShape& shape : shapes) {
    VEX_TRY(appendVarint(block, shape.pieces.size()));
    for (const std::string_view piece : shape.pieces) VEX_TRY(appendLengthPrefixed(block, piece));
    for (const uint32_t column : shape.columnIds) VEX_TRY(appendVarint(block, column));
  }
  for (const JsonlColumn& column : columns) VEX_TRY(appendLengthPrefixed(block, column.text));
  return block;
}

}  // namespace vex
