/*
 * Builds what the listing and report commands should show for a tree on disk. collect walks the
 * tree with lstat into Expected members: each path sits below the given name, with a nanosecond
 * mtime, a mode for everything but symlinks, a size for regular files only and a target for
 * symlinks only. treeMembers sorts those members by path. Expected formats itself as a text or
 * JSON line, adjusted per metadata profile, and listHead gives the header lines before the
 * members. TreeOnDisk places files and directories, and its taken() then captures the tree as the
 * list should show it.
 */
#include "tree_members.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "support/run_program.h"
#include "support/solid_archive/solid_archive_writer.h"
#include "support/vex_runner.h"

namespace vex::testing {
namespace {

// The walk is pre-order: each member is pushed before its children. fileBytes accumulates the size
// of every regular file on the way.
void collect(const std::string& root, const std::string& name, const std::string& relative,
             std::vector<Expected>& members, uint64_t& fileBytes) {
  const std::string path = relative.empty() ? root : root + "/" + relative;
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  Expected member;
  member.path = relative.empty() ? name : name + "/" + relative;
  member.mtime = std::to_string(static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000000ull + st.st_mtim.tv_nsec);
  if (S_ISLNK(st.st_mode)) {
    member.type = "symlink";
    char target[4096];
    // readlink writes no terminating NUL, so the returned length bounds the copy into the target.
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
    member.target.assign(target, static_cast<size_t>(length));
  } else {
    member.type = S_ISDIR(st.st_mode) ? "dir" : "file";
    // Only non-symlinks get a mode, so a symlink prints "----" or null.
    member.mode = octal(st.st_mode & 0777);
    if (S_ISREG(st.st_mode)) {
      member.size = std::to_string(st.st_size);
      fileBytes += st.st_size;
    }
  }
  members.push_back(member);
  // Only directories recurse. The order of listDir does not matter, because treeMembers sorts the
  // result.
  if (!S_ISDIR(st.st_mode)) return;
  for (const std::string& child : listDir(path)) {
    collect(root, name, relative.empty() ? child : relative + "/" + child, members, fileBytes);
  }
}

}  // namespace

std::string octal(unsigned mode) {
  char text[8];
  // Four octal digits with zero padding; for example, 0644 gives "0644" and 0 gives "0000".
  std::snprintf(text, sizeof(text), "%04o", mode);
  return text;
}

std::string Expected::textLine() const {
  std::string line = "  " + type + " " + (mode.empty() ? "----" : mode) + " " + (size.empty() ? "-" : size) + " " +
                     mtime + " " + path;
  return target.empty() ? line : line + " -> " + target;
}

std::string Expected::jsonLine() const {
  // An empty field becomes a bare null. Any other value is wrapped in quotes without escaping.
  auto quoted = [](const std::string& value) { return value.empty() ? std::string("null") : "\"" + value + "\""; };
  return "{\"path\": \"" + path + "\", \"type\": \"" + type + "\", \"size_bytes\": " + quoted(size) +
         ", \"mode\": " + quoted(mode) + ", \"mtime_ns\": \"" + mtime + "\", \"link_target\": " + quoted(target) + "}";
}

std::string Expected::profiledJsonLine(MetadataProfile profile) const {
  Expected member = *this;
  if (profile == MetadataProfile::Content) {
    // Every non-directory, symlinks included, gets 0644, and directories get 0755.
    member.mode = member.type == "dir" ? "0755" : "0644";
    std::string line = member.jsonLine();
    // 13 is the length of `"mtime_ns": "`. Adding the time and its closing quote makes the
    // replaced span the whole quoted value, which becomes null.
    line.replace(line.find("\"mtime_ns\": \""), 13 + member.mtime.size() + 1, "\"mtime_ns\": null");
    return line;
  }
  if (profile == MetadataProfile::Seconds) {
    // The time is floored to a whole second of nanoseconds, as the `seconds` profile stores it.
    member.mtime = std::to_string(std::stoull(member.mtime) / 1000000000 * 1000000000);
  }
  return member.jsonLine();
}

std::vector<std::string> listHead(const std::string& archive, bool requiresDecode, uint64_t members,
                                  uint64_t fileBytes) {
  return {"archive: " + archive,
          "listing_complete: true",
          "payload_integrity: not_checked",
          "archive_authentication: not_applicable",
          std::string("member_table_requires_decode: ") + (requiresDecode ? "true" : "false"),
          "storage: solid",
          "members_total: " + std::to_string(members),
          "selected_members: " + std::to_string(members),
          "selected_file_bytes: " + std::to_string(fileBytes),
          "entries:"};
}

std::vector<Expected> treeMembers(const std::string& root, const std::string& name, uint64_t& fileBytes) {
  std::vector<Expected> members;
  collect(root, name, "", members, fileBytes);
  // Sorted by plain byte order of the path, so the order of the walk does not matter.
  std::sort(members.begin(), members.end(), [](const Expected& a, const Expected& b) { return a.path < b.path; });
  return members;
}

uint64_t TreeOnDisk::count(const std::string& type) const {
  return std::count_if(members_.begin(), members_.end(), [&](const Expected& e) { return e.type == type; });
}

void TreeOnDisk::file(const std::string& relative, const std::string& contents, unsigned mode, uint64_t mtime) {
  placeFile(root_ + "/" + relative, contents, mode, mtime);
}

void TreeOnDisk::directory(const std::string& relative, unsigned mode, uint64_t mtime) {
  // An empty relative path stamps the root itself.
  stampDirectory(relative.empty() ? root_ : root_ + "/" + relative, mode, mtime);
}

std::map<std::string, std::string> reportFields(const std::string& json) {
  std::map<std::string, std::string> fields;
  for (const std::string& line : splitLines(json)) {
    // Only lines starting with two spaces and a quote are kept, which are the top-level keys of a
    // two-space-indented report. For example, `  "cleanup_state": "complete",` gives key
    // cleanup_state and the raw value `"complete"`, quotes kept and trailing comma dropped.
    const size_t colon = line.find("\": ");
    if (line.rfind("  \"", 0) != 0 || colon == std::string::npos) continue;
    std::string value = line.substr(colon + 3);
    if (!value.empty() && value.back() == ',') value.pop_back();
    fields[line.substr(3, colon - 3)] = value;
  }
  return fields;
}

}  // namespace vex::testing
