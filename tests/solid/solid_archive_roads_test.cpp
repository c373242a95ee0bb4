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
#include "tree_members.h"

namespace vex {
namespace {

using testing::RunResult;
using testing::runVex;
using testing::SolidArchiveOptions;
using testing::SolidManifestForm;
using testing::TempDir;
using testing::codecName;
using testing::streamName;

using testing::Expected;

// A tree of directories, files of 0 bytes to a few MiB, a symbolic link, odd
// modes and odd times; its members as the list must show them.
class SolidTree : public testing::TreeOnDisk {
 public:
  // With compactPair the tree is the root and a single file, the shape CompactStreams uses.
  // Otherwise it is two directories, four files of different sizes and modes, and the link when
  // withLink is set.
  SolidTree(const TempDir& dir, size_t largeBytes, bool withLink, bool compactPair = false) : TreeOnDisk(dir / "src") {
    if (compactPair) {
      testing::makeDirs(root_);
      // A time with nanoseconds below the second, so listing has to carry the full precision.
      file("only.txt", testing::wordText(largeBytes, 3), 0640, 1500000000123456789);
    } else {
      testing::makeDirs(root_ + "/docs");
      testing::makeDirs(root_ + "/zeta");
      // A file of 0 bytes with a time of 1, the smallest nonzero value.
      file("empty", "", 0600, 1);
      file("docs/readme.txt", testing::wordText(40000, 1), 0644, 1700000000000000001);
      file("docs/large.txt", testing::wordText(largeBytes, 2), 0604, 1234567890123456789);
      file("docs/noise.bin", testing::noiseBytes(200000, 4), 0755, 1600000000000000000);
      if (withLink) {
        // The target is relative to the link's own directory. EXPECT_EQ records a failure but lets
        // construction go on, so later checks still run.
        EXPECT_EQ(::symlink("docs/readme.txt", (root_ + "/link").c_str()), 0);
        testing::setModificationTime(root_ + "/link", 1800000000000000000);
      }
      // A time of 0 needs entry representation 3, which only binary
      // manifests carry: it goes with the link.
      directory("zeta", 0700, withLink ? 0 : 7);
      // Directory times are set after every file and the link inside them are made, because
      // creating an entry in a directory changes that directory's modification time.
      directory("docs", 0711, 1650000000999999999);
    }
    // The empty relative path stands for the root itself. It comes last for the same reason, since
    // the calls above add entries under it.
    directory("", 0755, 1700000000500000000);
    taken("src");
  }
};

// The frame kind that inspect reports as the key in its "modes" map. checkArchive expects exactly
// one entry with a count of 1.
std::string frameMode(SolidFrameCodec codec) { return std::string(solidFrameForm(codec, 3).frameKind); }

class SolidArchiveRoads : public ::testing::Test {
 protected:
  // Each test gets a private spool directory, so vex() can require that directory to be empty
  // after every run.
  void SetUp() override { environment_.environment = {"VEX_SPOOL_DIR=" + spool_.path()}; }

  // The spool check runs whatever the exit code, so a command that fails still has to clean up its
  // spool files.
  RunResult vex(const std::vector<std::string>& args) {
    RunResult result = runVex(args, environment_);
    EXPECT_TRUE(testing::listDir(spool_.path()).empty()) << "spool files left by " << args[0];
    return result;
  }

