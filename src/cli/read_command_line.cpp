#include "cli/read_command_line.h"

#include <optional>

#include "cli/diagnostics.h"

namespace vex {
namespace {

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

}  // namespace

Result<ReadCommandLine> parseReadCommandLine(ReadCommand command, const std::vector<std::string_view>& args,
                                             CommandArena& arena, const SystemIo& io, ByteWriter& err) {
  ReadCommandLine line;
  line.command = command;
  bool selects = command == ReadCommand::List || command == ReadCommand::Unpack;
  bool isTest = command == ReadCommand::Test;
  bool isUnpack = command == ReadCommand::Unpack;
  std::optional<std::string_view> membersFrom;
  bool nul = false;
  bool memoryGiven = false;
  std::vector<std::string_view> positionals;

  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view argument = args[i];
    std::optional<std::string_view> value;
    if (i + 1 < args.size()) value = args[i + 1];
    auto takeValue = [&]() {
      ++i;
      return *value;
    };
    if (argument == "--json") {
      line.json = true;
    } else if (argument == "--progress=jsonl") {
      line.progress = true;
    } else if (selects && argument == "--member") {
      if (!value) return refuse(err, ErrorCode::InvalidArgument, {"--member requires an archive-relative path"});
      line.members.push_back(takeValue());
    } else if (selects && argument == "--members-from") {
      if (!value || membersFrom) {
        return refuse(err, ErrorCode::InvalidArgument, {"--members-from requires a file and may be given once"});
      }
      membersFrom = takeValue();
    } else if (selects && argument == "--null") {
      nul = true;
    } else if (selects && argument == "--include") {
      if (!value) return refuse(err, ErrorCode::InvalidArgument, {"--include requires a pattern"});
      line.includePatterns.push_back(takeValue());
    } else if (selects && argument == "--exclude") {
      if (!value) return refuse(err, ErrorCode::InvalidArgument, {"--exclude requires a pattern"});
      line.excludePatterns.push_back(takeValue());
    } else if (argument == "--require-encryption") {
      line.requireEncryption = true;
    } else if (command == ReadCommand::Inspect && argument == "--unlock") {
      line.unlock = true;
    } else if (isUnpack && argument == "--overwrite") {
      line.overwrite = true;
    } else if (isUnpack && argument == "--dry-run") {
      line.dryRun = true;
    } else if (isUnpack && argument == "--metadata-profile") {
      if (!value) return refuse(err, ErrorCode::InvalidArgument, {"--metadata-profile requires a value"});
      line.metadataProfile = takeValue();
    } else if (argument == "--memory-limit") {
      if (!value) return refuse(err, ErrorCode::InvalidArgument, {"--memory-limit requires a value"});
      if (isTest && memoryGiven) return refuse(err, ErrorCode::InvalidArgument, {"--memory-limit may be specified only once"});
      line.memoryLimit = VEX_TRY(parseSizeValue(takeValue()));
      memoryGiven = true;
    } else if (argument == "--spool-limit") {
      if (!value) return refuse(err, ErrorCode::InvalidArgument, {"--spool-limit requires a value"});
      line.spoolLimit = VEX_TRY(parseSizeValue(takeValue()));
    } else if (argument == "--entry-limit") {
      if (!value) return refuse(err, ErrorCode::InvalidArgument, {"--entry-limit requires a value"});
      auto count = parsePositiveCount(takeValue());
      if (!count) return refuse(err, ErrorCode::InvalidArgument, {"--entry-limit requires a positive integer"});
      line.entryLimit = *count;
    } else if (isTest && argument == "--workers") {
      constexpr std::string_view kMessage = "--workers requires auto or a positive integer, maximum 8";
      if (!value) return refuse(err, ErrorCode::InvalidArgument, {kMessage});
      std::string_view word = takeValue();
      if (word == "auto") {
        line.workers = 1;
        line.workersAuto = true;
        continue;
      }
      auto count = parsePositiveCount(word);
      if (!count) return refuse(err, ErrorCode::InvalidArgument, {kMessage});
      if (*count > 8) {
        return refuse(err, ErrorCode::UnsupportedUltrafastWorkers,
                      {"UnsupportedUltrafastWorkers: requested ", decimalText(*count).view(),
                       " workers but this build supports 8"});
      }
      line.workers = static_cast<uint8_t>(*count);
      line.workersAuto = false;
    } else if (startsWith(argument, "--progress")) {
      return refuse(err, ErrorCode::InvalidArgument, {"--progress accepts only --progress=jsonl"});
    } else if (startsWith(argument, "--password")) {
      bool consumedNext = false;
      if (!parsePasswordOption(line.password, argument, value, consumedNext)) {
        return refuse(err, ErrorCode::InvalidArgument, {passwordProblemMessage(line.password.problem)});
      }
      if (consumedNext) ++i;
    } else {
      size_t allowed = isUnpack ? 2 : 1;
      if (positionals.size() >= allowed) return refuse(err, ErrorCode::InvalidArgument, {"unexpected argument: ", argument});
      positionals.push_back(argument);
    }
  }

  if (positionals.empty()) {
    return refuse(err, ErrorCode::InvalidArgument, {commandWord(command), " requires an archive path"});
  }
  line.archivePath = positionals[0];
  if (isUnpack) {
    if (positionals.size() < 2) return refuse(err, ErrorCode::InvalidArgument, {"unpack requires a destination path"});
    line.destinationPath = positionals[1];
  }
  if (command == ReadCommand::Inspect && line.password.given && !line.unlock) {
    return refuse(err, ErrorCode::InvalidArgument, {passwordProblemMessage(kPasswordProblemInspectWithoutUnlock)});
  }
  if (selects) {
    if (nul && !membersFrom) return refuse(err, ErrorCode::InvalidArgument, {"--null requires --members-from"});
    if (membersFrom) {
      auto records = readFileList(arena, io, *membersFrom, nul, line.entryLimit);
      if (!records) {
        return refuse(err, ErrorCode::InvalidArgument, {errorName(records.error()), ": --members-from ", *membersFrom});
      }
      line.members.insert(line.members.end(), records->begin(), records->end());
    }
  }
  return line;
}

}  // namespace vex
