#include "unpack/chunked_extraction.h"

#include <cstring>
#include <optional>
#include <span>


#include "container/manifest_tree.h"
#include "core/archive_path.h"
#include "core/arena.h"
#include "core/budget_array.h"
#include "unpack/extraction_context.h"
#include "unpack/file_workers.h"
#include "unpack/member_output.h"
#include "unpack/member_placement.h"
#include "unpack/output_file_maker.h"
#include "unpack/planned_directory.h"

namespace vex {
namespace {

// Files in flight at once: enough to keep every worker busy on small files,
// few enough to stay well inside the descriptor limit.
constexpr size_t kFileSlots = 128;
// A file goes into a batch up to this size; larger ones are written chunk
// by chunk on every thread.
constexpr uint64_t kBatchFileBytes = 4194304;
// A batch closes at this many files or bytes, so that the work spreads.
constexpr size_t kBatchFiles = 64;
constexpr uint64_t kBatchBytes = 8388608;
constexpr uint64_t kDefaultDirectoryMode = 0755;
constexpr uint64_t kDefaultFileMode = 0644;

uint64_t unsignedOr(const JsonValue& entry, std::string_view key, uint64_t fallback) {
  const JsonValue* value = entry.find(key);
  if (value == nullptr) return fallback;
  return readManifestUnsigned(*value).value_or(fallback);
}

uint64_t mtimeOf(const JsonValue& entry) { return unsignedOr(entry, "mtime_ns", 0); }

std::string joinMemberPath(std::string_view rootPath, std::string_view memberPath) {
  std::string joined;
  joined.reserve(rootPath.size() + 1 + memberPath.size());
  joined.append(rootPath);
  joined.push_back('/');
  joined.append(memberPath);
  return joined;
}

// The same, kept in `arena`; null when the arena's source refuses.
const char* joinMemberPathIn(Arena& arena, std::string_view rootPath, std::string_view memberPath, size_t& length) {
  length = rootPath.size() + 1 + memberPath.size();
  char* joined = static_cast<char*>(arena.allocate(length, 1));
  if (joined == nullptr) return nullptr;
  std::memcpy(joined, rootPath.data(), rootPath.size());
  joined[rootPath.size()] = '/';
  std::memcpy(joined + rootPath.size() + 1, memberPath.data(), memberPath.size());
  return joined;
}

// The walk over "files" on the main thread, handing file contents to the
// workers. What it keeps grows with the manifest and is charged to the
// budget.
class ChunkedWalk {
 public:
  ChunkedWalk(BudgetAllocator& budget, const SystemIo& io, const ChunkSource& source, FileWorkers& workers,
              std::string_view rootPath, bool overwrite)
      : source_(source), workers_(workers), outputFiles_(io, overwrite, true), rootPath_(rootPath),
        overwrite_(overwrite),
        named_(&budget),
        ids_(&budget), directoryPaths_(budgetBlockSource(&budget)),
        directories_(&budget), links_(&budget) {}

  Status start() {
    VEX_TRY(named_.resize(source_.count()));
    if (named_.size() != 0) std::memset(named_.data(), 0, named_.size());
    planned_ = VEX_TRY(outputFiles_.stagePlan());
    return {};
  }
  ChunkedWalk(const ChunkedWalk&) = delete;
  ChunkedWalk& operator=(const ChunkedWalk&) = delete;

  Status member(const JsonValue& entry) {
    if (!entry.isObject()) return ErrorCode::ExpectedObject;
    std::string_view path = VEX_TRY(getManifestString(entry, "path"));
    std::string_view type = VEX_TRY(getManifestString(entry, "type"));
    if (type == "dir") return directory(entry, path);
    if (type == "symlink") return link(entry, path);
    if (type == "file") return file(entry, path);
    return ErrorCode::UnsupportedFileEntry;
  }

  // The chunks no admitted file named, verified so that damage anywhere in
  // the payload fails the run.
  Status verifyUnnamedChunks() {
    for (uint64_t id = 0; id < named_.size(); ++id) {
      if (!named_.data()[id]) VEX_TRY(workers_.submitVerification(id));
    }
    return {};
  }

