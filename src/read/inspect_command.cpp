/*
 * Builds the inspect report from an archive's container and manifest alone. readInspection opens
 * the archive, parses the manifest, then inspectManifest dispatches on the storage word to
 * inspectSolid or inspectChunked, which fill counts, tallied modes, byte totals and decoder
 * requirements and check payload ranges. inspectArchive runs this under a memory budget and
 * applies the entry limit to files plus directories. inspectReportFields builds the fields once;
 * JSON writes them in that order and text in kInspectTextOrder.
 */
#include "read/inspect_command.h"

#include <unordered_map>

#include "container/load_manifest.h"
#include "container/manifest_tree.h"
#include "container/open_archive.h"
#include "core/json_writer.h"
#include "read/member_table.h"
#include "read/report_output.h"

namespace vex {
namespace {

// The lowest offset a payload may start at; smaller offsets are out of range.
constexpr uint64_t kFirstPayloadOffset = 8;

// A count or size of the manifest: a non-negative integer, else absent.
std::optional<uint64_t> manifestCount(const JsonValue& object, std::string_view key) {
  const JsonValue* value = object.find(key);
  if (value == nullptr) return std::nullopt;
  return readManifestUnsigned(*value);
}

bool stringEquals(const JsonValue* value, std::string_view text) {
  // A missing or non-string value never matches.
  return value != nullptr && value->isString() && value->text() == text;
}

// Counts mode names in order of first appearance; the index finds a name
// seen before at once, however many distinct names a manifest holds. Each
// new name is charged to the budget first (its copy, its record and its
// index node), so a manifest of endless distinct names meets the limit.
class ModeTally {
 public:
  ModeTally(BudgetAllocator* budget, std::vector<ModeCount>& modes) : budget_(budget), modes_(modes) {}
  Status add(std::string_view name) {
    // Keys are views into the manifest, so a tally must not outlive it; the records hold their own
    // copies.
    auto found = index_.find(name);
    if (found != index_.end()) {
      ++modes_[found->second].count;
      return {};
    }
    // A 10-byte name reserves 128 + 20 = 148 bytes before anything is stored, so a refused charge
    // leaves the tally unchanged.
    VEX_TRY(reserveGovernedMemory(budget_, kChargePerName + 2 * name.size()));
    index_.emplace(name, modes_.size());
    modes_.push_back(ModeCount{std::string(name), 1});
    return {};
  }

