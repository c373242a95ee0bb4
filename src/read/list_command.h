#pragma once
#include <array>
#include <cstdint>
#include <string_view>

#include "core/byte_writer.h"
#include "core/report_fields.h"
#include "core/result.h"
#include "core/system_io.h"
#include "read/member_table.h"
#include "read/read_options.h"

namespace vex {

// The list command's core: the member table of the archive under a budget of
// the request's memory and spool limits, with its entry limit and selection.
// InvalidMemoryLimit or InvalidSpoolLimit for a zero limit, before anything is
// opened; MemoryBudgetExceeded when the budget refused memory; otherwise the
// errors of loadMemberTable. The listing owns its budget.
Result<MemberListing> listArchive(const SystemIo& io, std::string_view archivePath, const ReadOptions& options);

// The "vex.list.v1" document.
Status writeListReportJson(const MemberListing& listing, ByteWriter& out);
// The text form. Paths, link targets and the archive path are written with
// their control bytes escaped (\xNN).
Status writeListReportText(const MemberListing& listing, ByteWriter& out);

// The two cleanup fields of the encrypted reports: "cleanup_status", which is
// "residual_private_data" when the private workspace could not be removed,
// else "complete", and "cleanup_warning".
std::array<ReportField, 2> cleanupStatusFields(bool residual);

}  // namespace vex
