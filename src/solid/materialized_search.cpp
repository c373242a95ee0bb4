#include "solid/materialized_search.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>

#include "container/archive_format.h"
#include "container/solid_manifest_writer.h"
#include "core/ordered_jobs.h"
#include "core/cancel.h"
#include "core/varint.h"
#include "pipeline/chunk_search.h"
#include "solid/delimited_transform.h"
#include "solid/solid_frame.h"
#include "solid/solid_stream_writer.h"
#include "solid/structured_jsonl_stream.h"
#include "solid/structured_text_source_stream.h"

namespace vex {
namespace {

constexpr size_t kMaxZstdLevels = 4;
constexpr uint64_t kBrotliStreamLimit = 16777216;  // quality 11 is too slow beyond this

// A representation built in memory: the bytes that are compressed, and the
// length and SHA-256 of the plain stream they stand for (the same bytes for
// the plain streams).
struct BuiltRepresentation {
  BudgetBuffer bytes;
  uint64_t rawSize = 0;
  uint8_t rawDigest[kSha256Bytes] = {};
};

// One representation the search tries, in the order of the table below.
// Each is one row: adding a representation is adding its row.
struct SolidRepresentation {
  std::string_view id;
  std::string_view streamWord;  // the manifest's "solid_stream"
  bool listEntries = false;     // the manifest lists the entries
  // The frame kind of each codec's candidates; an empty brotli kind means
  // no brotli candidate.
  std::string_view zstdFrame;
  std::string_view xzFrame;
  std::string_view brotliFrame;
  // Whether the xz and brotli candidates pass the objective's gate too.
  bool gateEveryCodec = true;
  // The longest stream the xz candidate takes under a policy; none when
  // null.
  uint64_t (*largestXzStream)(std::string_view policy);
  bool (*applies)(const SolidGroupInputs& inputs);
  // The representation, or nothing when the input has none.
  Result<std::optional<BuiltRepresentation>> (*build)(BudgetAllocator* budget, const SolidGroupInputs& inputs);
};

// The most bytes a plain stream of `inputs` can take, so that it is built
// in one block rather than by doubling.
uint64_t plainStreamBound(const SolidGroupInputs& inputs) {
  uint64_t bound = 16 + kMaxVarintBytes + inputs.contentBytes;
  for (const SourceEntry& entry : inputs.entries) {
    bound += 1 + 4 * kMaxVarintBytes + entry.memberPath.size() + entry.linkTarget.size();
  }
  return bound;
}

Result<std::optional<BuiltRepresentation>> buildPlainStream(BudgetAllocator* budget, const SolidGroupInputs& inputs,
                                                            SolidStreamKind kind) {
  BuiltRepresentation built;
  built.bytes = BudgetBuffer(budget);
  VEX_TRY(built.bytes.reserve(plainStreamBound(inputs)));
  BufferTextSink sink(built.bytes);
  const SolidStreamFacts facts = VEX_TRY(writeSolidStream(inputs.io, budget, kind, inputs.entries, inputs.profile, sink));
  built.rawSize = facts.rawSize;
  std::memcpy(built.rawDigest, facts.digest, sizeof built.rawDigest);
  return std::optional<BuiltRepresentation>(std::move(built));
}

// A structured container stands for the entry stream it decodes to: the
// manifest describes that stream, the payload holds the container.
Result<std::optional<BuiltRepresentation>> adoptContainer(std::optional<StructuredContainerBuild> build) {
  if (!build) return std::optional<BuiltRepresentation>();
  BuiltRepresentation built;
  built.bytes = std::move(build->container);
  built.rawSize = build->entriesLength;
  std::memcpy(built.rawDigest, build->entriesDigest, sizeof built.rawDigest);
  return std::optional<BuiltRepresentation>(std::move(built));
}

// The container in the first dialect whose files all read as tables of it.
Result<std::optional<BuiltRepresentation>> buildDelimited(BudgetAllocator* budget, const SolidGroupInputs& inputs) {
  for (const DelimitedDialectChoice& choice : delimitedDialects()) {
    std::optional<StructuredContainerBuild> build =
        VEX_TRY(buildStructuredDelimitedStream(budget, inputs.io, inputs.entries, inputs.profile, choice.dialect));
    if (build) return adoptContainer(std::move(build));
  }
  return std::optional<BuiltRepresentation>();
}

bool always(const SolidGroupInputs&) { return true; }
bool holdsOneFileInItsDirectory(const SolidGroupInputs& inputs) { return compactStreamApplies(inputs.entries); }
bool holdsNoLink(const SolidGroupInputs& inputs) {
  return std::none_of(inputs.entries.begin(), inputs.entries.end(),
                      [](const SourceEntry& entry) { return entry.kind == SourceKind::Symlink; });
}

// xz at preset 9e is slow on large containers: beyond 64 MiB only the
// "maximum" policy pays for it, and never beyond 256 MiB.
uint64_t largestJsonlXzStream(std::string_view policy) {
  return policy == "maximum" ? uint64_t{268435456} : uint64_t{67108864};
}

constexpr std::string_view kZstdFrame = "SOLID_ZSTD_FRAME";
constexpr std::string_view kXzFrame = "SOLID_XZ_FRAME";
constexpr std::string_view kBrotliFrame = "SOLID_BR_FRAME";
constexpr std::string_view kJsonlFrame = "STRUCT_JSONL";
constexpr std::string_view kDelimitedFrame = "STRUCT_CSV";
constexpr std::string_view kTextSourceFrame = "TEXT_SOURCE";

constexpr size_t kJsonlRepresentation = 1;
const std::array<SolidRepresentation, 6> kRepresentations{{
    {"solid.data-v1", "data-v1", true, kZstdFrame, kXzFrame, kBrotliFrame, true, nullptr, always,
     [](BudgetAllocator* budget, const SolidGroupInputs& inputs) {
       return buildPlainStream(budget, inputs, SolidStreamKind::Data);
     }},
    {"structured.jsonl", "entries-v2", false, kJsonlFrame, kJsonlFrame, {}, true, largestJsonlXzStream, always,
     [](BudgetAllocator* budget, const SolidGroupInputs& inputs) -> Result<std::optional<BuiltRepresentation>> {
       return adoptContainer(VEX_TRY(buildStructuredJsonlStream(budget, inputs.io, inputs.entries, inputs.profile)));
     }},
    {"structured.delimited", "entries-v2", false, kDelimitedFrame, kDelimitedFrame, kDelimitedFrame, false, nullptr,
     holdsNoLink, buildDelimited},
    {"structured.text-source", "entries-v2", false, kTextSourceFrame, kTextSourceFrame, kTextSourceFrame, false,
     nullptr, always,
     [](BudgetAllocator* budget, const SolidGroupInputs& inputs) -> Result<std::optional<BuiltRepresentation>> {
       return adoptContainer(
           VEX_TRY(buildStructuredTextSourceStream(budget, inputs.io, inputs.entries, inputs.profile)));
     }},
    {"solid.entries-v2-compact", "entries-v2", false, kZstdFrame, kXzFrame, kBrotliFrame, true, nullptr,
     holdsOneFileInItsDirectory,
     [](BudgetAllocator* budget, const SolidGroupInputs& inputs) {
       return buildPlainStream(budget, inputs, SolidStreamKind::Compact);
     }},
    {"solid.entries-v2", "entries-v2", false, kZstdFrame, kXzFrame, kBrotliFrame, true, nullptr, always,
     [](BudgetAllocator* budget, const SolidGroupInputs& inputs) {
       return buildPlainStream(budget, inputs, SolidStreamKind::Entries);
     }},
}};

// One codec setting of a representation's candidates.
struct Recipe {
  SolidFrameCodec codec;
  uint8_t level;  // the zstd level
};

constexpr size_t kMaxRecipes = kMaxZstdLevels + 2;
constexpr size_t kMaxCandidates = kRepresentations.size() * kMaxRecipes;
static_assert(kMaxCandidates <= OrderedJobs::kMaxJobs);

// A representation while candidates of it are still to be decided.
struct HeldRepresentation {
  const SolidRepresentation* row = nullptr;
  BuiltRepresentation stream;
  size_t undecided = 0;
};

// The compression of one candidate, on a worker, within the memory its
// codec can need at most.
class CompressionJob : public BudgetedJob {
 public:
  void run(BudgetAllocator* budget) override { payload = encodeSolidFrame(budget, stream, codec, level); }

