/*
 * Declares three reading operations, list, inspect and test, each paired with a JSON writer and a
 * text writer that send its report to a ByteWriter. The three report types here are empty structs,
 * so a report carries no data from an operation to its writers.
 */
#pragma once
#include <cstdint>
#include <string_view>

#include "core/byte_writer.h"
#include "core/result.h"
#include "core/system_io.h"
#include "read/read_options.h"

namespace vex {

struct MemberListing {};
struct InspectionReport {};
struct TestReport {};

Result<MemberListing> listArchive(const SystemIo& io, std::string_view archivePath, const ReadOptions& options);
Status writeListReportJson(const MemberListing& listing, ByteWriter& out);
Status writeListReportText(const MemberListing& listing, ByteWriter& out);

// Inspect takes only an entry limit, while list and test take the full ReadOptions with limits and
// member selection.
Result<InspectionReport> inspectArchive(const SystemIo& io, std::string_view archivePath, uint64_t entryLimit);
Status writeInspectReportJson(const InspectionReport& report, ByteWriter& out);
Status writeInspectReportText(const InspectionReport& report, ByteWriter& out);

Result<TestReport> testArchive(const SystemIo& io, std::string_view archivePath, const ReadOptions& options);
Status writeTestReportJson(const TestReport& report, ByteWriter& out);
Status writeTestReportText(const TestReport& report, ByteWriter& out);

}  // namespace vex
