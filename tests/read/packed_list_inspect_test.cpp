// List and inspect on archives that `vex pack` wrote from real trees.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/json_value.h"
#include "support/run_program.h"
#include "support/vex_runner.h"

namespace vex {
namespace {

using testing::RunResult;
using testing::runVex;
using testing::TempDir;

// What the archive should say about one member, from lstat.
struct OnDisk {
  std::string type;
  // Only regular files have a size; directories and symlinks leave it empty, which matches a
  // missing JSON field.
  std::string size;  // "" for none
  // Symlinks leave the mode empty.
  std::string mode;  // "" for none
  // Nanoseconds since the epoch, in decimal.
  std::string mtime;
  // Set only for symlinks.
  std::string target;  // "" for none
};

// Formats permission bits as at least four octal digits, so 0600 becomes "0600"; the buffer fits
// seven digits plus the terminator.
std::string octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof(text), "%04o", mode);
  return text;
}

OnDisk describe(const std::string& path) {
  struct stat st {};
  // lstat, not stat, so a symlink is described as itself rather than as the file it points to.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  OnDisk d;
  // Seconds times 1e9 plus the nanosecond part: 2 s and 5 ns gives "2000000005".
  d.mtime = std::to_string(static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + st.st_mtim.tv_nsec);
  if (S_ISLNK(st.st_mode)) {
    d.type = "symlink";
    char target[4096];
    ssize_t length = ::readlink(path.c_str(), target, sizeof(target));
    // readlink does not null-terminate, so only the returned length is copied; a failed call
    // leaves the target empty.
    d.target.assign(target, length > 0 ? static_cast<size_t>(length) : 0);
  } else {
    d.type = S_ISDIR(st.st_mode) ? "dir" : "file";
    d.mode = octal(st.st_mode & 0777);
    if (S_ISREG(st.st_mode)) d.size = std::to_string(st.st_size);
  }
  return d;
}

