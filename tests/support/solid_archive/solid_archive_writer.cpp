/*
 * Builds test archives in stages through the product's own code. collectedEntries gathers a tree,
 * optionally moving each directory after its contents, and solidStreamOf writes the plain solid
 * stream and copies each entry's facts. storeSolidArchive or storeStructuredArchive then
 * compresses a payload and fills a PayloadDescription, and storePayload turns both into a manifest
 * and writes the archive file. The structured path collects the source twice, once for the plain
 * stream and once for the container, and its manifest describes the plain stream's length and
 * digest while the stored payload is the container. The write functions chain collection and
 * storage, and the Jsonl-named functions forward to the general structured ones.
 */
#include "support/solid_archive/solid_archive_writer.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>

#include "container/archive_writer.h"
#include "container/manifest_codec_choice.h"
#include "container/solid_manifest_writer.h"
#include "core/commit_states.h"
#include "core/name_arena.h"
#include "pack/source_collection.h"
#include "solid/delimited_transform.h"
#include "solid/structured_jsonl_stream.h"
#include "solid/structured_text_source_stream.h"
#include "support/archive_maker.h"
#include "support/manifest_fixtures.h"
#include "support/run_program.h"
#include "support/stand_in_mcm.h"

namespace vex::testing {
namespace {

// Trailing slashes are dropped first, so "a/b/" gives "b"; the loop stops at size 1, so "/" stays
// "/", and a path without a slash is returned unchanged.
std::string lastComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Json and Binary force one manifest form and let the codec chooser decide how to store it; Best,
// or any value outside the switch, falls through to buildSolidManifest.
Result<ManifestCodecChoice> manifestFor(const SolidManifestInputs& inputs, SolidManifestForm form) {
  switch (form) {
    case SolidManifestForm::Json: {
      BudgetBuffer text = VEX_TRY(writeSolidManifestJson(nullptr, inputs));
      return chooseJsonManifestCodec(nullptr, text.view());
    }
    case SolidManifestForm::Binary: {
      BudgetBuffer binary = VEX_TRY(encodeSolidBinaryManifest(nullptr, inputs));
      return chooseBinaryManifestCodec(nullptr, binary);
    }
    case SolidManifestForm::Best: break;
  }
  return buildSolidManifest(nullptr, inputs);
}

// The collected entries of `source` in pack's order, or with every
// directory moved after everything below it.
Result<std::vector<SourceEntry>> collectedEntries(NameArena& arena, const std::string& source, bool directoriesLast) {
  const SourceEntryList collected = VEX_TRY(collectSingleSource(arena, SystemIo::posix(), source, PatternSet{}));
  std::vector<SourceEntry> entries(collected.data(), collected.data() + collected.size());
  if (!directoriesLast) return entries;
  // A path counts as below a directory only if a '/' follows the directory's prefix: "dirx/a" is
  // not below "dir", and "dir" is not below itself.
  const auto below = [](std::string_view path, std::string_view directory) {
    return path.size() > directory.size() && path.compare(0, directory.size(), directory) == 0 &&
           path[directory.size()] == '/';
  };
  std::vector<SourceEntry> reordered;
  std::vector<SourceEntry> open;  // directories whose members are still coming
  // The open stack holds the chain of directories enclosing the current entry; once an entry is
  // not below the innermost one, that directory is finished and is emitted. For dir, dir/a,
  // dir/sub, dir/sub/b, z the output is dir/a, dir/sub/b, dir/sub, dir, z.
  for (const SourceEntry& entry : entries) {
    while (!open.empty() && !below(entry.memberPath, open.back().memberPath)) {
      reordered.push_back(open.back());
      open.pop_back();
    }
    if (entry.kind == SourceKind::Directory) open.push_back(entry);
    else reordered.push_back(entry);
  }
  // Directories still open at the end are emitted innermost first by walking the stack in reverse.
  reordered.insert(reordered.end(), open.rbegin(), open.rend());
  return reordered;
}

}  // namespace

// The collected entries, reordered or not, go to writeSolidStream, which writes into an in-memory
// buffer. Content bytes and file and directory counts come from the writer's facts, and each
// entry's fields are copied into std::string members before the local arena and vector go out of
// scope.
Result<SolidStreamOfTree> solidStreamOf(const std::string& source, SolidStreamKind kind, MetadataProfile profile,
                                        bool directoriesLast) {
  const SystemIo io = SystemIo::posix();
  NameArena arena;
  const std::vector<SourceEntry> collected = VEX_TRY(collectedEntries(arena, source, directoriesLast));
  std::span<const SourceEntry> entries(collected.data(), collected.size());
  BudgetBuffer bytes;
  BufferTextSink sink(bytes);
  const SolidStreamFacts facts = VEX_TRY(writeSolidStream(io, nullptr, kind, entries, profile, sink));
  SolidStreamOfTree tree;
  tree.sourceName = lastComponent(source);
  tree.stream.assign(bytes.data(), bytes.size());
  tree.contentBytes = facts.contentBytes;
  tree.files = facts.files;
  tree.directories = facts.directories;
  for (const SourceEntry& entry : entries) {
    // The kind is stored as its numeric value, and modePresent becomes true for any nonzero value.
    tree.entries.push_back(SolidStreamOfTree::Entry{std::string(entry.memberPath), static_cast<uint8_t>(entry.kind),
                                                    entry.mode, entry.mtimeNs, entry.size,
                                                    std::string(entry.linkTarget), entry.modePresent != 0});
  }
  return tree;
}

namespace {

// What the manifest says of a stored payload besides the tree's entries.
struct PayloadDescription {
  // Views taken from constants, the frame form or solidStreamWord; storePayload copies them into
  // the manifest inputs during the call.
  std::string_view frameKind;
  std::string_view payloadCodec;
  uint8_t level = 0;
  std::string_view stream;
  bool listEntries = false;
  uint64_t rawSize = 0;
  // storePayload copies sizeof inputs.rawDigest bytes out of this string, so it must hold at least
  // that many; callers fill it with referenceSha256 of the stream.
  std::string rawDigest;  // 32 bytes
};

// Converts the tree's entries to PackedEntry and fills the manifest inputs with policy "maximum".
// Only the file count can be overridden, through declaredFiles; the directory count and content
// bytes always come from the tree. The chosen manifest is recorded in the returned facts and
// written with the payload as the archive's single slice, replacing any existing file at
// `archive`.
Result<SolidArchiveFacts> storePayload(const SolidStreamOfTree& tree, std::string_view payload,
                                       const PayloadDescription& description, const std::string& archive,
                                       const SolidArchiveOptions& options) {
  std::vector<PackedEntry> entries;
  for (const SolidStreamOfTree::Entry& entry : tree.entries) {
    PackedEntry packed;
    packed.path = entry.path;
    packed.kind = entry.kind;
    packed.mode = entry.mode;
    packed.mtimeNs = entry.mtimeNs;
    packed.size = entry.size;
    packed.linkTarget = entry.linkTarget;
    packed.modePresent = entry.modePresent;
    entries.push_back(packed);
  }
  SolidManifestInputs inputs;
  inputs.policy = "maximum";
  inputs.sourceName = tree.sourceName;
  inputs.stream = description.stream;
  inputs.rawSize = description.rawSize;
  std::memcpy(inputs.rawDigest, description.rawDigest.data(), sizeof inputs.rawDigest);
  inputs.storedSize = payload.size();
  inputs.frameKind = description.frameKind;
  inputs.payloadCodec = description.payloadCodec;
  inputs.level = description.level;
  inputs.entries = entries;
  inputs.listEntries = description.listEntries;
  inputs.contentBytes = tree.contentBytes;
  // With declaredFiles set, the manifest can claim a file count the stream does not have.
  inputs.fileCount = options.declaredFiles.value_or(tree.files);
  inputs.directoryCount = tree.directories;
  inputs.profile = options.profile;
  const ManifestCodecChoice manifest = VEX_TRY(manifestFor(inputs, options.manifest));
  SolidArchiveFacts stored;
  stored.payloadBytes = payload.size();
  stored.manifestCodec = std::string(manifest.codec);
  stored.manifest.assign(manifest.bytes.data(), manifest.bytes.size());
  noteManifestFixture(stored.manifest);
  const std::string_view slices[] = {payload};
  CommitStates states;
  const SystemIo io = SystemIo::posix();
  OutputPlace place = VEX_TRY(OutputPlace::pin(io, archive));
  VEX_TRY(writeArchiveFromSlices(io, place, slices, stored.manifest, /*replace=*/true, states));
  return stored;
}

}  // namespace

// The frame is either standInMcmPayload's tagged copy of the stream or encodeSolidFrame's output.
// The frame form is computed from the codec and level in both cases, so the payload codec and
// level are filled in even for the MCM frame kind. The raw size defaults to the stream's length,
// and the digest is always taken from tree.stream as it stands.
Result<SolidArchiveFacts> storeSolidArchive(const SolidStreamOfTree& tree, const std::string& archive,
                                            const SolidArchiveOptions& options) {
  BudgetBuffer frame;
  if (options.standInMcm) {
    VEX_TRY(frame.append(standInMcmPayload(tree.stream)));
  } else {
    frame = VEX_TRY(encodeSolidFrame(nullptr, tree.stream, options.codec, options.zstdLevel));
  }
  const SolidFrameForm form = solidFrameForm(options.codec, options.zstdLevel);
  PayloadDescription description;
  // The manifest names no codec of its own for the stand-in frame:
  // "payload_codec" is not read for it.
  description.frameKind = options.standInMcm ? kStandInMcmMode : form.frameKind;
  description.payloadCodec = form.payloadCodec;
  description.level = form.level;
  description.stream = solidStreamWord(options.stream);
  // Only the data stream has its entries listed in the manifest.
  description.listEntries = options.stream == SolidStreamKind::Data;
  description.rawSize = options.declaredRawSize.value_or(tree.stream.size());
  description.rawDigest = referenceSha256(tree.stream);
  return storePayload(tree, frame.view(), description, archive, options);
}

// Values outside the enum give an empty string, as in streamName.
std::string codecName(SolidFrameCodec codec) {
  switch (codec) {
    case SolidFrameCodec::Zstd: return "zstd";
    case SolidFrameCodec::Xz: return "xz";
    case SolidFrameCodec::Brotli: return "br";
  }
  return "";
}

std::string streamName(SolidStreamKind kind) {
  switch (kind) {
    case SolidStreamKind::Data: return "data-v1";
    case SolidStreamKind::Entries: return "entries-v2";
    case SolidStreamKind::Compact: return "entries-v2-compact";
  }
  return "";
}

// The mode is set through chmod after the file is written, and a chmod failure is reported as a
// gtest expectation naming the path, not as a returned error.
void placeFile(const std::string& path, const std::string& contents, unsigned mode, uint64_t mtimeNs) {
  writeFile(path, contents, mode);
  stampDirectory(path, mode, mtimeNs);
}

void stampDirectory(const std::string& path, unsigned mode, uint64_t mtimeNs) {
  EXPECT_EQ(::chmod(path.c_str(), mode), 0) << path;
  setModificationTime(path, mtimeNs);
}

Result<SolidArchiveFacts> writeSolidArchive(const std::string& source, const std::string& archive,
                                            const SolidArchiveOptions& options) {
  // An error from collection or from the stream writer returns through VEX_TRY before anything is
  // stored.
  return storeSolidArchive(VEX_TRY(solidStreamOf(source, options.stream, options.profile, options.directoriesLast)),
                           archive, options);
}

}  // namespace vex::testing

