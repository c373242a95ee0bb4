#pragma once
#include <string>
#include <vector>

#include "support/run_program.h"

namespace vex::testing {

// Runs the built `vex` with these arguments.
RunResult runVex(const std::vector<std::string>& args, const RunOptions& options = {});

// The lines of a text, without their line feeds.
std::vector<std::string> splitLines(const std::string& text);

}  // namespace vex::testing
