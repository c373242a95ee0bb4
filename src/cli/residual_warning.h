#pragma once
#include "core/byte_writer.h"
#include "core/residual_workspace.h"

namespace vex {

// Prints the cleanup warning when a private workspace was left behind: one
// JSON line with a progress stream, else two text lines. Nothing otherwise.
Status writeResidualWarning(const ResidualWorkspace& residual, ByteWriter& err);

// Forgets the recorded workspace.
void freeResidualWorkspace(ResidualWorkspace& residual);

}  // namespace vex