// A small tree with every member kind, odd names and a file of several chunks.
class PackedTreeListing : public ::testing::Test {
 protected:
  // Each member kind appears: files, an empty file, a directory holding nothing, a symlink, and
  // names with a space, non-ASCII bytes and an escape byte.
  void SetUp() override {
    std::string root = dir_ / "tree";
    testing::makeDirs(root + "/sub dir");
    testing::makeDirs(root + "/hollow");
    ::chmod((root + "/hollow").c_str(), 0700);
    testing::writeFile(root + "/a.txt", "hello\n", 0600);
    testing::writeFile(root + "/empty", "");
    // 200 KiB + 17 bytes spans four 64 KiB chunks (204817 / 65536 rounds up to 4).
    std::string data(200 * 1024 + 17, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
    testing::writeFile(root + "/sub dir/\xc3\xbc.bin", data);
    testing::writeFile(root + "/sub dir/esc\x1b[31m", "x");
    ASSERT_EQ(::symlink("a.txt", (root + "/link").c_str()), 0);
    members_ = {"tree",         "tree/a.txt", "tree/empty",         "tree/hollow",
                "tree/link",    "tree/sub dir", "tree/sub dir/esc\x1b[31m", "tree/sub dir/\xc3\xbc.bin"};
    // Sorted so the expected names line up, index by index, with the listing's entries.
    std::sort(members_.begin(), members_.end());
    // The times and modes are read after the last change to the tree.
    archive_ = dir_ / "tree.vex";
    testing::RunOptions inTheDirectory;
    inTheDirectory.workingDirectory = dir_.path();
    // Packs from inside dir_ with the relative name "tree", so every member path starts with
    // "tree".
    RunResult pack = testing::runProgram({testing::programPath("vex"), "pack", "tree", archive_, "--chunk-size", "65536"},
                                         inTheDirectory);
    ASSERT_EQ(pack.exitCode, 0) << pack.err;
  }

  // Reads the flat, two-space-indented JSON of `inspect` line by line. The key runs from index 3
  // (after the indent and the opening quote) up to `": `, and the value keeps its quotes with any
  // trailing comma removed. For example, `  "storage": "chunked",` yields storage → "chunked" with
  // the quotes.
  std::map<std::string, std::string> inspectJson(const std::string& archive) {
    RunResult run = runVex({"inspect", archive, "--json"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    std::map<std::string, std::string> fields;
    for (const std::string& line : testing::splitLines(run.out)) {
      size_t colon = line.find("\": ");
      if (line.size() < 4 || colon == std::string::npos) continue;
      std::string value = line.substr(colon + 3);
      if (!value.empty() && value.back() == ',') value.pop_back();
      fields[line.substr(3, colon - 3)] = value;
    }
    return fields;
  }

  TempDir dir_;
  std::string archive_;
  std::vector<std::string> members_;
};

// A missing field and a JSON null both read as "", the same empty string OnDisk uses for "none".
std::string textOf(const JsonValue* value) {
  if (value == nullptr || value->kind() == JsonKind::Null) return "";
  return std::string(value->text());
}

TEST_F(PackedTreeListing, ListsEveryMemberAsItIsOnDisk) {
  RunResult run = runVex({"list", archive_, "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  Result<std::optional<JsonDocument>> parsed = parseJson(run.out);
  ASSERT_TRUE(parsed.ok() && *parsed) << run.out;
  const JsonValue& root = (*parsed)->root();
  EXPECT_EQ(textOf(root.find("schema")), "vex.list.v1");
  EXPECT_EQ(textOf(root.find("storage")), "chunked");
  EXPECT_EQ(textOf(root.find("members_total")), std::to_string(members_.size()));
  // The four file sizes: a.txt 6 + empty 0 + the big file 204817 + the escape-named file 1 =
  // 204824.
  EXPECT_EQ(textOf(root.find("selected_file_bytes")), std::to_string(6 + 0 + 200 * 1024 + 17 + 1));
  auto entries = root.find("entries")->items();
  ASSERT_EQ(entries.size(), members_.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const JsonValue& entry = entries[i];
    ASSERT_EQ(textOf(entry.find("path")), members_[i]);
    OnDisk want = describe(dir_ / members_[i]);
    EXPECT_EQ(textOf(entry.find("type")), want.type) << members_[i];
    EXPECT_EQ(textOf(entry.find("size_bytes")), want.size) << members_[i];
    EXPECT_EQ(textOf(entry.find("mode")), want.mode) << members_[i];
    EXPECT_EQ(textOf(entry.find("mtime_ns")), want.mtime) << members_[i];
    EXPECT_EQ(textOf(entry.find("link_target")), want.target) << members_[i];
  }

  RunResult text = runVex({"list", archive_});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  EXPECT_NE(text.out.find(" tree/sub dir/esc\\x1b[31m\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(" tree/link -> a.txt\n"), std::string::npos);
  EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
}

TEST_F(PackedTreeListing, SelectsFromThePackedTable) {
  RunResult run = runVex({"list", archive_, "--member", "tree/sub dir", "--exclude", "**/*.bin", "--json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The directory plus its escape-named file make 2 members, since the .bin file is excluded;
  // together they hold 1 file byte.
  EXPECT_NE(run.out.find("\"selected_members\": \"2\",\n  \"selected_file_bytes\": \"1\","), std::string::npos);
  EXPECT_NE(run.out.find("\"path\": \"tree/sub dir/esc\\u001b[31m\""), std::string::npos);
  RunResult included = runVex({"list", archive_, "--include", "tree/*.txt", "--include", "tree/hollow"});
  ASSERT_EQ(included.exitCode, 0) << included.err;
  EXPECT_NE(included.out.find("selected_members: 2\n"), std::string::npos);
  // A member name must match a whole path: "tree/sub" is only a prefix of "tree/sub dir" and is
  // rejected. A path below the symlink is rejected as well.
  EXPECT_EQ(runVex({"list", archive_, "--member", "tree/sub"}).exitCode, 1);
  EXPECT_EQ(runVex({"list", archive_, "--member", "tree/link/x"}).exitCode, 1);
}

TEST_F(PackedTreeListing, InspectCountsTheTreeAndItsChunks) {
  std::map<std::string, std::string> facts = inspectJson(archive_);
  EXPECT_EQ(facts["storage"], "\"chunked\"");
  // Files: a.txt, empty, the .bin file and the escape-named file. Directories: tree, hollow and
  // sub dir.
  EXPECT_EQ(facts["files"], "4");
  EXPECT_EQ(facts["dirs"], "3");
  EXPECT_EQ(facts["symlinks"], "1");
  EXPECT_EQ(facts["raw_bytes"], std::to_string(6 + 200 * 1024 + 17 + 1));
  EXPECT_EQ(facts["decoder_ready"], "true");
  EXPECT_EQ(facts["decoder_requirements"], "[]");
  EXPECT_EQ(facts["manifest_integrity"], "\"sha256-prefix-16\"");
  // The big file alone takes four 64 KiB chunks.
  EXPECT_GE(std::stoull(facts["chunks"]), 5u);
  uint64_t payloadEnd = std::stoull(facts["payload_end"]);
  // The stored chunks fit inside the region from byte 8 up to payload_end.
  EXPECT_LE(std::stoull(facts["stored_payload_bytes"]), payloadEnd - 8);
  EXPECT_EQ(std::stoull(facts["archive_size"]), payloadEnd + std::stoull(facts["manifest_and_footer_bytes"]));
  // The entry limit applies to inspect too; for this archive the boundary lies between 6 and 7.
  EXPECT_EQ(runVex({"inspect", archive_, "--entry-limit", "6"}).exitCode, 1);
  EXPECT_EQ(runVex({"inspect", archive_, "--entry-limit", "7"}).exitCode, 0);
}

TEST_F(PackedTreeListing, ReadingTheTableNeverTouchesPayloadBytes) {
  RunResult listed = runVex({"list", archive_, "--json"});
  RunResult inspected = runVex({"inspect", archive_, "--json"});
  uint64_t payloadEnd = std::stoull(inspectJson(archive_)["payload_end"]);
  {
    std::fstream file(archive_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(8);
    // Fills every byte from offset 8 up to payload_end with 0xff, destroying all stored chunk data
    // while leaving the manifest and footer intact.
    std::string garbage(payloadEnd - 8, '\xff');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  RunResult relisted = runVex({"list", archive_, "--json"});
  RunResult reinspected = runVex({"inspect", archive_, "--json"});
  EXPECT_EQ(relisted.exitCode, 0) << relisted.err;
  // Identical output before and after the damage shows that list and inspect read only the
  // manifest and footer.
  EXPECT_EQ(relisted.out, listed.out);
  EXPECT_EQ(reinspected.out, inspected.out);
}

TEST(PackedSingleFileListing, ListsTheFileAlone) {
  TempDir dir;
  testing::writeFile(dir / "only.txt", "12345");
  std::string archive = dir / "one.vex";
  ASSERT_EQ(runVex({"pack", dir / "only.txt", archive}).exitCode, 0);
  RunResult run = runVex({"list", archive});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  std::vector<std::string> lines = testing::splitLines(run.out);
  ASSERT_FALSE(lines.empty());
  // A text line gives kind, mode and size first, and the path last; packing a single file lists it
  // under its bare name.
  EXPECT_EQ(lines.back().substr(0, 14), "  file 0644 5 ");
  EXPECT_EQ(lines.back().substr(lines.back().size() - 9), " only.txt");
}

}  // namespace
}  // namespace vex