  std::span<const PendingDirectory> directories() const { return {directories_.data(), directories_.size()}; }
  std::span<const PendingLink> links() const { return {links_.data(), links_.size()}; }
  // The member whose output the walk failed to make, if that was its failure.
  std::string_view failedMember() const { return failedMember_; }

 private:
  Status directory(const JsonValue& entry, std::string_view path) {
    if (!VEX_TRY(admitMember(path))) return {};
    VEX_TRY(checkArchivePath(path));
    size_t length = 0;
    const char* joined = joinMemberPathIn(directoryPaths_, rootPath_, path, length);
    if (joined == nullptr) return ErrorCode::OutOfMemory;
    // Inside a private stage only planned: made by a worker on its way to
    // the files below it, or on its own when it turns out to stay empty.
    VEX_TRY(madeFor(path, outputFiles_.directory(path)));
    if (planned_) VEX_TRY(submitUnclaimed());
    const PendingDirectory pending{std::string_view(joined, length), unsignedOr(entry, "mode", kDefaultDirectoryMode),
                                   mtimeOf(entry)};
    if (!directories_.push(pending)) return ErrorCode::OutOfMemory;
    return {};
  }

  Status link(const JsonValue& entry, std::string_view path) {
    if (!VEX_TRY(admitMember(path))) return {};
    std::string_view target = VEX_TRY(getManifestString(entry, "link_target"));
    if (!links_.push(PendingLink{path, target, mtimeOf(entry)})) return ErrorCode::OutOfMemory;
    return {};
  }

  Status file(const JsonValue& entry, std::string_view path) {
    const JsonValue* chunks = entry.find("chunks");
    if (chunks == nullptr) return ErrorCode::MissingFileChunks;
    if (!chunks->isArray()) return ErrorCode::InvalidFileChunks;
    if (!VEX_TRY(admitMember(path))) return {};
    VEX_TRY(checkArchivePath(path));

    // Every chunk id and the size are checked before the file exists.
    ids_.truncate(0);
    uint64_t total = 0;
    for (const JsonValue& value : chunks->items()) {
      std::optional<uint64_t> id = readManifestUnsigned(value);
      if (!id) return ErrorCode::ExpectedInteger;
      if (*id >= source_.count()) return ErrorCode::FileChunkOutOfRange;
      if (__builtin_add_overflow(total, source_.rawLength(*id), &total)) return ErrorCode::FileSizeMismatch;
      if (!ids_.push(*id)) return ErrorCode::OutOfMemory;
    }
    uint64_t size = VEX_TRY(getManifestUnsigned(entry, "size"));
    if (size != total) return ErrorCode::FileSizeMismatch;
    for (size_t i = 0; i < ids_.size(); ++i) named_.data()[ids_[i]] = 1;

    if (planned_ && size <= kBatchFileBytes) return batchFile(entry, path, size);
    FileSlot* slot = VEX_TRY(workers_.acquireSlot());
    slot->outputPath = joinMemberPath(rootPath_, path);
    slot->mode = unsignedOr(entry, "mode", kDefaultFileMode);
    slot->mtimeNs = mtimeOf(entry);
    slot->size = size;
    auto created = madeFor(path, outputFiles_.create(path, slot->outputPath, slot->mode));
    if (!created) {
      workers_.releaseUnused(*slot);
      return created.error();
    }
    slot->memberPath = path;
    slot->file = std::move(*created);
    // Directories the walk left on its way here; a failure leaves the slot
    // to be discarded with the others in flight.
    if (planned_) VEX_TRY(submitUnclaimed());
    return workers_.submitFile(*slot, std::span<const uint64_t>(ids_.data(), ids_.size()));
  }

