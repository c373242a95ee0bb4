/*
 * Runs the format-sniffer program on a list of paths and builds the JSON text a test expects on
 * its standard output. Each ExpectedVerdict becomes one object whose index is its position in the
 * vector, placed after kOpening.
 */
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "support/run_program.h"

namespace vex::testing {

inline constexpr char kOpening[] = "{\"version\":1,\"inputs\":[";

struct ExpectedVerdict {
  std::string kind;
  std::string basis;
};

inline RunResult sniff(const std::vector<std::string>& paths, const RunOptions& options = {}) {
  std::vector<std::string> argv{programPath("format-sniffer")};
  argv.insert(argv.end(), paths.begin(), paths.end());
  return runProgram(argv, options);
}

// The objects of the inputs, without the document's closing bytes: what a
// failed run leaves on standard output.
inline std::string verdictPrefix(const std::vector<ExpectedVerdict>& verdicts) {
  std::string text = kOpening;
  for (size_t i = 0; i < verdicts.size(); ++i) {
    if (i > 0) text += ",";
    text += "{\"index\":" + std::to_string(i) + ",\"kind\":\"" + verdicts[i].kind + "\",\"basis\":\"" +
            verdicts[i].basis + "\"}";
  }
  return text;
}

inline std::string verdictDocument(const std::vector<ExpectedVerdict>& verdicts) {
  // The whole document closes the array and object with "]}" and a newline; an empty vector gives
  // kOpening followed directly by "]}".
  return verdictPrefix(verdicts) + "]}\n";
}

}  // namespace vex::testing
