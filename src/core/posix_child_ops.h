#pragma once
// The real platform's child-program operations, for the posix SystemIo table.
#include <cstddef>
#include <cstdint>

#include "core/child_process.h"
#include "core/result.h"

namespace vex {

Result<SpawnedChild> posixSpawnChild(void* ctx, const SpawnRequest& request);
Result<bool> posixChildEnded(void* ctx, int32_t pid);
Result<ChildTermination> posixReapChild(void* ctx, int32_t pid);
Status posixSignalProcessGroup(void* ctx, int32_t group, int signal);
Result<uint32_t> posixPollReadable(void* ctx, const int* fds, size_t count, int timeoutMs);

}  // namespace vex
