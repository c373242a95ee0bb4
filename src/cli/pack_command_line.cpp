#include "cli/pack_command_line.h"

#include <array>
#include <optional>

#include "cli/diagnostics.h"

namespace vex {
namespace {

constexpr std::array<std::string_view, 18> kPackOptionWords = {
    "--",           "--json",  "--progress=jsonl", "--objective",  "--workers",      "--memory-limit",
    "--spool-limit", "--entry-limit", "--chunk-size", "--output",   "--base",         "--files-from",
    "--null",       "--include", "--exclude",       "--overwrite", "--metadata-profile", "--allow-metadata-loss",
};

constexpr std::string_view kWorkersMessage =
    "--workers requires auto or a positive integer, maximum 64; this build supports up to 8";

bool isPackOptionWord(std::string_view argument) {
  for (std::string_view word : kPackOptionWords) {
    if (argument == word) return true;
  }
  return false;
}

struct PackScan {
  std::vector<std::string_view> positionals;
  bool sawDoubleDash = false;
  std::optional<Objective> objective;
  std::optional<std::string_view> workers;  // "auto" or a count
  uint64_t workerCount = 0;
  std::optional<std::string_view> memoryLimit;
  std::optional<uint64_t> chunkSize;
  std::optional<std::string_view> output;
  std::optional<std::string_view> base;
  std::optional<std::string_view> filesFrom;
  bool nul = false;
};

}  // namespace

Result<PackCommandLine> parsePackCommandLine(const std::vector<std::string_view>& args, CommandArena& arena,
                                             const SystemIo& io, ByteWriter& err) {
  PackCommandLine line;
  PackOptions& options = line.options;
  PackScan scan;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view argument = args[i];
    if (scan.sawDoubleDash || argument.empty() || argument[0] != '-') {
      scan.positionals.push_back(argument);
      continue;
    }
    if (!isPackOptionWord(argument)) {
      return refuse(err, ErrorCode::InvalidArgument, {"unsupported basic creation option: ", argument});
    }
    std::optional<std::string_view> value;
    if (i + 1 < args.size()) value = args[i + 1];
    auto takeValue = [&]() {
      ++i;
      return *value;
    };
    if (argument == "--") {
      scan.sawDoubleDash = true;
    } else if (argument == "--json") {
      line.json = true;
    } else if (argument == "--progress=jsonl") {
      line.progress = true;
    } else if (argument == "--objective") {
      if (!value) return refuse(err, ErrorCode::InvalidArgument, {"--objective requires compact, fast, or ultrafast"});
      if (scan.objective) return refuse(err, ErrorCode::InvalidArgument, {"--objective may be specified only once"});
      std::string_view word = takeValue();
      auto objective = parseObjectiveName(word);
      if (!objective) return refuse(err, ErrorCode::InvalidArgument, {"invalid objective: ", word});
      scan.objective = *objective;
    } else if (argument == "--workers") {
      if (!value) return refuse(err, ErrorCode::InvalidArgument, {kWorkersMessage});
      if (scan.workers) return refuse(err, ErrorCode::InvalidArgument, {"--workers may be specified only once"});
      std::string_view word = takeValue();
      if (word != "auto") {
        auto count = parsePositiveCount(word);
        if (!count || *count > 64) return refuse(err, ErrorCode::InvalidArgument, {kWorkersMessage});
        scan.workerCount = *count;
      }
      scan.workers = word;
    } else if (argument == "--memory-limit") {
      if (!value) return refuse(err, ErrorCode::InvalidArgument, {"--memory-limit requires auto or a value"});
      if (scan.memoryLimit) return refuse(err, ErrorCode::InvalidArgument, {"--memory-limit may be specified only once"});
      std::string_view word = takeValue();
      if (word == "auto") {
        options.memoryAuto = true;
      } else {
        options.memoryLimit = VEX_TRY(parseSizeValue(word));
        options.memoryExplicit = true;
      }
      scan.memoryLimit = word;
    } else if (argument == "--spool-limit") {
      if (!value) return refuse(err, ErrorCode::InvalidArgument, {"--spool-limit requires a value"});
      options.spoolLimit = VEX_TRY(parseSizeValue(takeValue()));
    } else if (argument == "--entry-limit") {
      if (!value) return refuse(err, ErrorCode::InvalidArgument, {"--entry-limit requires a value"});
      auto count = parsePositiveCount(takeValue());
      if (!count) return refuse(err, ErrorCode::InvalidArgument, {"--entry-limit requires a positive integer"});
      options.entryLimit = *count;
    } else if (argument == "--chunk-size") {
      if (!value) return refuse(err, ErrorCode::InvalidArgument, {"--chunk-size requires a value"});
      scan.chunkSize = VEX_TRY(parseSizeValue(takeValue()));
    } else if (argument == "--output") {
      if (!value || scan.output) return refuse(err, ErrorCode::InvalidArgument, {"--output requires a path and may be given once"});
      scan.output = takeValue();
    } else if (argument == "--base") {
      if (!value || scan.base) return refuse(err, ErrorCode::InvalidArgument, {"--base requires a directory and may be given once"});
      scan.base = takeValue();
    } else if (argument == "--files-from") {
      if (!value || scan.filesFrom) return refuse(err, ErrorCode::InvalidArgument, {"--files-from requires a file and may be given once"});
      scan.filesFrom = takeValue();
    } else if (argument == "--null") {
      scan.nul = true;
    } else if (argument == "--include") {
      if (!value) return refuse(err, ErrorCode::InvalidArgument, {"--include requires a pattern"});
      options.includePatterns.push_back(takeValue());
    } else if (argument == "--exclude") {
      if (!value) return refuse(err, ErrorCode::InvalidArgument, {"--exclude requires a pattern"});
      options.excludePatterns.push_back(takeValue());
    } else if (argument == "--overwrite") {
      options.overwrite = true;
    } else if (argument == "--metadata-profile") {
      if (!value) return refuse(err, ErrorCode::InvalidArgument, {"--metadata-profile requires a value"});
      options.metadataProfile = takeValue();
    } else if (argument == "--allow-metadata-loss") {
      if (!value) {
        return refuse(err, ErrorCode::InvalidArgument,
                      {"--allow-metadata-loss requires a category list (acl, xattr, capability, special-mode-bits)"});
      }
      if (!parseMetadataLossList(takeValue(), options.allowMetadataLoss)) {
        return refuse(err, ErrorCode::InvalidArgument,
                      {"--allow-metadata-loss accepts acl, xattr, capability, special-mode-bits"});
      }
    }
  }