  // Adds a small file to the batch of its directory; a full batch, or one
  // of another directory, goes to the workers.
  Status batchFile(const JsonValue& entry, std::string_view path, uint64_t size) {
    const std::shared_ptr<PlannedDirectory>& directory = planned_->parentOf(path);
    if (batch_ && batch_->directory != directory) VEX_TRY(flushBatch());
    VEX_TRY(submitUnclaimed());
    if (!batch_) {
      const size_t slash = path.rfind('/');
      batch_ = newBatch(directory, std::string(path.substr(0, slash == std::string_view::npos ? 0 : slash)));
    }
    BatchFile file;
    file.memberPath = path;
    file.mode = unsignedOr(entry, "mode", kDefaultFileMode);
    file.mtimeNs = mtimeOf(entry);
    file.size = size;
    file.firstId = batch_->chunkIds.size();
    file.idCount = ids_.size();
    batch_->chunkIds.insert(batch_->chunkIds.end(), ids_.data(), ids_.data() + ids_.size());
    batch_->files.push_back(std::move(file));
    batch_->bytes += size;
    if (batch_->files.size() >= kBatchFiles || batch_->bytes >= kBatchBytes) return flushBatch();
    return {};
  }

 public:
  Status flushBatch() {
    if (!batch_) return {};
    return workers_.submitBatch(std::move(batch_));
  }

  // After the last member: the directories still in the plan are left, and
  // the empty ones among them are made.
  Status finishWalk() {
    VEX_TRY(flushBatch());
    if (!planned_) return {};
    planned_->leaveAll();
    return submitUnclaimed();
  }

 private:
  std::unique_ptr<FileBatch> newBatch(std::shared_ptr<PlannedDirectory> directory, std::string directoryPath) const {
    auto batch = std::make_unique<FileBatch>();
    batch->directory = std::move(directory);
    batch->directoryPath = std::move(directoryPath);
    batch->rootPath = rootPath_;
    batch->overwrite = overwrite_;
    return batch;
  }

  // Directories the walk left with nothing put in them are made by a batch
  // without files.
  Status submitUnclaimed() {
    for (UnclaimedDirectory& unclaimed : planned_->takeUnclaimed()) {
      VEX_TRY(workers_.submitBatch(newBatch(std::move(unclaimed.directory), std::move(unclaimed.path))));
    }
    return {};
  }

  // `made`, the walk's failure to make the output of the member `path`.
  template <class T>
  T madeFor(std::string_view path, T made) {
    if (!made) failedMember_ = path;
    return made;
  }

  const ChunkSource& source_;
  FileWorkers& workers_;
  OutputFileMaker outputFiles_;
  PlannedTree* planned_ = nullptr;  // inside a private stage: the plan of outputFiles_
  std::unique_ptr<FileBatch> batch_;
  std::string_view rootPath_;
  bool overwrite_;
  BudgetBuffer named_;  // one flag per chunk: some admitted file names it
  BudgetArray<uint64_t> ids_;
  Arena directoryPaths_;
  BudgetArray<PendingDirectory> directories_;
  BudgetArray<PendingLink> links_;
  std::string_view failedMember_;
};

}  // namespace

Result<ExtractionCounts> extractChunkedMembers(BudgetAllocator& budget, const SystemIo& io, const JsonValue& root,
                                               const ChunkSource& source, std::span<const VerifyBuffers> buffers,
                                               bool verifyAll, bool validated, std::string_view rootPath,
                                               bool overwrite) {
  const JsonValue* files = root.find("files");
  if (files == nullptr) return ErrorCode::MissingFiles;
  if (!files->isArray()) return ErrorCode::InvalidFiles;
  if (!validated) VEX_TRY(parseMemberEntry(&budget, files->items()));

  FileWorkers workers(io, source, buffers, kFileSlots);
  VEX_TRY(workers.start());
  ChunkedWalk walk(budget, io, source, workers, rootPath, overwrite);
  Status walked = walk.start();
  for (const JsonValue& entry : files->items()) {
    if (!walked) break;
    walked = walk.member(entry);
  }
  if (walked) walked = walk.finishWalk();
  if (walked && verifyAll) walked = walk.verifyUnnamedChunks();
  if (!walked) workers.fail(walked.error(), walk.failedMember());
  VEX_TRY(workers.finish());

  ExtractionCounts counts;
  counts.files = workers.filesWritten();
  counts.fileBytes = workers.bytesWritten();
  VEX_TRY(createMemberSymlinks(io, walk.links(), overwrite, counts));
  VEX_TRY(applyDirectoryMetadata(budget, io, walk.directories()));
  return counts;
}

}  // namespace vex