  std::string_view stream;
  SolidFrameCodec codec = SolidFrameCodec::Zstd;
  uint8_t level = 0;
  Result<BudgetBuffer> payload{ErrorCode::Unexpected};
};

// One candidate in the order the search offers it.
struct CandidateSlot {
  HeldRepresentation* representation = nullptr;
  Recipe recipe{};
  std::string_view recipeId;
  bool admitted = false;  // by the objective's gate
  CompressionJob job;
};

// The candidates are compressed concurrently, but every decision the search
// makes (which candidate starts, which one is skipped for want of memory,
// which one wins, what the trace and the ledger record) is taken by this
// thread in a fixed order on figures that only this thread changes, so the
// archive and the reports are those of a search trying one candidate after
// the other, whatever the number of workers and however long each takes:
// - candidates start in a fixed order, each once its memory can be
//   reserved: a representation's xz and brotli candidates first, then its
//   zstd levels from the highest, so that the longest compressions begin
//   soonest;
// - candidates are decided in the order of the candidate list: the manifest
//   built, the keep-best rule applied, the trace written, their memory
//   given back;
// - a candidate that cannot start while none is running is skipped;
// - the next representation is built only once every candidate before it
//   has started, and a build that finds no room waits for a candidate (the
//   one started last, or with none running the oldest undecided) and tries
//   again.
class MaterializedSearch {
 public:
  MaterializedSearch(BudgetAllocator* budget, const SolidGroupInputs& inputs, SolidTrace& trace,
                     std::span<const uint8_t> levels)
      : budget_(budget),
        inputs_(inputs),
        trace_(trace),
        levels_(levels),
        jobs_(budget, inputs.io.cpuCount(), inputs.io.threadStackSize()),
        manifestMemory_(solidManifestMemoryBound(inputs)) {}

