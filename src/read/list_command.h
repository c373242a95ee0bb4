#pragma once
#include <cstdint>
#include <string_view>

#include "core/byte_writer.h"
#include "core/result.h"
#include "core/system_io.h"
#include "read/read_options.h"

namespace vex {

struct MemberListing {};

Result<MemberListing> listArchive(const SystemIo& io, std::string_view archivePath, const ReadOptions& options);
Status writeListReportJson(const MemberListing& listing, ByteWriter& out);
Status writeListReportText(const MemberListing& listing, ByteWriter& out);

}  // namespace vex
