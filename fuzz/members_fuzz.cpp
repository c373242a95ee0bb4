// Feeds manifests to the member table and its selection, and link sets to
// the link rules, whose verdict is compared with a plain reference walk.
//
// Input: one selector byte, then
//   'L': a link set, one member a line: "path" (file), "path/" (directory)
//        or "path>target" (symbolic link);
//   anything else: a selection line (tab-separated items: "+pattern"
//        includes, "-pattern" excludes, anything else is an exact path; an
//        empty line selects nothing in particular), then the stored manifest
//        bytes, loaded and turned into the sorted, selected member table.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "container/load_manifest.h"
#include "container/member_links.h"
#include "core/failure_detail.h"
#include "decode/file_chunks.h"
#include "read/member_table.h"

namespace {

using namespace vex;

// Returns every piece between separators, so n separators give n+1 pieces, empty ones included:
// "a//b" on '/' gives "a", "", "b", and an empty text gives one empty piece. The views point into
// the caller's text.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// The link rules walked the plain way: every link resolved from scratch, the
// links whose targets are being resolved counting as visited.
ErrorCode referenceLinkCheck(const std::vector<MemberView>& views) {
  // Maps each path to its index; when a path appears twice, the later member overwrites the
  // earlier, so linkAt sees only the last one.
  std::unordered_map<std::string_view, size_t> standing;
  for (size_t i = 0; i < views.size(); ++i) standing[views[i].path] = i;
  // Yields the member at exactly that path, but only when it is a symbolic link; a file, a
  // directory or an absent path all give null.
  auto linkAt = [&](std::string_view path) -> const MemberView* {
    auto it = standing.find(path);
    return it != standing.end() && views[it->second].kind == kMemberKindSymlink ? &views[it->second] : nullptr;
  };
  for (const MemberView& view : views) {
    // Tries each prefix that ends before a '/': for "a/b/c" these are "a" and "a/b". Because this
    // pass runs over all members first, LinkAsParent wins over any UnsafeLinkTarget a later pass
    // would find.
    for (size_t slash = view.path.find('/'); slash != std::string_view::npos; slash = view.path.find('/', slash + 1)) {
      if (linkAt(view.path.substr(0, slash)) != nullptr) return ErrorCode::LinkAsParent;
    }
  }
  // Second pass: each target must pass linkTargetAcceptable before any resolution starts, so a
  // rejected target is reported even when another link would also loop or climb out.
  for (const MemberView& view : views) {
    if (view.kind == kMemberKindSymlink && !linkTargetAcceptable(view.linkTarget)) return ErrorCode::UnsafeLinkTarget;
  }
  // A work-stack entry: either one path component to apply, or, with endOf set, a marker that the
  // link endOf has finished resolving and leaves the in-progress set.
  struct Item {
    std::string_view component;
    const MemberView* endOf;
  };
  for (const MemberView& view : views) {
    if (view.kind != kMemberKindSymlink) continue;
    // Resolution starts in the link's own parent directory: for link "a/b", resolved starts as
    // ["a"]; for a top-level link it starts empty.
    std::vector<std::string_view> resolved = split(view.path, '/');
    resolved.pop_back();
    std::vector<Item> pending;
    // The checked link counts as in progress from the start, so a chain that comes back to it is
    // caught as a loop.
    std::multiset<std::string_view> resolving{view.path};
    // Pushes the end marker first and the components in reverse, so pops apply them left to right
    // and the marker comes off only after all of them, nested links included. Target "x/../y"
    // pushes marker, "y", "..", "x" and pops x, .., y, marker.
    auto enter = [&](std::string_view target, const MemberView* link) {
      if (link != nullptr) pending.push_back(Item{{}, link});
      std::vector<std::string_view> parts = split(target, '/');
      for (auto it = parts.rbegin(); it != parts.rend(); ++it) pending.push_back(Item{*it, nullptr});
    };
    enter(view.linkTarget, nullptr);
    size_t hops = 0;
    while (!pending.empty()) {
      Item item = pending.back();
      pending.pop_back();
      if (item.endOf != nullptr) {
        resolving.erase(resolving.find(item.endOf->path));
        continue;
      }
      // Empty components, from doubled or trailing slashes, and "." leave the position where it
      // is.
      if (item.component.empty() || item.component == ".") continue;
      if (item.component == "..") {
        // Climbing above the root is unsafe: a top-level link "l" with target ".." starts with
        // resolved empty, so the first ".." returns UnsafeLinkTarget.
        if (resolved.empty()) return ErrorCode::UnsafeLinkTarget;
        resolved.pop_back();
        continue;
      }
      resolved.push_back(item.component);
      std::string joined;
      // Rebuilds the path reached so far with '/' between components, so that linkAt can tell
      // whether it names a link.
      for (std::string_view part : resolved) joined.append(joined.empty() ? "" : "/").append(part);
      const MemberView* link = linkAt(joined);
      if (link == nullptr) continue;
      // Reaching a link that is still in progress ends this link's walk with no error; the outer
      // loop goes on to the next link.
      if (resolving.count(link->path) != 0) break;  // a loop
      // Counts links followed for this one checked link; the 4097th returns UnsafeLinkTarget.
      if (++hops > 4096) return ErrorCode::UnsafeLinkTarget;
      // The link's own name is dropped, so its target resolves from the link's parent directory.
      resolved.pop_back();
      resolving.insert(link->path);
      enter(link->linkTarget, link);
    }
  }
  return ErrorCode::None;
}

// The first '>' splits path from target, so a target may hold further '>'. Otherwise a trailing
// '/' marks a directory, and any other line is a member of the default kind.
void linkSet(std::string_view input) {
  std::vector<MemberView> views;
  for (std::string_view line : split(input, '\n')) {
    if (line.empty()) continue;
    MemberView view;
    size_t arrow = line.find('>');
    if (arrow != std::string_view::npos) {
      view.path = line.substr(0, arrow);
      view.linkTarget = line.substr(arrow + 1);
      view.kind = kMemberKindSymlink;
    } else if (line.back() == '/') {
      view.path = line.substr(0, line.size() - 1);
      view.kind = kMemberKindDirectory;
    } else {
      view.path = line;
    }
    if (!checkArchivePath(view.path)) continue;  // the callers pass checked paths only
    views.push_back(view);
  }
  // Traps when the real check and the reference walk disagree, including which of the two errors
  // they report.
  const ErrorCode verdict = checkMemberLinks(views).error();
  if (verdict != referenceLinkCheck(views)) __builtin_trap();
}

// Chunk n has length 3n, so lengths are known without any chunk data; the context pointer is
// ignored.
uint64_t fakeChunkLength(const void*, size_t id) { return id * 3; }

// The first line is the selection and the rest the manifest; with no newline the manifest bytes
// are empty.
void memberTable(std::string_view input) {
  size_t newline = input.find('\n');
  std::string_view line = input.substr(0, newline);
  std::string_view manifestBytes = newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
  MemberSelection selection;
  if (!line.empty()) {
    selection.active = true;
    for (std::string_view item : split(line, '\t')) {
      if (!item.empty() && item.front() == '+') selection.patterns.include.push_back(item.substr(1));
      else if (!item.empty() && item.front() == '-') selection.patterns.exclude.push_back(item.substr(1));
      else selection.exactPaths.push_back(item);
    }
  }
  BudgetAllocator budget(uint64_t{256} << 20, 0);
  {
    // Everything that draws on the budget lives inside this block, so it is all destroyed before
    // the memory check below.
    Result<Manifest> manifest = loadManifest(&budget, manifestBytes);
    if (!manifest) return;
    const JsonValue& root = manifest->root();
    Result<MemberListing> listing =
        buildMemberTable(&budget, SystemIo::posix(), "archive", 0, root, 100000, selection);
    if (listing) {
      std::span<const MemberEntry> entries = listing->entries();
      // A strict '<' between neighbours requires ascending order with no duplicate paths.
      for (size_t i = 1; i < entries.size(); ++i) {
        if (!(entries[i - 1].path < entries[i].path)) __builtin_trap();
      }
      // The selected count must match the entries returned, and no more entries than the total may
      // come back.
      if (listing->selectedMembers != entries.size() || entries.size() > listing->membersTotal) __builtin_trap();
    }
    if (root.isObject()) {
      ChunkLengths chunks{nullptr, 16, fakeChunkLength};
      (void)validateFileChunks(&budget, root, chunks);
    }
  }
  // Once the block closes, every allocation must have been returned to the budget; anything still
  // counted traps.
  if (budget.memoryUsed() != 0) __builtin_trap();
}

}  // namespace

// The first byte chooses the target: 'L' runs the link check, any other byte the member table.
// Failure detail is cleared so that nothing carries over to the next input.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  const char selector = input.front();
  input.remove_prefix(1);
  if (selector == 'L') linkSet(input);
  else memberTable(input);
  clearFailureDetailForTesting();
  return 0;
}
