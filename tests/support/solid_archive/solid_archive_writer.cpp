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
#include "support/archive_maker.h"
#include "support/manifest_fixtures.h"
#include "support/run_program.h"
#include "support/stand_in_mcm.h"

namespace vex::testing {
namespace {

std::string lastComponent(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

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

}  // namespace

Result<SolidStreamOfTree> solidStreamOf(const std::string& source, SolidStreamKind kind, MetadataProfile profile) {
  const SystemIo io = SystemIo::posix();
  NameArena arena;
  const SourceEntryList collected = VEX_TRY(collectSingleSource(arena, io, source, PatternSet{}));
  std::span<const SourceEntry> entries(collected.data(), collected.size());
  BudgetBuffer bytes;
  BufferStreamSink sink(bytes);
  const SolidStreamFacts facts = VEX_TRY(writeSolidStream(io, nullptr, kind, entries, profile, sink));
  SolidStreamOfTree tree;
  tree.sourceName = lastComponent(source);
  tree.stream.assign(bytes.data(), bytes.size());
  tree.contentBytes = facts.contentBytes;
  tree.files = facts.files;
  tree.directories = facts.directories;
  for (const SourceEntry& entry : entries) {
    tree.entries.push_back(SolidStreamOfTree::Entry{std::string(entry.memberPath), static_cast<uint8_t>(entry.kind),
                                                    entry.mode, entry.mtimeNs, entry.size,
                                                    std::string(entry.linkTarget), entry.modePresent != 0});
  }
  return tree;
}

Result<SolidArchiveFacts> storeSolidArchive(const SolidStreamOfTree& tree, const std::string& archive,
                                            const SolidArchiveOptions& options) {
  BudgetBuffer frame;
  if (options.standInMcm) {
    VEX_TRY(frame.append(standInMcmPayload(tree.stream)));
  } else {
    frame = VEX_TRY(encodeSolidFrame(nullptr, tree.stream, options.codec, options.zstdLevel));
  }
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
  SolidFrameForm form = solidFrameForm(options.codec, options.zstdLevel);
  // The manifest names no codec of its own for this frame: "payload_codec"
  // is not read for it.
  if (options.standInMcm) form.frameKind = kStandInMcmMode;
  SolidManifestInputs inputs;
  inputs.policy = "maximum";
  inputs.sourceName = tree.sourceName;
  inputs.stream = solidStreamWord(options.stream);
  inputs.rawSize = options.declaredRawSize.value_or(tree.stream.size());
  const std::string digest = referenceSha256(tree.stream);
  std::memcpy(inputs.rawDigest, digest.data(), sizeof inputs.rawDigest);
  inputs.storedSize = frame.size();
  inputs.frameKind = form.frameKind;
  inputs.payloadCodec = form.payloadCodec;
  inputs.level = form.level;
  inputs.entries = entries;
  inputs.listEntries = options.stream == SolidStreamKind::Data;
  inputs.contentBytes = tree.contentBytes;
  inputs.fileCount = options.declaredFiles.value_or(tree.files);
  inputs.directoryCount = tree.directories;
  inputs.profile = options.profile;
  const ManifestCodecChoice manifest = VEX_TRY(manifestFor(inputs, options.manifest));
  SolidArchiveFacts stored;
  stored.payloadBytes = frame.size();
  stored.manifestCodec = std::string(manifest.codec);
  stored.manifest.assign(manifest.bytes.data(), manifest.bytes.size());
  noteManifestFixture(stored.manifest);
  const std::string_view slices[] = {frame.view()};
  CommitStates states;
  VEX_TRY(writeArchiveFromSlices(SystemIo::posix(), archive, slices, stored.manifest, /*replace=*/true, states));
  return stored;
}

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
  return storeSolidArchive(VEX_TRY(solidStreamOf(source, options.stream, options.profile)), archive, options);
}

}  // namespace vex::testing
