#pragma once
// Runs `vex` with a pseudo-terminal as its controlling terminal, so that the
// password prompt can be driven as a user would drive it.
#include <string>
#include <vector>

#include "support/run_program.h"

namespace vex::testing {

// Once the terminal has shown `waitFor` (after what earlier steps waited
// for), `send` is typed.
struct TerminalStep {
  std::string waitFor;
  std::string send;
};

struct TerminalRunOptions {
  std::vector<TerminalStep> steps;
  std::vector<std::string> environment;  // NAME=value entries added to the inherited ones
  bool stdinIsTerminal = false;          // else standard input is /dev/null
  bool carriageReturnKept = false;       // a typed carriage return is not turned into a line feed
  int timeoutMs = 120000;
};

struct TerminalRunResult : RunResult {
  std::string terminal;          // everything the program wrote to the terminal
  bool echoAfterwards = false;   // the terminal echoes again once the program ended
  size_t stepsDone = 0;
};

TerminalRunResult runVexOnTerminal(const std::vector<std::string>& args, const TerminalRunOptions& options);

}  // namespace vex::testing
