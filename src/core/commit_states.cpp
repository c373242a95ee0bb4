/*
 * Turns each commit state into the lowercase word used for it outside the process; a value outside
 * its enum's named cases aborts instead of returning a word.
 */
#include "core/commit_states.h"

#include <cstdlib>

namespace vex {

std::string_view publicationWord(Publication state) {
  switch (state) {
    case Publication::NotStarted: return "not_started";
    case Publication::NotCommitted: return "not_committed";
    case Publication::Committed: return "committed";
    case Publication::Unknown: return "unknown";
  }
  // Reached only by a value cast outside Publication's four named states, which is treated as an
  // internal fault.
  std::abort();
}

std::string_view cleanupWord(Cleanup state) {
  switch (state) {
    case Cleanup::Complete: return "complete";
    case Cleanup::Incomplete: return "incomplete";
    case Cleanup::NotApplicable: return "not_applicable";
  }
  std::abort();  // an impossible state is an internal fault
}

std::string_view durabilityWord(Durability state) {
  switch (state) {
    case Durability::Synchronized: return "synchronized";
    case Durability::Uncertain: return "uncertain";
    case Durability::NotPromised: return "not_promised";
  }
  std::abort();
}

}  // namespace vex
