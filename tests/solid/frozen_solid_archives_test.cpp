// Small solid archives checked in as they were written, one per stream kind:
// the readers must still read them as before, and the writers must still
// write the same streams and manifests for the same tree, so that a format
// change shows here before it reaches anyone's archives. The frames
// themselves depend on the codec libraries' versions and are not compared.
//
// To write them again after an intended format change:
//   VEX_WRITE_SOLID_FIXTURES=1 build-test/tests/test_solid --gtest_filter='FrozenSolidArchives.*'
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "container/open_archive.h"
#include "container/load_manifest.h"
#include "decode/decoded_solid_stream.h"
#include "support/archive_maker.h"
#include "support/run_program.h"
#include "support/solid_archive/solid_archive_writer.h"
#include "support/vex_runner.h"

namespace vex {
namespace {

using testing::TempDir;

// Builds a fixed tree, writes it with three stream kinds and codecs, and compares the results with
// checked-in fixtures. One test writes a fresh archive and compares its stored manifest and
// decoded stream with the fixture's in hex, or overwrites the fixture when the environment
// variable is set. The other test runs vex list and vex test on each fixture and checks the
// listing, the file byte count and an empty spool. Both tests depend on frozenTree giving the same
// contents, modes and times on every run.
const std::filesystem::path kFixtures = std::filesystem::path(VEX_TEST_SOURCE_DIR) / "solid" / "fixtures";

// chmod after writing sets the exact mode, whatever the process umask removed at creation; the
// time is set last.
void file(const std::string& path, const std::string& contents, unsigned mode, uint64_t mtime) {
  testing::writeFile(path, contents, mode);
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  testing::setModificationTime(path, mtime);
}

void directory(const std::string& path, unsigned mode, uint64_t mtime) {
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  testing::setModificationTime(path, mtime);
}

// The same tree every time: contents, modes and times fixed.
std::string frozenTree(const TempDir& dir, bool compactPair) {
  const std::string root = dir / "src";
  if (compactPair) {
    testing::makeDirs(root);
    // 24 bytes, the file_bytes that the compact fixture expects.
    file(root + "/notes.txt", "one directory, one file\n", 0640, 1700000000000000042);
  } else {
    testing::makeDirs(root + "/docs");
    testing::makeDirs(root + "/empty-dir");
    // a.txt's 23 bytes, b.bin's 5 and zero's 0 make the 28 file bytes of the other two fixtures.
    file(root + "/docs/a.txt", "alpha alpha alpha beta\n", 0644, 1600000000123456789);
    file(root + "/docs/b.bin", std::string("\x00\x01\x02\xff\xfe", 5), 0600, 1600000001000000000);
    file(root + "/zero", "", 0755, 1);
    EXPECT_EQ(::symlink("docs/a.txt", (root + "/link").c_str()), 0);
    // The listing expects this time on the link itself, not on a.txt.
    testing::setModificationTime(root + "/link", 1650000000000000000);
    // Directory times are set after their entries are made, because creating an entry changes its
    // directory's time; the root comes last for the same reason.
    directory(root + "/docs", 0711, 1600000002000000000);
    directory(root + "/empty-dir", 0700, 1600000003000000000);
  }
  directory(root, 0755, 1700000000000000000);
  return root;
}

struct Frozen {
  const char* name;
  SolidStreamKind stream;
  SolidFrameCodec codec;
  std::vector<std::string> listing;  // the entry lines of `vex list`
  uint64_t fileBytes;
};

const std::vector<std::string> kTreeListing = {
    "  dir 0755 - 1700000000000000000 src",
    "  dir 0711 - 1600000002000000000 src/docs",
    "  file 0644 23 1600000000123456789 src/docs/a.txt",
    "  file 0600 5 1600000001000000000 src/docs/b.bin",
    "  dir 0700 - 1600000003000000000 src/empty-dir",
    "  symlink ---- - 1650000000000000000 src/link -> docs/a.txt",
    "  file 0755 0 1 src/zero",
};

const Frozen kFrozen[] = {
    {"data-v1-zstd.vex", SolidStreamKind::Data, SolidFrameCodec::Zstd, kTreeListing, 28},
    {"entries-v2-xz.vex", SolidStreamKind::Entries, SolidFrameCodec::Xz, kTreeListing, 28},
    {"compact-br.vex", SolidStreamKind::Compact, SolidFrameCodec::Brotli,
     {"  dir 0755 - 1700000000000000000 src", "  file 0640 24 1700000000000000042 src/notes.txt"}, 24},
};

// Only the stream kind and the codec differ between fixtures; every fixture uses the binary
// manifest.
testing::SolidArchiveOptions optionsFor(const Frozen& frozen) {
  testing::SolidArchiveOptions options;
  options.stream = frozen.stream;
  options.codec = frozen.codec;
  options.manifest = testing::SolidManifestForm::Binary;
  return options;
}

// The stored manifest and the decoded stream of an archive.
struct Opened {
  std::string manifest;
  std::string stream;
};

// Opens the archive, loads its stored manifest, decodes the solid stream from the manifest root
// and reads every byte left on the cursor. A failing step records a test failure and returns what
// was gathered so far, so the later comparison fails too.
Opened openFrozen(const std::string& path) {
  Opened opened;
  const SystemIo io = SystemIo::posix();
  auto archive = openArchive(nullptr, io, path);
  EXPECT_TRUE(archive.ok()) << path;
  if (!archive.ok()) return opened;
  opened.manifest = std::string(archive->manifest.view());
  auto manifest = loadManifest(nullptr, opened.manifest);
  EXPECT_TRUE(manifest.ok());
  if (!manifest.ok()) return opened;
  auto decoded = decodeSolidStream(nullptr, io, path, manifest->root(), archive->manifestStart);
  EXPECT_TRUE(decoded.ok()) << path;
  if (!decoded.ok()) return opened;
  SolidCursor& cursor = decoded->cursor();
  opened.stream.resize(cursor.remaining());
  EXPECT_TRUE(cursor.readExact(opened.stream.data(), opened.stream.size()).ok());
  return opened;
}

TEST(FrozenSolidArchives, WritersStillWriteTheSameStreamsAndManifests) {
  const bool rewrite = getenv("VEX_WRITE_SOLID_FIXTURES") != nullptr;
  for (const Frozen& frozen : kFrozen) {
    SCOPED_TRACE(frozen.name);
    TempDir dir;
    // Only the compact kind uses the one-file tree.
    const std::string root = frozenTree(dir, frozen.stream == SolidStreamKind::Compact);
    const std::string fresh = dir / "fresh.vex";
    auto written = testing::writeSolidArchive(root, fresh, optionsFor(frozen));
    ASSERT_TRUE(written.ok()) << errorName(written.error());
    // Small manifests are stored uncompressed, so their bytes are the
    // format's own.
    EXPECT_EQ(written->manifestCodec, "vex-binary-v1");
    const std::string fixture = (kFixtures / frozen.name).string();
    if (rewrite) {
      std::filesystem::create_directories(kFixtures);
      // Rewrite mode replaces the fixture with the fresh archive and skips the comparison.
      std::filesystem::copy_file(fresh, fixture, std::filesystem::copy_options::overwrite_existing);
      continue;
    }
    const Opened before = openFrozen(fixture);
    const Opened now = openFrozen(fresh);
    // Compared as hex so that a mismatch prints readable bytes.
    EXPECT_EQ(testing::toHex(now.manifest), testing::toHex(before.manifest));
    EXPECT_EQ(testing::toHex(now.stream), testing::toHex(before.stream));
  }
}

TEST(FrozenSolidArchives, ReadersStillReadThem) {
  TempDir spool;
  testing::RunOptions environment;
  environment.environment = {"VEX_SPOOL_DIR=" + spool.path()};
  for (const Frozen& frozen : kFrozen) {
    SCOPED_TRACE(frozen.name);
    const std::string fixture = (kFixtures / frozen.name).string();
    auto list = testing::runVex({"list", fixture}, environment);
    ASSERT_EQ(list.exitCode, 0) << list.err;
    std::vector<std::string> lines = testing::splitLines(list.out);
    // vex list prints lines before the entries, so only the last lines, as many as the expected
    // listing has, are compared.
    ASSERT_GE(lines.size(), frozen.listing.size());
    EXPECT_EQ(std::vector<std::string>(lines.end() - frozen.listing.size(), lines.end()), frozen.listing);
    auto test = testing::runVex({"test", fixture}, environment);
    ASSERT_EQ(test.exitCode, 0) << test.err;
    EXPECT_NE(test.out.find("\nfile_bytes: " + std::to_string(frozen.fileBytes) + "\n"), std::string::npos) << test.out;
    // Reading a fixture must leave nothing in the spool directory.
    EXPECT_TRUE(testing::listDir(spool.path()).empty());
  }
}

}  // namespace
}  // namespace vex
