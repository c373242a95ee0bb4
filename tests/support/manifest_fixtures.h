#pragma once
// Every manifest the test helpers build is noted here, so that a test program
// can afterwards run all of them through other roads (see
// tests/support/manifest_roads/).
#include <string>
#include <string_view>
#include <vector>

namespace vex::testing {

// Notes one manifest's bytes (repeats are kept once).
void noteManifestFixture(std::string_view bytes);
// The manifests noted so far, in the order first noted.
std::vector<std::string> notedManifestFixtures();

}  // namespace vex::testing
