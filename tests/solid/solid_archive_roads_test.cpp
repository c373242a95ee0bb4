// `vex list`, `vex test` and `vex inspect` on solid archives made from real
// trees through the product's own stream writers, frame codecs and manifest
// builder, in every stream kind, frame codec and manifest form.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "support/chunked_archive_maker.h"
#include "support/run_program.h"
#include "support/solid_archive/solid_archive_writer.h"
#include "support/vex_runner.h"

namespace vex {
namespace {

using testing::RunResult;
using testing::runVex;
using testing::SolidArchiveOptions;
using testing::SolidManifestForm;
using testing::TempDir;
using testing::codecName;
using testing::streamName;

std::string octal(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof(text), "%04o", mode);
  return text;
}

// One member as `vex list` should print it, from lstat.
struct Expected {
  std::string path;
  std::string type;
  std::string mode;  // "" for none
  std::string size;  // "" for none
  std::string mtime;
  std::string target;  // "" for none

  std::string textLine() const {
    std::string line = "  " + type + " " + (mode.empty() ? "----" : mode) + " " + (size.empty() ? "-" : size) + " " +
                       mtime + " " + path;
    return target.empty() ? line : line + " -> " + target;
  }
  std::string jsonLine() const {
    auto quoted = [](const std::string& value) { return value.empty() ? std::string("null") : "\"" + value + "\""; };
    return "{\"path\": \"" + path + "\", \"type\": \"" + type + "\", \"size_bytes\": " + quoted(size) +
           ", \"mode\": " + quoted(mode) + ", \"mtime_ns\": \"" + mtime + "\", \"link_target\": " + quoted(target) + "}";
  }
};

// A tree of directories, files of 0 bytes to a few MiB, a symbolic link, odd
// modes and odd times; its members as the list must show them.
class SolidTree {
 public:
  SolidTree(const TempDir& dir, size_t largeBytes, bool withLink, bool compactPair = false) : root_(dir / "src") {
    if (compactPair) {
      testing::makeDirs(root_);
      file("only.txt", testing::wordText(largeBytes, 3), 0640, 1500000000123456789);
    } else {
      testing::makeDirs(root_ + "/docs");
      testing::makeDirs(root_ + "/zeta");
      file("empty", "", 0600, 1);
      file("docs/readme.txt", testing::wordText(40000, 1), 0644, 1700000000000000001);
      file("docs/large.txt", testing::wordText(largeBytes, 2), 0604, 1234567890123456789);
      file("docs/noise.bin", testing::noiseBytes(200000, 4), 0755, 1600000000000000000);
      if (withLink) {
        EXPECT_EQ(::symlink("docs/readme.txt", (root_ + "/link").c_str()), 0);
        testing::setModificationTime(root_ + "/link", 1800000000000000000);
      }
      // A time of 0 needs entry representation 3, which only binary
      // manifests carry: it goes with the link.
      directory("zeta", 0700, withLink ? 0 : 7);
      directory("docs", 0711, 1650000000999999999);
    }
    directory("", 0755, 1700000000500000000);
    collect("");
    std::sort(members_.begin(), members_.end(), [](const Expected& a, const Expected& b) { return a.path < b.path; });
  }

  const std::string& root() const { return root_; }
  const std::vector<Expected>& members() const { return members_; }
  uint64_t fileBytes() const { return fileBytes_; }
  uint64_t count(const std::string& type) const {
    return std::count_if(members_.begin(), members_.end(), [&](const Expected& e) { return e.type == type; });
  }

 private:
  void file(const std::string& relative, const std::string& contents, unsigned mode, uint64_t mtime) {
    testing::placeFile(root_ + "/" + relative, contents, mode, mtime);
  }
  void directory(const std::string& relative, unsigned mode, uint64_t mtime) {
    testing::stampDirectory(relative.empty() ? root_ : root_ + "/" + relative, mode, mtime);
  }
  // Members carry the tree's own name as their first component.
  void collect(const std::string& relative) {
    const std::string path = relative.empty() ? root_ : root_ + "/" + relative;
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    Expected member;
    member.path = relative.empty() ? "src" : "src/" + relative;
    member.mtime = std::to_string(static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + st.st_mtim.tv_nsec);
    if (S_ISLNK(st.st_mode)) {
      member.type = "symlink";
      char target[4096];
      const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
      member.target.assign(target, static_cast<size_t>(length));
    } else {
      member.type = S_ISDIR(st.st_mode) ? "dir" : "file";
      member.mode = octal(st.st_mode & 0777);
      if (S_ISREG(st.st_mode)) {
        member.size = std::to_string(st.st_size);
        fileBytes_ += st.st_size;
      }
    }
    members_.push_back(member);
    if (!S_ISDIR(st.st_mode)) return;
    for (const std::string& name : testing::listDir(path)) collect(relative.empty() ? name : relative + "/" + name);
  }

