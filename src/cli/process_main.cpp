#include "cli/process_main.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "cli/crash_handlers.h"
#include "cli/failure_report.h"
#include "cli/run_command_line.h"
#include "core/byte_writer.h"
#include "core/system_io.h"

namespace vex {
namespace {

// The stack the main thread is declared to need.
constexpr rlim_t kDeclaredStackBytes = 16u << 20;

void raiseStackLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_STACK, &limit) != 0) return;
  rlim_t wanted = limit.rlim_max < kDeclaredStackBytes ? limit.rlim_max : kDeclaredStackBytes;
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = wanted;
  ::setrlimit(RLIMIT_STACK, &limit);
}

// Ends with "error: <Name>" on standard error; flush failures are ignored here.
int reportUnhandled(ByteWriter& out, ByteWriter& err, ErrorCode error) {
  (void)err.flush();
  (void)out.flush();
  (void)err.write("error: ");
  (void)err.write(errorName(error));
  (void)err.writeByte('\n');
  (void)err.flush();
  // A write that a signal ended is a cancelled command: 130 or 143.
  return failureExitStatus(error);
}

}  // namespace

int processMain(int argc, char** argv, char**) {
  raiseStackLimit();
  installCrashHandlers();
  SystemIo io = createSystemIo();

  FdWriter out(1, 4096);
  FdWriter err(2, 4096);
  std::vector<std::string_view> args;
  args.reserve(static_cast<size_t>(argc));
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i], std::strlen(argv[i]));

  Status result = runCommandLine(args, io, out, err);
  int status = 0;
  if (result.ok()) {
    // A report that never reached its reader is a failure, not a success.
    Status flushedErr = err.flush();
    Status flushedOut = out.flush();
    if (!flushedErr.ok() || !flushedOut.ok()) {
      const bool cancelled = flushedErr.error() == ErrorCode::Cancelled || flushedOut.error() == ErrorCode::Cancelled;
      status = reportUnhandled(out, err, cancelled ? ErrorCode::Cancelled : ErrorCode::WriteFailed);
    }
  } else if (result.error() == ErrorCode::InvalidArgument) {
    reportFailure(out, err, argumentsRequestJson(args), args.size() > 1 ? args[1] : std::string_view(),
                  ErrorCode::InvalidArgument, nullptr);
  } else {
    status = reportUnhandled(out, err, result.error());
  }
  shutdownSystemIo(io);
  return status;
}

}  // namespace vex
