#pragma once
#include <string_view>

#include "core/system_io.h"

namespace vex {

// Brings everything written below a stage directory to storage before the
// stage is published: the data and directory entries of its file system are
// flushed in one call. True only when that succeeded; a false answer makes
// the published tree's durability "uncertain", never an error.
bool flushStage(const SystemIo& io, std::string_view stagePath);

// Asks the kernel to start writing a finished file's data back without
// waiting for it; nothing is promised by it.
void startWriteback(int fd);

}  // namespace vex
