// Holds src/ to the layer table at the top of src/CMakeLists.txt: an area
// includes and links only areas of lower layers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace vex {
namespace {

namespace fs = std::filesystem;

// Root of the tree searched; a file's area is its first path component below this root.
const fs::path kSourceDir = VEX_SOURCE_DIR;

// A file that cannot be opened reads as an empty string, not an error.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Layering {
  std::map<std::string, int> layers;                      // area -> layer
  std::map<std::string, std::vector<std::string>> links;  // area -> vex_ libraries it links
};

// Rows such as "# 3 core  text" give an area's layer. A vex_area(name DEPS ...) line records each
// dependency starting with vex_, minus that prefix, so other libraries are ignored.
Layering readLayering() {
  Layering layering;
  std::istringstream lines(readFile(kSourceDir / "CMakeLists.txt"));
  // Two or more spaces and then text must follow the area name, so a comment with a number and one
  // word alone is not a row.
  const std::regex row(R"(^#\s+(\d+)\s+([a-z_]+)\s{2,}\S.*$)");
  // DEPS must sit on the same line; the closing parenthesis is optional, so only the first line of
  // a call spanning lines is read.
  const std::regex area(R"(^vex_area\(([a-z_]+)\s+DEPS\s+([^)]*)\)?\s*$)");
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (std::regex_match(line, match, row)) {
      // A repeated row for one area overwrites the earlier layer.
      layering.layers[match[2]] = std::stoi(match[1]);
    } else if (std::regex_match(line, match, area)) {
      // operator[] creates the entry even with no vex_ dependencies, so such an area still counts
      // as having a library.
      std::vector<std::string>& linked = layering.links[match[1]];
      std::istringstream deps(match[2].str());
      std::string dep;
      while (deps >> dep) {
        if (dep.rfind("vex_", 0) == 0) linked.push_back(dep.substr(4));
      }
    }
  }
  return layering;
}

// Every directory directly under the root counts as an area, hidden ones included.
std::set<std::string> areaDirectories() {
  std::set<std::string> areas;
  for (const fs::directory_entry& entry : fs::directory_iterator(kSourceDir)) {
    if (entry.is_directory()) areas.insert(entry.path().filename().string());
  }
  return areas;
}

TEST(Layering, EveryAreaHasOneLayerAndOneLibrary) {
  Layering layering = readLayering();
  std::set<std::string> areas = areaDirectories();
  ASSERT_FALSE(areas.empty()) << kSourceDir;
  for (const std::string& area : areas) {
    EXPECT_TRUE(layering.layers.contains(area)) << area << " is missing from the layer table";
    EXPECT_TRUE(layering.links.contains(area)) << area << " has no vex_area";
  }
  for (const auto& [area, layer] : layering.layers) {
    EXPECT_TRUE(areas.contains(area)) << area << " is in the layer table but has no folder";
  }
}

TEST(Layering, LibrariesLinkOnlyLowerLayers) {
  Layering layering = readLayering();
  for (const auto& [area, linked] : layering.links) {
    for (const std::string& dependency : linked) {
      // ASSERT stops before operator[] on the next line could insert a missing area with layer 0.
      ASSERT_TRUE(layering.layers.contains(area) && layering.layers.contains(dependency)) << area << " -> " << dependency;
      EXPECT_LT(layering.layers[dependency], layering.layers[area]) << "vex_" << area << " links vex_" << dependency;
    }
  }
}

TEST(Layering, SourcesIncludeOnlyTheirOwnAreaAndLowerLayers) {
  Layering layering = readLayering();
  // Only quoted includes whose first component is lower-case letters and underscores are checked;
  // angle-bracket includes never match.
  const std::regex include(R"(^\s*#\s*include\s*"([a-z_]+)/[^"]+")");
  std::vector<std::string> backEdges;
  size_t checked = 0;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(kSourceDir)) {
    std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp" && extension != ".inc")) continue;
    std::string area = fs::relative(entry.path(), kSourceDir).begin()->string();
    if (!layering.layers.contains(area)) continue;  // reported by the test above
    std::istringstream lines(readFile(entry.path()));
    std::string line;
    while (std::getline(lines, line)) {
      std::smatch match;
      if (!std::regex_search(line, match, include)) continue;
      ++checked;
      std::string target = match[1];
      auto layer = layering.layers.find(target);
      // Includes within the file's own area, or of a folder outside the table, are not back edges.
      if (target == area || layer == layering.layers.end()) continue;
      if (layer->second >= layering.layers[area]) {
        backEdges.push_back(fs::relative(entry.path(), kSourceDir).string() + ": " + line);
      }
    }
  }
  // Guards against the regex matching nothing, which would let the test pass vacuously.
  EXPECT_GT(checked, 0u);
  std::string report;
  for (const std::string& edge : backEdges) report += "\n  " + edge;
  EXPECT_TRUE(backEdges.empty()) << "includes of an equal or higher layer:" << report;
}

}  // namespace
}  // namespace vex