  if (scan.nul && !scan.filesFrom) return refuse(err, ErrorCode::InvalidArgument, {"--null requires --files-from"});
  if (!checkPatternLists(options.includePatterns, options.excludePatterns)) {
    return refuse(err, ErrorCode::InvalidArgument,
                  {"PatternInvalid: patterns use /, *, ?, and a whole-component ** only"});
  }

  if (scan.output || scan.base || scan.filesFrom) {
    if (!scan.output) return refuse(err, ErrorCode::InvalidArgument, {"--output is required with --base, --files-from, or --"});
    if (!scan.base) return refuse(err, ErrorCode::InvalidArgument, {"--base is required with --output"});
    SourceSelection& selection = options.selection;
    selection.path = *scan.base;
    selection.baseForm = true;
    for (std::string_view selector : scan.positionals) {
      auto normalized = normalizeSelector(arena, selector);
      if (!normalized) {
        return refuse(err, ErrorCode::InvalidArgument,
                      {"UnsafePath: source selector must be base-relative without .. components: ", selector});
      }
      selection.selectors.push_back(*normalized);
    }
    if (scan.filesFrom) {
      auto records = readFileList(arena, io, *scan.filesFrom, scan.nul, options.entryLimit);
      if (!records) {
        return refuse(err, ErrorCode::InvalidArgument, {errorName(records.error()), ": --files-from ", *scan.filesFrom});
      }
      for (std::string_view record : *records) {
        auto normalized = normalizeSelector(arena, record);
        if (!normalized) {
          return refuse(err, ErrorCode::InvalidArgument,
                        {"UnsafePath: a file-list record must be base-relative without .. components"});
        }
        selection.selectors.push_back(*normalized);
      }
    }
    if (selection.selectors.empty()) {
      return refuse(err, ErrorCode::InvalidArgument,
                    {"the --base form requires at least one source selector or file-list record"});
    }
    line.archivePath = *scan.output;
  } else {
    if (scan.sawDoubleDash) return refuse(err, ErrorCode::InvalidArgument, {"--output is required with --base, --files-from, or --"});
    if (scan.positionals.size() < 2) return refuse(err, ErrorCode::InvalidArgument, {"pack requires a source path and an archive path"});
    if (scan.positionals.size() > 2) return refuse(err, ErrorCode::InvalidArgument, {"unexpected argument: ", scan.positionals[2]});
    options.selection.path = scan.positionals[0];
    line.archivePath = scan.positionals[1];
  }

  Objective objective = scan.objective.value_or(Objective::Ultrafast);
  bool ultrafast = objective == Objective::Ultrafast;
  if (scan.workers && !ultrafast) return refuse(err, ErrorCode::InvalidArgument, {"--workers requires an objective with bounded workers"});
  if (options.memoryAuto && !ultrafast) {
    return refuse(err, ErrorCode::InvalidArgument, {"--memory-limit auto requires an objective with bounded workers"});
  }

  options.objective = objective;
  options.workerPoolRoad = ultrafast;
  options.searchRoad = !ultrafast;
  if (ultrafast) {
    options.chunkSize = scan.chunkSize.value_or(4ull << 20);
    options.level = 1;
    bool numbered = scan.workers && *scan.workers != "auto";
    options.workersAuto = !numbered;
    ErrorCode planError = ErrorCode::None;
    if (!numbered) {
      if (!isUltrafastChunkSize(options.chunkSize)) planError = ErrorCode::InvalidUltrafastChunkSize;
      else if (options.metadataProfile != "exact") planError = ErrorCode::UnsupportedUltrafastMetadataProfile;
    } else {
      auto plan = validateUltrafastPlan(options.chunkSize, scan.workerCount, options.memoryLimit, options.spoolLimit,
                                        options.metadataProfile);
      if (!plan) planError = plan.error();
      else options.workers = static_cast<uint8_t>(scan.workerCount);
    }
    switch (planError) {
      case ErrorCode::None: break;
      case ErrorCode::InvalidUltrafastChunkSize:
        return refuse(err, planError,
                      {"InvalidUltrafastChunkSize: ultrafast.v1 requires a power-of-two --chunk-size from 64K through 8M"});
      case ErrorCode::UnsupportedUltrafastMetadataProfile:
        return refuse(err, planError,
                      {"UnsupportedUltrafastMetadataProfile: ultrafast.v1 requires --metadata-profile exact"});
      case ErrorCode::UnsupportedUltrafastWorkers:
        return refuse(err, planError, {"UnsupportedUltrafastWorkers: requested ", decimalText(scan.workerCount).view(),
                                       " workers but this build supports 8"});
      default: return planError;
    }
  } else {
    options.chunkSize = scan.chunkSize.value_or(1ull << 20);
    options.level.reset();
    options.workers = 1;
    options.workersAuto = false;
  }
  return line;
}

}  // namespace vex
