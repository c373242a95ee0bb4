// Runs every manifest the helpers built during a test through the whole and
// the members-only road as that test ends, so that the members-only road is
// held to the same outcome on all of them; a difference is reported with the
// name of the test that built the manifest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/archive_maker.h"
#include "support/manifest_fixtures.h"
#include "support/manifest_roads/manifest_roads.h"

namespace vex::testing {
namespace {

// Differences found so far, each led by the test that built the manifest.
std::vector<std::string>& foundDifferences() {
  static std::vector<std::string> found;
  return found;
}

class CompareEachTestsManifests : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override { checked_ = notedManifestFixtures().size(); }

  void OnTestEnd(const ::testing::TestInfo& test) override {
    std::vector<std::string> noted = notedManifestFixtures();
    for (size_t i = checked_; i < noted.size(); ++i) {
      const std::string& manifest = noted[i];
      std::string differences = compareManifestRoadsInEachForm(manifest);
      if (differences.empty()) continue;
      foundDifferences().push_back(std::string(test.test_suite_name()) + "." + test.name() + ": manifest " +
                                   toHex(manifest.substr(0, 64)) + (manifest.size() > 64 ? "..." : "") + "\n" +
                                   differences);
    }
    checked_ = noted.size();
  }

 private:
  size_t checked_ = 0;
};

// Fails the program on any difference, naming the tests.
class ReportDifferences : public ::testing::Environment {
 public:
  void SetUp() override {
    ::testing::UnitTest::GetInstance()->listeners().Append(new CompareEachTestsManifests);
  }
  void TearDown() override {
    for (const std::string& found : foundDifferences()) ADD_FAILURE() << found;
  }
};

const ::testing::Environment* const kRegistered = ::testing::AddGlobalTestEnvironment(new ReportDifferences);

}  // namespace
}  // namespace vex::testing