  Status tryRepresentation(const SolidRepresentation& representation) {
    if (!objectiveTriesRepresentation(trace_.objective(), representation.id) || !representation.applies(inputs_)) {
      return {};
    }
    while (!jobs_.everyEntryStarted()) VEX_TRY(makeProgress());
    if (Status cancelled = pollCancellation(); !cancelled.ok()) {
      // The candidates under way see the signal too; deciding them first
      // records those that had begun, as a search of one at a time would.
      VEX_TRY(finish());
      return cancelled;
    }
    auto built = representation.build(budget_, inputs_);
    while (!built && isResourceShortage(built.error()) && decided_ < queued_) {
      VEX_TRY(makeProgress());
      built = representation.build(budget_, inputs_);
    }
    if (!built && isResourceShortage(built.error())) return skipEveryCandidate(representation);
    if (!built) return built.error();
    if (!built->has_value()) return {};
    return tryBuilt(representation, std::move(**built));
  }

  // Queues the candidates of a representation already built; the search
  // holds the stream until its last candidate is decided.
  Status tryBuilt(const SolidRepresentation& representation, BuiltRepresentation&& stream) {
    HeldRepresentation& held = held_[heldCount_++];
    held.row = &representation;
    held.stream = std::move(stream);
    const size_t first = queued_;
    for (const Recipe& recipe : recipesFor(representation, held.stream)) {
      if (recipe.codec == SolidFrameCodec::Brotli && representation.brotliFrame.empty()) continue;
      CandidateSlot& slot = slots_[queued_++];
      const SolidFrameForm form = solidFrameForm(recipe.codec, recipe.level);
      slot.representation = &held;
      slot.recipe = recipe;
      slot.recipeId = codecRecipeId(form.payloadCodec, form.level);
      slot.admitted = (recipe.codec != SolidFrameCodec::Zstd && !representation.gateEveryCodec) ||
                      trace_.admits(representation.id, slot.recipeId);
      slot.job.stream = held.stream.bytes.view();
      slot.job.codec = recipe.codec;
      slot.job.level = recipe.level;
      jobs_.add(slot.admitted ? &slot.job : nullptr,
                solidFrameMemory(recipe.codec, recipe.level, held.stream.bytes.size()));
      ++held.undecided;
    }
    // Starting order: xz and brotli (the recipes after the zstd levels),
    // then the zstd levels from the last.
    for (size_t i = first; i < queued_; ++i) {
      if (slots_[i].recipe.codec != SolidFrameCodec::Zstd) jobs_.startAfterOthers(i);
    }
    for (size_t i = queued_; i-- > first;) {
      if (slots_[i].recipe.codec == SolidFrameCodec::Zstd) jobs_.startAfterOthers(i);
    }
    if (held.undecided == 0) held.stream.bytes.reset();
    jobs_.startWhatFits();
    return {};
  }

