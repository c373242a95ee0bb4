/*
 * Builds the "VTX1" container of a group by handing each regular file whose path has a source
 * ending to the text-source transform, after a pass over the group decides whether trying is
 * worthwhile.
 */
#include "solid/structured_text_source_stream.h"

#include "decode/text_source_decode.h"
#include "solid/text_source_transform.h"

namespace vex {
namespace {

bool representationApplies(std::span<const SourceEntry> entries) {
  bool candidate = false;
  for (const SourceEntry& entry : entries) {
    if (entry.kind == SourceKind::Symlink) return false;
    // A single small enough file with a source ending is enough to try; larger or other files are
    // still stored, raw.
    candidate = candidate || (entry.kind == SourceKind::File && entry.size <= kTextSourceLargestFile &&
                              hasTextSourceEnding(entry.memberPath));
  }
  return candidate;
}

class TextSourceFramer final : public FileFramer {
 public:
  explicit TextSourceFramer(BudgetAllocator* budget) : budget_(budget) {}
  Result<std::optional<BudgetBuffer>> frame(const SourceEntry& entry, std::string_view content) override {
    // Size is not checked here; transformTextSource refuses texts outside its size range, so those
    // files stay raw.
    if (!hasTextSourceEnding(entry.memberPath)) return std::optional<BudgetBuffer>();
    return transformTextSource(budget_, content);
  }

 private:
  BudgetAllocator* budget_;
};

}  // namespace

Result<std::optional<StructuredContainerBuild>> buildStructuredTextSourceStream(BudgetAllocator* budget,
                                                                                const SystemIo& io,
                                                                                std::span<const SourceEntry> entries,
                                                                                MetadataProfile profile) {
  if (!representationApplies(entries)) return std::optional<StructuredContainerBuild>();
  TextSourceFramer framer(budget);
  return buildStructuredContainer(budget, io, entries, profile, kStructuredTextSourceFormat.magic, framer);
}

}  // namespace vex
