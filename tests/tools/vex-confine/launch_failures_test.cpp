// Command lines and set-ups the launcher refuses: one line on standard error,
// status 125, and the program never runs.
#include <string>
#include <vector>

#include "confine.h"

namespace vex::testing {
namespace {

// Builds count pairs of option and prefix plus index from 0, adding "=x" for --env so each value
// is an assignment; repeated("--list", "/r", 2) gives --list /r0 --list /r1.
std::vector<std::string> repeated(const std::string& option, const std::string& prefix, int count) {
  std::vector<std::string> arguments;
  for (int i = 0; i < count; ++i) {
    arguments.push_back(option);
    arguments.push_back(prefix + std::to_string(i) + (option == "--env" ? "=x" : ""));
  }
  return arguments;
}

std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

TEST(LaunchFailures, RefusedCommandLines) {
  // Expected whenever no absolute, non-empty program path follows --, including an empty command
  // line.
  const std::string noProgram = "expected an absolute program path";
  struct Case {
    std::vector<std::string> arguments;
    std::string line;
  };
  // An option missing its value is reported before an unknown name, so a lone --bogus reads as a
  // missing value. The 257th --list, /r256, is the first rule refused and the 65th --env, V64=x,
  // the first variable refused, matching the limits in confinement_test.
  const std::vector<Case> cases = {
      {{}, noProgram},
      {{"--read", "/usr"}, noProgram},
      {{"--proc-self"}, noProgram},
      {{"--exec", "/usr", "--"}, noProgram},
      {{"--", "bin/true"}, noProgram},
      {{"--", ""}, noProgram},
      {{"--read"}, "missing value for: --read"},
      {{"--exec", "/usr", "--env"}, "missing value for: --env"},
      {{"--bogus"}, "missing value for: --bogus"},
      {{"--bogus", "x", "--", "/bin/true"}, "unknown option: --bogus"},
      {{"/bin/true", "--", "/bin/true"}, "unknown option: /bin/true"},
      // An option's value is taken before "--" is looked for.
      {{"--chdir", "--", "/bin/true"}, "missing value for: /bin/true"},
      {{"--read", "relative", "--", "/bin/true"}, "invalid rule path: relative"},
      {{"--write", "", "--", "/bin/true"}, "invalid rule path: "},
      {joined(repeated("--list", "/r", 257), {"--", "/bin/true"}), "invalid rule path: /r256"},
      {{"--env", "NOEQUALS", "--", "/bin/true"}, "invalid environment value: NOEQUALS"},
      {joined(repeated("--env", "V", 65), {"--", "/bin/true"}), "invalid environment value: V64=x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    expectRefused(runConfined(c.arguments), c.line);
  }
}

TEST(LaunchFailures, UnusableRulesDirectoriesAndPrograms) {
  TempDir dir;
  const std::string missing = dir / "missing";
  struct Case {
    std::vector<std::string> arguments;
    std::string line;
  };
  // Rule paths and --chdir targets are checked only when the launcher uses them, each failure with
  // its own line.
  const std::vector<Case> cases = {
      {{"--exec", "/usr", "--read", missing, "--", "/bin/true"}, "cannot open rule path: " + missing},
      {{"--exec", "/usr", "--chdir", missing, "--", "/bin/true"}, "cannot change directory: " + missing},
      // Outside the ruleset, and absent.
      {{"--", "/bin/true"}, "cannot execute: /bin/true"},
      {{"--exec", "/usr", "--", "/usr/no-such-program"}, "cannot execute: /usr/no-such-program"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    expectRefused(runConfined(c.arguments), c.line);
  }
}

TEST(LaunchFailures, RefusesToRunWithoutLandlock) {
  // fake-landlock off makes Landlock look absent; the launcher must refuse with the text of
  // ENOTSUP rather than run sh, so "ran" never prints.
  RunResult result = runProgram({confineProbePath(), "fake-landlock", "off", programPath("vex-confine"), "--exec",
                                 "/usr", "--", "/bin/sh", "-c", "echo ran"});
  expectRefused(result, "Landlock is unavailable; refusing to run unconfined: Operation not supported");
}

}  // namespace
}  // namespace vex::testing
