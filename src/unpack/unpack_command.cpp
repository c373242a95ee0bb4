#include "unpack/unpack_command.h"

#include <sys/stat.h>

#include "container/load_manifest.h"
#include "container/manifest_tree.h"
#include "container/open_archive.h"
#include "core/cancel.h"
#include "core/failure_detail.h"
#include "core/path_rules.h"
#include "core/progress_hooks.h"
#include "core/publication.h"
#include "read/member_table.h"
#include "read/test_engine.h"
#include "unpack/destination_probe.h"
#include "unpack/extract_members.h"
#include "unpack/stage_directory.h"
#include "unpack/stage_durability.h"

namespace vex {
namespace {

constexpr uint32_t kNewDirectoryMode = 0777;

Status checkSelection(const ReadOptions& options) {
  VEX_TRY(validatePatterns(options.includePatterns, options.excludePatterns));
  for (std::string_view path : options.members) VEX_TRY(checkRelativePath(path));
  return {};
}

// The extraction record of this run, put back to its initial values on every
// way out.
class ExtractionRun {
 public:
  ExtractionRun(const ReadOptions& options, MetadataProfile profile, BudgetAllocator& budget) {
    resetExtractionContext();
    ExtractionContext& context = ActiveExtraction;
    context.profile = profile;
    context.budget = &budget;
    context.members = options.members;
    context.patterns.include = options.includePatterns;
    context.patterns.exclude = options.excludePatterns;
    context.selectionActive = options.namesMembers();
    context.matched.assign(options.members.size(), 0);
  }
  ~ExtractionRun() { resetExtractionContext(); }
  ExtractionRun(const ExtractionRun&) = delete;
  ExtractionRun& operator=(const ExtractionRun&) = delete;
};

// After a stage was filled: every exact path found, and something admitted
// when there was something to admit.
Status checkSelectionOutcome() {
  const ExtractionContext& context = ActiveExtraction;
  if (!context.selectionActive) return {};
  for (size_t i = 0; i < context.members.size(); ++i) {
    if (context.matched[i]) continue;
    recordFailureDetail(context.members[i]);
    return ErrorCode::SelectorNotFound;
  }
  if (context.membersConsidered > 0 && context.membersAdmitted == 0) return ErrorCode::SelectionEmpty;
  return {};
}

// The mode a plain mkdir gives a directory under the process's umask.
uint32_t plainDirectoryMode() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return kNewDirectoryMode & ~static_cast<uint32_t>(mask);
}

std::string joinPath(std::string_view directory, std::string_view name) {
  std::string joined(directory);
  if (joined.back() != '/') joined.push_back('/');
  joined.append(name);
  return joined;
}

// Everything one run reads before it decides on a road.
struct ArchiveInHand {
  OpenedArchive opened;
  Manifest manifest;
  std::string_view storage;
};

Result<ArchiveInHand> openForUnpack(BudgetAllocator& budget, const SystemIo& io, std::string_view archivePath,
                                    uint64_t entryLimit) {
  ArchiveInHand archive;
  archive.opened = VEX_TRY(openArchive(&budget, io, archivePath));
  archive.manifest = VEX_TRY(loadManifest(&budget, archive.opened.manifest.view()));
  archive.opened.manifest.reset();
  const JsonValue& root = archive.manifest.root();
  if (!root.isObject()) return ErrorCode::ExpectedObject;
  archive.storage = VEX_TRY(manifestStorageWord(root));
  loadManifestProfile(root);
  if (countManifestMembers(root) > entryLimit) return ErrorCode::EntryLimitExceeded;
  return archive;
}

class UnpackRun {
 public:
  UnpackRun(const SystemIo& io, std::string_view archivePath, std::string_view destinationPath, bool overwrite,
            uint64_t entryLimit, BudgetAllocator& budget, CommitStates& states, ArchiveInHand& archive)
      : io_(io), archivePath_(archivePath), destinationPath_(destinationPath), overwrite_(overwrite),
        entryLimit_(entryLimit), budget_(budget), states_(states), archive_(archive) {}

  Result<ExtractionCounts> intoStage(PinnedDestination& destination, uint32_t publishedRootMode);
  Result<ExtractionCounts> inPlace(PinnedDestination& destination, const ReadOptions& options);

 private:
  Result<ExtractionCounts> extractInto(const ExtractionTarget& target) {
    return extractMembers(budget_, io_, archivePath_, archive_.manifest.root(), archive_.opened.manifestStart,
                          archive_.storage, target, overwrite_, entryLimit_);
  }
  Result<ExtractionCounts> fillAndPublishStage(StageDirectory& stage, const DestinationParents& parents,
                                               std::string_view base, uint32_t publishedRootMode);

