// Feeds argument vectors to the command-line scanners of pack and of the
// reading commands, through the same entry points the program uses, and
// holds an accepted command line to what the commands rely on.
//
// Input: one selector byte (its value modulo 5: pack, list, inspect, test,
// unpack), a two-byte little-endian length and that many bytes, the contents
// of the file named "list" (for "--files-from" and "--members-from"; every
// other path names no file), then the arguments after the command word,
// separated by NUL bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "cli/pack_command_line.h"
#include "cli/read_command_line.h"
#include "core/failure_detail.h"
#include "core/path_rules.h"
#include "memory_files.h"

namespace {

using namespace vex;

std::vector<std::string_view> splitArguments(std::string_view text) {
  std::vector<std::string_view> arguments;
  if (text.empty()) return arguments;
  while (true) {
    const size_t end = text.find('\0');
    arguments.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return arguments;
    text.remove_prefix(end + 1);
  }
}

// A refusal prints one diagnostic: "vex: ", its text and a line feed, cut at
// 1024 bytes (then without the line feed). Arguments quoted in it may hold
// line feeds of their own.
void checkDiagnostic(std::string_view text) {
  if (text.empty()) return;
  if (text.substr(0, 5) != "vex: " || text.size() > 1024) __builtin_trap();
  if (text.back() != '\n' && text.size() != 1024) __builtin_trap();
}

void checkPatterns(const std::vector<std::string_view>& patterns) {
  for (std::string_view pattern : patterns) {
    if (!validatePattern(pattern)) __builtin_trap();
  }
}

// What the pack driver takes for granted of an accepted command line.
void checkPack(const PackCommandLine& line) {
  const PackOptions& options = line.options;
  checkPatterns(options.includePatterns);
  checkPatterns(options.excludePatterns);
  if (options.objective == Objective::Ultrafast) {
    const uint64_t chunk = options.chunkSize;
    if (chunk < 65536 || chunk > 8388608 || (chunk & (chunk - 1)) != 0) __builtin_trap();
    if (options.metadataProfile != "exact" || options.level != 1) __builtin_trap();
    if (options.workers < 1 || options.workers > 8 || !options.workerPoolRoad || options.searchRoad) __builtin_trap();
  } else {
    if (options.level.has_value() || options.workers != 1 || options.workersAuto) __builtin_trap();
    if (options.workerPoolRoad || !options.searchRoad || options.memoryAuto) __builtin_trap();
  }
  if (options.entryLimit == 0) __builtin_trap();
  const SourceSelection& selection = options.selection;
  if (selection.baseForm) {
    if (selection.selectors.empty()) __builtin_trap();
    for (std::string_view selector : selection.selectors) {
      if (selector != "." && !checkRelativePath(selector)) __builtin_trap();
    }
  } else if (!selection.selectors.empty()) {
    __builtin_trap();
  }
}

void checkReading(ReadCommand command, const ReadCommandLine& line) {
  if (line.command != command || line.entryLimit == 0) __builtin_trap();
  if (line.workers < 1 || line.workers > 8) __builtin_trap();
  if (line.password.problem != 0) __builtin_trap();
  // Patterns are the selection's to judge, when the archive is read.
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t selector = data[0] % 5;
  const size_t listLength = std::min<size_t>(data[1] | data[2] << 8, size - 3);
  const std::string_view list(reinterpret_cast<const char*>(data) + 3, listLength);
  const std::vector<std::string_view> arguments =
      splitArguments(std::string_view(reinterpret_cast<const char*>(data) + 3 + listLength, size - 3 - listLength));
  fuzzing::MemoryFiles files;
  files.put("list", list);
  CommandArena arena;
  StringWriter err;
  bool accepted = false;
  if (selector == 0) {
    Result<PackCommandLine> line = parsePackCommandLine(arguments, arena, files.io(), err);
    if (line) checkPack(*line);
    accepted = line.ok();
  } else {
    const ReadCommand command = static_cast<ReadCommand>(selector - 1);
    Result<ReadCommandLine> line = parseReadCommandLine(command, arguments, arena, files.io(), err);
    if (line) checkReading(command, *line);
    accepted = line.ok();
  }
  if (!err.flush()) __builtin_trap();
  if (accepted && !err.text().empty()) __builtin_trap();
  checkDiagnostic(err.text());
  if (files.openCount() != 0) __builtin_trap();
  clearFailureDetailForTesting();
  return 0;
}
