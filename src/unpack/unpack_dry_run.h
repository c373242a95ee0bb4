#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/byte_writer.h"
#include "core/report_fields.h"
#include "core/result.h"
#include "core/system_io.h"
#include "read/read_options.h"
#include "unpack/destination_probe.h"
#include "unpack/extraction_context.h"

namespace vex {

// What an unpack would do, answered without writing anything. A produced
// plan always describes an operation that has not started.
struct UnpackPlan {
  std::string_view archivePath;
  std::string_view destinationPath;
  DestinationState destinationState = DestinationState::Absent;
  std::string_view storage = "chunked";
  uint64_t chunks = 0;      // verified by the test
  uint64_t files = 0;       // regular files of the archive
  uint64_t fileBytes = 0;   // from the test
  MetadataProfile profile = MetadataProfile::Exact;
  uint64_t membersTotal = 0;
  uint64_t selectedMembers = 0;
  uint64_t selectedFileBytes = 0;
  uint64_t requiredParentDirectories = 0;
  bool overwrite = false;
  bool selectionApplied = false;
  bool memberTableRequiresDecode = false;
};

// Inspects the decoder needs, tests the whole archive, probes the
// destination and builds the selected member table; the first error is
// returned.
Result<UnpackPlan> planUnpack(const SystemIo& io, std::string_view archivePath, std::string_view destinationPath,
                              bool overwrite, const ReadOptions& options);

// The plan's fields in JSON order; the encrypted dry run shows some.
std::vector<ReportField> unpackPlanFields(const UnpackPlan& plan);

Status writeUnpackPlanJson(const UnpackPlan& plan, ByteWriter& out);
Status writeUnpackPlanText(const UnpackPlan& plan, ByteWriter& out);

}  // namespace vex
