#include "container/member_links.h"

#include <algorithm>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/utf8.h"

namespace vex {
namespace {

constexpr size_t kMaxLinkHops = 4096;
constexpr uint32_t kRootNode = 0;
constexpr uint32_t kNoLink = UINT32_MAX;

// Member paths as a tree of components: a resolved prefix is one node, so
// appending, removing and looking up a component each cost one hash probe.
// Only the paths of links (and their ancestors) are entered up front; the
// nodes a resolution walks through elsewhere are added as it goes.
class PathTree {
 public:
  PathTree() : parents_{kRootNode}, links_{kNoLink} {}

  uint32_t child(uint32_t parent, std::string_view name) {
    auto [it, added] = children_.try_emplace(Key{parent, name}, static_cast<uint32_t>(parents_.size()));
    if (added) {
      parents_.push_back(parent);
      links_.push_back(kNoLink);
    }
    return it->second;
  }
  // The existing child, or kNoLink.
  uint32_t find(uint32_t parent, std::string_view name) const {
    auto it = children_.find(Key{parent, name});
    return it == children_.end() ? kNoLink : it->second;
  }
  uint32_t parent(uint32_t node) const { return parents_[node]; }
  uint32_t link(uint32_t node) const { return links_[node]; }
  void setLink(uint32_t node, uint32_t link) { links_[node] = link; }

  // The node of `path`, entered with all its ancestors.
  uint32_t enter(std::string_view path) {
    uint32_t node = kRootNode;
    size_t start = 0;
    while (true) {
      size_t slash = path.find('/', start);
      node = child(node, path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) return node;
      start = slash + 1;
    }
  }

 private:
  struct Key {
    uint32_t parent;
    std::string_view name;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& key) const {
      return std::hash<std::string_view>{}(key.name) ^ (uint64_t{key.parent} * 0x9E3779B97F4A7C15ULL);
    }
  };
  std::unordered_map<Key, uint32_t, KeyHash> children_;
  std::vector<uint32_t> parents_;
  std::vector<uint32_t> links_;
};

// Pushes the components of `path` so that the first one is taken first.
template <typename Pending>
void pushComponentsReversed(std::vector<Pending>& pending, std::string_view path) {
  size_t end = path.size();
  while (true) {
    size_t slash = path.rfind('/', end == 0 ? 0 : end - 1);
    if (end == 0 || slash == std::string_view::npos) {
      pending.push_back(Pending{path.substr(0, end), kNoLink});
      return;
    }
    pending.push_back(Pending{path.substr(slash + 1, end - slash - 1), kNoLink});
    end = slash;
  }
}

// Resolves link targets lexically through the set's own links. A link met
// again while its own target is still being resolved is a loop, which the
// archive may hold: such a link can never be followed, so the walk ends
// there without error. A link met again after its target was resolved is no
// loop and is followed once more. Each link's outcome is remembered, so a
// link is expanded at most once over the whole check however many links
// lead through it.
class LinkResolver {
 public:
  explicit LinkResolver(std::span<const MemberView> views) : views_(views) {
    std::unordered_map<std::string_view, uint32_t> standing;
    standing.reserve(views.size());
    for (uint32_t i = 0; i < views.size(); ++i) standing[views[i].path] = i;
    for (const auto& [path, index] : standing) {
      if (views[index].kind != kMemberKindSymlink) continue;
      uint32_t node = tree_.enter(path);
      tree_.setLink(node, static_cast<uint32_t>(links_.size()));
      links_.push_back(Link{index, node});
    }
    memo_.resize(links_.size());
    onStack_.resize(links_.size(), 0);
  }

  // The parent rule: no member below a member that is a link. The view of
  // the first link found above another member, or kNoLink.
  uint32_t linkAboveAny() const {
    for (const MemberView& view : views_) {
      uint32_t node = kRootNode;
      size_t start = 0;
      for (size_t slash = view.path.find('/'); slash != std::string_view::npos; slash = view.path.find('/', start)) {
        node = tree_.find(node, view.path.substr(start, slash - start));
        if (node == kNoLink) break;
        if (tree_.link(node) != kNoLink) return links_[tree_.link(node)].view;
        start = slash + 1;
      }
    }
    return kNoLink;
  }

  Status resolve(uint32_t viewIndex) {
    const MemberView& view = views_[viewIndex];
    uint32_t node = tree_.enter(view.path);
    uint32_t link = tree_.link(node);
    if (link != kNoLink && links_[link].view == viewIndex) {
      if (memo_[link].state != Outcome::Unknown) return {};
      return walk(tree_.parent(node), link, view.linkTarget, true);
    }
    // A view whose path a later view took over: resolved on its own, its
    // path counting as being resolved, with nothing remembered.
    return walk(tree_.parent(node), link, view.linkTarget, false);
  }

