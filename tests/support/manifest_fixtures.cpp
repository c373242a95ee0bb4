/*
 * Keeps one process-wide list of manifest bytes behind a mutex. The set drops repeats while the
 * vector keeps the order in which they were first noted. Readers get a copy.
 */
#include "support/manifest_fixtures.h"

#include <mutex>
#include <unordered_set>

namespace vex::testing {
namespace {

struct NotedFixtures {
  std::mutex mutex;
  std::unordered_set<std::string> seen;
  std::vector<std::string> inOrder;
};

NotedFixtures& noted() {
  static NotedFixtures* fixtures = new NotedFixtures;  // outlives every static destructor
  return *fixtures;
}

}  // namespace

void noteManifestFixture(std::string_view bytes) {
  NotedFixtures& fixtures = noted();
  std::lock_guard<std::mutex> lock(fixtures.mutex);
  // `.second` is true only for new bytes, so each manifest enters `inOrder` once.
  if (fixtures.seen.emplace(bytes).second) fixtures.inOrder.emplace_back(bytes);
}

std::vector<std::string> notedManifestFixtures() {
  NotedFixtures& fixtures = noted();
  std::lock_guard<std::mutex> lock(fixtures.mutex);
  return fixtures.inOrder;
}

}  // namespace vex::testing
