#include "pack/link_rules.h"

#include "core/utf8.h"
#include "pack/budget_array.h"
#include "pack/path_table.h"

namespace vex {
namespace {

constexpr uint8_t kLinkKind = 3;
constexpr size_t kMaxTargetBytes = 4096;
constexpr uint64_t kMaxHops = 4096;

bool isAcceptableTarget(std::string_view target) {
  return !target.empty() && target.size() <= kMaxTargetBytes && target.find('\0') == std::string_view::npos &&
         target[0] != '/' && isValidUtf8(target);
}

// Pushes the components of `text` so that the first one is popped first.
Status pushComponentsReversed(BudgetArray<std::string_view>& pending, std::string_view text) {
  size_t end = text.size();
  for (;;) {
    size_t slash = end == 0 ? std::string_view::npos : text.rfind('/', end - 1);
    size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    VEX_TRY(pending.push(text.substr(start, end - start)));
    if (slash == std::string_view::npos) return {};
    end = slash;
  }
}

// The lexical resolution of one link's target through the set's links.
class LinkResolver {
 public:
  LinkResolver(BudgetAllocator* budget, std::span<const MemberView> views, const PathTable& paths)
      : views_(views), paths_(paths), visited_(budget), resolved_(budget), ends_(budget), pending_(budget) {}

  Status resolve(size_t linkIndex) {
    const MemberView& link = views_[linkIndex];
    if (!isAcceptableTarget(link.linkTarget)) return ErrorCode::UnsafeLinkTarget;
    visited_.clear();
    VEX_TRY(visited_.assign(link.path, 1));
    uint64_t hops = 0;

    resolved_.clear();
    ends_.clear();
    size_t slash = link.path.rfind('/');
    if (slash != std::string_view::npos) {
      std::string_view parent = link.path.substr(0, slash);
      for (size_t start = 0;;) {
        size_t next = parent.find('/', start);
        VEX_TRY(appendComponent(parent.substr(start, next == std::string_view::npos ? next : next - start)));
        if (next == std::string_view::npos) break;
        start = next + 1;
      }
    }
    pending_.clear();
    VEX_TRY(pushComponentsReversed(pending_, link.linkTarget));

    while (!pending_.empty()) {
      std::string_view component = pending_.back();
      pending_.pop();
      if (component.empty() || component == ".") continue;
      if (component == "..") {
        if (ends_.empty()) return ErrorCode::UnsafeLinkTarget;
        dropComponent();
        continue;
      }
      VEX_TRY(appendComponent(component));
      const uint64_t* index = paths_.find(resolved_.view());
      if (index == nullptr || views_[*index].kind != kLinkKind) continue;
      const MemberView& through = views_[*index];
      bool inserted;
      VEX_TRY(visited_.insert(through.path, 1, inserted));
      // A loop inside the set is allowed: this resolution simply ends.
      if (!inserted) return {};
      if (++hops > kMaxHops) return ErrorCode::UnsafeLinkTarget;
      dropComponent();
      VEX_TRY(pushComponentsReversed(pending_, through.linkTarget));
    }
    return {};
  }

 private:
  Status appendComponent(std::string_view component) {
    if (!ends_.empty()) VEX_TRY(resolved_.append("/"));
    VEX_TRY(resolved_.append(component));
    return ends_.push(resolved_.size());
  }

  void dropComponent() {
    ends_.pop();
    size_t keep = ends_.empty() ? 0 : ends_.back();
    (void)resolved_.resize(keep);  // shrinking never allocates
  }

  std::span<const MemberView> views_;
  const PathTable& paths_;
  PathTable visited_;
  BudgetBuffer resolved_;
  BudgetArray<size_t> ends_;
  BudgetArray<std::string_view> pending_;
};

}  // namespace

Status checkMemberLinks(BudgetAllocator* budget, std::span<const MemberView> views) {
  // Without a link there is nothing to check, and no map is built.
  bool anyLink = false;
  for (const MemberView& view : views) anyLink = anyLink || view.kind == kLinkKind;
  if (!anyLink) return {};

  PathTable paths(budget);
  for (size_t i = 0; i < views.size(); ++i) VEX_TRY(paths.assign(views[i].path, i));

  // No member may lie below a link; checked for every member before any target.
  for (const MemberView& view : views) {
    for (size_t slash = view.path.find('/'); slash != std::string_view::npos; slash = view.path.find('/', slash + 1)) {
      const uint64_t* index = paths.find(view.path.substr(0, slash));
      if (index != nullptr && views[*index].kind == kLinkKind) return ErrorCode::LinkAsParent;
    }
  }

  LinkResolver resolver(budget, views, paths);
  for (size_t i = 0; i < views.size(); ++i) {
    if (views[i].kind == kLinkKind) VEX_TRY(resolver.resolve(i));
  }
  return {};
}

Status checkSourceLinks(BudgetAllocator* budget, std::span<const SourceEntry> entries) {
  bool anyLink = false;
  for (const SourceEntry& entry : entries) anyLink = anyLink || entry.kind == SourceKind::Symlink;
  if (!anyLink) return {};
  BudgetArray<MemberView> views(budget);
  VEX_TRY(views.reserve(entries.size()));
  for (const SourceEntry& entry : entries) {
    VEX_TRY(views.push(MemberView{entry.memberPath, entry.linkTarget, static_cast<uint8_t>(entry.kind)}));
  }
  return checkMemberLinks(budget, std::span<const MemberView>(views.data(), views.size()));
}

}  // namespace vex
