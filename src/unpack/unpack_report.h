#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/byte_writer.h"
#include "core/commit_states.h"
#include "core/report_fields.h"
#include "core/result.h"
#include "unpack/extraction_context.h"

namespace vex {

// What a successful unpack did; printed after the run.
struct UnpackReport {
  std::string_view archivePath;      // the caller's
  std::string_view destinationPath;  // exactly as the caller passed it
  std::string_view storage = "chunked";  // "chunked" or "solid"
  uint64_t chunks = 0;
  uint64_t files = 0;
  uint64_t fileBytes = 0;
  MetadataProfile profile = MetadataProfile::Exact;
  CommitStates states;
  uint64_t membersTotal = 0;
  uint64_t membersSelected = 0;
  uint64_t symlinks = 0;
  bool ok = true;
  bool selectionApplied = false;
};

// The report's fields in JSON order; the encrypted unpack report shows some.
std::vector<ReportField> unpackReportFields(const UnpackReport& report);

Status writeUnpackReportJson(const UnpackReport& report, ByteWriter& out);
Status writeUnpackReportText(const UnpackReport& report, ByteWriter& out);

}  // namespace vex
