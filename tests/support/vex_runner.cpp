/*
 * Runs the built vex through runProgram with its path placed before the arguments, and splits text
 * at line feeds: empty lines inside the text are kept, a final line feed adds no empty line, and
 * empty text gives no lines.
 */
#include "support/vex_runner.h"

namespace vex::testing {

RunResult runVex(const std::vector<std::string>& args, const RunOptions& options) {
  std::vector<std::string> argv{programPath("vex")};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, options);
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

}  // namespace vex::testing
