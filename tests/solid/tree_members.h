#pragma once
// What the reading commands should show of a tree on disk: its members as
// `vex list` prints them, taken from lstat, and the fields of a JSON report.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "container/metadata_profile.h"

namespace vex::testing {

std::string octal(unsigned mode);

// One member as `vex list` should print it.
struct Expected {
  std::string path;
  std::string type;
  std::string mode;  // "" for none
  std::string size;  // "" for none
  std::string mtime;
  std::string target;  // "" for none

  std::string textLine() const;
  std::string jsonLine() const;
  // The JSON line of a member stored under `profile`: "content" shows the
  // usual modes and no time, "seconds" the time floored to a second.
  std::string profiledJsonLine(MetadataProfile profile) const;
};

// The members of the tree at `root`, named below `name` (the tree's own
// name as their first component), sorted by path, and the sum of the sizes
// of its regular files.
std::vector<Expected> treeMembers(const std::string& root, const std::string& name, uint64_t& fileBytes);

// A tree built on disk member by member, then taken as the list should show
// it (taken() after the last member).
class TreeOnDisk {
 public:
  explicit TreeOnDisk(std::string root) : root_(std::move(root)) {}

  const std::string& root() const { return root_; }
  const std::vector<Expected>& members() const { return members_; }
  uint64_t fileBytes() const { return fileBytes_; }
  uint64_t count(const std::string& type) const;

 protected:
  void file(const std::string& relative, const std::string& contents, unsigned mode, uint64_t mtime);
  // Sets the mode and time of an existing directory ("" for the root).
  void directory(const std::string& relative, unsigned mode, uint64_t mtime);
  void taken(const std::string& name) { members_ = treeMembers(root_, name, fileBytes_); }

  std::string root_;

 private:
  std::vector<Expected> members_;
  uint64_t fileBytes_ = 0;
};

// The lines `vex list` prints before the members of a whole tree.
std::vector<std::string> listHead(const std::string& archive, bool requiresDecode, uint64_t members,
                                  uint64_t fileBytes);

// The lines of a JSON report as key -> raw value.
std::map<std::string, std::string> reportFields(const std::string& json);

}  // namespace vex::testing
