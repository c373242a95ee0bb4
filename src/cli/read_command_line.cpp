/*
 * Parses the arguments of list, inspect, test and unpack into a ReadCommandLine. One option table
 * serves all four commands, and each entry's command bits decide where it applies. scanOptions
 * receives the current command's bit and hands accepted options to applyReadOption. Every other
 * argument goes to the third callback, which handles the --progress and --password prefixes and
 * counts positionals. Afterwards the paths are taken, inspect's password rule is checked, and for
 * selecting commands the member list file is read and appended.
 */
#include "cli/read_command_line.h"

#include <optional>

#include "cli/diagnostics.h"
#include "cli/option_table.h"

namespace vex {
namespace {

// Names the command in diagnostics; an out-of-range value falls back to "list".
std::string_view commandWord(ReadCommand command) {
  switch (command) {
    case ReadCommand::List: return "list";
    case ReadCommand::Inspect: return "inspect";
    case ReadCommand::Test: return "test";
    case ReadCommand::Unpack: return "unpack";
  }
  return "list";
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

enum ReadOption : uint8_t {
  kJson, kProgress, kMember, kMembersFrom, kNull, kInclude, kExclude, kRequireEncryption, kUnlock, kOverwrite,
  kDryRun, kMetadataProfile, kMemoryLimit, kSpoolLimit, kEntryLimit, kWorkers,
};

// The commands as bits of OptionSpec::commands.
constexpr uint32_t kList = 1, kInspect = 2, kTest = 4, kUnpack = 8;
// Only list and unpack select members, so only they accept --member, --members-from, --null,
// --include and --exclude.
constexpr uint32_t kSelecting = kList | kUnpack;

// Maps the command to its bit so scanOptions can match it against each entry's .only mask.
uint32_t commandBit(ReadCommand command) {
  switch (command) {
    case ReadCommand::List: return kList;
    case ReadCommand::Inspect: return kInspect;
    case ReadCommand::Test: return kTest;
    case ReadCommand::Unpack: return kUnpack;
  }
  return kList;
}

// Capped at 8, unlike pack's 64; larger counts get their own error in applyReadOption.
constexpr std::string_view kTestWorkersMessage = "--workers requires auto or a positive integer, maximum 8";

// The options of list, inspect, test and unpack; an argument that is none of
// a command's options is positional (after the --progress and --password
// checks).
constexpr OptionSpec kReadOptions[] = {
    flagOption("--json", kJson),
    flagOption("--progress=jsonl", kProgress),
    valueOption("--member", kMember, OptionValue::Text, OptionRepeat::Appends,
                "--member requires an archive-relative path").only(kSelecting),
    valueOption("--members-from", kMembersFrom, OptionValue::Text, OptionRepeat::Refused,
                "--members-from requires a file and may be given once").only(kSelecting),
    flagOption("--null", kNull).only(kSelecting),
    valueOption("--include", kInclude, OptionValue::Text, OptionRepeat::Appends, "--include requires a pattern")
        .only(kSelecting),
    valueOption("--exclude", kExclude, OptionValue::Text, OptionRepeat::Appends, "--exclude requires a pattern")
        .only(kSelecting),
    flagOption("--require-encryption", kRequireEncryption),
    flagOption("--unlock", kUnlock).only(kInspect),
    flagOption("--overwrite", kOverwrite).only(kUnpack),
    flagOption("--dry-run", kDryRun).only(kUnpack),
    valueOption("--metadata-profile", kMetadataProfile, OptionValue::Text, OptionRepeat::Allowed,
                "--metadata-profile requires a value").only(kUnpack),
    valueOption("--memory-limit", kMemoryLimit, OptionValue::Size, OptionRepeat::Allowed,
                "--memory-limit requires a value").only(kList | kInspect | kUnpack),
    valueOption("--memory-limit", kMemoryLimit, OptionValue::Size, OptionRepeat::Refused,
                "--memory-limit requires a value", "--memory-limit may be specified only once").only(kTest),
    valueOption("--spool-limit", kSpoolLimit, OptionValue::Size, OptionRepeat::Allowed,
                "--spool-limit requires a value"),
    valueOption("--entry-limit", kEntryLimit, OptionValue::Count, OptionRepeat::Allowed,
                "--entry-limit requires a value", {}, "--entry-limit requires a positive integer"),
    valueOption("--workers", kWorkers, OptionValue::Text, OptionRepeat::Allowed, kTestWorkersMessage).only(kTest),
};

// Staged until the scan ends, so --null and --members-from may appear in either order.
struct ReadScan {
  std::optional<std::string_view> membersFrom;
  bool nul = false;
  std::vector<std::string_view> positionals;
};

// Applies one accepted option to the command line; refuses bad values.
Status applyReadOption(const OptionUse& use, ReadCommandLine& line, ReadScan& scan, ByteWriter& err) {
  switch (static_cast<ReadOption>(use.spec.id)) {
    case kJson: line.json = true; break;
    case kProgress: line.progress = true; break;
    case kMember: line.members.push_back(use.text); break;
    case kMembersFrom: scan.membersFrom = use.text; break;
    case kNull: scan.nul = true; break;
    case kInclude: line.includePatterns.push_back(use.text); break;
    case kExclude: line.excludePatterns.push_back(use.text); break;
    case kRequireEncryption: line.requireEncryption = true; break;
    case kUnlock: line.unlock = true; break;
    case kOverwrite: line.overwrite = true; break;
    case kDryRun: line.dryRun = true; break;
    case kMetadataProfile: line.metadataProfile = use.text; break;
    // Size values are already parsed; test refuses a second --memory-limit, while the other
    // commands keep the last one.
    case kMemoryLimit: line.memoryLimit = use.number; break;
    case kSpoolLimit: line.spoolLimit = use.number; break;
    case kEntryLimit: line.entryLimit = use.number; break;
    // "auto" stores one worker and marks it auto. A count above 8 fails with
    // UnsupportedUltrafastWorkers, so "--workers 12" reports 12 requested; text that
    // parsePositiveCount rejects gets the generic message.
    case kWorkers: {
      if (use.text == "auto") {
        line.workers = 1;
        line.workersAuto = true;
        break;
      }
      auto count = parsePositiveCount(use.text);
      if (!count) return refuse(err, ErrorCode::InvalidArgument, {kTestWorkersMessage});
      if (*count > 8) {
        return refuse(err, ErrorCode::UnsupportedUltrafastWorkers,
                      {"UnsupportedUltrafastWorkers: requested ", decimalText(*count).view(),
                       " workers but this build supports 8"});
      }
      line.workers = static_cast<uint8_t>(*count);
      line.workersAuto = false;
      break;
    }
  }
  return {};
}

}  // namespace

Result<ReadCommandLine> parseReadCommandLine(ReadCommand command, const std::vector<std::string_view>& args,
                                             CommandArena& arena, const SystemIo& io, ByteWriter& err) {
  ReadCommandLine line;
  line.command = command;
  bool selects = command == ReadCommand::List || command == ReadCommand::Unpack;
  bool isUnpack = command == ReadCommand::Unpack;
  ReadScan scan;
  std::vector<std::string_view>& positionals = scan.positionals;
  // The first callback never marks an argument positional by its shape, so every argument outside
  // the command's options, "--" included, reaches the third callback.
  VEX_TRY(scanOptions(
      args, kReadOptions, commandBit(command), err, [](std::string_view) { return false; },
      [&](const OptionUse& use) { return applyReadOption(use, line, scan, err); },
      [&](OtherArgument& other) -> Status {
        // Any other spelling starting with --progress, such as --progress=text, is refused here
        // rather than taken as a path.
        if (startsWith(other.argument, "--progress")) {
          return refuse(err, ErrorCode::InvalidArgument, {"--progress accepts only --progress=jsonl"});
        }
        // parsePasswordOption may take the following argument as the value, setting consumedNext
        // so the scan skips it.
        if (startsWith(other.argument, "--password")) {
          std::optional<std::string_view> next;
          if (other.next != nullptr) next = *other.next;
          if (!parsePasswordOption(line.password, other.argument, next, other.consumedNext)) {
            return refuse(err, ErrorCode::InvalidArgument, {passwordProblemMessage(line.password.problem)});
          }
          return {};
        }
        // Unpack takes an archive and a destination, the other commands only an archive; a surplus
        // positional is refused at once.
        size_t allowed = isUnpack ? 2 : 1;
        if (positionals.size() >= allowed) {
          return refuse(err, ErrorCode::InvalidArgument, {"unexpected argument: ", other.argument});
        }
        positionals.push_back(other.argument);
        return {};
      }));

  if (positionals.empty()) {
    return refuse(err, ErrorCode::InvalidArgument, {commandWord(command), " requires an archive path"});
  }
  line.archivePath = positionals[0];
  if (isUnpack) {
    if (positionals.size() < 2) return refuse(err, ErrorCode::InvalidArgument, {"unpack requires a destination path"});
    line.destinationPath = positionals[1];
  }
  // Inspect accepts a password only together with --unlock.
  if (command == ReadCommand::Inspect && line.password.given && !line.unlock) {
    return refuse(err, ErrorCode::InvalidArgument, {passwordProblemMessage(kPasswordProblemInspectWithoutUnlock)});
  }
  if (selects) {
    if (scan.nul && !scan.membersFrom) return refuse(err, ErrorCode::InvalidArgument, {"--null requires --members-from"});
    if (scan.membersFrom) {
      // Read after the scan with the final --entry-limit passed along; its records are appended
      // after the --member values.
      auto records = readFileList(arena, io, *scan.membersFrom, scan.nul, line.entryLimit);
      if (!records) {
        return refuse(err, ErrorCode::InvalidArgument, {errorName(records.error()), ": --members-from ", *scan.membersFrom});
      }
      line.members.insert(line.members.end(), records->begin(), records->end());
    }
  }
  return line;
}

}  // namespace vex
