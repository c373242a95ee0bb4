#pragma once
// A fixture whose spool files go to a private directory (so a test can see
// that none is left behind) and that starts and ends with no termination
// signal recorded.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/cancel.h"
#include "support/run_program.h"

namespace vex::testing {

class PrivateSpoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VEX_SPOOL_DIR", spoolDir.path().c_str(), 1);
    resetReceivedSignalForTesting();
  }
  void TearDown() override {
    unsetenv("VEX_SPOOL_DIR");
    resetReceivedSignalForTesting();
  }

  TempDir spoolDir;
};

}  // namespace vex::testing
