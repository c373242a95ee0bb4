// `vex list`, `vex test` and `vex inspect` on solid archives made from a
// tree through the product's own stream writers and manifest builder.
#include <gtest/gtest.h>

#include "support/private_spool_test.h"
#include "support/run_program.h"
#include "support/solid_archive/solid_archive_writer.h"
#include "support/vex_runner.h"

namespace vex {
namespace {

using testing::runVex;
using testing::TempDir;

TEST(SolidArchiveRoads, Smoke) {
  TempDir dir;
  testing::makeDirs(dir / "src/docs");
  testing::writeFile(dir / "src/docs/a.txt", "hello");
  testing::writeFile(dir / "src/b", "");
  auto made = testing::writeSolidArchive(dir / "src", dir / "s.vex", {});
  ASSERT_TRUE(made.ok()) << errorName(made.error());
  auto list = runVex({"list", dir / "s.vex"});
  EXPECT_EQ(list.exitCode, 0) << list.err;
  std::cout << list.out << list.err;
  auto test = runVex({"test", dir / "s.vex"});
  EXPECT_EQ(test.exitCode, 0) << test.err;
  std::cout << test.out << test.err;
}

}  // namespace
}  // namespace vex
