#pragma once
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/system_io.h"
#include "pack/pack_options.h"

namespace vex {

// Storage that lives as long as the command line's parsed options refer to it.
using CommandArena = std::deque<std::string>;

Result<Objective> parseObjectiveName(std::string_view text);

// A byte count: an unsigned decimal ("_" between digits, optional "+", "-"
// only for zero) with an optional k, m, g or t multiplier (powers of 1024).
Result<uint64_t> parseSizeValue(std::string_view text);

// The same decimal number, at least 1; every failure is InvalidArgument.
Result<uint64_t> parsePositiveCount(std::string_view text);

// "acl", "xattr", "capability", "special-mode-bits", separated by commas.
Status parseMetadataLossList(std::string_view text, MetadataLossConsent& consent);

// Leading "./" and trailing "/" removed; "." for what names the base itself.
Result<std::string_view> normalizeSelector(CommandArena& arena, std::string_view text);

// The records of a NUL- or line-feed-separated file list (at most 64 MiB).
Result<std::vector<std::string_view>> readFileList(CommandArena& arena, const SystemIo& io, std::string_view path,
                                                   bool nulSeparated, uint64_t entryLimit);

struct UltrafastPlan {
  std::string_view recipe = "ultrafast.v1";
  uint64_t chunkSize = 0;
  uint64_t memoryLimit = 0;
  uint64_t spoolLimit = 0;
  uint64_t workers = 0;
};

bool isUltrafastChunkSize(uint64_t chunkSize);
Result<UltrafastPlan> validateUltrafastPlan(uint64_t chunkSize, uint64_t workers, uint64_t memoryLimit,
                                            uint64_t spoolLimit, std::string_view metadataProfile);

}  // namespace vex
