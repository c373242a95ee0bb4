// Seeds of the targets of the encrypted-archive reader, the sniffer, the
// command lines and the structured and solid stream readers: the frozen
// fixtures of the tests, the byte-exact examples of the formats, and what
// the encoders make of small inputs.
#include "reader_seeds.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "container/load_manifest.h"
#include "container/open_archive.h"
#include "core/budget_allocator.h"
#include "core/byte_writer.h"
#include "core/json_string.h"
#include "core/json_value.h"
#include "decode/solid_payload.h"
#include "fixed_envelope_key.h"
#include "memory_sources.h"
#include "solid/delimited_transform.h"
#include "solid/jsonl_transform.h"
#include "solid/structured_text_source_stream.h"
#include "solid/text_source_transform.h"

namespace vex::fuzzing {

using namespace std::string_literals;

namespace {

using namespace vex::envelope;

// Reads a file below VEX_SOURCE_DIR in binary mode; a file that cannot be opened yields an empty
// string, not an error.
std::string fileBytes(const std::string& relativePath) {
  std::ifstream in(std::string(VEX_SOURCE_DIR) + "/" + relativePath, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Seven bits a byte, low group first, with the high bit set while more follow: 300 becomes 0xAC
// 0x02, and 0 becomes a single zero byte.
std::string leb(uint64_t value) {
  std::string out;
  do {
    uint8_t byte = value & 0x7f;
    value >>= 7;
    out.push_back(static_cast<char>(value != 0 ? byte | 0x80 : byte));
  } while (value != 0);
  return out;
}

// The length as leb, then the bytes: prefixed("a,b") is "\x03a,b".
std::string prefixed(std::string_view bytes) { return leb(bytes.size()) + std::string(bytes); }

// Low byte first; only the low 16 bits survive, so 65536 encodes as two zero bytes.
std::string le16(size_t value) { return {static_cast<char>(value & 0xff), static_cast<char>((value >> 8) & 0xff)}; }

// --- envelope ---

std::string envelopeOf(std::string_view inner, const testing::EnvelopeHeaderFields& fields = {}) {
  // Writes the header, an empty message record, the inner bytes cut into records of kRecordText,
  // then an empty final record; empty inner bytes give just the header and the two empty records.
  testing::EnvelopeWriter writer(kFixedEnvelopeKey, fields);
  std::string file = writer.header() + writer.record({}, kTagMessage);
  for (size_t at = 0; at < inner.size(); at += kRecordText) file += writer.record(inner.substr(at, kRecordText), kTagMessage);
  return file + writer.record({}, kTagFinal);
}

// A record operation of the script: tag, text length, fill byte.
std::string record(uint8_t tag, uint64_t length, char fill = 'a') { return std::string(1, '\0') + char(tag) + leb(length) + fill; }

}  // namespace

// The leading letter chooses the target's mode: "R" whole envelopes, "B" record scripts after a
// two-byte header, "P" passwords.
void writeEnvelopeSeeds(const SeedWriter& write) {
  write("R" + fileBytes("tests/crypt/fixtures/frozen.vexe"));
  write("R" + envelopeOf("x"));
  write("R" + envelopeOf("VEX0 an inner archive of a few bytes"));
  const std::string smallest = envelopeOf("x");
  // One byte short of the smallest envelope, then the magic alone, then a valid envelope with one
  // extra byte, then one cut short at its end.
  write("R" + smallest.substr(0, kSmallestEnvelope - 1));
  write("R" + std::string(kMagic.begin(), kMagic.end()));
  write("R" + smallest + "!");
  write("R" + smallest.substr(0, smallest.size() - 21));
  // Each pass changes exactly one header field from its default, giving eight envelopes that each
  // differ from the smallest in a single field.
  for (int field = 0; field < 8; ++field) {
    testing::EnvelopeHeaderFields fields;
    switch (field) {
      case 0: fields.version = 2; break;
      case 1: fields.headerLength = 81; break;
      case 2: fields.suite = 2; break;
      case 3: fields.flags = 1; break;
      case 4: fields.kdfOps = 4; break;
      case 5: fields.kdfMemory = 1 << 20; break;
      case 6: fields.recordSize = 4096; break;
      case 7: fields.reserved = 1; break;
    }
    write("R" + envelopeOf("x", fields));
  }
  const std::string full(kRecordText, 'z');
  const std::string header = std::string("\0\0", 2);
  // Most scripts end with a tag-3 operation; the others leave it out, start with it, give it a
  // length, follow it with more bytes, or carry unknown tags, a run of empty records or a record
  // one byte longer than kRecordText.
  const std::vector<std::string> scripts = {
      record(0, 0) + record(0, 5) + record(3, 0),
      record(0, 0) + record(0, kRecordText, 'z') + record(0, 3) + record(3, 0),
      record(0, 0) + record(0, 3) + record(0, 3) + record(3, 0),
      record(0, 0) + record(3, 0),
      record(0, 0) + record(0, 0) + record(3, 0),
      record(0, 0) + record(1, 3) + record(3, 0),
      record(0, 0) + record(2, 3) + record(3, 0),
      record(0, 0) + record(7, 3) + record(3, 0),
      record(3, 0) + record(0, 3) + record(3, 0),
      record(0, 2) + record(0, 3) + record(3, 0),
      record(0, 0) + record(0, 2) + record(3, 2),
      record(0, 0) + record(0, 2),
      record(0, 0) + record(0, 2) + record(3, 0) + record(0, 1),
      record(0, 0) + record(0, kRecordText + 1) + record(3, 0),
      record(0, 0) + std::string("\x01\x00\x02", 3) + "b" + "\x03" + record(3, 0),
      record(0, 0) + record(0, 4) + record(3, 0) + "\x02\x03xyz",
      record(0, 0) + record(0, 4) + record(3, 0) + "\x03\x05",
  };
  // Every script gets the same two zero header bytes; the two seeds below vary that header over
  // the first script.
  for (const std::string& script : scripts) write("B" + header + script);
  write("B" + std::string("\x09\x01", 2) + scripts[0]);   // version field
  write("B" + std::string("\x30\x80", 2) + scripts[0]);   // stream header
  // Passwords include an empty one, embedded line breaks and bytes outside ASCII.
  for (std::string_view password : {"frozen fixture password", "", "a\nb", "a\rb", "\xff\xfe", "p\xc3\xa4sswort"}) {
    write("P" + std::string(password));
  }
  // The explicit length keeps the embedded NUL, which building from a plain char pointer would cut
  // off.
  write("P" + std::string("a\0b", 3));
  // Lengths 1025 and 1024, one byte apart.
  write("P" + std::string(1025, 'x'));
  write("P" + std::string(1024, 'x'));
}

void writeSnifferSeeds(const SeedWriter& write) {
  // Short leading signatures; some come in pairs where one is a byte shorter than the other.
  std::vector<std::string> files = {
      "",  "x", "VEX0", "VEXE\r\n\x1a\n", "VEXE\r\n\x1a", "7z\xbc\xaf\x27\x1c", std::string("Rar!\x1a\x07\x01\x00", 8),
      std::string("Rar!\x1a\x07\x00", 7), "PK\x03\x04", "PK\x09\x0a", "\x1f\x8b", std::string("\xfd" "7zXZ\x00", 6),
      "BZh", "\x28\xb5\x2f\xfd", "\x5a\x2a\x4d\x18", "\x7f" "ELF", "MZ"};
  // A 512-byte block with "name" at the start and "ustar" at offset 257.
  std::string ustar(512, '\0');
  ustar.replace(0, 4, "name");
  ustar.replace(257, 5, "ustar");
  files.push_back(ustar);
  std::string old(512, '\0');
  old.replace(0, 4, "file");
  // The checksum sums all 512 bytes, counting bytes 148 to 155 as spaces. For this block,
  // 'f'+'i'+'l'+'e' is 416, plus 8 times 32 gives 672, written as "001240" and followed by NUL and
  // a space.
  unsigned sum = 0;
  for (size_t i = 0; i < 512; ++i) sum += (i >= 148 && i < 156) ? ' ' : static_cast<uint8_t>(old[i]);
  char field[9];
  std::snprintf(field, sizeof field, "%06o", sum);
  old.replace(148, 6, field, 6);
  old[154] = '\0';
  old[155] = ' ';
  files.push_back(old);
  // Two zero blocks of 512 bytes, and one byte fewer.
  files.push_back(std::string(1024, '\0'));
  files.push_back(std::string(1023, '\0'));
  // The signature, 16 zero bytes, a length of 5 and exactly those 5 bytes, placed after varying
  // leading text.
  const std::string endRecord = std::string("PK\x05\x06", 4) + std::string(16, '\0') + le16(5) + "hello";
  files.push_back("some leading bytes " + endRecord);
  files.push_back("MZ executable with a zip appended " + endRecord);
  for (const char* fixture : {"tests/crypt/fixtures/frozen.vexe", "tests/pack/fixtures/compact-tiny.vex",
                              "tests/solid/fixtures/data-v1-zstd.vex"}) {
    files.push_back(fileBytes(fixture));
  }
  // Each file gets a leading zero byte; the last seed below gets a different first byte.
  for (const std::string& file : files) write(std::string(1, '\0') + file);
  // Larger than the footer window, the end record at the very end.
  write(std::string(1, '\xd1') + "leading half" + endRecord);
}

namespace {

// A command byte, the list's length as le16, the list, then the arguments with a NUL between each
// and none after the last: command 1, list "a\n", arguments x and y give "\x01\x02\x00a\nx\0y".
std::string commandLine(uint8_t command, std::string_view list, const std::vector<std::string>& arguments) {
  std::string input(1, static_cast<char>(command));
  input += le16(list.size());
  input += list;
  for (size_t i = 0; i < arguments.size(); ++i) {
    if (i != 0) input += '\0';
    input += arguments[i];
  }
  return input;
}

}  // namespace

void writeCommandLineSeeds(const SeedWriter& write) {
  // The same members twice, once one per line with a "./d/" spelling and once NUL-terminated.
  const std::string lines = "a\nb/c\n./d/\n";
  const std::string nuls = std::string("a\0b/c\0", 6);
  // Pack command lines with combined, repeated, malformed or missing option values, "--"
  // separators and too many operands.
  const std::vector<std::vector<std::string>> pack = {
      {"src", "out.vex"},
      {"--objective", "compact", "--json", "--progress=jsonl", "src", "out.vex"},
      {"--objective", "fast", "--chunk-size", "3M", "--entry-limit", "10", "src", "out.vex"},
      {"--output", "a.vex", "--base", "b", "--files-from", "list", "--null"},
      {"--output", "a.vex", "--base", "b", "--files-from", "list", "--", "-x", "./y/"},
      {"--output", "--", "--base", "d", "--", "."},
      {"--workers", "9", "a", "b"},
      {"--workers", "auto", "--objective", "fast", "a", "b"},
      {"--chunk-size", "64k", "--memory-limit", "1_024m", "--spool-limit", "2g", "a", "b"},
      {"--chunk-size", "65535", "a", "b"},
      {"--memory-limit", "12Q", "a", "b"},
      {"--memory-limit", "auto", "--objective", "compact", "a", "b"},
      {"--allow-metadata-loss", "acl,acl", "--allow-metadata-loss", "xattr,capability,special-mode-bits", "a", "b"},
      {"--allow-metadata-loss", "acl,", "a", "b"},
      {"--include", "**/*.txt", "--exclude", "d/?", "--overwrite", "--metadata-profile", "seconds", "a", "b"},
      {"--receipt", "a", "b"},
      {"--objective"},
      {"a", "b", "c"},
  };
  // Only the seven-argument line, the one ending in "--null", gets the NUL-separated list; every
  // other line gets the newline list.
  for (const auto& arguments : pack) write(commandLine(0, arguments.size() == 7 ? nuls : lines, arguments));
  // Commands 1 to 4, with conflicting password sources, repeated limits, missing values and a lone
  // operand.
  const std::vector<std::pair<uint8_t, std::vector<std::string>>> reading = {
      {1, {"a.vex", "--member", "x", "--members-from", "list", "--include", "*", "--json"}},
      {1, {"a.vex", "--members-from", "list", "--null"}},
      {1, {"--verbose", "a.vex"}},
      {1, {"a.vex", "--progressive"}},
      {1, {"a.vex", "--passwordfile"}},
      {1, {"a.vex", "--password-fd", "3", "--require-encryption", "--memory-limit", "300m"}},
      {1, {"a.vex", "--password-fd", "1"}},
      {1, {"a.vex", "--password-stdin", "--password-fd", "4"}},
      {2, {"a.vex", "--unlock", "--password-stdin", "--entry-limit", "5"}},
      {2, {"a.vex", "--password-stdin"}},
      {3, {"a.vex", "--workers", "9"}},
      {3, {"a.vex", "--workers", "2", "--workers", "auto", "--memory-limit", "1g", "--memory-limit", "2g"}},
      {3, {"a.vex", "--spool-limit"}},
      {4, {"a.vex", "d", "--dry-run", "--overwrite", "--metadata-profile", "content", "--exclude", "x/**"}},
      {4, {"a.vex", "d", "--member", "m", "--members-from", "list", "--password-fd", "+0_7"}},
      {4, {"a.vex"}},
  };
  for (const auto& [command, arguments] : reading) write(commandLine(command, lines, arguments));
}

namespace {

// The container a structured encoder makes of these files (paths sorted by
// the caller; directories end in "/").
template <class Build>
std::string containerOf(Build build, const std::vector<std::pair<std::string, std::string>>& files) {
  // Stores the contents of each path not ending in '/', builds entries with memorySources and runs
  // the encoder under a 1 GiB budget; a failed build or an empty optional gives an empty string,
  // which callers skip.
  MemoryFiles memory;
  std::vector<std::string> paths;
  for (const auto& [path, contents] : files) {
    paths.push_back(path);
    if (path.back() != '/') memory.put(path, contents);
  }
  const std::vector<SourceEntry> entries = memorySources(memory, paths);
  BudgetAllocator budget(uint64_t{1} << 30, 0);
  Result<std::optional<StructuredContainerBuild>> built = build(&budget, memory.io(), entries);
  if (!built || !built->has_value()) return {};
  return std::string((*built)->container.view());
}

// A header, two rows and a quoted cell holding a comma; the dialect loop swaps every comma, that
// one included, for the dialect's delimiter.
const std::string kTable = "name,size\nalpha,1\nbeta,22\n\"quoted, comma\",333\n";

}  // namespace

void writeDelimitedSeeds(const SeedWriter& write) {
  // The examples of the format: one table a,b with rows 1,2 and 3,4; two
  // tables of one and two rows.
  const std::string entry = std::string(1, '\2') + prefixed("t.csv") + leb(0644) + leb(0);
  write("C"s + "VCV2" + leb(1) + entry + leb(12) + leb(2) + prefixed("a,b") + leb(2) + leb(2) + prefixed("1\n3") +
        prefixed("2\n4"));
  const std::string second = std::string(1, '\2') + prefixed("u.csv") + leb(0644) + leb(0);
  write("C"s + "VCV2" + leb(3) + std::string(1, '\0') + prefixed("d") + leb(0755) + leb(0) + entry + leb(8) + leb(1) +
        second + leb(12) + leb(2) + prefixed("a,b") + leb(2) + leb(3) + prefixed("1\n3\n5") + prefixed("2\n4\n6"));
  // The byte after "VCV3" matches the delimiter used in the header row, ';' here and ',' in the
  // quoted case below.
  write("C" + std::string("VCV3;\x01", 6) + leb(1) + entry + leb(12) + leb(2) + prefixed("a;b") + leb(2) + leb(2) +
        prefixed("1\n3") + prefixed("2\n4"));
  // A quoted header cell holding the delimiter, and one row whose quotes open in one column and
  // close in another.
  write("C" + std::string("VCV3,\x00", 6) + leb(1) + entry + leb(16) + leb(3) + prefixed("a,\"b,c\"") + leb(3) +
        leb(1) + prefixed("1") + prefixed("\"2") + prefixed("3\""));
  // The header alone, with nothing after it.
  write("C" + std::string("VCV3\n\x01", 6));
  // A standalone frame fed with "F", then the same bytes embedded as the payload of d/t.csv in a
  // VCV1 container.
  const std::string cvf1 = "CVF1" + leb(2) + leb(2) + prefixed("a,b") + prefixed("1\n3") + prefixed("2\n4");
  write("F" + cvf1);
  write("C"s + "VCV1" + leb(3) + std::string(1, '\0') + prefixed("d") + leb(0755) + leb(1) + std::string(1, '\1') +
        prefixed("d/raw.txt") + leb(0644) + leb(2) + leb(3) + prefixed("raw") + std::string(1, '\2') +
        prefixed("d/t.csv") + leb(0644) + leb(3) + leb(12) + prefixed(cvf1));
  // For each dialect: the table with that delimiter, plus a container whose two files take the
  // dialect's first ending as their name suffix.
  for (const DelimitedDialectChoice& choice : delimitedDialects()) {
    const std::string ending(choice.endings.front());
    std::string table = kTable;
    for (char& c : table) {
      if (c == ',') c = choice.dialect.delimiter;
    }
    // The dialect's index becomes one byte, then the table, a NUL, and the header line followed by
    // a "gamma" row.
    const size_t dialect = &choice - delimitedDialects().data();
    write("T" + std::string(1, static_cast<char>(dialect)) + table + '\0' + table.substr(0, table.find('\n') + 1) +
          "gamma" + choice.dialect.delimiter + "4444\n");
    // A directory and two identical tables; when the encoder declines, nothing is written.
    const std::string container = containerOf(
        [&](BudgetAllocator* budget, const SystemIo& io, const std::vector<SourceEntry>& entries) {
          return buildStructuredDelimitedStream(budget, io, entries, MetadataProfile::Exact, choice.dialect);
        },
        {{"d/", ""}, {"d/a" + ending, table}, {"d/b" + ending, table}});
    if (!container.empty()) write("C" + container);
  }
}

namespace {

// A small program with braces, quotes, escapes and a format string.
const std::string kSource =
    "#include <stdio.h>\n\nint main(int argc, char** argv) {\n  for (int i = 0; i < argc; ++i) {\n"
    "    printf(\"%d: %s\\n\", i, argv[i]);\n  }\n  return 0;\n}\n";

}  // namespace

void writeTextSourceSeeds(const SeedWriter& write) {
  write("T" + kSource);
  write("T" + std::string("# title\n\nSome words, 12 numbers and_more words.\nSome words, 13 numbers.\n"));
  // The examples of the format: "ab" from one template and one value;
  // "abc" from a template without placeholders.
  const std::string txf2 = "TXF2" + leb(1) + leb(1) + leb(1) + leb(0) + leb(1) + leb(1) + prefixed("a\x01") + leb(0) +
                           leb(1) + prefixed("b");
  write("F" + txf2);
  write("F"s + "TXF1" + leb(0) + prefixed("abc") + prefixed(""));
  // The template holds two \x01 bytes; the value text has two lines, "x" and "42".
  write("F"s + "TXF1" + leb(2) + prefixed("\x01 = \x01;\n") + prefixed("x\n42"));
  write("F"s + "TXF2" + leb(2) + leb(1) + leb(1) + leb(0) + leb(0) + leb(2) + leb(1) + prefixed("v\x01") + leb(0) +
        leb(2) + prefixed("x\ny"));
  // A VTX1 container with zero entries, then one holding a directory, a plain file and a file
  // carrying the txf2 frame.
  write("C"s + "VTX1" + leb(0));
  write("C"s + "VTX1" + leb(3) + std::string(1, '\0') + prefixed("d") + leb(0755) + leb(0) + std::string(1, '\1') +
        prefixed("d/a") + leb(0644) + leb(5) + leb(2) + prefixed("hi") + std::string(1, '\2') + prefixed("d/b.c") +
        leb(0644) + leb(5) + leb(3) + prefixed(txf2));
  BudgetAllocator budget(uint64_t{1} << 30, 0);
  // The transform may decline with an empty optional; only a frame it actually produces becomes a
  // seed.
  if (Result<std::optional<BudgetBuffer>> frame = transformTextSource(&budget, kSource); frame && frame->has_value()) {
    write("F" + std::string((*frame)->view()));
  }
  // A directory holding the program and a plain text file.
  const std::string container = containerOf(
      [](BudgetAllocator* budget, const SystemIo& io, const std::vector<SourceEntry>& entries) {
        return buildStructuredTextSourceStream(budget, io, entries, MetadataProfile::Exact);
      },
      {{"src/", ""}, {"src/main.c", kSource}, {"src/notes.txt", "plain\n"}});
  if (!container.empty()) write("C" + container);
}

// Log lines with a field that appears on only one line, then a mix of top-level arrays, strings
// and nested objects.
void writeJsonlSeeds(const SeedWriter& write) {
  const std::string text =
      "{\"id\":1,\"level\":\"info\",\"msg\":\"started\"}\n{\"id\":2,\"level\":\"warn\",\"msg\":\"slow\",\"ms\":1200}\n"
      "{\"id\":3,\"level\":\"info\",\"msg\":\"done\"}\n";
  write("T" + text);
  write("T" + std::string("[1,2,3]\n\"text\"\n{\"nested\":{\"a\":[true,false,null]}}\n"));
  BudgetAllocator budget(uint64_t{1} << 30, 0);
  // Only a block the transform actually produces is written.
  if (Result<std::optional<BudgetBuffer>> block = transformJsonlText(&budget, text); block && block->has_value()) {
    write("F" + std::string((*block)->view()));
  }
}

namespace {

// The manifest's length as le16, then the manifest, then the stream; a manifest over 65535 bytes
// would get a wrapped length.
std::string solidCase(std::string_view manifest, std::string_view stream) {
  return le16(manifest.size()) + std::string(manifest) + std::string(stream);
}

// One regular-file entry: kind byte 1, path, mode 0644, a further value and the content with its
// length.
std::string vsol2File(std::string_view path, std::string_view content) {
  return std::string(1, '\1') + prefixed(path) + leb(0644) + leb(7) + leb(content.size()) + std::string(content);
}

// Writes the value back as compact JSON. A comma goes in unless the last character is the opening
// bracket, which works because no element's text ends with '[' or '{'. Floats use 17 significant
// digits, number text is copied as it stands, and strings go through writeJsonString.
void appendJson(const JsonValue& value, std::string& out) {
  switch (value.kind()) {
    case JsonKind::Null: out += "null"; break;
    case JsonKind::Boolean: out += value.boolean() ? "true" : "false"; break;
    case JsonKind::Integer: out += std::to_string(value.integer()); break;
    case JsonKind::Float: {
      char number[32];
      std::snprintf(number, sizeof number, "%.17g", value.number());
      out += number;
      break;
    }
    case JsonKind::NumberText: out += value.text(); break;
    case JsonKind::String: {
      StringWriter text;
      (void)writeJsonString(text, value.text());
      (void)text.flush();
      out += text.text();
      break;
    }
    case JsonKind::Array:
      out += '[';
      for (const JsonValue& item : value.items()) {
        if (out.back() != '[') out += ',';
        appendJson(item, out);
      }
      out += ']';
      break;
    case JsonKind::Object:
      out += '{';
      for (const JsonMember& member : value.members()) {
        if (out.back() != '{') out += ',';
        StringWriter key;
        (void)writeJsonString(key, member.key());
        (void)key.flush();
        out += key.text();
        out += ':';
        appendJson(member.value, out);
      }
      out += '}';
      break;
  }
}

// The manifest and the decoded solid stream of a frozen solid archive.
std::string fixtureSolidCase(const std::string& relativePath) {
  const std::string path = std::string(VEX_SOURCE_DIR) + "/" + relativePath;
  BudgetAllocator budget(uint64_t{1} << 30, uint64_t{1} << 30);
  const SystemIo io = SystemIo::posix();
  Result<OpenedArchive> opened = openArchive(&budget, io, path);
  if (!opened) return {};
  Result<Manifest> manifest = loadManifest(&budget, opened->manifest.view());
  if (!manifest) return {};
  Result<BudgetBuffer> stream = decodeSolidPayload(&budget, io, path, manifest->root(), opened->manifestStart);
  if (!stream) return {};
  std::string json;
  appendJson(manifest->root(), json);
  return solidCase(json, stream->view());
}

}  // namespace

// Fixture archives first, then hand-made manifest and stream pairs.
void writeSolidVerifySeeds(const SeedWriter& write) {
  for (const char* fixture : {"tests/solid/fixtures/data-v1-zstd.vex", "tests/solid/fixtures/entries-v2-xz.vex",
                              "tests/solid/fixtures/compact-br.vex", "tests/pack/fixtures/compact-tiny.vex"}) {
    const std::string seed = fixtureSolidCase(fixture);
    if (!seed.empty()) write(seed);
  }
  // The same two solid-object fields are spliced into each hand-made manifest below.
  const std::string digest = "\"raw_sha256\":\"@sha256\",\"raw_size\":@size";
  const std::string files =
      "\"files\":[{\"path\":\"d\",\"type\":\"dir\"},{\"path\":\"d/f\",\"type\":\"file\",\"size\":3},"
      "{\"path\":\"d/l\",\"type\":\"symlink\",\"link_target\":\"f\"},{\"path\":\"g\",\"type\":\"file\",\"size\":0}]";
  // The stream holds 3 and "abc", then 0, matching the sizes of the manifest's two files; the next
  // seed adds a trailing "!".
  write(solidCase("{" + files + ",\"solid\":{" + digest + "}}", "VSOL1" + leb(3) + "abc" + leb(0)));
  write(solidCase("{\"entry_representation\":3," + files + ",\"solid\":{\"solid_stream\":\"data-v1\"," + digest + "}}",
                  "VSOL1" + leb(3) + "abc" + leb(0) + "!"));
  // A directory and a link to it, over a stream that is nothing but its magic.
  write(solidCase("{\"files\":[{\"path\":\"d\",\"type\":\"dir\"},{\"path\":\"l\",\"type\":\"symlink\",\"link_target\":"
                  "\"d\"}],\"solid\":{" + digest + "}}",
                  "VSOL1"));
  // Four entries: the directory d, file d/f with "abc", a link d/l to "f" and the empty file e.
  const std::string entries = "VSOL2" + leb(4) + std::string(1, '\0') + prefixed("d") + leb(0755) + leb(5) +
                              vsol2File("d/f", "abc") + std::string(1, '\3') + prefixed("d/l") + leb(0777) + leb(9) +
                              prefixed("f") + vsol2File("e", "");
  write(solidCase("{\"entry_representation\":3,\"solid\":{\"solid_stream\":\"entries-v2\",\"file_count\":2,"
                  "\"dir_count\":1," + digest + "}}",
                  entries));
  // Two entries with the same path "a".
  write(solidCase("{\"solid\":{\"solid_stream\":\"entries-v2\"," + digest + "}}",
                  "VSOL2" + leb(2) + vsol2File("a", "x") + vsol2File("a", "y")));
  // The compact form: a directory and one file in it, the file 3 ns older;
  // then a delta of -1 from a directory time of 0.
  write(solidCase("{\"solid\":{\"solid_stream\":\"entries-v2\"," + digest + "}}",
                  "VS3" + prefixed("a") + leb(0755) + leb(0644) + leb(10) + leb(5) + prefixed("b") + leb(3) + "xyz"));
  write(solidCase("{\"solid\":{\"solid_stream\":\"entries-v2\"," + digest + "}}",
                  "VS3" + prefixed("a") + leb(0755) + leb(0644) + leb(0) + leb(1) + prefixed("b") + leb(0)));
  // Zero entries with a short digest value, then a stream name that differs from what the VSOL1
  // bytes hold.
  write(solidCase("{\"solid\":{\"solid_stream\":\"entries-v2\",\"raw_sha256\":\"00\"}}", "VSOL2" + leb(0)));
  write(solidCase("{\"solid\":{\"solid_stream\":\"data-v2\"," + digest + "}}", "VSOL1"));
}

}  // namespace vex::fuzzing