namespace vex::testing {

namespace {

// The container of the collected tree in `representation`, as the product
// builds it (the first delimited dialect that applies); nullopt when the
// representation does not apply.
Result<std::optional<StructuredContainerBuild>> buildStructured(std::span<const SourceEntry> entries,
                                                                StructuredRepresentation representation,
                                                                MetadataProfile profile) {
  const SystemIo io = SystemIo::posix();
  switch (representation) {
    case StructuredRepresentation::Jsonl: return buildStructuredJsonlStream(nullptr, io, entries, profile);
    case StructuredRepresentation::TextSource: return buildStructuredTextSourceStream(nullptr, io, entries, profile);
    case StructuredRepresentation::Delimited: break;
  }
  // Dialects are tried in delimitedDialects' order and the first build that applies is returned;
  // an error from any attempt ends the search, and if none applies the result is an empty optional
  // rather than an error.
  for (const DelimitedDialectChoice& choice : delimitedDialects()) {
    std::optional<StructuredContainerBuild> build =
        VEX_TRY(buildStructuredDelimitedStream(nullptr, io, entries, profile, choice.dialect));
    if (build) return build;
  }
  return std::optional<StructuredContainerBuild>();
}

std::string_view frameKindOf(StructuredRepresentation representation) {
  switch (representation) {
    case StructuredRepresentation::Jsonl: return "STRUCT_JSONL";
    case StructuredRepresentation::Delimited: return "STRUCT_CSV";
    case StructuredRepresentation::TextSource: return "TEXT_SOURCE";
  }
  // Values outside the enum give an empty view.
  return {};
}

}  // namespace

// The plain entries stream is written by solidStreamOf, and the same source is collected again
// here for the container builder with the same directoriesLast, so both use the same member order.
// A representation that does not apply becomes UnsupportedSolidMode, and builtDigest copies
// kSha256Bytes bytes of the build's digest.
Result<StructuredOfTree> structuredOf(const std::string& source, StructuredRepresentation representation,
                                      MetadataProfile profile, bool directoriesLast) {
  StructuredOfTree structured;
  structured.tree = VEX_TRY(solidStreamOf(source, SolidStreamKind::Entries, profile, directoriesLast));
  NameArena arena;
  const std::vector<SourceEntry> collected = VEX_TRY(collectedEntries(arena, source, directoriesLast));
  std::optional<StructuredContainerBuild> build = VEX_TRY(
      buildStructured(std::span<const SourceEntry>(collected.data(), collected.size()), representation, profile));
  if (!build) return ErrorCode::UnsupportedSolidMode;
  structured.representation = representation;
  structured.container.assign(build->container.data(), build->container.size());
  structured.builtLength = build->entriesLength;
  structured.builtDigest.assign(reinterpret_cast<const char*>(build->entriesDigest), kSha256Bytes);
  return structured;
}

// Unlike storeSolidArchive there is no standInMcm branch: the container is always passed to
// encodeSolidFrame. The stream word is always the entries stream's, listEntries stays false, and
// the raw size and digest describe the plain tree stream, not the container.
Result<SolidArchiveFacts> storeStructuredArchive(const StructuredOfTree& structured, const std::string& archive,
                                                 const SolidArchiveOptions& options) {
  const BudgetBuffer payload =
      VEX_TRY(encodeSolidFrame(nullptr, structured.container, options.codec, options.zstdLevel));
  const SolidFrameForm form = solidFrameForm(options.codec, options.zstdLevel);
  PayloadDescription description;
  description.frameKind = frameKindOf(structured.representation);
  description.payloadCodec = form.payloadCodec;
  description.level = form.level;
  description.stream = solidStreamWord(SolidStreamKind::Entries);
  description.rawSize = options.declaredRawSize.value_or(structured.tree.stream.size());
  description.rawDigest = referenceSha256(structured.tree.stream);
  return storePayload(structured.tree, payload.view(), description, archive, options);
}

Result<SolidArchiveFacts> writeStructuredArchive(const std::string& source, const std::string& archive,
                                                 StructuredRepresentation representation,
                                                 const SolidArchiveOptions& options) {
  return storeStructuredArchive(VEX_TRY(structuredOf(source, representation, options.profile, options.directoriesLast)),
                                archive, options);
}

// Uses the default directoriesLast of false.
Result<StructuredJsonlOfTree> structuredJsonlOf(const std::string& source, MetadataProfile profile) {
  return structuredOf(source, StructuredRepresentation::Jsonl, profile);
}

Result<SolidArchiveFacts> storeStructuredJsonlArchive(const StructuredJsonlOfTree& structured,
                                                      const std::string& archive, const SolidArchiveOptions& options) {
  return storeStructuredArchive(structured, archive, options);
}

Result<SolidArchiveFacts> writeStructuredJsonlArchive(const std::string& source, const std::string& archive,
                                                      const SolidArchiveOptions& options) {
  return writeStructuredArchive(source, archive, StructuredRepresentation::Jsonl, options);
}

}  // namespace vex::testing