  // Every reading command on one archive of `tree`.
  void checkArchive(const SolidTree& tree, const SolidArchiveOptions& options) {
    // Names the stream, codec and manifest form, so that every failure inside names the
    // combination that broke.
    const std::string label = streamName(options.stream) + " " + codecName(options.codec) + " manifest " +
                              std::to_string(static_cast<int>(options.manifest));
    SCOPED_TRACE(label);
    const std::string archive = dir_ / "solid.vex";
    auto made = testing::writeSolidArchive(tree.root(), archive, options);
    ASSERT_TRUE(made.ok()) << errorName(made.error());
    // Any stream kind other than Data counts as a stream here, for Entries and Compact alike. The
    // checks below then expect member_table_requires_decode to be true and symlinks to be null.
    const bool fromStream = options.stream != SolidStreamKind::Data;

    RunResult list = vex({"list", archive});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    std::vector<std::string> lines = testing::splitLines(list.out);
    // The listing is the header lines from listHead followed by one text line per member, in the
    // order tree.members() gives.
    const std::vector<std::string> head =
        testing::listHead(archive, fromStream, tree.members().size(), tree.fileBytes());
    ASSERT_EQ(lines.size(), head.size() + tree.members().size()) << list.out;
    for (size_t i = 0; i < head.size(); ++i) EXPECT_EQ(lines[i], head[i]);
    for (size_t i = 0; i < tree.members().size(); ++i) EXPECT_EQ(lines[head.size() + i], tree.members()[i].textLine());

    RunResult json = vex({"list", archive, "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    // The literal includes the ": " spacing of the pretty-printed JSON, so the key and its value
    // have to appear exactly this way.
    EXPECT_NE(json.out.find(std::string("\"member_table_requires_decode\": ") + (fromStream ? "true" : "false")),
              std::string::npos);
    for (const Expected& member : tree.members()) {
      // The four leading spaces pin each member line to its depth inside the JSON output, not
      // merely somewhere in it.
      EXPECT_NE(json.out.find("    " + member.jsonLine()), std::string::npos) << member.jsonLine() << "\n" << json.out;
    }

    RunResult test = vex({"test", archive});
    ASSERT_EQ(test.exitCode, 0) << test.err;
    // The text is compared whole. A solid archive always reports 0 chunks, and file_bytes is the
    // tree's total of file content.
    EXPECT_EQ(test.out, "archive: " + archive +
                            "\nok: true\nmanifest_integrity: sha256-prefix-16\nstorage: solid\nchunks: 0\nfile_bytes: " +
                            std::to_string(tree.fileBytes()) + "\n");
    RunResult testJson = vex({"test", archive, "--json"});
    ASSERT_EQ(testJson.exitCode, 0) << testJson.err;
    // The keys appear in sorted order, so a change of key order or of indentation fails too.
    EXPECT_EQ(testJson.out, "{\n  \"archive\": \"" + archive + "\",\n  \"chunks\": 0,\n  \"file_bytes\": " +
                                std::to_string(tree.fileBytes()) +
                                ",\n  \"manifest_integrity\": \"sha256-prefix-16\",\n  \"ok\": true,\n"
                                "  \"storage\": \"solid\"\n}\n");

    RunResult inspect = vex({"inspect", archive, "--json"});
    ASSERT_EQ(inspect.exitCode, 0) << inspect.err;
    // Values keep their raw JSON text, which is why string facts are compared with their quotes
    // and numbers without them.
    std::map<std::string, std::string> facts = testing::reportFields(inspect.out);
    EXPECT_EQ(facts["storage"], "\"solid\"");
    EXPECT_EQ(facts["chunks"], "0");
    EXPECT_EQ(facts["modes"], "{\"" + frameMode(options.codec) + "\": 1}");
    EXPECT_EQ(facts["decoder_ready"], "true");
    EXPECT_EQ(facts["files"], std::to_string(tree.count("file")));
    EXPECT_EQ(facts["dirs"], std::to_string(tree.count("dir")));
    EXPECT_EQ(facts["raw_bytes"], std::to_string(tree.fileBytes()));
    // The stored size must match what the writer reports it actually wrote.
    EXPECT_EQ(facts["stored_payload_bytes"], std::to_string(made->payloadBytes));
    EXPECT_EQ(facts["symlinks"], fromStream ? "null" : std::to_string(tree.count("symlink")));
    RunResult inspectText = vex({"inspect", archive});
    ASSERT_EQ(inspectText.exitCode, 0) << inspectText.err;
    // The newlines on both sides require "storage: solid" to be a whole line that is not the first
    // line of the report.
    EXPECT_NE(inspectText.out.find("\nstorage: solid\n"), std::string::npos);
  }

  TempDir dir_;
  TempDir spool_;
  testing::RunOptions environment_;
};

TEST_F(SolidArchiveRoads, EveryStreamKindAndFrameCodec) {
  // Each codec gets its own tree, because the size of the large file depends on the codec.
  for (SolidFrameCodec codec : {SolidFrameCodec::Zstd, SolidFrameCodec::Xz, SolidFrameCodec::Brotli}) {
    TempDir trees;
    // A few MiB where compression is quick, less where it is slow.
    const SolidTree tree(trees, codec == SolidFrameCodec::Zstd ? 3 << 20 : 600000, /*withLink=*/true);
    // Compact is left out here because it is checked in CompactStreams on the single-file tree.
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
  // A single 70000-byte file under the root.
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
  // Without the link, zeta gets a time of 7 rather than 0. A JSON manifest cannot carry a time of
  // 0.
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
  // The profile changes only the expected JSON lines. Codec, stream and manifest form stay at
  // their defaults.
  for (MetadataProfile profile : {MetadataProfile::Seconds, MetadataProfile::Content}) {
    SolidArchiveOptions options;
    options.profile = profile;
    // Both profiles write to the same path.
    const std::string archive = dir_ / "profiled.vex";
    ASSERT_TRUE(testing::writeSolidArchive(tree.root(), archive, options).ok());
    RunResult list = vex({"list", archive, "--json"});
    ASSERT_EQ(list.exitCode, 0) << list.err;
    for (const Expected& member : tree.members()) {
      const std::string line = member.profiledJsonLine(profile);
      EXPECT_NE(list.out.find(line), std::string::npos) << line << "\n" << list.out;
    }
    // A profiled archive must still pass test.
    EXPECT_EQ(vex({"test", archive}).exitCode, 0);
  }
}

}  // namespace
}  // namespace vex
