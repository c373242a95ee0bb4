// Every command line of tests/cli/golden/command_outputs.txt gives exactly
// the standard output, standard error and exit status recorded there. The
// rows run in order, each section in a working directory of its own made by
// makeWorkspace(), so a row may use what an earlier row of its section made.
//
// Rewriting the recorded outputs (after a deliberate change of an output):
//   scripts/update-golden-outputs [build dir]
// which runs the case GoldenOutputs.Rewrite with VEX_GOLDEN_UPDATE=1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "maker/envelope_maker.h"
#include "support/vex_runner.h"

namespace vex {
namespace {

using testing::RunOptions;
using testing::RunResult;
using testing::TempDir;

// The golden table lives in the source tree, so a rewrite updates the checked-in file.
const std::string kTablePath = std::string(VEX_TEST_SOURCE_DIR) + "/cli/golden/command_outputs.txt";
// Fixed modification time given to every fixture entry, so listings that show times match from run
// to run.
constexpr uint64_t kFixedTime = 1700000000123456789ull;
// The same password is written to the password file and used to seal the envelope.
constexpr std::string_view kPassword = "golden password";

// ---- the table's text form: printable ASCII, everything else as \xNN ----

std::string escapeBytes(std::string_view bytes, bool inCommand) {
  // Bytes 0x21 to 0x7e pass through and a backslash is doubled. A space stays literal only outside
  // commands, because command tokens are split on spaces. Everything else becomes `\xNN` in lower
  // case; for example, a tab becomes `\x09`.
  static const char hex[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    if (byte == '\\') {
      text += "\\\\";
    } else if (byte > 0x20 && byte < 0x7f) {
      text += static_cast<char>(byte);
    } else if (byte == ' ' && !inCommand) {
      text += ' ';
    } else {
      text += "\\x";
      text += hex[byte >> 4];
      text += hex[byte & 15];
    }
  }
  return text;
}

std::string unescapeBytes(std::string_view text) {
  std::string bytes;
  for (size_t i = 0; i < text.size(); ++i) {
    // A final lone backslash is kept as it is rather than treated as an escape.
    if (text[i] != '\\' || i + 1 >= text.size()) {
      bytes += text[i];
    } else if (text[i + 1] == '\\') {
      bytes += '\\';
      ++i;
    } else if (text[i + 1] == 'x' && i + 3 < text.size()) {
      bytes += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
      i += 3;
    } else {
      throw std::runtime_error("bad escape in the golden table: " + std::string(text));
    }
  }
  return bytes;
}

std::vector<std::string> splitOn(std::string_view text, char separator) {
  std::vector<std::string> parts;
  // Always at least one part: empty text gives one empty string, and a trailing separator gives a
  // trailing empty part, which `appendStream` uses to see a final line feed.
  size_t start = 0;
  while (true) {
    size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// One command line and what it printed.
struct Row {
  // The comment and blank lines that precede the row are kept so that a rewrite writes them back.
  std::vector<std::string> lead;  // comment lines before the row
  std::vector<std::string> args;
  std::string stdinData;
  bool passwordFd = false;             // the password file open at descriptor 3
  std::vector<std::string> volatiles;  // more keys whose values are not recorded
  // Exit status as `statusWord` writes it, compared as text.
  std::string status;
  std::string out;
  std::string err;
};

struct Section {
  std::vector<std::string> lead;
  std::string name;
  std::vector<Row> rows;
};

struct Table {
  std::vector<Section> sections;
  std::vector<std::string> trailer;
};

// A stream as lines after `tag`; a stream that does not end in a line feed
// ends with "\c".
void appendStream(std::string& text, char tag, const std::string& bytes) {
  // An empty stream writes no lines, so a row with no `o` or `e` lines means an empty stream. For
  // example, `a\nb` becomes `o a` and `o b\c`.
  if (bytes.empty()) return;
  std::vector<std::string> lines = splitOn(bytes, '\n');
  bool terminated = lines.back().empty();
  if (terminated) lines.pop_back();
  for (size_t i = 0; i < lines.size(); ++i) {
    text += tag;
    text += ' ';
    text += escapeBytes(lines[i], false);
    if (i + 1 == lines.size() && !terminated) text += "\\c";
    text += '\n';
  }
}

void appendStreamLine(std::string& bytes, std::string_view escaped) {
  // `\c` marks a missing final line feed only when the character before it is not a backslash.
  if (escaped.size() >= 2 && escaped.substr(escaped.size() - 2) == "\\c" &&
      (escaped.size() < 3 || escaped[escaped.size() - 3] != '\\')) {
    bytes += unescapeBytes(escaped.substr(0, escaped.size() - 2));
  } else {
    bytes += unescapeBytes(escaped);
    bytes += '\n';
  }
}

Table readTable() {
  std::ifstream file(kTablePath, std::ios::binary);
  if (!file) throw std::runtime_error("cannot read " + kTablePath);
  Table table;
  std::vector<std::string> lead;
  std::string line;
  while (std::getline(file, line)) {
    // `rest` is the text after the one-character tag and its space; for `## name` it is ` name`,
    // hence the `substr(1)` below.
    std::string_view rest = line.size() >= 2 ? std::string_view(line).substr(2) : std::string_view();
    if (line.starts_with("## ")) {
      table.sections.push_back({std::move(lead), std::string(rest.substr(1)), {}});
      lead.clear();
    } else if (line.empty() || line[0] == '#') {
      // Blank and `#` lines collect in `lead` until the next section or row claims them; whatever
      // is left at the end becomes the trailer.
      lead.push_back(line);
    } else if (line == "$" || line.starts_with("$ ")) {
      if (table.sections.empty()) throw std::runtime_error("a row before any section");
      Row row;
      row.lead = std::move(lead);
      lead.clear();
      if (!rest.empty()) {
        // A lone `\e` token stands for an empty argument, which the space-split form could not
        // otherwise show.
        for (const std::string& token : splitOn(rest, ' ')) row.args.push_back(token == "\\e" ? "" : unescapeBytes(token));
      }
      table.sections.back().rows.push_back(std::move(row));
    } else {
      // Stream lines add to the last row; other tags replace the field's value.
      if (table.sections.empty() || table.sections.back().rows.empty()) throw std::runtime_error("stray line: " + line);
      Row& row = table.sections.back().rows.back();
      switch (line[0]) {
        case '<': row.stdinData = unescapeBytes(rest); break;
        case '&': row.volatiles = splitOn(rest, ' '); break;
        case '=': row.status = std::string(rest); break;
        case 'o': appendStreamLine(row.out, rest); break;
        case 'e': appendStreamLine(row.err, rest); break;
        case 'p': row.passwordFd = true; break;
        default: throw std::runtime_error("unknown line: " + line);
      }
    }
  }
  table.trailer = std::move(lead);
  return table;
}

void writeTable(const Table& table) {
  std::string text;
  for (const Section& section : table.sections) {
    for (const std::string& line : section.lead) text += line + "\n";
    text += "## " + section.name + "\n";
    for (const Row& row : section.rows) {
      for (const std::string& line : row.lead) text += line + "\n";
      text += "$";
      // Lines come out in the order `readTable` accepts, so reading and writing an unchanged table
      // gives the same file.
      for (const std::string& arg : row.args) text += " " + (arg.empty() ? std::string("\\e") : escapeBytes(arg, true));
      text += "\n";
      if (!row.stdinData.empty()) text += "< " + escapeBytes(row.stdinData, false) + "\n";
      if (row.passwordFd) text += "p password at descriptor 3\n";
      if (!row.volatiles.empty()) {
        text += "&";
        for (const std::string& key : row.volatiles) text += " " + key;
        text += "\n";
      }
      text += "= " + row.status + "\n";
      appendStream(text, 'o', row.out);
      appendStream(text, 'e', row.err);
    }
  }
  for (const std::string& line : table.trailer) text += line + "\n";
  std::ofstream file(kTablePath, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file) throw std::runtime_error("cannot write " + kTablePath);
}

// ---- what may differ between machines, builds and library versions ----

// Sizes after compression, host-dependent plans and budgets, worker counts.
const char* const kVolatileKeys[] = {
    "archive_size",       "payload_end",       "stored_payload_bytes", "manifest_and_footer_bytes",
    "governed_memory_peak_bytes", "planned_spool_peak_bytes", "memory_limit_bytes", "workers_selected",
    "workers_unavailable", "op", "seq",
};

const std::string kMask = "<*>";

// The end of a JSON value that starts at `at`: a string, an object or array
// without nesting, or a bare word or number.
size_t jsonValueEnd(const std::string& text, size_t at) {
  // A string is skipped past its escapes. An object or array ends at the first closing bracket,
  // since nesting is not followed. A bare word ends at a comma, brace, line feed or the end of the
  // text.
  if (at >= text.size()) return at;
  char first = text[at];
  if (first == '"') {
    size_t end = at + 1;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    return std::min(end + 1, text.size());
  }
  if (first == '{' || first == '[') {
    size_t end = text.find(first == '{' ? '}' : ']', at);
    return end == std::string::npos ? text.size() : end + 1;
  }
  return std::min({text.find(',', at), text.find('}', at), text.find('\n', at), text.size()});
}

// Replaces the value of every member `key` ("key": value, "key":value) and
// of every text line `key: value` by <*>.
std::string maskKey(std::string text, const std::string& key) {
  // The masked value is quoted, so a masked document stays valid JSON; the search starts again
  // after each match.
  const std::string member = "\"" + key + "\":";
  for (size_t at = text.find(member); at != std::string::npos; at = text.find(member, at + 1)) {
    size_t value = at + member.size();
    if (value < text.size() && text[value] == ' ') ++value;
    text.replace(value, jsonValueEnd(text, value) - value, "\"" + kMask + "\"");
  }
  const std::string line = key + ": ";
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) {
    // The text form is masked only when the key starts a line, ignoring leading spaces; in `top:
    // 3` the key `op` is left alone because `t` precedes it.
    size_t start = text.find_last_not_of(' ', at == 0 ? 0 : at - 1);
    bool atLineStart = at == 0 || (start == std::string::npos ? true : text[start] == '\n');
    if (!atLineStart) continue;
    size_t value = at + line.size();
    size_t end = std::min(text.find('\n', value), text.size());
    text.replace(value, end - value, kMask);
  }
  return text;
}

// Replaces what follows each `marker` up to the first of `stops` (not
// included) by `replacement`.
std::string maskAfter(std::string text, const std::string& marker, const std::string& stops,
                      const std::string& replacement) {
  // Everything from the marker to the first stop character is replaced; with no stop character,
  // the rest of the text is replaced.
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) {
    size_t value = at + marker.size();
    size_t end = std::min(text.find_first_of(stops, value), text.size());
    text.replace(value, end - value, replacement);
  }
  return text;
}

// Masking works on the text after timed progress lines are removed, so the recorded output does
// not depend on timing.
std::string maskOutput(std::string text, const std::vector<std::string>& extraKeys) {
  // Progress lines of work and liveness come as time allows.
  std::string kept;
  for (const std::string& line : splitOn(text, '\n')) {
    bool timed = line.starts_with("{\"schema\":\"vex.progress.v1\"") &&
                 (line.find("\"event\":\"work\"") != std::string::npos ||
                  line.find("\"event\":\"liveness\"") != std::string::npos);
    if (!timed) kept += line + "\n";
  }
  // Every kept part got a line feed; dropping the last one restores the original ending.
  text = kept.substr(0, kept.size() - 1);
  // The revision is masked first, so the next marker can match on `<revision>`.
  text = maskAfter(text, "source-sha256:", ",\"\n", "<revision>");
  text = maskAfter(text, "source-sha256:<revision>, ", ")", "<build mode>");
  text = maskAfter(text, "\"build_mode\": \"", "\"", "<build mode>");
  text = maskAfter(text, "libsodium ", "\"\n", "<version>");
  for (const char* key : kVolatileKeys) text = maskKey(text, key);
  for (const std::string& key : extraKeys) text = maskKey(text, key);
  return text;
}

// ---- the working directory every section starts from ----

void setTreeTimes(const std::string& root, const std::vector<std::string>& paths) {
  // Deepest first, so setting a child does not move its directory's time.
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) testing::setModificationTime(root + "/" + *it, kFixedTime);
  // The root is set last, after everything inside it.
  testing::setModificationTime(root, kFixedTime);
}

void makeTree(const std::string& root, const std::vector<std::pair<std::string, std::string>>& files,
              const std::vector<std::string>& dirs) {
  testing::makeDirs(root);
  // Fixed modes make listings independent of the process umask.
  chmod(root.c_str(), 0755);
  std::vector<std::string> paths;
  for (const std::string& dir : dirs) {
    testing::makeDirs(root + "/" + dir);
    chmod((root + "/" + dir).c_str(), 0755);
    paths.push_back(dir);
  }
  for (const auto& [path, contents] : files) {
    testing::writeFile(root + "/" + path, contents);
    chmod((root + "/" + path).c_str(), 0644);
    paths.push_back(path);
  }
  std::sort(paths.begin(), paths.end());
  setTreeTimes(root, paths);
}

void packOrThrow(const std::string& dir, const std::vector<std::string>& args) {
  RunOptions options;
  options.workingDirectory = dir;
  RunResult packed = testing::runVex(args, options);
  if (packed.exitCode != 0) throw std::runtime_error("fixture pack failed: " + packed.err);
}

// Sources, archives made from them by `vex pack`, damaged copies, member
// lists and (for the encrypted section) envelopes.
void makeWorkspace(const std::string& dir, bool envelopes) {
  // Rows run with TMPDIR pointing here, so this directory must exist before any row runs.
  testing::makeDirs(dir + "/tmp");
  makeTree(dir + "/src", {{"a.txt", "hello\n"}, {"d/b.txt", "world\n"}, {"d/e/c.json", "{\"k\": 1}\n"}},
           {"d", "d/e", "d/empty"});
  // Creating the link changes `src`'s time, which is why that time is set again below.
  if (symlink("a.txt", (dir + "/src/l").c_str()) != 0) throw std::runtime_error("symlink");
  testing::setModificationTime(dir + "/src/l", kFixedTime);
  testing::setModificationTime(dir + "/src", kFixedTime);
  chmod((dir + "/src/d/b.txt").c_str(), 0600);
  testing::setModificationTime(dir + "/src/d", kFixedTime);
  makeTree(dir + "/odd", {{"q\"uote.txt", "1\n"}, {"back\\slash.txt", "2\n"}, {"tab\tnl\n.txt", "3\n"},
                          {"caf\xc3\xa9.txt", "5\n"}},
           {});
  makeTree(dir + "/empty", {}, {});
  std::string lines;
  for (int i = 0; i < 40; ++i) lines += "{\"id\": " + std::to_string(i) + ", \"name\": \"row\", \"ok\": true}\n";
  makeTree(dir + "/rows", {{"data.jsonl", lines}}, {});
  makeTree(dir + "/one", {{"only.txt", "just one file\n"}}, {});

  packOrThrow(dir, {"pack", "src", "a.vex"});
  packOrThrow(dir, {"pack", "odd", "odd.vex"});
  packOrThrow(dir, {"pack", "empty", "empty.vex"});
  packOrThrow(dir, {"pack", "rows", "solid.vex", "--objective", "compact"});

  std::string archive = testing::readFile(dir + "/a.vex");
  std::string flipped = archive;
  // One byte near the end is flipped, to make a damaged copy of a good archive.
  flipped[flipped.size() - 20] ^= 0x55;
  testing::writeFile(dir + "/flipped.vex", flipped);
  testing::writeFile(dir + "/short.vex", archive.substr(0, 10));
  testing::writeFile(dir + "/text.txt", "not an archive\n");
  testing::writeFile(dir + "/members.txt", "src/a.txt\nsrc/d/b.txt\n");
  // The explicit length keeps the embedded NUL separators that a plain string literal would stop
  // at.
  testing::writeFile(dir + "/members0.txt", std::string("src/l\0src/a.txt\0", 16));
  testing::writeFile(dir + "/gap.txt", "src/a.txt\n\nsrc/d/b.txt\n");
  testing::writeFile(dir + "/files.txt", "a.txt\nd\n");
  testing::writeFile(dir + "/files0.txt", std::string("a.txt\0l\0", 8));
  testing::writeFile(dir + "/unsafe-files.txt", "a.txt\n../x\n");
  testing::makeDirs(dir + "/existing");
  chmod((dir + "/existing").c_str(), 0755);
  if (envelopes) {
    testing::writeFile(dir + "/password", kPassword);
    testing::writeFile(dir + "/sealed.vexe", testing::makeEnvelope(kPassword, archive));
    testing::writeFile(dir + "/magic.vexe", std::string("VEXE\r\n\x1a\n", 8));
  }
}

// ---- running the rows ----

std::string statusWord(const RunResult& result) {
  // A timeout or a signal is written as a word, so it cannot match any exit code.
  if (result.timedOut) return "timed out";
  if (result.termSignal != 0) return "signal " + std::to_string(result.termSignal);
  return std::to_string(result.exitCode);
}

Row runRow(const std::string& dir, const Row& recorded) {
  RunOptions options;
  options.workingDirectory = dir;
  // Temporary files of the run stay inside the section's workspace.
  options.environment = {"TMPDIR=" + dir + "/tmp"};
  options.stdinData = recorded.stdinData;
  if (recorded.passwordFd) options.inheritedFiles = {{3, dir + "/password"}};
  RunResult result = testing::runVex(recorded.args, options);
  // Starting from the recorded row keeps its lead, arguments, input and keys, so a rewrite changes
  // only the results.
  Row row = recorded;
  row.status = statusWord(result);
  row.out = maskOutput(result.out, recorded.volatiles);
  row.err = maskOutput(result.err, recorded.volatiles);
  return row;
}

std::string commandText(const Row& row) {
  std::string text = "vex";
  for (const std::string& arg : row.args) text += " " + escapeBytes(arg, true);
  return text;
}

void runSection(Section& section, bool rewrite) {
  TempDir dir;
  // Each section gets a fresh workspace; rows within it share it in order.
  makeWorkspace(dir.path(), section.name == "encrypted");
  for (Row& recorded : section.rows) {
    Row row = runRow(dir.path(), recorded);
    // When rewriting, the run's results replace the recorded ones instead of being compared with
    // them.
    if (rewrite) {
      recorded = std::move(row);
      continue;
    }
    EXPECT_EQ(row.status, recorded.status) << commandText(recorded);
    EXPECT_EQ(row.out, recorded.out) << commandText(recorded);
    EXPECT_EQ(row.err, recorded.err) << commandText(recorded);
  }
}

void checkSection(const std::string& name) {
  Table table = readTable();
  for (Section& section : table.sections) {
    if (section.name != name) continue;
    // A named section with no rows would pass without checking anything, so it counts as a
    // failure.
    ASSERT_FALSE(section.rows.empty());
    runSection(section, false);
    return;
  }
  FAIL() << "no section " << name << " in " << kTablePath;
}

TEST(GoldenOutputs, Frame) { checkSection("frame"); }
TEST(GoldenOutputs, PackRefusals) { checkSection("pack refusals"); }
TEST(GoldenOutputs, PackReports) { checkSection("pack"); }
TEST(GoldenOutputs, ReadRefusals) { checkSection("read refusals"); }
TEST(GoldenOutputs, ReadReports) { checkSection("read"); }
TEST(GoldenOutputs, Unpack) { checkSection("unpack"); }
TEST(GoldenOutputs, Failures) { checkSection("failures"); }
TEST(GoldenOutputs, Encrypted) { checkSection("encrypted"); }

TEST(GoldenOutputs, EverySectionIsChecked) {
  // A section added to the table must be added both here and as a test above, or this test fails.
  std::vector<std::string> checked = {"frame", "pack refusals", "pack", "read refusals", "read",
                                      "unpack", "failures",      "encrypted"};
  for (const Section& section : readTable().sections) {
    EXPECT_NE(std::find(checked.begin(), checked.end(), section.name), checked.end()) << section.name;
  }
}

TEST(GoldenOutputs, Rewrite) {
  const char* update = std::getenv("VEX_GOLDEN_UPDATE");
  // Rewriting runs only when the variable is exactly `1`; otherwise the test is skipped.
  if (update == nullptr || std::string_view(update) != "1") GTEST_SKIP() << "set VEX_GOLDEN_UPDATE=1 to rewrite";
  Table table = readTable();
  for (Section& section : table.sections) runSection(section, true);
  writeTable(table);
}

}  // namespace
}  // namespace vex
