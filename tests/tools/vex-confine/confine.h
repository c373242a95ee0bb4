#pragma once
// Runs the launcher as a caller would.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/run_program.h"

namespace vex::testing {

inline std::string confineProbePath() { return programPath("tests/vex-confine-probe"); }

inline RunResult runConfined(const std::vector<std::string>& arguments, const RunOptions& options = {}) {
  std::vector<std::string> argv{programPath("vex-confine")};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return runProgram(argv, options);
}

// The launcher refused to start the program, with exactly this line.
inline void expectRefused(const RunResult& result, const std::string& line) {
  EXPECT_EQ(result.exitCode, 125);
  EXPECT_EQ(result.err, "vex-confine: " + line + "\n");
  EXPECT_EQ(result.out, "");
}

}  // namespace vex::testing