 private:
  enum class Outcome : uint8_t { Unknown, Resolved, Loops };
  struct Link {
    uint32_t view;
    uint32_t node;
  };
  struct Memo {
    Outcome state = Outcome::Unknown;
    uint32_t node = kRootNode;  // Resolved: where the target leads
    uint64_t hops = 0;          // hops taken inside (Loops: at most this many before the loop shows)
  };
  struct Pending {
    std::string_view component;
    uint32_t endOf;  // a link whose target ends here, or kNoLink for a component
  };
  struct Frame {
    uint32_t link;
    uint64_t hopsAtStart;
  };

  void enterLink(uint32_t link, std::string_view target) {
    frames_.push_back(Frame{link, hops_});
    onStack_[link] = 1;
    pending_.push_back(Pending{{}, link});
    pushComponentsReversed(pending_, target);
  }

  // The walk ends in a loop seen after `total` hops; `loopFrame` is the frame
  // of the link met again (frames_.size() when the loop lies inside a link
  // already known to loop). Every link being resolved loops too: those from
  // the bottom up to the one met again see it after exactly their share of
  // the hops, those above it after no more than that link's share.
  void rememberLoop(uint64_t total, size_t loopFrame) {
    for (size_t i = 0; i < frames_.size(); ++i) {
      memo_[frames_[i].link] = Memo{Outcome::Loops, kRootNode, total - frames_[std::min(i, loopFrame)].hopsAtStart};
    }
  }

  Status walk(uint32_t node, uint32_t self, std::string_view target, bool remember) {
    hops_ = 0;
    pending_.clear();
    frames_.clear();
    if (self != kNoLink && remember) {
      enterLink(self, target);
    } else {
      if (self != kNoLink) {
        frames_.push_back(Frame{self, 0});
        onStack_[self] = 1;
      }
      pushComponentsReversed(pending_, target);
    }
    Status status = run(node, remember);
    for (const Frame& frame : frames_) onStack_[frame.link] = 0;
    return status;
  }

  Status run(uint32_t node, bool remember) {
    while (!pending_.empty()) {
      Pending item = pending_.back();
      pending_.pop_back();
      if (item.endOf != kNoLink) {
        uint64_t start = frames_.back().hopsAtStart;
        frames_.pop_back();
        onStack_[item.endOf] = 0;
        if (remember) memo_[item.endOf] = Memo{Outcome::Resolved, node, hops_ - start};
        continue;
      }
      std::string_view component = item.component;
      if (component.empty() || component == ".") continue;
      if (component == "..") {
        if (node == kRootNode) return ErrorCode::UnsafeLinkTarget;
        node = tree_.parent(node);
        continue;
      }
      node = tree_.child(node, component);
      uint32_t link = tree_.link(node);
      if (link == kNoLink) continue;
      if (onStack_[link]) {
        if (remember) {
          size_t loopFrame = 0;
          while (frames_[loopFrame].link != link) ++loopFrame;
          rememberLoop(hops_, loopFrame);
        }
        return {};
      }
      node = tree_.parent(node);
      if (++hops_ > kMaxLinkHops) return ErrorCode::UnsafeLinkTarget;
      const Memo& known = memo_[link];
      if (remember && known.state == Outcome::Resolved) {
        hops_ += known.hops;
        if (hops_ > kMaxLinkHops) return ErrorCode::UnsafeLinkTarget;
        node = known.node;
        continue;
      }
      if (remember && known.state == Outcome::Loops) {
        if (hops_ + known.hops > kMaxLinkHops) return ErrorCode::UnsafeLinkTarget;
        rememberLoop(hops_ + known.hops, frames_.size());
        return {};
      }
      enterLink(link, views_[links_[link].view].linkTarget);
    }
    return {};
  }

  std::span<const MemberView> views_;
  PathTree tree_;
  std::vector<Link> links_;
  std::vector<Memo> memo_;
  std::vector<uint8_t> onStack_;
  std::vector<Pending> pending_;
  std::vector<Frame> frames_;
  uint64_t hops_ = 0;
};

}  // namespace

bool linkTargetAcceptable(std::string_view target) {
  return !target.empty() && target.size() <= kMaxLinkTargetBytes && target.front() != '/' &&
         target.find('\0') == std::string_view::npos && isValidUtf8(target);
}

Status checkMemberLinks(std::span<const MemberView> views, size_t* offender) {
  size_t linkCount = 0;
  for (const MemberView& view : views) linkCount += view.kind == kMemberKindSymlink;
  if (linkCount == 0) return {};
  auto fail = [offender](size_t index, ErrorCode error) {
    if (offender != nullptr) *offender = index;
    return error;
  };
  LinkResolver resolver(views);
  if (uint32_t parent = resolver.linkAboveAny(); parent != kNoLink) return fail(parent, ErrorCode::LinkAsParent);
  for (uint32_t i = 0; i < views.size(); ++i) {
    if (views[i].kind == kMemberKindSymlink && !linkTargetAcceptable(views[i].linkTarget)) {
      return fail(i, ErrorCode::UnsafeLinkTarget);
    }
  }
  for (uint32_t i = 0; i < views.size(); ++i) {
    if (views[i].kind != kMemberKindSymlink) continue;
    if (Status resolved = resolver.resolve(i); !resolved) return fail(i, resolved.error());
  }
  return {};
}

}  // namespace vex
