/*
 * Splits a source text into lines and each line into literal runs and token runs (words, digit
 * strings), keeps each distinct skeleton of literals and slot bytes as a template, and writes the
 * tokens column by column into a "TXF2" frame. Tokenizer collects the lines through addLine, and
 * encode then lays out one column per template slot, each template owning consecutive columns from
 * firstColumn. transformTextSource drives the Tokenizer and drops a frame that grows the text too
 * much; encodeTxf2Frame only serializes.
 */
#include "solid/text_source_transform.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/budget_array.h"
#include "core/name_arena.h"
#include "core/path_table.h"
#include "core/utf8.h"
#include "core/varint.h"
#include "decode/text_source_decode.h"

namespace vex {
namespace {

constexpr uint64_t kLargestGrowth = 1044480;
constexpr uint64_t kGrowthSlack = 4096;
constexpr uint32_t kNoTemplate = UINT32_MAX;

// Bytes that are neither control, word nor digit stay kLiteral, the zero value, so punctuation,
// spaces and every byte from 0x80 up, and with them multibyte UTF-8, stay in the skeleton.
enum ByteClass : uint8_t { kLiteral, kWord, kDigit, kControl };

constexpr std::array<uint8_t, 256> kByteClasses = [] {
  std::array<uint8_t, 256> classes{};
  // Every control byte except tab, carriage return included, makes the text untransformable.
  for (int byte = 0; byte < 0x20; ++byte) classes[byte] = kControl;
  classes['\t'] = kLiteral;
  for (int byte = 'A'; byte <= 'Z'; ++byte) classes[byte] = kWord;
  for (int byte = 'a'; byte <= 'z'; ++byte) classes[byte] = kWord;
  classes['_'] = kWord;
  for (int byte = '0'; byte <= '9'; ++byte) classes[byte] = kDigit;
  return classes;
}();

inline uint8_t classOf(char byte) { return kByteClasses[static_cast<uint8_t>(byte)]; }

constexpr std::string_view kEndings[] = {".c",   ".cc",  ".cpp", ".css", ".go",   ".h",    ".hpp", ".html", ".java",
                                         ".js",  ".json", ".jsx", ".md", ".mdx",  ".py",   ".rs",  ".rst",  ".sh",
                                         ".sql", ".toml", ".ts",  ".tsx", ".txt", ".yaml", ".yml", ".kap"};

// A token cut out of the text (offsets fit: texts are at most 8 MiB).
struct Token {
  // column is set only once the line's template is known; until then it is 0.
  uint32_t column;
  uint32_t offset;
  uint32_t length;
};

struct Template {
  std::string_view skeleton;
  // A template's slots take columns firstColumn through firstColumn + slots - 1; lineCount counts
  // the lines that use it.
  uint32_t firstColumn;
  uint32_t slots;
  uint64_t lineCount;
};

class Tokenizer {
 public:
  explicit Tokenizer(BudgetAllocator* budget)
      : budget_(budget), skeletons_(budget), lookup_(budget), templates_(budget), lineIds_(budget), tokens_(budget),
        lineTokens_(budget), skeleton_(budget) {}

  // Adds the line text[start, end); false when the text cannot be
  // transformed.
  Result<bool> addLine(std::string_view text, size_t start, size_t end) {
    skeleton_.clear();
    lineTokens_.clear();
    for (size_t at = start; at < end;) {
      const uint8_t kind = classOf(text[at]);
      // A control byte refuses the whole text, not just this line.
      if (kind == kControl) return false;
      size_t run = at + 1;
      while (run < end && classOf(text[run]) == kind) ++run;
      if (kind == kLiteral) {
        VEX_TRY(skeleton_.append(text.substr(at, run - at)));
      } else {
        VEX_TRY(lineTokens_.push(Token{0, static_cast<uint32_t>(at), static_cast<uint32_t>(run - at)}));
        VEX_TRY(skeleton_.append(std::string_view(&kTextSourceSlot, 1)));
      }
      at = run;
    }
    // Worked: "x = 10;" gives the skeleton slot, " = ", slot, ";" with tokens x and 10; a later "y
    // = 42;" reuses that template and its two columns.
    const uint32_t id = VEX_TRY(templateOf());
    if (id == kNoTemplate) return false;
    Template& line = templates_[id];
    // Each token goes to its template's column for its slot, so a column holds the same slot of
    // every line that shares the template.
    for (uint32_t slot = 0; slot < line.slots; ++slot) {
      Token token = lineTokens_[slot];
      token.column = line.firstColumn + slot;
      VEX_TRY(tokens_.push(token));
    }
    ++line.lineCount;
    // Template ids are recorded in line order, one per line.
    VEX_TRY(lineIds_.push(id));
    return true;
  }

