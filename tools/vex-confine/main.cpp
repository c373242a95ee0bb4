// vex-confine: runs one program under a Landlock ruleset (file-system rules,
// and where the kernel has them the signal and abstract-socket scopes) and a
// seccomp filter, with only the environment given on the command line.
// Any failure before the program starts ends the launcher with status 125;
// the program never runs unconfined.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "landlock.h"
#include "seccomp_program.h"

namespace vex::confine {
namespace {

constexpr int kLaunchFailureStatus = 125;
constexpr size_t kMaxRules = 256;
constexpr size_t kMaxEnvironment = 64;

struct PathRule {
  const char* path;
  uint64_t requestedAccess;
};

struct RuleOption {
  const char* name;
  uint64_t access;
};

constexpr uint64_t kReadAccess = kAccessFsReadFile | kAccessFsReadDir;

constexpr RuleOption kRuleOptions[] = {
    {"--read", kReadAccess},
    {"--list", kAccessFsReadDir},
    {"--exec", kAccessFsExecute | kAccessFsReadFile | kAccessFsReadDir},
    {"--write", kAccessFsWriteFile | kAccessFsReadFile | kAccessFsReadDir | kAccessFsRemoveDir |
                    kAccessFsRemoveFile | kAccessFsMakeDir | kAccessFsMakeReg | kAccessFsMakeSym |
                    kAccessFsRefer | kAccessFsTruncate},
    {"--device", kAccessFsWriteFile | kAccessFsReadFile},
};

struct LaunchRequest {
  PathRule rules[kMaxRules] = {};
  size_t ruleCount = 0;
  char* environment[kMaxEnvironment + 1] = {};
  size_t environmentCount = 0;
  const char* workingDirectory = nullptr;
  bool procSelf = false;
  char** program = nullptr;  // the program path, its arguments, then null
};

// Prints "vex-confine: message[: detail]" in one write and ends the process
// without running any exit handlers.
[[noreturn]] void failLaunch(const char* message, const char* detail) {
  const char* separator = detail ? ": " : "";
  if (!detail) detail = "";
  iovec parts[] = {
      {const_cast<char*>("vex-confine: "), 13},
      {const_cast<char*>(message), strlen(message)},
      {const_cast<char*>(separator), strlen(separator)},
      {const_cast<char*>(detail), strlen(detail)},
      {const_cast<char*>("\n"), 1},
  };
  ssize_t ignored = writev(STDERR_FILENO, parts, 5);
  (void)ignored;
  _exit(kLaunchFailureStatus);
}

const RuleOption* findRuleOption(const char* name) {
  for (const RuleOption& option : kRuleOptions) {
    if (strcmp(option.name, name) == 0) return &option;
  }
  return nullptr;
}

void parseCommandLine(int argc, char** argv, LaunchRequest& request) {
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    if (strcmp(argument, "--") == 0) {
      if (i + 1 >= argc || argv[i + 1][0] != '/') failLaunch("expected an absolute program path", nullptr);
      request.program = argv + i + 1;
      request.environment[request.environmentCount] = nullptr;
      return;
    }
    if (strcmp(argument, "--proc-self") == 0) {
      request.procSelf = true;
      continue;
    }
    if (i + 1 >= argc) failLaunch("missing value for", argument);
    char* value = argv[++i];
    if (const RuleOption* option = findRuleOption(argument)) {
      if (value[0] != '/' || request.ruleCount >= kMaxRules) failLaunch("invalid rule path", value);
      request.rules[request.ruleCount++] = {value, option->access};
    } else if (strcmp(argument, "--env") == 0) {
      if (request.environmentCount >= kMaxEnvironment || !strchr(value, '=')) {
        failLaunch("invalid environment value", value);
      }
      request.environment[request.environmentCount++] = value;
    } else if (strcmp(argument, "--chdir") == 0) {
      request.workingDirectory = value;
    } else {
      failLaunch("unknown option", argument);
    }
  }
  failLaunch("expected an absolute program path", nullptr);
}

// Grants what was asked of `path` as far as the ruleset handles it and the
// kind of file allows it.
void addPathRule(int rulesetFd, const char* path, uint64_t requested, uint64_t handled) {
  int fd = open(path, O_PATH | O_CLOEXEC);
  if (fd < 0) failLaunch("cannot open rule path", path);
  struct stat status {};
  if (fstat(fd, &status) != 0) failLaunch("cannot stat rule path", path);
  uint64_t granted = requested & handled;
  if (!S_ISDIR(status.st_mode)) granted &= kAccessFsFileOnly;
  // Nothing left to grant (such as "--list" on a file) adds no rule.
  if (granted != 0) {
    PathBeneathAttr rule{granted, fd};
    if (landlockAddPathRule(rulesetFd, rule) != 0) failLaunch("landlock rule rejected", path);
  }
  close(fd);
}

[[noreturn]] void confineAndExecute(const LaunchRequest& request) {
  long abi = landlockAbiVersion();
  if (abi <= 0) failLaunch("Landlock is unavailable; refusing to run unconfined", strerror(errno));

  HandledAccess handled = handledAccessForAbi(abi);
  RulesetAttr attr{handled.fs, handled.net, handled.scoped};
  int rulesetFd = landlockCreateRuleset(attr, handled.attrSize);
  if (rulesetFd < 0) failLaunch("cannot create Landlock ruleset", strerror(errno));

  for (size_t i = 0; i < request.ruleCount; ++i) {
    addPathRule(rulesetFd, request.rules[i].path, request.rules[i].requestedAccess, handled.fs);
  }
  if (request.procSelf) {
    char procPath[64];
    snprintf(procPath, sizeof(procPath), "/proc/%d", static_cast<int>(getpid()));
    addPathRule(rulesetFd, procPath, kReadAccess, handled.fs);
  }

  // Before the ruleset applies; what the program then opens below this
  // directory still needs a rule.
  if (request.workingDirectory && chdir(request.workingDirectory) != 0) {
    failLaunch("cannot change directory", request.workingDirectory);
  }
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) failLaunch("cannot set no_new_privs", strerror(errno));
  if (landlockRestrictSelf(rulesetFd) != 0) failLaunch("cannot apply Landlock ruleset", strerror(errno));
  close(rulesetFd);

  // The program keeps this process id across execve.
  static constinit SeccompProgram program{};
  buildSeccompProgram(getpid(), program);
  if (installSeccompProgram(program) != 0) failLaunch("seccomp filter rejected", strerror(errno));

  execve(request.program[0], request.program, request.environment);
  failLaunch("cannot execute", request.program[0]);
}

}  // namespace
}  // namespace vex::confine

int main(int argc, char** argv) {
  static constinit vex::confine::LaunchRequest request;
  vex::confine::parseCommandLine(argc, argv, request);
  vex::confine::confineAndExecute(request);
}