  std::string root_;
  std::vector<Expected> members_;
  uint64_t fileBytes_ = 0;
};

std::string frameMode(SolidFrameCodec codec) { return std::string(solidFrameForm(codec, 3).frameKind); }

// The lines of a JSON report as key -> raw value.
std::map<std::string, std::string> reportFields(const std::string& json) {
  std::map<std::string, std::string> fields;
  for (const std::string& line : testing::splitLines(json)) {
    const size_t colon = line.find("\": ");
    if (line.rfind("  \"", 0) != 0 || colon == std::string::npos) continue;
    std::string value = line.substr(colon + 3);
    if (!value.empty() && value.back() == ',') value.pop_back();
    fields[line.substr(3, colon - 3)] = value;
  }
  return fields;
}

class SolidArchiveRoads : public ::testing::Test {
 protected:
  void SetUp() override { environment_.environment = {"VEX_SPOOL_DIR=" + spool_.path()}; }

  RunResult vex(const std::vector<std::string>& args) {
    RunResult result = runVex(args, environment_);
    EXPECT_TRUE(testing::listDir(spool_.path()).empty()) << "spool files left by " << args[0];
    return result;
  }

  // Every reading command on one archive of `tree`.
  void checkArchive(const SolidTree& tree, const SolidArchiveOptions& options) {
    const std::string label = streamName(options.stream) + " " + codecName(options.codec) + " manifest " +
                              std::to_string(static_cast<int>(options.manifest));
    SCOPED_TRACE(label);
    const std::string archive = dir_ / "solid.vex";
    auto made = testing::writeSolidArchive(tree.root(), archive, options);
    ASSERT_TRUE(made.ok()) << errorName(made.error());
    const bool fromStream = options.stream != SolidStreamKind::Data;

    RunResult list = vex({"list", archive});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    std::vector<std::string> lines = testing::splitLines(list.out);
    const std::vector<std::string> head = {
        "archive: " + archive,
        "listing_complete: true",
        "payload_integrity: not_checked",
        "archive_authentication: not_applicable",
        std::string("member_table_requires_decode: ") + (fromStream ? "true" : "false"),
        "storage: solid",
        "members_total: " + std::to_string(tree.members().size()),
        "selected_members: " + std::to_string(tree.members().size()),
        "selected_file_bytes: " + std::to_string(tree.fileBytes()),
        "entries:"};
    ASSERT_EQ(lines.size(), head.size() + tree.members().size()) << list.out;
    for (size_t i = 0; i < head.size(); ++i) EXPECT_EQ(lines[i], head[i]);
    for (size_t i = 0; i < tree.members().size(); ++i) EXPECT_EQ(lines[head.size() + i], tree.members()[i].textLine());

    RunResult json = vex({"list", archive, "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    EXPECT_NE(json.out.find(std::string("\"member_table_requires_decode\": ") + (fromStream ? "true" : "false")),
              std::string::npos);
    for (const Expected& member : tree.members()) {
      EXPECT_NE(json.out.find("    " + member.jsonLine()), std::string::npos) << member.jsonLine() << "\n" << json.out;
    }

    RunResult test = vex({"test", archive});
    ASSERT_EQ(test.exitCode, 0) << test.err;
    EXPECT_EQ(test.out, "archive: " + archive +
                            "\nok: true\nmanifest_integrity: sha256-prefix-16\nstorage: solid\nchunks: 0\nfile_bytes: " +
                            std::to_string(tree.fileBytes()) + "\n");
    RunResult testJson = vex({"test", archive, "--json"});
    ASSERT_EQ(testJson.exitCode, 0) << testJson.err;
    EXPECT_EQ(testJson.out, "{\n  \"archive\": \"" + archive + "\",\n  \"chunks\": 0,\n  \"file_bytes\": " +
                                std::to_string(tree.fileBytes()) +
                                ",\n  \"manifest_integrity\": \"sha256-prefix-16\",\n  \"ok\": true,\n"
                                "  \"storage\": \"solid\"\n}\n");

