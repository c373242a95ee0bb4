// Runs every manifest the helpers built during this test program through the
// whole and the members-only road once all its tests are done, so that the
// members-only road is held to the same outcome on all of them.
#include <gtest/gtest.h>

#include "support/archive_maker.h"
#include "support/manifest_fixtures.h"
#include "support/manifest_roads/manifest_roads.h"

namespace vex::testing {
namespace {

class EveryNotedManifest : public ::testing::Environment {
 public:
  void TearDown() override {
    for (const std::string& manifest : notedManifestFixtures()) {
      std::string differences = compareManifestRoadsInEachForm(manifest);
      EXPECT_TRUE(differences.empty()) << "manifest " << toHex(manifest.substr(0, 64))
                                       << (manifest.size() > 64 ? "..." : "") << "\n" << differences;
    }
  }
};

const ::testing::Environment* const kRegistered = ::testing::AddGlobalTestEnvironment(new EveryNotedManifest);

}  // namespace
}  // namespace vex::testing
