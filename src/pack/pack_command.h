#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/byte_writer.h"
#include "core/commit_states.h"
#include "core/report_fields.h"
#include "core/result.h"
#include "core/system_io.h"
#include "pack/pack_options.h"
#include "pipeline/plan_report.h"

namespace vex {

// What a successful pack produced; read by the pack report.
struct PackResult {
  std::string archivePath;
  uint64_t archiveSize = 0;
  uint64_t rawBytes = 0;
  uint64_t files = 0;
  uint64_t dirs = 0;
  uint64_t symlinks = 0;
  uint64_t chunks = 0;
  std::string storage;
  std::string manifestCodec;
  std::string metadataProfile;
  std::vector<NamedCount> modes;
  uint64_t memoryLimit = 0;
  uint64_t governedMemoryPeak = 0;
  uint64_t spoolLimit = 0;
  uint64_t plannedSpoolPeak = 0;
  std::vector<NamedCount> metadataLoss;
  Objective objective = Objective::Ultrafast;
  CommitStates states;  // where publication got
  PlanReportFacts plan;  // how the run was planned and adapted (the plan report's input)
};

// The core of the pack command: packs `sourcePath` (the positional source or
// the base directory) into `archivePath`.
Result<PackResult> packCommand(const SystemIo& io, std::string_view sourcePath, std::string_view archivePath,
                               const PackOptions& options);

Status writePackReportJson(const PackResult& result, ByteWriter& out);
Status writePackReportText(const PackResult& result, ByteWriter& out);

}  // namespace vex