  Status finish() {
    while (decided_ < queued_) VEX_TRY(decideOldest());
    return {};
  }

  SolidIncumbent takeIncumbent() { return std::move(incumbent_); }

 private:
  std::span<const Recipe> recipesFor(const SolidRepresentation& representation, const BuiltRepresentation& stream) {
    recipeCount_ = 0;
    for (uint8_t level : levels_) recipes_[recipeCount_++] = Recipe{SolidFrameCodec::Zstd, level};
    if (representation.largestXzStream == nullptr ||
        stream.bytes.size() <= representation.largestXzStream(inputs_.policy)) {
      recipes_[recipeCount_++] = Recipe{SolidFrameCodec::Xz, 0};
    }
    if (stream.bytes.size() <= kBrotliStreamLimit) recipes_[recipeCount_++] = Recipe{SolidFrameCodec::Brotli, 0};
    return std::span<const Recipe>(recipes_.data(), recipeCount_);
  }

  std::string_view frameKindOf(const SolidRepresentation& representation, SolidFrameCodec codec) {
    switch (codec) {
      case SolidFrameCodec::Xz: return representation.xzFrame;
      case SolidFrameCodec::Brotli: return representation.brotliFrame;
      case SolidFrameCodec::Zstd: break;
    }
    return representation.zstdFrame;
  }

  // A representation that could not be held in memory: each candidate the
  // objective would have tried is recorded as skipped, after every earlier
  // candidate was decided.
  Status skipEveryCandidate(const SolidRepresentation& representation) {
    VEX_TRY(finish());
    BuiltRepresentation none;
    for (const Recipe& recipe : recipesFor(representation, none)) {
      if (recipe.codec == SolidFrameCodec::Brotli && representation.brotliFrame.empty()) continue;
      const SolidFrameForm form = solidFrameForm(recipe.codec, recipe.level);
      const std::string_view recipeId = codecRecipeId(form.payloadCodec, form.level);
      if (!VEX_TRY(admitted(representation, recipe, recipeId))) continue;
      VEX_TRY(trace_.recordSkipped(VEX_TRY(trace_.candidateId(representation.id, recipeId))));
    }
    return {};
  }

  Result<bool> admitted(const SolidRepresentation& representation, const Recipe& recipe,
                        std::string_view recipeId) {
    if (recipe.codec != SolidFrameCodec::Zstd && !representation.gateEveryCodec) return true;
    return trace_.admit(representation.id, recipeId);
  }

  // Frees memory for what waits: the candidate started last ends (and keeps
  // only its payload), or, with none running, the oldest is decided.
  // Decisions need the room of a manifest, as much as an xz candidate, so
  // they wait while other work can still start.
  Status makeProgress() {
    if (!jobs_.endNextRunning()) VEX_TRY(decideOldest());
    jobs_.startWhatFits();
    return {};
  }

