// The list and inspect commands as a user runs them, on hand-made archives.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "read/read_fixture.h"
#include "support/vex_runner.h"

namespace vex {
namespace {

using testing::chunkedManifest;
using testing::RunResult;
using testing::runVex;
using testing::TempDir;
using testing::writeArchive;

// A chunked archive whose one stored chunk is not a zstd frame at all: the
// readers of the member table must never try to decode it.
std::string treeArchive(const TempDir& dir) {
  // One chunk of 4 stored bytes sits at offset 8, so the payload "junk" ends at 12. File sizes sum
  // to 9, and the member table holds 3 files, 2 dirs and 1 link, 5 entries against the entry
  // limit. Modes 420, 384 and 448 are decimal for octal 0644, 0600 and 0700.
  std::string manifest =
      R"({"chunks":[{"id":0,"mode":"ZSTD_FRAME","offset":8,"raw_sha256":"00","raw_size":9,"stored_size":4}],)"
      R"("entry_representation":3,"files":[)"
      R"({"path":"docs","type":"dir","mtime_ns":1},)"
      R"({"path":"docs/a.txt","type":"file","size":9,"mode":420,"mtime_ns":2,"chunks":[0]},)"
      R"({"path":"docs/b.md","type":"file","size":0,"mode":384,"mtime_ns":3,"chunks":[]},)"
      R"({"path":"docs/link","type":"symlink","link_target":"a.txt","mtime_ns":4},)"
      R"({"path":"src","type":"dir","mode":448,"mtime_ns":5},)"
      R"({"path":"src/main.c","type":"file","size":0,"mtime_ns":6,"chunks":[]}],"storage":"chunked"})";
  return writeArchive(dir, "tree.vex", manifest, "junk");
}

// Returns the lines after the "entries:" header, or none if the header is absent, so assertions
// ignore the summary fields above it.
std::vector<std::string> entryLines(const std::string& out) {
  std::vector<std::string> lines = testing::splitLines(out);
  auto start = std::find(lines.begin(), lines.end(), "entries:");
  return start == lines.end() ? std::vector<std::string>{} : std::vector<std::string>(start + 1, lines.end());
}

// A failing command must exit with status 1 and print "error: " followed by the error name, on its
// own line, on stderr.
void expectFailure(const RunResult& run, const std::string& error) {
  EXPECT_EQ(run.exitCode, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("error: " + error + "\n"), std::string::npos) << run.err;
}

TEST(ListCommand, WholeTreeInTextAndJson) {
  TempDir dir;
  std::string archive = treeArchive(dir);
  RunResult text = runVex({"list", archive});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  // Members lacking a mode show defaults, 0755 for a dir and 0644 for a file. Dirs and links show
  // - for size, links show ---- for mode and their target after ->, and the column before the path
  // is mtime_ns.
  EXPECT_EQ(entryLines(text.out), (std::vector<std::string>{
                                      "  dir 0755 - 1 docs",
                                      "  file 0644 9 2 docs/a.txt",
                                      "  file 0600 0 3 docs/b.md",
                                      "  symlink ---- - 4 docs/link -> a.txt",
                                      "  dir 0700 - 5 src",
                                      "  file 0644 0 6 src/main.c",
                                  }));
  // Only docs/a.txt has bytes, so the selected file bytes total 9.
  EXPECT_NE(text.out.find("members_total: 6\nselected_members: 6\nselected_file_bytes: 9\n"), std::string::npos);
  EXPECT_EQ(text.err, "");

  RunResult json = runVex({"list", archive, "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  // rfind from position 0 checks that the output starts with the schema and ok fields.
  EXPECT_EQ(json.out.rfind("{\n  \"schema\": \"vex.list.v1\",\n  \"ok\": true,\n", 0), 0u);
  // In JSON, mtime_ns is written as a string, and an absent size or mode as null.
  EXPECT_NE(json.out.find(R"({"path": "docs/link", "type": "symlink", "size_bytes": null, "mode": null, )"
                          R"("mtime_ns": "4", "link_target": "a.txt"})"),
            std::string::npos);
}

TEST(ListCommand, SelectionOptions) {
  TempDir dir;
  std::string archive = treeArchive(dir);
  auto selected = [&](std::vector<std::string> options) {
    std::vector<std::string> args = {"list", archive};
    args.insert(args.end(), options.begin(), options.end());
    RunResult run = runVex(args);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::vector<std::string> paths;
    for (const std::string& line : entryLines(run.out)) {
      // The link target is cut off first, so the last blank-separated field is the member path.
      std::string member = line.substr(0, line.find(" -> "));  // no blanks in these paths
      paths.push_back(member.substr(member.rfind(' ') + 1));
    }
    return paths;
  };
  using Paths = std::vector<std::string>;
  // Naming a directory selects it and every member below it.
  EXPECT_EQ(selected({"--member", "docs"}), (Paths{"docs", "docs/a.txt", "docs/b.md", "docs/link"}));
  // Results follow archive order, not the order in which the selectors were given.
  EXPECT_EQ(selected({"--member", "src/main.c", "--member", "docs/b.md"}), (Paths{"docs/b.md", "src/main.c"}));
  EXPECT_EQ(selected({"--include", "docs/*.txt"}), (Paths{"docs/a.txt"}));
  // Excluding docs drops its descendants too, leaving only src.
  EXPECT_EQ(selected({"--exclude", "docs", "--exclude", "src/main.c"}), (Paths{"src"}));
  EXPECT_EQ(selected({"--member", "docs", "--exclude", "**/link"}), (Paths{"docs", "docs/a.txt", "docs/b.md"}));
  // The length 14 keeps the embedded NULs, which separate the names when --null is given. Naming
  // src again pulls in src/main.c.
  testing::writeFile(dir / "names", std::string("src\0docs/link\0", 14));
  EXPECT_EQ(selected({"--members-from", dir / "names", "--null"}), (Paths{"docs/link", "src", "src/main.c"}));

  RunResult counted = runVex({"list", archive, "--member", "docs", "--json"});
  // JSON writes the counts as strings: 4 of 6 members selected, holding 9 file bytes.
  EXPECT_NE(counted.out.find("\"members_total\": \"6\",\n  \"selected_members\": \"4\",\n  \"selected_file_bytes\": \"9\""),
            std::string::npos);

  // An unmatched selector is named on stderr, and nothing is written to stdout.
  RunResult missing = runVex({"list", archive, "--member", "docs/nope"});
  expectFailure(missing, "SelectorNotFound");
  EXPECT_NE(missing.err.find("docs/nope"), std::string::npos);
  EXPECT_EQ(missing.out, "");
  expectFailure(runVex({"list", archive, "--member", "docs", "--exclude", "docs"}), "SelectionEmpty");
  expectFailure(runVex({"list", archive, "--include", "a/**b"}), "PatternInvalid");
  // Selectors that climb with .. or start with / are refused as UnsafePath, like such paths inside
  // a manifest.
  expectFailure(runVex({"list", archive, "--member", "../docs"}), "UnsafePath");
  expectFailure(runVex({"list", archive, "--member", "/docs"}), "UnsafePath");
  // With --json, a failure still writes a vex.failure.v1 document to stdout.
  RunResult failedJson = runVex({"list", archive, "--json", "--member", "x"});
  expectFailure(failedJson, "SelectorNotFound");
  EXPECT_NE(failedJson.out.find("vex.failure.v1"), std::string::npos);
}

TEST(ListCommand, HostileManifestsAreRefused) {
  TempDir dir;
  struct Case {
    const char* label;
    std::string files;
    std::string error;
  } cases[] = {
      {"absolute path", R"({"path":"/etc/passwd","type":"file","size":1})", "UnsafePath"},
      {"climbing path", R"({"path":"a/../../b","type":"file","size":1})", "UnsafePath"},
      {"NUL in a path", R"({"path":"a\u0000b","type":"dir"})", "UnsafePath"},
      {"duplicate members", R"({"path":"a","type":"dir"},{"path":"a","type":"file","size":1})", "DuplicateOutputPath"},
      {"link out of the tree", R"({"path":"l","type":"symlink","link_target":"../../etc"})", "UnsafeLinkTarget"},
      {"absolute link", R"({"path":"l","type":"symlink","link_target":"/etc"})", "UnsafeLinkTarget"},
      {"member below a link", R"({"path":"l","type":"symlink","link_target":"d"},{"path":"l/x","type":"dir"})",
       "LinkAsParent"},
  };
  // Each case rewrites h.vex with member table representation 3, and list must refuse it with the
  // named error.
  for (const Case& c : cases) {
    std::string archive = writeArchive(dir, "h.vex", chunkedManifest(c.files, R"(,"entry_representation":3)"));
    SCOPED_TRACE(c.label);
    expectFailure(runVex({"list", archive}), c.error);
  }
  std::string three = writeArchive(dir, "3.vex", chunkedManifest(R"({"path":"a","type":"dir"},{"path":"b","type":"dir"},)"
                                                                 R"({"path":"c","type":"dir"})"));
  // Three dirs exceed a limit of 2 but fit a limit of 3.
  expectFailure(runVex({"list", three, "--entry-limit", "2"}), "EntryLimitExceeded");
  EXPECT_EQ(runVex({"list", three, "--entry-limit", "3"}).exitCode, 0);
  expectFailure(runVex({"list", dir / "absent.vex"}), "FileNotFound");
}

TEST(ListCommand, ControlBytesNeverReachTheTerminalRaw) {
  TempDir dir;
  // The paths and the link target contain ESC, BEL, CR and DEL bytes.
  std::string archive = writeArchive(
      dir, "c.vex",
      chunkedManifest(R"({"path":"\u001b]2;owned\u0007","type":"dir"},)"
                      R"({"path":"x\r\u001b[2K\u007f","type":"symlink","link_target":"\u001b]2;owned\u0007"})",
                      R"(,"entry_representation":3)"));
  RunResult run = runVex({"list", archive});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Every output byte must be a newline, or at least 0x20 and not DEL.
  for (char byte : run.out) EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7f)) << static_cast<int>(byte);
  // Text escapes each control byte as \x with two hex digits, CR included as \x0d.
  EXPECT_EQ(entryLines(run.out), (std::vector<std::string>{
                                     "  dir 0755 - 0 \\x1b]2;owned\\x07",
                                     "  symlink ---- - 0 x\\x0d\\x1b[2K\\x7f -> \\x1b]2;owned\\x07",
                                 }));
  RunResult json = runVex({"list", archive, "--json"});
  EXPECT_NE(json.out.find(R"("path": "x\r\u001b[2K)"), std::string::npos);
}

TEST(InspectCommand, TextAndJsonWithoutDecoding) {
  TempDir dir;
  std::string archive = treeArchive(dir);
  RunResult text = runVex({"inspect", archive});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  // Inspection succeeds and reports the 4 junk bytes as stored, even though that chunk is not a
  // zstd frame.
  EXPECT_NE(text.out.find("\nstored_payload_bytes: 4\n"), std::string::npos);
  EXPECT_NE(text.out.find("\nraw_bytes: 9\nfiles: 3\ndirs: 2\nsymlinks: 1\nentry_representation: 3\n"
                          "storage: chunked\nchunks: 1\ndecoder_ready: true\ndecoder_requirements: []\n"
                          "modes: {\"ZSTD_FRAME\":1}\n"),
            std::string::npos)
      << text.out;
  RunResult json = runVex({"inspect", archive, "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  EXPECT_NE(json.out.find("  \"payload_end\": 12,\n"), std::string::npos);
  EXPECT_EQ(json.out.back(), '\n');
  // The limit counts 3 files plus 2 dirs, 5 in all; the link does not count.
  expectFailure(runVex({"inspect", archive, "--entry-limit", "4"}), "EntryLimitExceeded");
  EXPECT_EQ(runVex({"inspect", archive, "--entry-limit", "5"}).exitCode, 0);

  std::string outside = writeArchive(dir, "o.vex",
                                     R"({"chunks":[{"mode":"ZSTD_FRAME","offset":4,"stored_size":4}],"files":[]})");
  expectFailure(runVex({"inspect", outside}), "PayloadOutOfRange");
}

}  // namespace
}  // namespace vex
