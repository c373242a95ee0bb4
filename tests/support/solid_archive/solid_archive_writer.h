#pragma once
// Solid archives for the tests, made from a tree on disk through the
// product's own collection, solid stream writers, frame codecs and solid
// manifest builder, until the pack command chooses solid storage by itself.
// Each step is open on its own, so a test can damage a stream or its
// description and still store it as the product would.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "container/metadata_profile.h"
#include "core/result.h"
#include "solid/solid_frame.h"
#include "solid/solid_stream_writer.h"

namespace vex::testing {

enum class SolidManifestForm : uint8_t {
  Best,    // what the builder picks: the smaller of the compressed JSON and binary forms
  Json,    // the JSON text, compressed (it carries "raw_size" and all 64 digest digits)
  Binary,  // the binary form, compressed or not (no "raw_size"; a 16- or 24-byte digest prefix)
};

struct SolidArchiveOptions {
  SolidStreamKind stream = SolidStreamKind::Entries;
  SolidFrameCodec codec = SolidFrameCodec::Zstd;
  // Stored as "SOLID_MCM_FRAME" in the stand-in encoding that the test helper
  // "mcm" decodes (support/stand_in_mcm.h), in place of `codec`'s frame.
  bool standInMcm = false;
  uint8_t zstdLevel = 3;
  MetadataProfile profile = MetadataProfile::Exact;
  SolidManifestForm manifest = SolidManifestForm::Best;
  // What the manifest declares of the stream in place of the stream's own
  // length and counts (to describe a stream wrongly).
  std::optional<uint64_t> declaredRawSize;
  std::optional<uint64_t> declaredFiles;
  // Every directory listed after everything below it, where pack lists it
  // before (the stream, the container and the manifest alike).
  bool directoriesLast = false;
};

// A collected tree with its plain solid stream.
struct SolidStreamOfTree {
  std::string sourceName;
  std::string stream;  // the raw stream bytes
  uint64_t contentBytes = 0;
  uint64_t files = 0;
  uint64_t directories = 0;
  // The manifest's entries (listed for "data-v1"): path, type word and the
  // recorded mode, mtime, size and link target of each, in member order.
  struct Entry {
    std::string path;
    uint8_t kind = 0;  // 0 directory, 1 regular file, 3 symbolic link
    uint64_t mode = 0;
    uint64_t mtimeNs = 0;
    uint64_t size = 0;
    std::string linkTarget;
    bool modePresent = true;
  };
  std::vector<Entry> entries;
};

// Collects `source` (a directory tree or one file) as pack does and writes
// its stream, or gives the product's refusal.
Result<SolidStreamOfTree> solidStreamOf(const std::string& source, SolidStreamKind kind, MetadataProfile profile,
                                        bool directoriesLast = false);

// What a stored archive holds.
struct SolidArchiveFacts {
  uint64_t payloadBytes = 0;
  std::string manifestCodec;
  std::string manifest;  // the stored manifest bytes
};

// Compresses `tree.stream` (as it is, damaged or not: its length and digest
// are taken from the bytes) and stores it with the manifest the builder
// makes of `tree`'s facts, as the archive `archive`.
Result<SolidArchiveFacts> storeSolidArchive(const SolidStreamOfTree& tree, const std::string& archive,
                                            const SolidArchiveOptions& options);

// The words the writer's choices go by, for test labels.
std::string codecName(SolidFrameCodec codec);
std::string streamName(SolidStreamKind kind);

// A file with exactly `mode` (past the umask) and the modification time
// `mtimeNs`; a directory given the same.
void placeFile(const std::string& path, const std::string& contents, unsigned mode, uint64_t mtimeNs);
void stampDirectory(const std::string& path, unsigned mode, uint64_t mtimeNs);

// solidStreamOf and storeSolidArchive in one step.
Result<SolidArchiveFacts> writeSolidArchive(const std::string& source, const std::string& archive,
                                            const SolidArchiveOptions& options);

// The structured representations of solid groups.
enum class StructuredRepresentation : uint8_t { Jsonl, Delimited, TextSource };

// A collected tree in a structured representation: the container the
// product builds ("VJQ1", "VCV2"/"VCV3", "VTX1"), beside the "VSOL2" stream
// it stands for (`tree.stream`, written by the plain stream writer) and the
// length and digest the builder took of that stream while it wrote the
// container.
struct StructuredOfTree {
  SolidStreamOfTree tree;
  StructuredRepresentation representation = StructuredRepresentation::Jsonl;
  std::string container;
  uint64_t builtLength = 0;
  std::string builtDigest;  // 32 bytes
};
using StructuredJsonlOfTree = StructuredOfTree;

// UnsupportedSolidMode when the representation does not apply to the tree
// (for delimited text: none of the four dialects applies, tried in order).
Result<StructuredOfTree> structuredOf(const std::string& source, StructuredRepresentation representation,
                                      MetadataProfile profile, bool directoriesLast = false);

// Compresses `structured.container` (as it is) with `options.codec` and
// stores it as a payload of the representation's mode ("STRUCT_JSONL",
// "STRUCT_CSV", "TEXT_SOURCE") whose manifest describes
// `structured.tree.stream` (its length unless `options.declaredRawSize`, and
// its digest).
Result<SolidArchiveFacts> storeStructuredArchive(const StructuredOfTree& structured, const std::string& archive,
                                                 const SolidArchiveOptions& options);

// structuredOf and storeStructuredArchive in one step.
Result<SolidArchiveFacts> writeStructuredArchive(const std::string& source, const std::string& archive,
                                                 StructuredRepresentation representation,
                                                 const SolidArchiveOptions& options);

// UnsupportedSolidMode when the representation does not apply to the tree
// (no file the transform shrinks, a symbolic link, ...).
Result<StructuredJsonlOfTree> structuredJsonlOf(const std::string& source, MetadataProfile profile);

// Compresses `structured.container` (as it is) with `options.codec` and
// stores it as a "STRUCT_JSONL" payload whose manifest describes
// `structured.tree.stream` (its length unless `options.declaredRawSize`,
// and its digest). Brotli gives the "br" codec, which readers refuse.
Result<SolidArchiveFacts> storeStructuredJsonlArchive(const StructuredJsonlOfTree& structured,
                                                      const std::string& archive, const SolidArchiveOptions& options);

// structuredJsonlOf and storeStructuredJsonlArchive in one step.
Result<SolidArchiveFacts> writeStructuredJsonlArchive(const std::string& source, const std::string& archive,
                                                      const SolidArchiveOptions& options);

}  // namespace vex::testing
