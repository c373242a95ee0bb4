#pragma once
#include "core/system_io.h"

namespace vex {

// Brings everything written below a stage directory to storage before the
// stage is published: the data and directory entries of its file system are
// flushed in one call, through the stage's handle. True only when that
// succeeded; a false answer makes the published tree's durability
// "uncertain", never an error.
bool flushStage(const SystemIo& io, int stageFd);

// Asks the kernel to start writing a finished file's data back now, without
// waiting for it: the writing then overlaps with the rest of the unpack
// instead of all falling to the flush before publication. Promises nothing.
void startWriteback(int fd);

}  // namespace vex