    RunResult inspect = vex({"inspect", archive, "--json"});
    ASSERT_EQ(inspect.exitCode, 0) << inspect.err;
    std::map<std::string, std::string> facts = reportFields(inspect.out);
    EXPECT_EQ(facts["storage"], "\"solid\"");
    EXPECT_EQ(facts["chunks"], "0");
    EXPECT_EQ(facts["modes"], "{\"" + frameMode(options.codec) + "\": 1}");
    EXPECT_EQ(facts["decoder_ready"], "true");
    EXPECT_EQ(facts["files"], std::to_string(tree.count("file")));
    EXPECT_EQ(facts["dirs"], std::to_string(tree.count("dir")));
    EXPECT_EQ(facts["raw_bytes"], std::to_string(tree.fileBytes()));
    EXPECT_EQ(facts["stored_payload_bytes"], std::to_string(made->payloadBytes));
    EXPECT_EQ(facts["symlinks"], fromStream ? "null" : std::to_string(tree.count("symlink")));
    RunResult inspectText = vex({"inspect", archive});
    ASSERT_EQ(inspectText.exitCode, 0) << inspectText.err;
    EXPECT_NE(inspectText.out.find("\nstorage: solid\n"), std::string::npos);
  }

  TempDir dir_;
  TempDir spool_;
  testing::RunOptions environment_;
};

TEST_F(SolidArchiveRoads, EveryStreamKindAndFrameCodec) {
  for (SolidFrameCodec codec : {SolidFrameCodec::Zstd, SolidFrameCodec::Xz, SolidFrameCodec::Brotli}) {
    TempDir trees;
    // A few MiB where compression is quick, less where it is slow.
    const SolidTree tree(trees, codec == SolidFrameCodec::Zstd ? 3 << 20 : 600000, /*withLink=*/true);
    for (SolidStreamKind stream : {SolidStreamKind::Data, SolidStreamKind::Entries}) {
      SolidArchiveOptions options;
      options.codec = codec;
      options.stream = stream;
      checkArchive(tree, options);
    }
  }
}

TEST_F(SolidArchiveRoads, CompactStreams) {
  TempDir trees;
  const SolidTree tree(trees, 70000, /*withLink=*/false, /*compactPair=*/true);
  for (SolidFrameCodec codec : {SolidFrameCodec::Zstd, SolidFrameCodec::Xz, SolidFrameCodec::Brotli}) {
    SolidArchiveOptions options;
    options.codec = codec;
    options.stream = SolidStreamKind::Compact;
    checkArchive(tree, options);
  }
}

// A JSON manifest declares the raw size and the whole digest; a binary one
// neither the size nor more than 24 bytes of the digest.
TEST_F(SolidArchiveRoads, JsonAndBinaryManifests) {
  TempDir trees;
  const SolidTree tree(trees, 100000, /*withLink=*/false);
  for (SolidManifestForm form : {SolidManifestForm::Json, SolidManifestForm::Binary}) {
    for (SolidStreamKind stream : {SolidStreamKind::Data, SolidStreamKind::Entries}) {
      SolidArchiveOptions options;
      options.stream = stream;
      options.manifest = form;
      checkArchive(tree, options);
    }
  }
}

TEST_F(SolidArchiveRoads, ProfilesShapeTheListedMetadata) {
  TempDir trees;
  const SolidTree tree(trees, 1000, /*withLink=*/false);
  for (MetadataProfile profile : {MetadataProfile::Seconds, MetadataProfile::Content}) {
    SolidArchiveOptions options;
    options.profile = profile;
    const std::string archive = dir_ / "profiled.vex";
    ASSERT_TRUE(testing::writeSolidArchive(tree.root(), archive, options).ok());
    RunResult list = vex({"list", archive, "--json"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    for (Expected member : tree.members()) {
      std::string line;
      if (profile == MetadataProfile::Content) {
        member.mode = member.type == "dir" ? "0755" : "0644";
        line = member.jsonLine();
        line.replace(line.find("\"mtime_ns\": \""), 13 + member.mtime.size() + 1, "\"mtime_ns\": null");
      } else {
        // The empty file's time floors to 0, which takes entry representation
        // 3: every time is then shown as recorded, that one as 0.
        member.mtime = std::to_string(std::stoull(member.mtime) / 1000000000 * 1000000000);
        line = member.jsonLine();
      }
      EXPECT_NE(list.out.find(line), std::string::npos) << line << "\n" << list.out;
    }
    EXPECT_EQ(vex({"test", archive}).exitCode, 0);
  }
}

}  // namespace
}  // namespace vex
