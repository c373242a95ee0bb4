/*
 * Prepares the process before any command runs: it keeps large memory blocks mapped, raises the
 * stack limit, installs crash handlers and creates system I/O. It then runs one command line with
 * writers on descriptors 1 and 2, shuts system I/O down and returns the command's status.
 */
#include "cli/process_main.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "cli/crash_handlers.h"
#include "cli/run_command_line.h"
#include "core/budget_allocator.h"
#include "core/byte_writer.h"
#include "core/system_io.h"

namespace vex {
namespace {

// The stack the main thread is declared to need.
constexpr rlim_t kDeclaredStackBytes = 16u << 20;

void raiseStackLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_STACK, &limit) != 0) return;
  // Raises the soft limit toward 16 MiB but never past the hard limit; for example, a soft limit
  // of 8 MiB with a hard limit of 12 MiB becomes 12 MiB. If a call fails, the limit stays as it
  // was.
  rlim_t wanted = limit.rlim_max < kDeclaredStackBytes ? limit.rlim_max : kDeclaredStackBytes;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  ::setrlimit(RLIMIT_STACK, &limit);
}

}  // namespace

int processMain(int argc, char** argv, char**) {
  keepLargeBlocksMapped();
  raiseStackLimit();
  installCrashHandlers();
  SystemIo io = createSystemIo();

  FdWriter out(1, 4096);
  FdWriter err(2, 4096);
  std::vector<std::string_view> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i], std::strlen(argv[i]));

  int status = runCommandLine(args, io, out, err);
  shutdownSystemIo(io);
  return status;
}

}  // namespace vex
