#pragma once
// What the tests of the structured builders share: a tree collected as pack
// collects it, and the check that a reader's rebuilt "VSOL2" stream is the
// one whose length and digest the builder reported.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/name_arena.h"
#include "decode/text_sink.h"
#include "pack/source_collection.h"
#include "solid/structured_container_builder.h"
#include "support/archive_maker.h"
#include "support/run_program.h"

namespace vex::testing {

// What a text transform makes of `text`, or nothing when it declines.
template <typename Transform>
std::optional<std::string> transformedBy(Transform transform, std::string_view text) {
  auto frame = transform(nullptr, text);
  EXPECT_TRUE(frame.ok());
  if (!frame.ok() || !*frame) return std::nullopt;
  return std::string((*frame)->view());
}

// The text a frame decodes back to.
template <typename Decode>
std::string decodedBy(Decode decode, const std::string& frame) {
  BudgetBuffer text;
  BufferTextSink sink(text);
  Result<uint64_t> length = decode(nullptr, frame, UINT64_MAX, sink);
  EXPECT_TRUE(length.ok()) << errorName(length.error());
  return std::string(text.view());
}

class StructuredBuildTest : public ::testing::Test {
 protected:
  std::span<const SourceEntry> collect(const std::string& source) {
    entries_ = collectSingleSource(arena_, io_, source, PatternSet{}).take();
    return std::span<const SourceEntry>(entries_.data(), entries_.size());
  }

  // Returns the rebuilt stream.
  std::string expectDigestOfRebuild(const StructuredContainerBuild& build, const Result<BudgetBuffer>& stream) {
    EXPECT_TRUE(stream.ok()) << errorName(stream.error());
    if (!stream.ok()) return {};
    EXPECT_EQ(build.entriesLength, stream->size());
    EXPECT_EQ(toHex(std::string(reinterpret_cast<const char*>(build.entriesDigest), kSha256Bytes)),
              toHex(referenceSha256(std::string(stream->view()))));
    return std::string(stream->view());
  }

  TempDir dir_;
  NameArena arena_;
  const SystemIo io_ = SystemIo::posix();
  SourceEntryList entries_;
};

}  // namespace vex::testing