  const SystemIo& io_;
  std::string_view archivePath_;
  std::string_view destinationPath_;
  bool overwrite_;
  uint64_t entryLimit_;
  BudgetAllocator& budget_;
  CommitStates& states_;
  ArchiveInHand& archive_;
};

Result<ExtractionCounts> UnpackRun::intoStage(PinnedDestination& destination, uint32_t publishedRootMode) {
  // The last missing component is the destination's own name; the others
  // are parents made for it, which go again when the unpack fails.
  std::string_view base = destination.missing.back();
  DestinationParents parents(io_);
  auto outcome = [&]() -> Result<ExtractionCounts> {
    VEX_TRY(namingOutput(parents.make(destination), destinationPath_));
    StageDirectory stage(io_);
    if (Status created = namingOutput(stage.create(parents.holder(), base), destinationPath_); !created) {
      // A stage that was made and could not be taken back is reported.
      if (stage.leftBehind()) {
        states_.publication = Publication::NotCommitted;
        states_.cleanup = Cleanup::Incomplete;
      }
      return created.error();
    }
    ActiveExtraction.stageActive = true;
    states_.publication = Publication::NotCommitted;

    auto published = fillAndPublishStage(stage, parents, base, publishedRootMode);
    if (published) return published;
    setProgressPhase(ProgressPhase::Cleanup);
    states_.cleanup = stage.remove() ? Cleanup::Complete : Cleanup::Incomplete;
    return published;
  }();
  if (!outcome && states_.publication != Publication::Committed && states_.cleanup != Cleanup::Incomplete) {
    parents.takeBack();
  }
  return outcome;
}

Result<ExtractionCounts> UnpackRun::fillAndPublishStage(StageDirectory& stage, const DestinationParents& parents,
                                                        std::string_view base, uint32_t publishedRootMode) {
  const std::string holderPath = destinationHolderPath(destinationPath_);
  const std::string stagePath = joinPath(holderPath, stage.name());
  ExtractionCounts counts = VEX_TRY(extractInto(ExtractionTarget{stage.fd(), stagePath}));
  VEX_TRY(checkSelectionOutcome());
  setProgressPhase(ProgressPhase::Commit);
  // The tree comes into view with the mode a plain mkdir would have given
  // it, and only once its contents reached storage.
  VEX_TRY(namingOutput(io_.fchmod(stage.fd(), publishedRootMode), destinationPath_));
  bool flushed = flushStage(io_, stage.fd());
  // The last moment a signal can still keep the tree out of view.
  VEX_TRY(pollCancellation());
  // The tree appears only where the destination's path still leads.
  VEX_TRY(namingOutput(checkStillLeadsTo(io_, holderPath, parents.holder()), destinationPath_));
  VEX_TRY(namingOutput(stage.publish(base), destinationPath_));
  states_.publication = Publication::Committed;
  states_.cleanup = Cleanup::Complete;
  bool synchronized = flushed && syncDirectory(io_, parents.holder());
  states_.durability = synchronized ? Durability::Synchronized : Durability::Uncertain;
  return counts;
}

Result<ExtractionCounts> UnpackRun::inPlace(PinnedDestination& destination, const ReadOptions& options) {
  if (ActiveExtraction.selectionActive && !options.members.empty()) {
    // An exact path that names nothing fails before anything is written.
    VEX_TRY(loadMemberTable(&budget_, io_, archivePath_, options.entryLimit, memberSelectionFrom(options)));
  }
  setProgressPhase(ProgressPhase::Verify);
  TestReport test = VEX_TRY(runArchiveTest(budget_, io_, archivePath_, 1, false, entryLimit_));
  if (!test.ok) return ErrorCode::ArchiveTestFailed;
  states_.publication = Publication::NotCommitted;
  ExtractionCounts counts = VEX_TRY(extractInto(ExtractionTarget{destination.deepest.get(), destinationPath_}));
  // Everything went into the directory pinned at the start; the run says so
  // when the path no longer leads there.
  VEX_TRY(namingOutput(checkStillLeadsTo(io_, destinationPath_, destination.deepest.get()), destinationPath_));
  setProgressPhase(ProgressPhase::Commit);
  states_.publication = Publication::Committed;
  states_.cleanup = Cleanup::Complete;
  states_.durability = Durability::NotPromised;
  return counts;
}

}  // namespace

Result<UnpackReport> unpackArchive(const SystemIo& io, std::string_view archivePath, std::string_view destinationPath,
                                   bool overwrite, const ReadOptions& options) {
  CommitStates privateStates;
  CommitStates& states = options.commitStates != nullptr ? *options.commitStates : privateStates;
  if (options.memoryLimit == 0) return ErrorCode::InvalidMemoryLimit;
  if (options.spoolLimit == 0) return ErrorCode::InvalidSpoolLimit;
  BudgetAllocator budget(options.memoryLimit, options.spoolLimit);
  MetadataProfile profile = VEX_TRY(parseMetadataProfile(options.metadataProfile));
  if (options.namesMembers()) VEX_TRY(checkSelection(options));
  // Read before any thread of this run exists: umask() reads by setting.
  const uint32_t publishedRootMode = plainDirectoryMode();

  ExtractionRun run(options, profile, budget);
  std::string_view storage = "chunked";
  auto outcome = [&]() -> Result<ExtractionCounts> {
    ArchiveInHand archive = VEX_TRY(openForUnpack(budget, io, archivePath, options.entryLimit));
    storage = archive.storage;
    // The destination is walked once; both roads work from its handles.
    PinnedDestination destination = VEX_TRY(pinDestination(io, destinationPath));
    UnpackRun road(io, archivePath, destinationPath, overwrite, options.entryLimit, budget, states, archive);
    if (destination.state == DestinationState::Absent) return road.intoStage(destination, publishedRootMode);
    return road.inPlace(destination, options);
  }();
  const ExtractionContext& context = ActiveExtraction;
  if (!outcome) {
    // An in-place run that already moved something into the destination
    // changed it.
    if (states.publication == Publication::NotCommitted && !context.stageActive &&
        context.publicationCount.load() != 0) {
      states.publication = Publication::Committed;
    }
    return budget.reportedError(outcome.error());
  }
  UnpackReport report;
  report.archivePath = archivePath;
  report.destinationPath = destinationPath;
  report.storage = storage;
  report.chunks = outcome->chunks;
  report.files = outcome->files;
  report.fileBytes = outcome->fileBytes;
  report.symlinks = outcome->symlinks;
  report.profile = profile;
  report.states = states;
  report.membersTotal = context.membersConsidered;
  report.membersSelected = context.membersAdmitted;
  report.ok = true;
  report.selectionApplied = context.selectionActive;
  return report;
}

}  // namespace vex
