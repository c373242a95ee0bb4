/*
 * Holds the first noted residual path in file-level state until takeNotedResidualPrivateData moves
 * it into a command's record.
 */
#include "core/residual_workspace.h"

#include <utility>

namespace vex {
namespace {
std::string gNotedPath;
bool gNoted = false;
}  // namespace

void noteResidualPrivateData(std::string_view path) {
  if (gNoted) return;
  gNotedPath.assign(path);
  gNoted = true;
}

void takeNotedResidualPrivateData(ResidualWorkspace& residual) {
  if (!gNoted) return;
  if (!residual.present) {
    residual.path = std::move(gNotedPath);
    residual.present = true;
    residual.cleanupAttempted = true;
    residual.cleanupIncomplete = true;
  }
  // Cleared even when the record already had its own path, so the note is dropped rather than
  // carried to the next command.
  gNotedPath.clear();
  gNoted = false;
}

}  // namespace vex