  // Decides the oldest undecided candidate.
  Status decideOldest() {
    CandidateSlot& slot = slots_[decided_];
    const bool ran = jobs_.runToEnd(decided_);
    Status decided = decide(slot, ran);
    if (slot.job.payload) slot.job.payload->reset();
    jobs_.release(decided_);
    if (--slot.representation->undecided == 0) slot.representation->stream.bytes.reset();
    ++decided_;
    VEX_TRY(decided);
    jobs_.startWhatFits();
    return {};
  }

  Status decide(CandidateSlot& slot, bool ran) {
    const SolidRepresentation& representation = *slot.representation->row;
    if (!VEX_TRY(admitted(representation, slot.recipe, slot.recipeId))) return {};
    const std::string_view id = VEX_TRY(trace_.candidateId(representation.id, slot.recipeId));
    if (!ran) {
      VEX_TRY(trace_.start(id));
      return trace_.recordSkipped(id);  // no room even alone
    }
    VEX_TRY(trace_.startedAhead(id));
    Result<BudgetBuffer>& payload = slot.job.payload;
    if (!payload) return trace_.settleFailure(id, payload.error(), slot.recipe.codec != SolidFrameCodec::Zstd);

    makeRoomForManifest(slot);
    const SolidFrameForm form = solidFrameForm(slot.recipe.codec, slot.recipe.level);
    const BuiltRepresentation& stream = slot.representation->stream;
    const SolidCandidateStream described{representation.streamWord, representation.listEntries, stream.rawSize,
                                         stream.rawDigest};
    const SolidManifestInputs manifestInputs =
        solidCandidateManifestInputs(inputs_, described, payload->size(),
                                     frameKindOf(representation, slot.recipe.codec), form.payloadCodec, form.level);
    auto manifest = buildSolidManifest(budget_, manifestInputs);
    if (!manifest) return trace_.settleFailure(id, manifest.error(), false);

    SolidIncumbent candidate;
    candidate.streamWord = representation.streamWord;
    candidate.frameKind = manifestInputs.frameKind;
    candidate.archiveSize = estimateArchiveSize(payload->size(), manifest->bytes.size());
    const uint64_t archiveSize = candidate.archiveSize;
    if (!incumbent_.present || archiveSize < incumbent_.archiveSize) {
      slot.job.keep(*payload);
      candidate.payload = std::move(*payload);
      candidate.manifest = std::move(manifest->bytes);
      candidate.manifestCodec = manifest->codec;
      keepSmallerImage(incumbent_, std::move(candidate));
    }
    VEX_TRY(trace_.recordResult(id, archiveSize));
    return {};
  }

  // The manifest is built on this thread with the room a search of one
  // candidate at a time would have: what the candidates started after this
  // one and the representations built ahead hold does not count. Later
  // candidates are awaited, in order, until that room (or what the manifest
  // can need at most) is free.
  void makeRoomForManifest(const CandidateSlot& current) {
    if (budget_ == nullptr) return;
    jobs_.waitForRoom(decided_, [&] {
      uint64_t othersHold = jobs_.reservedBesides(decided_);
      for (size_t i = 0; i < heldCount_; ++i) {
        if (&held_[i] != current.representation) othersHold += held_[i].stream.bytes.capacity();
      }
      return budget_->memoryRoom() >= std::min(budget_->memoryRoom() + othersHold, manifestMemory_);
    });
  }

  BudgetAllocator* budget_;
  const SolidGroupInputs& inputs_;
  SolidTrace& trace_;
  std::span<const uint8_t> levels_;
  SolidIncumbent incumbent_;
  std::array<Recipe, kMaxRecipes> recipes_{};
  size_t recipeCount_ = 0;

