#include "container/member_links.h"

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/utf8.h"

namespace vex {
namespace {

constexpr uint64_t kHashStart = 14695981039346656037ULL;
constexpr size_t kMaxLinkHops = 4096;

inline uint64_t continueHash(uint64_t hash, std::string_view bytes) {
  for (char c : bytes) hash = (hash ^ static_cast<uint8_t>(c)) * 1099511628211ULL;
  return hash;
}

// The paths whose standing member (the last view with that path) is a link,
// found by a hash that can be extended one component at a time.
class LinkIndex {
 public:
  explicit LinkIndex(std::span<const MemberView> views) : views_(views) {
    std::unordered_map<std::string_view, uint32_t> standing;
    standing.reserve(views.size());
    for (uint32_t i = 0; i < views.size(); ++i) standing[views[i].path] = i;
    for (const auto& [path, index] : standing) {
      if (views[index].kind == kMemberKindSymlink) links_.emplace(continueHash(kHashStart, path), index);
    }
  }

  // The link view whose path is `path` (hashing to `hash`), or -1.
  int64_t find(uint64_t hash, std::string_view path) const {
    auto [first, last] = links_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      if (views_[it->second].path == path) return it->second;
    }
    return -1;
  }

 private:
  std::span<const MemberView> views_;
  std::unordered_multimap<uint64_t, uint32_t> links_;
};

// The resolved prefix of a link walk: its joined text and, per component,
// the hash and length before it, so a ".." costs nothing.
class ResolvedPath {
 public:
  void clear() {
    text_.clear();
    marks_.clear();
    hash_ = kHashStart;
  }
  bool empty() const { return marks_.empty(); }
  void push(std::string_view component) {
    marks_.push_back(Mark{hash_, text_.size()});
    if (!text_.empty()) {
      text_.push_back('/');
      hash_ = continueHash(hash_, "/");
    }
    text_.append(component);
    hash_ = continueHash(hash_, component);
  }
  void pop() {
    hash_ = marks_.back().hash;
    text_.resize(marks_.back().length);
    marks_.pop_back();
  }
  uint64_t hash() const { return hash_; }
  std::string_view text() const { return text_; }

 private:
  struct Mark {
    uint64_t hash;
    size_t length;
  };
  std::string text_;
  std::vector<Mark> marks_;
  uint64_t hash_ = kHashStart;
};

// Pushes the components of `path` so that the first one is taken first.
void pushComponentsReversed(std::vector<std::string_view>& pending, std::string_view path) {
  size_t end = path.size();
  while (true) {
    size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
    if (end == 0 || slash == std::string_view::npos) {
      pending.push_back(path.substr(0, end));
      return;
    }
    pending.push_back(path.substr(slash + 1, end - slash - 1));
    end = slash;
  }
}

Status resolveLink(const LinkIndex& index, std::span<const MemberView> views, const MemberView& link,
                   ResolvedPath& resolved, std::vector<std::string_view>& pending,
                   std::unordered_set<std::string_view>& visited) {
  if (!linkTargetAcceptable(link.linkTarget)) return ErrorCode::UnsafeLinkTarget;
  visited.clear();
  visited.insert(link.path);
  size_t hops = 0;
  resolved.clear();
  size_t parentEnd = link.path.rfind('/');
  if (parentEnd != std::string_view::npos) {
    std::string_view parent = link.path.substr(0, parentEnd);
    size_t start = 0;
    while (true) {
      size_t slash = parent.find('/', start);
      resolved.push(parent.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  pending.clear();
  pushComponentsReversed(pending, link.linkTarget);
  while (!pending.empty()) {
    std::string_view component = pending.back();
    pending.pop_back();
    if (component.empty() || component == ".") continue;
    if (component == "..") {
      if (resolved.empty()) return ErrorCode::UnsafeLinkTarget;
      resolved.pop();
      continue;
    }
    resolved.push(component);
    int64_t found = index.find(resolved.hash(), resolved.text());
    if (found < 0) continue;
    const MemberView& next = views[found];
    if (!visited.insert(next.path).second) return {};  // a loop inside the archive is allowed
    if (++hops > kMaxLinkHops) return ErrorCode::UnsafeLinkTarget;
    resolved.pop();
    pushComponentsReversed(pending, next.linkTarget);
  }
  return {};
}

}  // namespace

bool linkTargetAcceptable(std::string_view target) {
  return !target.empty() && target.size() <= kMaxLinkTargetBytes && target.front() != '/' &&
         target.find('\0') == std::string_view::npos && isValidUtf8(target);
}

Status checkMemberLinks(std::span<const MemberView> views) {
  size_t linkCount = 0;
  for (const MemberView& view : views) linkCount += view.kind == kMemberKindSymlink;
  if (linkCount == 0) return {};
  LinkIndex index(views);

  for (const MemberView& view : views) {
    uint64_t hash = kHashStart;
    size_t from = 0;
    for (size_t slash = view.path.find('/'); slash != std::string_view::npos; slash = view.path.find('/', slash + 1)) {
      hash = continueHash(hash, view.path.substr(from, slash - from));
      from = slash;
      if (index.find(hash, view.path.substr(0, slash)) >= 0) return ErrorCode::LinkAsParent;
    }
  }

  ResolvedPath resolved;
  std::vector<std::string_view> pending;
  std::unordered_set<std::string_view> visited;
  for (const MemberView& view : views) {
    if (view.kind != kMemberKindSymlink) continue;
    VEX_TRY(resolveLink(index, views, view, resolved, pending, visited));
  }
  return {};
}

}  // namespace vex
