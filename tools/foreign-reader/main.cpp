// foreign-reader: lists and decodes a 7z, zip, rar or rar5 archive through a
// 7-Zip archive plug-in and streams member records and data to its caller.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "bstr.h"
#include "budget.h"
#include "com_ptr.h"
#include "failure.h"
#include "input.h"
#include "member_checks.h"
#include "open_callback.h"
#include "plugin.h"
#include "records.h"
#include "secret.h"
#include "stream_callback.h"

namespace foreign {
namespace {

constexpr char kArguments[] = "arguments";
constexpr char kResourceLimit[] = "resource_limit";
constexpr size_t kMaxParts = 128;
constexpr uint32_t kAllItems = 0xFFFFFFFF;

struct Request {
  uint8_t formatByte = 0;
  bool volumes = false;
  bool decode = false;
  uint32_t zipCodePage = 0;
  std::string pluginPath;
  std::vector<std::string> parts;
};

// Maps the format name to the byte handed to handlerClassId; any other name fails the run with the
// arguments code.
uint8_t formatByte(std::string_view format) {
  if (format == "7z") return 0x07;
  if (format == "zip") return 0x01;
  if (format == "rar") return 0x03;
  if (format == "rar5") return 0xCC;
  fail(kArguments);
}

// args[0] is the program name; the budget argument is already gone.
Request parseArguments(const std::vector<std::string_view>& args) {
  // With the budget argument removed, the layout is program, plug-in path, format, concat or
  // volumes, list or decode, an optional zip encoding, then the parts; six entries is the smallest
  // count that leaves one part.
  if (args.size() < 6 || args.size() > 6 + kMaxParts) fail(kArguments);
  Request request;
  request.pluginPath = args[1];
  request.formatByte = formatByte(args[2]);
  if (args[3] != "concat" && args[3] != "volumes") fail(kArguments);
  request.volumes = args[3] == "volumes";
  if (args[4] != "list" && args[4] != "decode") fail(kArguments);
  request.decode = args[4] == "decode";
  size_t first = 5;
  if (args[5].starts_with("--zip-encoding=")) {
    if (args[2] != "zip") fail(kArguments);
    if (args[5] == "--zip-encoding=cp1252") {
      request.zipCodePage = 1252;
    } else if (args[5] == "--zip-encoding=cp437") {
      request.zipCodePage = 437;
    } else {
      fail(kArguments);
    }
    first = 6;
  } else if (args[2] == "zip") {
    request.zipCodePage = 437;
  }
  // With the encoding option present the parts start one slot later, so six arguments leave none:
  // first is 6, the part count is 0 and the run fails.
  if (args.size() - first < 1 || args.size() - first > kMaxParts) fail(kArguments);
  request.parts.assign(args.begin() + static_cast<std::ptrdiff_t>(first), args.end());
  return request;
}

// Every part must be a regular file (not reached through a symbolic link), and
// together they must fit the input budget, before the plug-in is loaded.
void precheckParts(const std::vector<std::string>& parts, uint64_t inputLimit) {
  uint64_t total = 0;
  for (const std::string& path : parts) {
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) fail(kResourceLimit);
    struct stat status {};
    const bool examined = ::fstat(descriptor, &status) == 0;
    ::close(descriptor);
    // total never exceeds inputLimit, so the subtraction cannot wrap; a failed open or stat, a
    // file that is not regular, or an oversize total all give the resource-limit code.
    if (!examined || !S_ISREG(status.st_mode) || status.st_size < 0 ||
        static_cast<uint64_t>(status.st_size) > inputLimit - total)
      fail(kResourceLimit);
    total += static_cast<uint64_t>(status.st_size);
  }
}

// The code for an open or an extraction that the plug-in failed.
const char* chooseBackendFailure(const Secret& secret, const OpenCallback& openCallback) {
  // Checked in this order: a volume the plug-in asked for and did not find, a broken password
  // channel, then whether a password was asked for and whether one was given.
  if (openCallback.volumeMissing()) return "volume_missing";
  if (secret.channelFailed()) return "invalid_password_input";
  if (secret.requested()) return secret.present() ? "password_or_data_error" : "password_required";
  return "backend_decode_failed";
}

bool archiveFlagsClean(IInArchive& handler) {
  for (PROPID id : {kpidErrorFlags, kpidWarningFlags}) {
    PROPVARIANT value{};
    const HRESULT result = handler.GetArchiveProperty(id, &value);
    // A property the handler leaves empty counts as clean; a failed call, another type or any
    // non-zero flag word does not.
    const bool clean = result == S_OK && (value.vt == VT_EMPTY || (value.vt == VT_UI4 && value.ulVal == 0));
    VariantClear(&value);
    if (!clean) return false;
  }
  return true;
}

struct Outcome {
  const char* failure = nullptr;
  uint32_t finished = 0;
  uint64_t decodedBytes = 0;
};

// Steps from the argument check to the choice of the result.
Outcome readArchive(const std::vector<std::string_view>& args, const VexBudget& budget, Secret& secret) {
  const Request request = parseArguments(args);
  precheckParts(request.parts, budget.inputBytes);

  std::vector<StreamMember> members;
  ComPtr<IInArchive> handler;
  bindPlugin(request.pluginPath, request.formatByte, request.zipCodePage, handler);

  ComPtr<Input> input(new Input(budget.inputBytes));
  // In volumes mode only the first part is opened here; the plug-in gets the others by name
  // through the open callback.
  if (!input->open(request.volumes ? std::vector<std::string>{request.parts.front()} : request.parts))
    fail("input_failed");
  // The callback holds a reference to request.parts, so that vector must outlive every use of the
  // callback.
  ComPtr<OpenCallback> openCallback(new OpenCallback(secret, request.parts, budget.inputBytes));
  const uint64_t maxCheckStart = 0;
  if (handler->Open(input.get(), &maxCheckStart, openCallback.get()) != S_OK)
    fail(chooseBackendFailure(secret, *openCallback.get()));

  uint32_t count = 0;
  if (handler->GetNumberOfItems(&count) != S_OK || count > budget.items) fail(kResourceLimit);
  members.reserve(count);
  uint64_t declaredSum = 0;
  for (uint32_t index = 0; index < count; ++index) {
    members.push_back(checkMember(*handler.get(), index, budget));
    const StreamMember& member = members.back();
    // declaredSum stays at or below decodedBytes, so the subtraction cannot wrap: with 100
    // allowed, sizes 60 then 50 fail on the second because 50 > 40. Members with no declared size
    // add nothing here.
    if (member.hasSize && member.size > budget.decodedBytes - declaredSum) fail(kResourceLimit);
    if (member.hasSize) declaredSum += member.size;
  }

  ComPtr<StreamCallback> extraction(new StreamCallback(secret, members, request.decode, budget));
  // Extracts every item in one call; the stream callback writes the records and tracks limits,
  // failures and finished members as it goes.
  const HRESULT extracted = handler->Extract(nullptr, kAllItems, 0, extraction.get());
  const bool flagsClean = archiveFlagsClean(*handler.get());
  const HRESULT closed = handler->Close();

  Outcome outcome{nullptr, extraction->finishedMembers(), extraction->decodedBytes()};
  // The failures are ranked: a resource limit first, then an unsupported method, then a bad link,
  // then any backend failure or a short count of finished members, and last a volume set with a
  // part never opened.
  if (extraction->resourceLimitHit()) {
    outcome.failure = kResourceLimit;
  } else if (extraction->unsupportedMethodSeen()) {
    outcome.failure = "unsupported_method";
  } else if (extraction->invalidLink()) {
    outcome.failure = "invalid_link_encoding";
  } else if (extracted != S_OK || closed != S_OK || extraction->failed() || !flagsClean ||
             extraction->finishedMembers() != count) {
    outcome.failure = chooseBackendFailure(secret, *openCallback.get());
  } else if (request.volumes && !openCallback->allVolumesOpened()) {
    outcome.failure = "invalid_volume_set";
  }
  return outcome;
}

int run(int argc, char** argv) {
  std::vector<std::string_view> args(argv, argv + argc);
  VexBudget budget;
  // An optional budget argument must come first; its record is written before anything else, and
  // it is then removed so parseArguments sees the usual layout.
  if (args.size() > 1 && args[1].starts_with(kBudgetPrefix)) {
    const std::string_view text = args[1].substr(kBudgetPrefix.size());
    const auto parsed = parseBudget(text);
    if (!parsed) return terminal("invalid_archive_budget", "unknown", 0, 0);
    budget = *parsed;
    if (!writeBudgetRecord(text)) return 1;
    args.erase(args.begin() + 1);
  }

  Secret secret;
  secret.setRequestCap(static_cast<uint32_t>(2 * budget.items + 128));
  // Once the budget is removed, args[2] is the format name, used as the container in every result
  // record.
  const std::string container = args.size() >= 3 ? std::string(args[2]) : "unknown";
  // The UTF-8 character locale is what lets mbsrtowcs in the open callback convert part names.
  if (!std::setlocale(LC_CTYPE, "C.UTF-8") || !secret.readPipe(STDIN_FILENO))
    return terminal("invalid_password_input", container, 0, 0);

  Outcome outcome;
  try {
    outcome = readArchive(args, budget, secret);
  } catch (const std::string& code) {
    return terminal(code.c_str(), container, 0, 0);
  } catch (...) {
    return terminal("worker_failed", container, 0, 0);
  }
  const int status = terminal(outcome.failure, container, outcome.finished, outcome.decodedBytes);
  secret.wipe();
  return status;
}

}  // namespace
}  // namespace foreign

int main(int argc, char** argv) {
  // A reader that went away must end the run with status 1, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  // Full buffering with a 64 KiB buffer batches records and data frames; the buffer is static so
  // it lives until the stream is closed at exit.
  static char outputBuffer[1 << 16];
  std::setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);
  return foreign::run(argc, argv);
}