  // Declared in this order so that the ordered jobs, whose runner joins its
  // workers, go first, then the jobs' records, then the streams they read.
  std::array<HeldRepresentation, kRepresentations.size()> held_{};
  size_t heldCount_ = 0;
  std::array<CandidateSlot, kMaxCandidates> slots_{};  // in the order of the candidate list
  size_t queued_ = 0;                                   // candidates offered so far
  size_t decided_ = 0;                                  // slots_ before this one are decided
  OrderedJobs jobs_;                                    // entry i is slots_[i]'s compression
  uint64_t manifestMemory_;
};

}  // namespace

uint64_t solidManifestMemoryBound(const SolidGroupInputs& inputs) {
  uint64_t text = 65536;
  for (const SourceEntry& entry : inputs.entries) {
    text += 512 + 6 * (entry.memberPath.size() + entry.linkTarget.size());
  }
  const uint64_t codec = solidFrameMemory(SolidFrameCodec::Xz, 0, text);
  return codec > UINT64_MAX - 5 * text ? UINT64_MAX : codec + 5 * text;
}

Status checkSolidZstdLevels(std::span<const uint8_t> levels) {
  if (levels.size() > kMaxZstdLevels) return ErrorCode::InvalidPrivateStrategy;
  for (size_t i = 0; i < levels.size(); ++i) {
    if (levels[i] < 1 || levels[i] > 22) return ErrorCode::InvalidPrivateStrategy;
    if (std::find(levels.begin(), levels.begin() + i, levels[i]) != levels.begin() + i) {
      return ErrorCode::InvalidPrivateStrategy;
    }
  }
  return {};
}

SolidManifestInputs solidCandidateManifestInputs(const SolidGroupInputs& inputs, const SolidCandidateStream& stream,
                                                 uint64_t storedSize, std::string_view frameKind,
                                                 std::string_view payloadCodec, uint8_t level) {
  SolidManifestInputs manifest;
  manifest.policy = inputs.policy;
  manifest.sourceName = solidSourceName(inputs.sourcePath);
  manifest.stream = stream.streamWord;
  manifest.rawSize = stream.rawSize;
  std::memcpy(manifest.rawDigest, stream.rawDigest, sizeof manifest.rawDigest);
  manifest.storedSize = storedSize;
  manifest.frameKind = frameKind;
  manifest.payloadCodec = payloadCodec;
  manifest.level = level;
  manifest.entries = inputs.packed;
  manifest.listEntries = stream.listEntries;
  manifest.contentBytes = inputs.contentBytes;
  manifest.fileCount = inputs.files;
  manifest.directoryCount = inputs.directories;
  manifest.profile = inputs.profile;
  return manifest;
}

std::string_view solidSourceName(std::string_view sourcePath) {
  while (!sourcePath.empty() && sourcePath.back() == '/') sourcePath.remove_suffix(1);
  const size_t slash = sourcePath.rfind('/');
  return slash == std::string_view::npos ? sourcePath : sourcePath.substr(slash + 1);
}

Result<SolidIncumbent> searchMaterialized(BudgetAllocator* budget, const SolidGroupInputs& inputs,
                                          SolidTrace& trace) {
  const std::span<const uint8_t> levels = policyZstdLevels(inputs.policy);
  VEX_TRY(checkSolidZstdLevels(levels));
  // Large: the candidates' records and the runner's threads.
  auto search = std::make_unique<MaterializedSearch>(budget, inputs, trace, levels);
  for (const SolidRepresentation& representation : kRepresentations) {
    VEX_TRY(search->tryRepresentation(representation));
  }
  VEX_TRY(search->finish());
  return search->takeIncumbent();
}

Result<SolidIncumbent> searchStructuredJsonlInMemory(BudgetAllocator* budget, const SolidGroupInputs& inputs,
                                                    SolidTrace& trace, StructuredJsonlBuild&& build) {
  const std::span<const uint8_t> levels = policyZstdLevels(inputs.policy);
  VEX_TRY(checkSolidZstdLevels(levels));
  auto search = std::make_unique<MaterializedSearch>(budget, inputs, trace, levels);
  std::optional<BuiltRepresentation> built = VEX_TRY(adoptContainer(std::move(build)));
  VEX_TRY(search->tryBuilt(kRepresentations[kJsonlRepresentation], std::move(*built)));
  VEX_TRY(search->finish());
  return search->takeIncumbent();
}

}  // namespace vex
