/*
 * Turns a group of delimited-text tables that share one header into a column-ordered container.
 * buildStructuredDelimitedStream first checks every regular file's ending and size against the
 * dialect, then writes the magic and the entry table while feeding each file's whole content to a
 * ColumnModel, which keeps the first header once and appends each row's fields to per-column
 * buffers. The columns are written only after the last entry, since the total row count comes
 * first. Any table that does not fit makes the whole build return nullopt instead of an error.
 */
#include "solid/delimited_transform.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/varint.h"
#include "decode/delimited_decode.h"

namespace vex {
namespace {

constexpr std::string_view kCsvEndings[] = {".csv"};
constexpr std::string_view kSemicolonEndings[] = {".csv", ".scsv"};
constexpr std::string_view kTabEndings[] = {".tsv"};
constexpr std::string_view kPipeEndings[] = {".psv"};

// ".csv" is accepted by both the comma and the semicolon dialect, so a ".csv" group can be tried
// with either.
constexpr DelimitedDialectChoice kDialects[] = {
    {{',', true}, kCsvEndings},
    {{';', true}, kSemicolonEndings},
    {{'\t', false}, kTabEndings},
    {{'|', false}, kPipeEndings},
};

// Matches on both delimiter and quoting; a dialect not in the table gets no endings, so
// representationApplies rejects any group with a file.
std::span<const std::string_view> endingsOf(DelimitedDialect dialect) {
  for (const DelimitedDialectChoice& choice : kDialects) {
    if (choice.dialect.delimiter == dialect.delimiter && choice.dialect.quoting == dialect.quoting) {
      return choice.endings;
    }
  }
  return {};
}

// Entries other than regular files are passed over here; a group with no regular file at all does
// not qualify.
bool representationApplies(std::span<const SourceEntry> entries, std::span<const std::string_view> endings) {
  bool anyFile = false;
  for (const SourceEntry& entry : entries) {
    if (entry.kind != SourceKind::File) continue;
    const bool accepted = std::any_of(endings.begin(), endings.end(),
                                      [&](std::string_view ending) { return entry.memberPath.ends_with(ending); });
    if (!accepted || entry.size > kDelimitedLargestFile) return false;
    anyFile = true;
  }
  return anyFile;
}

// The column model: the first table's header, and every data row's fields
// appended to their columns, over all tables in entry order.
class ColumnModel {
 public:
  ColumnModel(BudgetAllocator* budget, DelimitedDialect dialect) : budget_(budget), dialect_(dialect) {}

  // Takes one table's rows; false when the table does not fit the model.
  Result<bool> addTable(std::string_view text, uint64_t& rows) {
    // The smallest-size check keeps text.back() in range; a final line feed guarantees that every
    // find('\n') below succeeds, and a CR anywhere rejects the table.
    if (text.size() < kDelimitedSmallestFile || text.size() > kDelimitedLargestFile || text.back() != '\n' ||
        std::memchr(text.data(), '\r', text.size()) != nullptr) {
      return false;
    }
    const size_t headerEnd = text.find('\n');
    const std::string_view header = text.substr(0, headerEnd);
    // splitDelimitedRecord leaves the end offset of each field in fieldEnds_, capped at
    // kMaxDelimitedColumns fields.
    const std::optional<size_t> fields = splitDelimitedRecord(header, dialect_, fieldEnds_, kMaxDelimitedColumns);
    if (!fields || *fields < kMinDelimitedColumns) return false;
    // The first accepted table fixes the header and the column count; every later table must
    // repeat that header byte for byte.
    if (columnCount_ == 0) {
      VEX_TRY(header_.append(header));
      columnCount_ = *fields;
      for (size_t column = 0; column < columnCount_; ++column) columns_[column] = BudgetBuffer(budget_);
    } else if (header != header_.view()) {
      return false;
    }
    // A table holding only its header is rejected.
    if (headerEnd + 1 == text.size()) return false;
    rows = 0;
    // For "a,b\n1,2\n3,4\n" the header ends at 3, the rows are "1,2" and "3,4", rows becomes 2,
    // and the columns hold "1\n3" and "2\n4". Fields of a failed row stay appended; the caller
    // then drops the whole build.
    for (size_t start = headerEnd + 1; start < text.size();) {
      const size_t end = text.find('\n', start);
      if (!VEX_TRY(addRow(text.substr(start, end - start)))) return false;
      ++rows;
      start = end + 1;
    }
    return true;
  }

  bool empty() const { return columnCount_ == 0; }