  bool anyToken() const { return !tokens_.empty(); }

  Result<BudgetArray<uint64_t>> zeros(size_t count) {
    BudgetArray<uint64_t> values(budget_);
    VEX_TRY(values.reserve(count));
    for (size_t i = 0; i < count; ++i) VEX_TRY(values.push(0));
    return values;
  }

  Result<BudgetBuffer> encode(std::string_view text) {
    // Each column's values are written at their column's place in one
    // buffer, in line order (tokens are never empty).
    BudgetArray<uint64_t> valueCounts = VEX_TRY(zeros(columns_));
    BudgetArray<uint64_t> starts = VEX_TRY(zeros(columns_));
    BudgetArray<uint64_t> next = VEX_TRY(zeros(columns_));
    for (const Token& token : tokens_) {
      ++valueCounts[token.column];
      next[token.column] += token.length;
    }
    uint64_t total = 0;
    for (uint32_t column = 0; column < columns_; ++column) {
      // Each column holds its values joined by line feeds, one fewer feed than values: tokens "x"
      // and "yy" take 1 + 2 + 1 = 4 bytes. Every column has at least one value, since a template
      // is made by a line that fills its slots.
      const uint64_t size = next[column] + valueCounts[column] - 1;
      // Until here next held each column's summed token lengths; from here on it is the column's
      // write cursor.
      starts[column] = next[column] = total;
      total += size;
    }
    BudgetBuffer columnText = VEX_TRY(BudgetBuffer::allocate(budget_, static_cast<size_t>(total)));
    char* base = columnText.data();
    for (const Token& token : tokens_) {
      char* at = base + next[token.column];
      // A feed goes before every value except a column's first.
      if (next[token.column] != starts[token.column]) *at++ = '\n';
      std::memcpy(at, text.data() + token.offset, token.length);
      next[token.column] = static_cast<uint64_t>(at + token.length - base);
    }
    BudgetArray<std::string_view> columns(budget_);
    VEX_TRY(columns.reserve(columns_));
    for (uint32_t column = 0; column < columns_; ++column) {
      // After the copy loop next[column] is the end of the column's text.
      VEX_TRY(columns.push(std::string_view(base + starts[column], next[column] - starts[column])));
    }

    BudgetArray<uint32_t> columnIds(budget_);
    VEX_TRY(columnIds.reserve(columns_));
    // columnIds maps each column to itself, so every template's column list is a slice of it
    // starting at firstColumn.
    for (uint32_t column = 0; column < columns_; ++column) VEX_TRY(columnIds.push(column));
    BudgetArray<TextSourceTemplate> templates(budget_);
    VEX_TRY(templates.reserve(templates_.size()));
    for (const Template& line : templates_) {
      VEX_TRY(templates.push(TextSourceTemplate{
          line.skeleton, std::span<const uint32_t>(columnIds.data() + line.firstColumn, line.slots), line.lineCount}));
    }
    return encodeTxf2Frame(budget_, std::span<const TextSourceTemplate>(templates.data(), templates.size()),
                           std::span<const uint32_t>(lineIds_.data(), lineIds_.size()),
                           std::span<const std::string_view>(columns.data(), columns.size()),
                           std::span<const uint64_t>(valueCounts.data(), valueCounts.size()));
  }

