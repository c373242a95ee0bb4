/*
 * Tests how helper decoder programs are located and checked relative to the running executable,
 * using FakeExecutable to control the path the code sees and a temporary directory for real files.
 * Helpers are expected in a helpers directory beside the executable. Names outside the accepted
 * set, including near misses such as br or a name with a trailing space, fail with
 * UnsupportedBasicHelper. A decoder requirement is recorded at most once.
 */
#include "read/helper_programs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/fake_executable.h"
#include "support/run_program.h"

namespace vex {
namespace {

using testing::FakeExecutable;
using testing::TempDir;

TEST(HelperPrograms, PathBesideTheExecutable) {
  FakeExecutable exe("/opt/vex/bin/vex");
  // The helper path is the executable's directory plus helpers/ and the name; an executable at the
  // root gives /helpers/xz without a doubled slash.
  EXPECT_EQ(*resolveHelperPath(exe.io(), "mcm"), "/opt/vex/bin/helpers/mcm");
  EXPECT_EQ(*resolveHelperPath(exe.io(), "brotli"), "/opt/vex/bin/helpers/brotli");
  EXPECT_EQ(resolveHelperPath(exe.io(), "br").error(), ErrorCode::UnsupportedBasicHelper);
  EXPECT_EQ(resolveHelperPath(exe.io(), "mcm ").error(), ErrorCode::UnsupportedBasicHelper);
  FakeExecutable atRoot("/vex");
  EXPECT_EQ(*resolveHelperPath(atRoot.io(), "xz"), "/helpers/xz");
  FakeExecutable unreadable("");
  // An empty executable path gives FileNotFound.
  EXPECT_EQ(resolveHelperPath(unreadable.io(), "zstd").error(), ErrorCode::FileNotFound);
}

TEST(HelperPrograms, PresentOnlyAsAnExecutableRegularFile) {
  TempDir dir;
  FakeExecutable exe(dir / "vex");
  // A missing helper, a directory or a file without any execute bit gives false rather than an
  // error; symlinks are followed, and an owner-only execute bit is enough.
  EXPECT_FALSE(*isHelperExecutable(exe.io(), "mcm"));  // no helpers directory at all
  testing::makeDirs(dir / "helpers/zstd");
  testing::writeFile(dir / "real-xz", "#!/bin/sh\n", 0755);
  ASSERT_EQ(::symlink((dir / "real-xz").c_str(), (dir / "helpers/xz").c_str()), 0);
  testing::writeFile(dir / "helpers/brotli", "#!/bin/sh\n", 0644);
  testing::writeFile(dir / "helpers/mcm", "#!/bin/sh\n", 0700);
  EXPECT_TRUE(*isHelperExecutable(exe.io(), "xz"));      // a link to an executable file
  EXPECT_FALSE(*isHelperExecutable(exe.io(), "zstd"));   // a directory
  EXPECT_FALSE(*isHelperExecutable(exe.io(), "brotli"));  // no execute bit at all
  EXPECT_TRUE(*isHelperExecutable(exe.io(), "mcm"));
  EXPECT_EQ(isHelperExecutable(exe.io(), "gzip").error(), ErrorCode::UnsupportedBasicHelper);
}

TEST(HelperPrograms, RequirementsAreListedOnce) {
  TempDir dir;
  FakeExecutable exe(dir / "vex");
  std::vector<DecoderRequirement> list;
  ASSERT_TRUE(addDecoderRequirement(exe.io(), list, "mcm", kMcmPathSource).ok());
  // Adding the same decoder twice leaves a single entry. It is marked unavailable because no
  // helper file exists, and kMcmPathSource is recorded as bundled.
  ASSERT_TRUE(addDecoderRequirement(exe.io(), list, "mcm", kMcmPathSource).ok());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].decoder, "mcm");
  EXPECT_EQ(list[0].source, "bundled");
  EXPECT_FALSE(list[0].available);
  // Under another source word the decoder's own name must be a helper.
  EXPECT_EQ(addDecoderRequirement(exe.io(), list, "lz4", "bundled").error(), ErrorCode::UnsupportedBasicHelper);
  // A refused add leaves the list unchanged.
  EXPECT_EQ(list.size(), 1u);
  // A missing executable path still leaves an "mcm" requirement, unavailable.
  FakeExecutable unreadable("");
  std::vector<DecoderRequirement> other;
  // Even when the executable path cannot be read, the add succeeds and records the decoder as
  // unavailable.
  ASSERT_TRUE(addDecoderRequirement(unreadable.io(), other, "mcm", kMcmPathSource).ok());
  EXPECT_FALSE(other.at(0).available);
}

}  // namespace
}  // namespace vex