  // Layout: header, column count, total rows, then each column length-prefixed. Values are joined
  // by line feeds, which no field can hold because rows were split on them.
  Status write(BudgetBuffer& out, uint64_t totalRows) const {
    VEX_TRY(appendLengthPrefixed(out, header_.view()));
    VEX_TRY(appendVarint(out, columnCount_));
    VEX_TRY(appendVarint(out, totalRows));
    for (size_t column = 0; column < columnCount_; ++column)
      VEX_TRY(appendLengthPrefixed(out, columns_[column].view()));
    return {};
  }

 private:
  Result<bool> addRow(std::string_view row) {
    // Capped at columnCount_, so a row with more fields than the header cannot fit and is rejected
    // like one with fewer.
    const std::optional<size_t> fields = splitDelimitedRecord(row, dialect_, fieldEnds_, columnCount_);
    if (!fields || *fields != columnCount_) return false;
    size_t start = 0;
    for (size_t column = 0; column < columnCount_; ++column) {
      BudgetBuffer& values = columns_[column];
      // anyRow_ is shared by all columns and tables, so values from later tables continue the same
      // line-feed-joined lists.
      if (anyRow_) VEX_TRY(values.append("\n"));
      VEX_TRY(values.append(row.substr(start, fieldEnds_[column] - start)));
      // fieldEnds_[column] is the delimiter's offset; adding one skips it.
      start = fieldEnds_[column] + 1;
    }
    anyRow_ = true;
    return true;
  }

  BudgetAllocator* budget_;
  DelimitedDialect dialect_;
  // Initialised from budget_, which is declared earlier and so is set first.
  BudgetBuffer header_{budget_};
  size_t columnCount_ = 0;
  bool anyRow_ = false;
  std::array<BudgetBuffer, kMaxDelimitedColumns> columns_;
  size_t fieldEnds_[kMaxDelimitedColumns] = {};
};

Status writeMagic(BudgetBuffer& out, DelimitedDialect dialect) {
  // The comma-with-quoting dialect writes only the VCV2 magic; every other dialect writes VCV3
  // plus its delimiter byte and a 0/1 quoting byte.
  if (dialect.delimiter == ',' && dialect.quoting) return out.append(kVcv2Magic);
  VEX_TRY(out.append(kVcv3Magic));
  const char settings[] = {dialect.delimiter, static_cast<char>(dialect.quoting ? 1 : 0)};
  return out.append(std::string_view(settings, 2));
}

}  // namespace

std::span<const DelimitedDialectChoice> delimitedDialects() { return kDialects; }

Result<std::optional<StructuredContainerBuild>> buildStructuredDelimitedStream(BudgetAllocator* budget,
                                                                               const SystemIo& io,
                                                                               std::span<const SourceEntry> entries,
                                                                               MetadataProfile profile,
                                                                               DelimitedDialect dialect) {
  // Returns nullopt, not an error, so the caller can try the next dialect or representation.
  if (!representationApplies(entries, endingsOf(dialect))) return std::optional<StructuredContainerBuild>();
  StructuredContainerBuild build;
  build.container = BudgetBuffer(budget);
  BudgetBuffer& out = build.container;
  StreamDigest digest;
  VEX_TRY(writeMagic(out, dialect));
  VEX_TRY(startStructuredContainer(out, digest, entries.size()));
  ColumnModel model(budget, dialect);
  uint64_t totalRows = 0;
  for (const SourceEntry& entry : entries) {
    if (entry.kind == SourceKind::Directory) {
      VEX_TRY(addStructuredDirectory(out, digest, entry, profile));
      continue;
    }
    // Symlinks and other kinds pass representationApplies but end the build here with an error.
    if (entry.kind != SourceKind::File) return ErrorCode::UnsupportedSourceEntry;
    const BudgetBuffer content = VEX_TRY(readCollectedContent(budget, io, entry));
    uint64_t rows = 0;
    if (!VEX_TRY(model.addTable(content.view(), rows))) return std::optional<StructuredContainerBuild>();
    VEX_TRY(writeStructuredEntryHead(out, kDelimitedTable, entry, profile));
    VEX_TRY(appendVarint(out, entry.size));
    VEX_TRY(appendVarint(out, rows));
    VEX_TRY(digestStructuredFile(digest, entry, profile, content.view()));
    if (__builtin_add_overflow(totalRows, rows, &totalRows)) return ErrorCode::Overflow;
  }
  // A build needs at least one table and one data row.
  if (model.empty() || totalRows == 0) return std::optional<StructuredContainerBuild>();
  VEX_TRY(model.write(out, totalRows));
  finishStructuredBuild(build, digest);
  return std::optional<StructuredContainerBuild>(std::move(build));
}

}  // namespace vex