 private:
  // A record, a hash node and the bucket and vector slack they bring.
  static constexpr uint64_t kChargePerName = 128;
  BudgetAllocator* budget_;
  std::vector<ModeCount>& modes_;
  std::unordered_map<std::string_view, size_t> index_;  // names borrowed from the manifest
};

Status addChecked(uint64_t& total, uint64_t value, ErrorCode overflow) {
  if (__builtin_add_overflow(total, value, &total)) return overflow;
  return {};
}

Status inspectSolid(BudgetAllocator* budget, const SystemIo& io, const JsonValue& root, uint64_t payloadEnd,
                    InspectionReport& report) {
  const JsonValue* solid = root.find("solid");
  if (solid == nullptr) return ErrorCode::MissingSolidDescriptor;
  if (!solid->isObject()) return ErrorCode::ExpectedObject;
  std::string_view mode = VEX_TRY(getManifestString(*solid, "mode"));
  // A solid archive has one mode, so the tally adds a single record.
  VEX_TRY(ModeTally(budget, report.modes).add(mode));
  // Only MCM frames need a helper; zstd payloads get a range check, and the structured and text
  // modes get one only when their codec is zstd.
  if (mode == "SOLID_MCM_FRAME") {
    VEX_TRY(addDecoderRequirement(io, report.decoderRequirements, "mcm", kMcmPathSource));
  } else if (mode == "SOLID_ZSTD_FRAME") {
    VEX_TRY(checkPayloadRange(*solid, payloadEnd));
  } else if (mode == "STRUCT_JSONL" || mode == "STRUCT_CSV" || mode == "TEXT_SOURCE") {
    std::string_view codec = VEX_TRY(getManifestString(*solid, "payload_codec"));
    if (codec == "zstd") VEX_TRY(checkPayloadRange(*solid, payloadEnd));
  }
  // Without the entries-v2 stream the manifest lists the members, so symlinks are counted from it;
  // a missing or non-array list gives 0, and non-object items are skipped.
  if (!stringEquals(solid->find("solid_stream"), "entries-v2")) {
    uint64_t symlinks = 0;
    const JsonValue* files = root.find("files");
    if (files != nullptr && files->isArray()) {
      for (const JsonValue& entry : files->items()) {
        if (entry.isObject() && stringEquals(entry.find("type"), "symlink")) ++symlinks;
      }
    }
    report.symlinks = symlinks;
  }
  std::optional<uint64_t> stored = manifestCount(*solid, "stored_size");
  std::optional<uint64_t> offset = manifestCount(*solid, "offset");
  // A stated size wins; otherwise the size runs from the offset to the manifest, e.g. offset 8 and
  // payload end 1000 give 992. An out-of-range offset leaves 0.
  if (stored) {
    report.storedPayloadBytes = *stored;
  } else if (offset && *offset >= kFirstPayloadOffset && *offset <= payloadEnd) {
    report.storedPayloadBytes = payloadEnd - *offset;
  }
  // Missing or non-integer counts become 0.
  report.rawBytes = manifestCount(*solid, "content_bytes").value_or(0);
  report.files = manifestCount(*solid, "file_count").value_or(0);
  report.dirs = manifestCount(*solid, "dir_count").value_or(0);
  return {};
}

// Patches and deltas are zstd-compressed unless they say otherwise.
bool chunkRangeChecked(const JsonValue& chunk, std::string_view mode) {
  // Plain zstd frames are always checked; patches and deltas are checked unless their codec is a
  // string other than "zstd"; any other mode is not checked.
  if (mode == "ZSTD_FRAME" || mode == "ZSTD_DICT_FRAME") return true;
  if (mode != "REF_PATCH_BASIC" && mode != "REF_DELTA_BASIC") return false;
  const JsonValue* codec = chunk.find("payload_codec");
  return codec == nullptr || !codec->isString() || codec->text() == "zstd";
}

Status inspectChunked(BudgetAllocator* budget, const JsonValue& root, uint64_t payloadEnd, InspectionReport& report) {
  const JsonValue* chunks = root.find("chunks");
  if (chunks == nullptr) return ErrorCode::MissingChunks;
  if (!chunks->isArray()) return ErrorCode::InvalidChunks;
  report.chunks = chunks->items().size();
  ModeTally modes(budget, report.modes);
  for (const JsonValue& chunk : chunks->items()) {
    // Unlike the solid path, a non-object item fails the whole inspection.
    if (!chunk.isObject()) return ErrorCode::ExpectedObject;
    std::string_view mode = VEX_TRY(getManifestString(chunk, "mode"));
    VEX_TRY(modes.add(mode));
    if (chunkRangeChecked(chunk, mode)) VEX_TRY(checkPayloadRange(chunk, payloadEnd));
    // Overflow of the running sum is reported as PayloadOutOfRange.
    VEX_TRY(addChecked(report.storedPayloadBytes, manifestCount(chunk, "stored_size").value_or(0),
                       ErrorCode::PayloadOutOfRange));
  }
  const JsonValue* files = root.find("files");
  if (files == nullptr) return ErrorCode::MissingFiles;
  if (!files->isArray()) return ErrorCode::InvalidFiles;
  uint64_t symlinks = 0;
  for (const JsonValue& entry : files->items()) {
    if (!entry.isObject()) return ErrorCode::ExpectedObject;
    std::string_view type = VEX_TRY(getManifestString(entry, "type"));
    // Types other than these three are ignored.
    if (type == "file") {
      ++report.files;
      // A file without a valid size adds 0; overflow of the sum fails as FileSizeMismatch.
      VEX_TRY(addChecked(report.rawBytes, manifestCount(entry, "size").value_or(0), ErrorCode::FileSizeMismatch));
    } else if (type == "dir") {
      ++report.dirs;
    } else if (type == "symlink") {
      ++symlinks;
    }
  }
  report.symlinks = symlinks;
  return {};
}

Status inspectManifest(BudgetAllocator* budget, const SystemIo& io, std::string_view archivePath,
                       const OpenedArchive& opened, const JsonValue& root, InspectionReport& report) {
  if (!root.isObject()) return ErrorCode::ExpectedObject;
  report.storage = VEX_TRY(manifestStorageWord(root));
  // The payload is read from the file again by every payload reader; an
  // archive that can no longer be opened is reported here already.
  int fd = VEX_TRY(openArchiveFile(io, archivePath));
  io.close(fd);
  // Defaults to 1 when the key is missing or not a non-negative integer.
  report.entryRepresentation = manifestCount(root, "entry_representation").value_or(1);
  if (report.storage == "solid") {
    // The manifest start is the end of the payload region for every range check.
    VEX_TRY(inspectSolid(budget, io, root, opened.manifestStart, report));
  } else {
    VEX_TRY(inspectChunked(budget, root, opened.manifestStart, report));
  }
  report.archiveSize = opened.fileSize;
  report.payloadEnd = opened.manifestStart;
  report.manifestAndFooterBytes = opened.fileSize - opened.manifestStart;
  report.manifestIntegrity = manifestIntegrityName(opened);
  // Starts true, so a report with no requirements is ready; one unavailable requirement clears it.
  for (const DecoderRequirement& requirement : report.decoderRequirements) {
    report.decoderReady = report.decoderReady && requirement.available;
  }
  return {};
}

const std::vector<DecoderRequirement>& requirementsOf(const void* data) {
  // Only sound for the pointer inspectReportFields registers, which is always
  // report.decoderRequirements.
  return *static_cast<const std::vector<DecoderRequirement>*>(data);
}

// A requirement in the text form's order; JSON puts "available" first.
std::array<ReportField, 3> requirementFields(const DecoderRequirement& requirement) {
  return {textField("decoder", requirement.decoder), textField("source", requirement.source),
          flagField("available", requirement.available)};
}

Status writeRequirementsJson(JsonWriter& json, const void* data) {
  VEX_TRY(json.openArray(kJsonSpaced));
  for (const DecoderRequirement& requirement : requirementsOf(data)) {
    const auto fields = requirementFields(requirement);
    // Reorders to available, decoder, source for JSON.
    const ReportField jsonOrder[] = {fields[2], fields[0], fields[1]};
    VEX_TRY(writeObjectJson(json, jsonOrder, kJsonSpaced));
  }
  return json.close();
}

Status writeRequirementsText(ByteWriter& out, const void* data) {
  // Objects are separated by ", " inside brackets; an empty list prints "[]".
  VEX_TRY(out.writeByte('['));
  bool first = true;
  for (const DecoderRequirement& requirement : requirementsOf(data)) {
    if (!first) VEX_TRY(out.write(", "));
    first = false;
    VEX_TRY(writeInlineObjectText(out, requirementFields(requirement), ","));
  }
  return out.writeByte(']');
}

constexpr std::string_view kInspectTextOrder[] = {
    "archive", "archive_size", "payload_end", "stored_payload_bytes", "manifest_and_footer_bytes",
    "manifest_integrity", "raw_bytes", "files", "dirs", "symlinks", "entry_representation", "storage", "chunks",
    "decoder_ready", "decoder_requirements", "modes",
};

}  // namespace

// Keys are in alphabetical order, the JSON order. The custom field borrows the report's
// requirement list, so the report must outlive the returned fields.
std::vector<ReportField> inspectReportFields(const InspectionReport& report) {
  return {
      textField("archive", report.archive),
      numberField("archive_size", report.archiveSize),
      numberField("chunks", report.chunks),
      flagField("decoder_ready", report.decoderReady),
      customField("decoder_requirements", {writeRequirementsJson, writeRequirementsText, &report.decoderRequirements}),
      numberField("dirs", report.dirs),
      numberField("entry_representation", report.entryRepresentation),
      numberField("files", report.files),
      numberField("manifest_and_footer_bytes", report.manifestAndFooterBytes),
      textField("manifest_integrity", report.manifestIntegrity),
      countsField("modes", report.modes),
      numberField("payload_end", report.payloadEnd),
      numberField("raw_bytes", report.rawBytes),
      textField("storage", report.storage),
      numberField("stored_payload_bytes", report.storedPayloadBytes),
      optionalNumberField("symlinks", report.symlinks),
  };
}

Status checkPayloadRange(const JsonValue& descriptor, uint64_t payloadEnd) {
  std::optional<uint64_t> offset = manifestCount(descriptor, "offset");
  if (!offset) return {};
  // rest is clamped to 0 for an offset past the end so the subtraction cannot wrap. A missing size
  // defaults to rest and so passes; with payload end 100, offset 40 and size 70, rest is 60 and
  // the check fails.
  uint64_t rest = *offset > payloadEnd ? 0 : payloadEnd - *offset;
  uint64_t stored = manifestCount(descriptor, "stored_size").value_or(rest);
  if (*offset < kFirstPayloadOffset || *offset > payloadEnd || stored > rest) return ErrorCode::PayloadOutOfRange;
  return {};
}

Result<InspectionReport> readInspection(BudgetAllocator* budget, const SystemIo& io, std::string_view archivePath) {
  InspectionReport report;
  report.archive = archivePath;
  OpenedArchive opened = VEX_TRY(openArchive(budget, io, archivePath));
  Manifest manifest = VEX_TRY(loadManifest(budget, opened.manifest.view()));
  // The raw manifest buffer is reset once parsed; only the parsed manifest is consulted from here
  // on.
  opened.manifest.reset();
  VEX_TRY(inspectManifest(budget, io, archivePath, opened, manifest.root(), report));
  return report;
}

Result<InspectionReport> inspectArchive(const SystemIo& io, std::string_view archivePath, uint64_t entryLimit,
                                        uint64_t memoryLimit) {
  // Inspect decodes no payload: only the memory side of the budget is used.
  BudgetAllocator budget = VEX_TRY(BudgetAllocator::create(memoryLimit, UINT64_MAX));
  Result<InspectionReport> read = readInspection(&budget, io, archivePath);
  // Failures pass through the budget, which may report its own refusal in place of the error.
  if (!read) return budget.reportedError(read.error());
  InspectionReport report = std::move(*read);
  uint64_t members = 0;
  // A sum that overflows saturates so it exceeds any smaller limit; e.g. limit 10 with 6 files and
  // 5 dirs gives 11 and fails. Symlinks are not counted.
  if (__builtin_add_overflow(report.files, report.dirs, &members)) members = UINT64_MAX;
  if (members > entryLimit) return ErrorCode::EntryLimitExceeded;
  return report;
}

Status writeInspectReportJson(const InspectionReport& report, ByteWriter& out) {
  return writeReport(out, true, inspectReportFields(report));
}

Status writeInspectReportText(const InspectionReport& report, ByteWriter& out) {
  return writeReport(out, false, inspectReportFields(report), kInspectTextOrder);
}

}  // namespace vex
