/*
 * Turns delimited-text containers back into a "VSOL2" entry stream. Both rebuildDelimitedEntries
 * and decodeCvf1Frame parse the shared header and the column strings first, checking counts,
 * header shape and trailing bytes. Only then do they emit rows, taking the next value of each
 * column in turn. For "VCV2" and "VCV3" the entry table is read twice: once to sum the rows
 * against R, then again to write each entry's header and its table text, held to the declared
 * size. "VCV1" is handed to the generic structured rebuild, with decodeCvf1Frame as its frame
 * decoder.
 */
#include "decode/delimited_decode.h"

#include <array>

#include "core/archive_path.h"
#include "core/varint.h"
#include "decode/byte_fields.h"
#include "decode/column_values.h"
#include "decode/entry_stream.h"
#include "decode/text_emitter.h"

namespace vex {

// Ties the "VCV1" magic to decodeCvf1Frame; the third member is left null.
const StructuredFormat kStructuredDelimitedV1Format{kVcv1Magic, decodeCvf1Frame, nullptr};

namespace {

// Comma delimiter with quoting on, the fixed dialect of "VCV2" and of "CVF1" frames.
constexpr DelimitedDialect kCommaDialect{',', true};

// The columns of a table set, each walked in place.
using Columns = std::array<ColumnValues, kMaxDelimitedColumns>;

// M (2 to 256) read before the rows, or both read first ("CVF1").
bool columnCountValid(uint64_t columns) {
  // Both bounds are inclusive, so 2 and 256 pass while 1 and 257 fail. 256 is also the size of
  // Columns, so a count that passes here can index it.
  return columns >= kMinDelimitedColumns && columns <= kMaxDelimitedColumns;
}

// An empty header, or one that is not a record of exactly `columns` fields.
Status checkHeader(std::string_view header, uint64_t columns, DelimitedDialect dialect) {
  if (header.empty()) return ErrorCode::InvalidSolidStream;
  // Malformed quoting or a CR/LF byte gives nullopt, which is refused like a wrong count. For
  // example, "a,b" checked against 3 columns scans as 2 fields and fails.
  const std::optional<size_t> fields = scanDelimitedRecord(header, dialect);
  if (!fields || *fields != columns) return ErrorCode::InvalidSolidStream;
  return {};
}

// The M column strings, each cut into `rows` values.
Status readColumns(ByteFields& fields, uint64_t columnCount, uint64_t rows, Columns& columns) {
  for (uint64_t column = 0; column < columnCount; ++column) {
    // Each column string is cut into exactly `rows` values. The caller must already have checked
    // columnCount, since `columns` has only kMaxDelimitedColumns slots.
    columns[column] = VEX_TRY(columnValues(VEX_TRY(fields.string()), rows));
  }
  return {};
}

// The header, a line feed, then `rows` rows taken from the columns' next
// values, each its values joined by the delimiter and a line feed.
Status emitTable(Emitter& out, std::string_view header, Columns& columns, size_t columnCount, uint64_t rows,
                 char delimiter) {
  VEX_TRY(out.put(header));
  VEX_TRY(out.put("\n"));
  // A one-byte view of the local delimiter, valid for the whole call.
  const std::string_view separator(&delimiter, 1);
  for (uint64_t row = 0; row < rows; ++row) {
    // The first value has no separator before it, so a row of M values holds M-1 delimiters.
    // takeValue advances its column, so successive rows, and successive tables, consume the next
    // values in order.
    VEX_TRY(out.put(takeValue(columns[0])));
    for (size_t column = 1; column < columnCount; ++column) {
      VEX_TRY(out.put(separator));
      VEX_TRY(out.put(takeValue(columns[column])));
    }
    VEX_TRY(out.put("\n"));
  }
  // The emitter's flush ends the table, and its status is the result.
  return out.flush();
}

// One entry of the "VCV2"/"VCV3" entry table; size and rows stay 0 for a directory.
struct TableEntry {
  uint8_t kind = 0;
  std::string_view path;
  uint64_t mode = 0;
  uint64_t mtime = 0;
  uint64_t size = 0;
  uint64_t rows = 0;
};

Result<TableEntry> readTableEntry(ByteFields& fields) {
  if (fields.atEnd()) return ErrorCode::TruncatedSolidEntry;
  TableEntry entry;
  // The atEnd check above guards this direct read of the kind byte.
  entry.kind = static_cast<uint8_t>(fields.data[fields.at++]);
  entry.path = VEX_TRY(fields.string());
  VEX_TRY(checkArchivePath(entry.path));
  VEX_TRY(checkUtf8Field(entry.path));
  entry.mode = VEX_TRY(fields.varint());
  entry.mtime = VEX_TRY(fields.varint());
  // The kind is judged only after path, mode and mtime are read, so a bad path fails before an
  // unknown kind does. A directory stops after its mtime.
  if (entry.kind == kStructuredDirectory) return entry;
  if (entry.kind != kDelimitedTable) return ErrorCode::UnsupportedSolidEntryType;
  entry.size = VEX_TRY(fields.varint());
  entry.rows = VEX_TRY(fields.varint());
  return entry;
}

Status writeEntryHeader(BoundStream& out, const TableEntry& entry) {
  const bool table = entry.kind == kDelimitedTable;
  // Container kind 2 becomes kind 1 in "VSOL2", and a directory is written as 0. readTableEntry
  // admits only these two kinds.
  const char kind = table ? 1 : 0;
  VEX_TRY(out.append(std::string_view(&kind, 1)));
  VEX_TRY(out.varint(entry.path.size()));
  VEX_TRY(out.append(entry.path));
  VEX_TRY(out.varint(entry.mode));
  VEX_TRY(out.varint(entry.mtime));
  // Only a table gets a size; its text follows, written by the caller.
  if (table) VEX_TRY(out.varint(entry.size));
  return {};
}

}  // namespace

Result<uint64_t> decodeCvf1Frame(BudgetAllocator* budget, std::string_view frame, uint64_t limit, TextSink& sink) {
  // The size test comes first, so the four-byte magic compare always runs on a full prefix.
  if (frame.size() < 4 || frame.substr(0, 4) != kCvf1Magic) return ErrorCode::UnsupportedSolidStream;
  ByteFields fields{frame, 4};
  const uint64_t rows = VEX_TRY(fields.varint());
  const uint64_t columnCount = VEX_TRY(fields.varint());
  // R must be at least 1 in a frame, unlike the total R of "VCV2"/"VCV3".
  if (rows == 0 || !columnCountValid(columnCount)) return ErrorCode::InvalidSolidStream;
  const std::string_view header = VEX_TRY(fields.string());
  VEX_TRY(checkHeader(header, columnCount, kCommaDialect));
  Columns columns;
  VEX_TRY(readColumns(fields, columnCount, rows, columns));
  if (!fields.atEnd()) return ErrorCode::TrailingSolidBytes;
  Emitter out(budget, sink, limit);
  // Rows come from the columns in order, and the Emitter refuses text past `limit`.
  VEX_TRY(emitTable(out, header, columns, static_cast<size_t>(columnCount), rows, ','));
  return out.emitted();
}

Status rebuildDelimitedEntries(BudgetAllocator* budget, std::string_view container, size_t headerLength,
                               DelimitedDialect dialect, StreamBound bound, BudgetBuffer& output) {
  ByteFields fields{container, headerLength};
  const uint64_t count = VEX_TRY(fields.varint());
  // Where the entry table starts, kept for the second read.
  const size_t tableAt = fields.at;
  uint64_t totalRows = 0;
  for (uint64_t index = 0; index < count; ++index) {
    const TableEntry entry = VEX_TRY(readTableEntry(fields));
    // Sums the declared rows. A sum that overflows u64 is refused rather than wrapped, for example
    // two tables of 2^63 rows each.
    if (__builtin_add_overflow(totalRows, entry.rows, &totalRows)) return ErrorCode::Overflow;
  }
  const std::string_view header = VEX_TRY(fields.string());
  const uint64_t columnCount = VEX_TRY(fields.varint());
  if (!columnCountValid(columnCount)) return ErrorCode::InvalidSolidStream;
  const uint64_t rows = VEX_TRY(fields.varint());
  // R must equal the sum, so the columns hold exactly the values all tables will take. For
  // example, tables of 3 and 5 rows need R = 8.
  if (rows != totalRows) return ErrorCode::InvalidSolidStream;
  VEX_TRY(checkHeader(header, columnCount, dialect));
  Columns columns;
  VEX_TRY(readColumns(fields, columnCount, rows, columns));
  // Every byte of the container is accounted for before anything is written to `output`.
  if (!fields.atEnd()) return ErrorCode::TrailingSolidBytes;

  // The entry table is read again, now that every table is known to have
  // its rows.
  BoundStream out(output, bound);
  VEX_TRY(out.append(kEntriesStreamMagic));
  VEX_TRY(out.varint(count));
  ByteFields table{container, tableAt};
  for (uint64_t index = 0; index < count; ++index) {
    // The same bytes are read again, giving the same entries that passed the first pass.
    const TableEntry entry = VEX_TRY(readTableEntry(table));
    VEX_TRY(writeEntryHeader(out, entry));
    if (entry.kind != kDelimitedTable) continue;
    // The table's declared size is held to the bound before its text is produced.
    VEX_TRY(out.admit(entry.size));
    BufferTextSink sink(out.buffer());
    // The Emitter is limited to entry.size, so overlong text fails while it is produced. The check
    // below catches text shorter than the size.
    Emitter text(budget, sink, entry.size);
    // Each table repeats the shared header and takes its own entry.rows values from every column,
    // so the tables split the columns in entry order.
    VEX_TRY(emitTable(text, header, columns, static_cast<size_t>(columnCount), entry.rows, dialect.delimiter));
    if (text.emitted() != entry.size) return ErrorCode::FileSizeMismatch;
  }
  return {};
}

Result<BudgetBuffer> decodeStructuredDelimitedStream(BudgetAllocator* budget, std::string_view container,
                                                     StreamBound bound) {
  BudgetBuffer output(budget);
  VEX_TRY(decodeStructuredDelimitedStreamInto(budget, container, bound, output));
  return output;
}

Status decodeStructuredDelimitedStreamInto(BudgetAllocator* budget, std::string_view container, StreamBound bound,
                                           BudgetBuffer& output) {
  // Every magic is four bytes, so a shorter container matches none of them.
  if (container.size() < 4) return ErrorCode::UnsupportedSolidStream;
  const std::string_view magic = container.substr(0, 4);
  if (magic == kVcv2Magic) return rebuildDelimitedEntries(budget, container, 4, kCommaDialect, bound, output);
  if (magic == kVcv3Magic) {
    // A "VCV3" header is the magic, a delimiter byte and a quoting byte, six bytes in all.
    if (container.size() <= 5) return ErrorCode::TruncatedSolidEntry;
    const char delimiter = container[4];
    const auto quoting = static_cast<uint8_t>(container[5]);
    // The scanner refuses CR and LF in any record, so they cannot be delimiters. Quoting is a flag
    // of 0 or 1.
    if (delimiter == '\r' || delimiter == '\n' || quoting > 1) return ErrorCode::InvalidSolidStream;
    return rebuildDelimitedEntries(budget, container, 6, DelimitedDialect{delimiter, quoting == 1}, bound, output);
  }
  if (magic == kVcv1Magic) {
    return rebuildEntriesStreamInto(budget, container, kStructuredDelimitedV1Format, bound, output);
  }
  return ErrorCode::UnsupportedSolidStream;
}

}  // namespace vex
