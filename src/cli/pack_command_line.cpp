/*
 * Turns the arguments of the pack command into a PackCommandLine in two passes. scanOptions walks
 * the arguments against kPackOptions, handing each recognized option to applyPackOption and every
 * other argument to a positional callback. Values that depend on one another are parked in a
 * PackScan rather than written straight into PackOptions. After the scan, parsePackCommandLine
 * checks how the options combine and picks either the --base form (--output, --base, selectors and
 * an optional file list) or the two-positional form. It then fills the settings that follow from
 * the objective, and every refusal prints its diagnostic through refuse before returning.
 */
#include "cli/pack_command_line.h"

#include <optional>

#include "cli/diagnostics.h"
#include "cli/option_table.h"
#include "core/path_rules.h"

namespace vex {
namespace {

// Option ids stored in each OptionSpec and switched on in applyPackOption, so the table and the
// switch must name the same members.
enum PackOption : uint8_t {
  kDoubleDash, kJson, kProgress, kObjective, kWorkers, kMemoryLimit, kSpoolLimit, kEntryLimit, kChunkSize, kOutput,
  kBase, kFilesFrom, kNull, kInclude, kExclude, kOverwrite, kMetadataProfile, kAllowMetadataLoss,
};

// Used both by the table entry for a missing value and by applyPackOption when the count is
// refused, so both cases print the same text.
constexpr std::string_view kWorkersMessage =
    "--workers requires auto or a positive integer, maximum 64; this build supports up to 8";

// Every option the pack command accepts; any other dash argument before "--"
// is refused.
constexpr OptionSpec kPackOptions[] = {
    flagOption("--", kDoubleDash),
    flagOption("--json", kJson),
    flagOption("--progress=jsonl", kProgress),
    valueOption("--objective", kObjective, OptionValue::Text, OptionRepeat::Refused,
                "--objective requires compact, fast, or ultrafast", "--objective may be specified only once"),
    valueOption("--workers", kWorkers, OptionValue::Text, OptionRepeat::Refused, kWorkersMessage,
                "--workers may be specified only once"),
    valueOption("--memory-limit", kMemoryLimit, OptionValue::Text, OptionRepeat::Refused,
                "--memory-limit requires auto or a value", "--memory-limit may be specified only once"),
    valueOption("--spool-limit", kSpoolLimit, OptionValue::Size, OptionRepeat::Allowed,
                "--spool-limit requires a value"),
    valueOption("--entry-limit", kEntryLimit, OptionValue::Count, OptionRepeat::Allowed,
                "--entry-limit requires a value", {}, "--entry-limit requires a positive integer"),
    valueOption("--chunk-size", kChunkSize, OptionValue::Size, OptionRepeat::Allowed, "--chunk-size requires a value"),
    valueOption("--output", kOutput, OptionValue::Text, OptionRepeat::Refused,
                "--output requires a path and may be given once"),
    valueOption("--base", kBase, OptionValue::Text, OptionRepeat::Refused,
                "--base requires a directory and may be given once"),
    valueOption("--files-from", kFilesFrom, OptionValue::Text, OptionRepeat::Refused,
                "--files-from requires a file and may be given once"),
    flagOption("--null", kNull),
    valueOption("--include", kInclude, OptionValue::Text, OptionRepeat::Appends, "--include requires a pattern"),
    valueOption("--exclude", kExclude, OptionValue::Text, OptionRepeat::Appends, "--exclude requires a pattern"),
    flagOption("--overwrite", kOverwrite),
    valueOption("--metadata-profile", kMetadataProfile, OptionValue::Text, OptionRepeat::Allowed,
                "--metadata-profile requires a value"),
    valueOption("--allow-metadata-loss", kAllowMetadataLoss, OptionValue::Text, OptionRepeat::Appends,
                "--allow-metadata-loss requires a category list (acl, xattr, capability, special-mode-bits)", {},
                "--allow-metadata-loss accepts acl, xattr, capability, special-mode-bits"),
};

// Staging for values that can only be judged once the whole line has been seen, which makes option
// order irrelevant; for example, --null given before --files-from is accepted here and checked
// afterwards.
struct PackScan {
  std::vector<std::string_view> positionals;
  bool sawDoubleDash = false;
  std::optional<Objective> objective;
  std::optional<std::string_view> workers;  // "auto" or a count
  // Stays 0 for "auto"; it is set only for an explicit count.
  uint64_t workerCount = 0;
  std::optional<uint64_t> chunkSize;
  std::optional<std::string_view> output;
  std::optional<std::string_view> base;
  std::optional<std::string_view> filesFrom;
  bool nul = false;
};

// Applies one accepted option to the command line; refuses bad values.
Status applyPackOption(const OptionUse& use, PackCommandLine& line, PackScan& scan, ByteWriter& err) {
  PackOptions& options = line.options;
  switch (static_cast<PackOption>(use.spec.id)) {
    case kDoubleDash: scan.sawDoubleDash = true; break;
    case kJson: line.json = true; break;
    case kProgress: line.progress = true; break;
    case kObjective: {
      auto objective = parseObjectiveName(use.text);
      if (!objective) return refuse(err, ErrorCode::InvalidArgument, {"invalid objective: ", use.text});
      scan.objective = *objective;
      break;
    }
    case kWorkers:
      // "auto" leaves workerCount at 0, while workers keeps the text either way, so later code can
      // tell auto from a number and can refuse --workers under other objectives.
      if (use.text != "auto") {
        auto count = parsePositiveCount(use.text);
        // Counts 1 through 64 pass here; whether this build can run that many is decided by the
        // ultrafast plan check in parsePackCommandLine.
        if (!count || *count > 64) return refuse(err, ErrorCode::InvalidArgument, {kWorkersMessage});
        scan.workerCount = *count;
      }
      scan.workers = use.text;
      break;
    case kMemoryLimit:
      // "auto" only sets a flag and leaves memoryLimit unchanged; for any other text, a parse
      // failure is returned through VEX_TRY.
      if (use.text == "auto") {
        options.memoryAuto = true;
      } else {
        options.memoryLimit = VEX_TRY(parseSizeValue(use.text));
        options.memoryExplicit = true;
      }
      break;
    // Size and Count values arrive already parsed in use.number; because these options allow
    // repeats, the last one wins.
    case kSpoolLimit: options.spoolLimit = use.number; break;
    case kEntryLimit: options.entryLimit = use.number; break;
    case kChunkSize: scan.chunkSize = use.number; break;
    case kOutput: scan.output = use.text; break;
    case kBase: scan.base = use.text; break;
    case kFilesFrom: scan.filesFrom = use.text; break;
    case kNull: scan.nul = true; break;
    // Appending options collect every use in order, so two --include options give two patterns.
    case kInclude: options.includePatterns.push_back(use.text); break;
    case kExclude: options.excludePatterns.push_back(use.text); break;
    case kOverwrite: options.overwrite = true; break;
    case kMetadataProfile: options.metadataProfile = use.text; break;
    case kAllowMetadataLoss:
      // Each use adds its categories to the same set, since the option appends; an unknown
      // category refuses the line with the table's badValue text.
      if (!parseMetadataLossList(use.text, options.allowMetadataLoss)) {
        return refuse(err, ErrorCode::InvalidArgument, {use.spec.badValue});
      }
      break;
  }
  return {};
}

}  // namespace

Result<PackCommandLine> parsePackCommandLine(const std::vector<std::string_view>& args, CommandArena& arena,
                                             const SystemIo& io, ByteWriter& err) {
  PackCommandLine line;
  PackOptions& options = line.options;
  PackScan scan;
  // ~0u lets every table entry apply, because pack restricts no option to a command. The first
  // callback marks an argument positional once "--" has been seen, or when the argument is empty
  // or does not start with a dash.
  VEX_TRY(scanOptions(
      args, kPackOptions, ~0u, err,
      [&](std::string_view argument) { return scan.sawDoubleDash || argument.empty() || argument[0] != '-'; },
      [&](const OptionUse& use) { return applyPackOption(use, line, scan, err); },
      [&](const OtherArgument& other) -> Status {
        // Reached for dash arguments that are absent from the table; after "--" such arguments are
        // taken as paths instead.
        if (!scan.sawDoubleDash && !other.argument.empty() && other.argument[0] == '-') {
          return refuse(err, ErrorCode::InvalidArgument, {"unsupported basic creation option: ", other.argument});
        }
        scan.positionals.push_back(other.argument);
        return {};
      }));

  // --null only describes how the --files-from list is split, so on its own it is refused.
  if (scan.nul && !scan.filesFrom) return refuse(err, ErrorCode::InvalidArgument, {"--null requires --files-from"});
  if (!validatePatterns(options.includePatterns, options.excludePatterns)) {
    return refuse(err, ErrorCode::InvalidArgument,
                  {"PatternInvalid: patterns use /, *, ?, and a whole-component ** only"});
  }

  // Any one of --output, --base or --files-from selects the base form; for example, "pack --base
  // dir --output a.vex sub1 sub2" gives path dir, selectors sub1 and sub2, and archive a.vex.
  if (scan.output || scan.base || scan.filesFrom) {
    if (!scan.output) return refuse(err, ErrorCode::InvalidArgument, {"--output is required with --base, --files-from, or --"});
    if (!scan.base) return refuse(err, ErrorCode::InvalidArgument, {"--base is required with --output"});
    SourceSelection& selection = options.selection;
    selection.path = *scan.base;
    selection.baseForm = true;
    for (std::string_view selector : scan.positionals) {
      // Positionals become base-relative selectors stored through the arena; a single selector
      // with a .. component refuses the whole line.
      auto normalized = normalizeSelector(arena, selector);
      if (!normalized) {
        return refuse(err, ErrorCode::InvalidArgument,
                      {"UnsafePath: source selector must be base-relative without .. components: ", selector});
      }
      selection.selectors.push_back(*normalized);
    }
    if (scan.filesFrom) {
      // Read only after the scan, so an --entry-limit given after --files-from is still the value
      // passed along.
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
    // Either source may be empty on its own, but the two together must give at least one selector.
    if (selection.selectors.empty()) {
      return refuse(err, ErrorCode::InvalidArgument,
                    {"the --base form requires at least one source selector or file-list record"});
    }
    line.archivePath = *scan.output;
  } else {
    // "--" belongs to the base form only, so using it without --output is refused with the same
    // message as the base form.
    if (scan.sawDoubleDash) return refuse(err, ErrorCode::InvalidArgument, {"--output is required with --base, --files-from, or --"});
    // The plain form needs exactly a source and an archive, as in "pack src out.vex".
    if (scan.positionals.size() < 2) return refuse(err, ErrorCode::InvalidArgument, {"pack requires a source path and an archive path"});
    if (scan.positionals.size() > 2) return refuse(err, ErrorCode::InvalidArgument, {"unexpected argument: ", scan.positionals[2]});
    options.selection.path = scan.positionals[0];
    line.archivePath = scan.positionals[1];
  }

  // With no --objective the command runs ultrafast, so --workers and --memory-limit auto are
  // refused only when another objective is named.
  Objective objective = scan.objective.value_or(Objective::Ultrafast);
  bool ultrafast = objective == Objective::Ultrafast;
  if (scan.workers && !ultrafast) return refuse(err, ErrorCode::InvalidArgument, {"--workers requires an objective with bounded workers"});
  if (options.memoryAuto && !ultrafast) {
    return refuse(err, ErrorCode::InvalidArgument, {"--memory-limit auto requires an objective with bounded workers"});
  }

  options.objective = objective;
  // Exactly one road is set, following the objective.
  options.workerPoolRoad = ultrafast;
  options.searchRoad = !ultrafast;
  if (ultrafast) {
    // Ultrafast defaults to 4 MiB chunks (4 << 20 = 4194304 bytes) and level 1.
    options.chunkSize = scan.chunkSize.value_or(4ull << 20);
    options.level = 1;
    // Only an explicit count counts as numbered; leaving out --workers or giving --workers auto
    // both set workersAuto.
    bool numbered = scan.workers && *scan.workers != "auto";
    options.workersAuto = !numbered;
    ErrorCode planError = ErrorCode::None;
    // Without a count, only the chunk size and metadata profile are checked here; with a count,
    // validateUltrafastPlan also weighs the worker count, memory limit and spool limit.
    if (!numbered) {
      if (!isUltrafastChunkSize(options.chunkSize)) planError = ErrorCode::InvalidUltrafastChunkSize;
      else if (options.metadataProfile != "exact") planError = ErrorCode::UnsupportedUltrafastMetadataProfile;
    } else {
      auto plan = validateUltrafastPlan(options.chunkSize, scan.workerCount, options.memoryLimit, options.spoolLimit,
                                        options.metadataProfile);
      if (!plan) planError = plan.error();
      else options.workers = static_cast<uint8_t>(scan.workerCount);
    }
    // Known plan errors get their message here; any other code is returned without a diagnostic.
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
    // Other objectives use 1 MiB chunks, no fixed level and a single worker.
    options.chunkSize = scan.chunkSize.value_or(1ull << 20);
    options.level.reset();
    options.workers = 1;
    options.workersAuto = false;
  }
  return line;
}

}  // namespace vex