 private:
  // The id of the line's template, made when the skeleton is new;
  // kNoTemplate past the limits on templates and columns.
  Result<uint32_t> templateOf() {
    // A known skeleton returns its template without using any more templates or columns.
    if (const uint64_t* known = lookup_.find(skeleton_.view())) return static_cast<uint32_t>(*known);
    const uint64_t slots = lineTokens_.size();
    // The limits apply only to new templates; a line that needs one past either limit refuses the
    // whole text.
    if (templates_.size() == kTextSourceMaxTemplates || columns_ + slots > kTextSourceMaxColumns) {
      return kNoTemplate;
    }
    const auto id = static_cast<uint32_t>(templates_.size());
    // The skeleton is copied into the arena because skeleton_ is cleared for the next line.
    const std::string_view skeleton = VEX_TRY(skeletons_.copy(skeleton_.view()));
    bool inserted = false;
    VEX_TRY(lookup_.insert(skeleton, id, inserted));
    VEX_TRY(templates_.push(Template{skeleton, columns_, static_cast<uint32_t>(slots), 0}));
    columns_ += static_cast<uint32_t>(slots);
    return id;
  }

  BudgetAllocator* budget_;
  NameArena skeletons_;
  PathTable lookup_;
  BudgetArray<Template> templates_;
  BudgetArray<uint32_t> lineIds_;
  BudgetArray<Token> tokens_;
  BudgetArray<Token> lineTokens_;
  BudgetBuffer skeleton_;
  uint32_t columns_ = 0;
};

}  // namespace

bool hasTextSourceEnding(std::string_view memberPath) {
  return std::any_of(std::begin(kEndings), std::end(kEndings),
                     [&](std::string_view ending) { return memberPath.ends_with(ending); });
}

Result<std::optional<BudgetBuffer>> transformTextSource(BudgetAllocator* budget, std::string_view text) {
  const uint64_t length = text.size();
  // The final line feed guarantees that find below never returns npos, so every line, the last
  // included, ends at a feed.
  if (length < kTextSourceSmallestFile || length > kTextSourceLargestFile || text.back() != '\n' ||
      !isValidUtf8(text)) {
    return std::optional<BudgetBuffer>();
  }
  Tokenizer tokenizer(budget);
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    if (!VEX_TRY(tokenizer.addLine(text, start, end))) return std::optional<BudgetBuffer>();
    start = end + 1;
  }
  // A text of literals only, with no word or digit, has nothing to put in columns.
  if (!tokenizer.anyToken()) return std::optional<BudgetBuffer>();
  BudgetBuffer frame = VEX_TRY(tokenizer.encode(text));
  // Worked: a 10000-byte text allows a frame of at most 10000 + 2500 + 4096 = 16596 bytes; for
  // long texts the quarter is capped at kLargestGrowth.
  if (frame.size() > length + std::min(length / 4, kLargestGrowth) + kGrowthSlack) return std::optional<BudgetBuffer>();
  return std::optional<BudgetBuffer>(std::move(frame));
}

Result<BudgetBuffer> encodeTxf2Frame(BudgetAllocator* budget, std::span<const TextSourceTemplate> templates,
                                     std::span<const uint32_t> lineTemplateIds,
                                     std::span<const std::string_view> columns,
                                     std::span<const uint64_t> valueCounts) {
  // Each column needs exactly one value count; a mismatch is refused before anything is written.
  if (valueCounts.size() != columns.size()) return ErrorCode::InvalidTextSourceTransform;
  BudgetBuffer frame(budget);
  VEX_TRY(frame.append(kTxf2Magic));
  // Layout: the line, template and column counts, each line's template id, then per template its
  // line count, slot count, skeleton and column ids, then per column its value count and joined
  // text.
  VEX_TRY(appendVarint(frame, lineTemplateIds.size()));
  VEX_TRY(appendVarint(frame, templates.size()));
  VEX_TRY(appendVarint(frame, columns.size()));
  for (const uint32_t id : lineTemplateIds) VEX_TRY(appendVarint(frame, id));
  for (const TextSourceTemplate& line : templates) {
    VEX_TRY(appendVarint(frame, line.lineCount));
    VEX_TRY(appendVarint(frame, line.columnIds.size()));
    VEX_TRY(appendLengthPrefixed(frame, line.skeleton));
    for (const uint32_t column : line.columnIds) VEX_TRY(appendVarint(frame, column));
  }
  for (size_t column = 0; column < columns.size(); ++column) {
    VEX_TRY(appendVarint(frame, valueCounts[column]));
    VEX_TRY(appendLengthPrefixed(frame, columns[column]));
  }
  return frame;
}

}  // namespace vex
