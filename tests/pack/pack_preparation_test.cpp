/*
 * Tests the checks and collection that run before any packing: checkChunkSize and
 * matchMetadataProfile on their own, then checkAndCollectSources against a small tree holding two
 * directories, two files and a relative symlink. The cases cover the order in which refusals are
 * made, where the output may and may not go, entry limits applied after exclusions, consent to
 * metadata loss, and the form that collects named selectors under a base. Several tests also
 * confirm that a refused call leaves the file system exactly as it was.
 */
#include "pack/pack_preparation.h"

#include "source_fixture.h"

namespace vex {
namespace {

using testing::listDir;
using Strings = std::vector<std::string>;

TEST(PackChecks, ChunkSizeAndProfileWords) {
  EXPECT_EQ(checkChunkSize(0).error(), ErrorCode::InvalidChunkSize);
  EXPECT_TRUE(checkChunkSize(8u << 20).ok());
  // 8 MiB is the largest accepted chunk. One byte more fails as a memory budget error rather than
  // as an invalid size, while zero is invalid.
  EXPECT_EQ(checkChunkSize((8u << 20) + 1).error(), ErrorCode::MemoryBudgetExceeded);
  // Profile words match exactly, so a different case or an unknown word is refused.
  for (std::string_view word : {"exact", "seconds", "content"}) EXPECT_EQ(*matchMetadataProfile(word), word);
  for (std::string_view word : {"", "Exact", "minutes"}) {
    EXPECT_EQ(matchMetadataProfile(word).error(), ErrorCode::InvalidMetadataProfile);
  }
}

class Preparation : public testing::SourceTest {
 protected:
  void SetUp() override {
    SourceTest::SetUp();
    mkdir("src");
    mkdir("src/d");
    file("src/d/a", "abc");
    file("src/b", "12345");
    // The link target is relative, so l points to src/b.
    symlink("b", "src/l");
    source_ = path("src");
    options_.selection = SourceSelection{source_, {}, false};
  }
  Result<PackSources> prepare(std::string_view output) {
    return checkAndCollectSources(arena_, io_, source_, output, options_);
  }

  NameArena arena_;
  std::string source_;
  PackOptions options_;
};

TEST_F(Preparation, CollectsCountsAndInspectsATree) {
  options_.metadataProfile = "seconds";
  auto sources = prepare(path("out/a.vex"));
  ASSERT_TRUE(sources.ok()) << errorName(sources.error());
  // The root itself is a member, and the paths come back in sorted order.
  EXPECT_EQ(testing::memberPaths(sources->entries), (Strings{"src", "src/b", "src/d", "src/d/a", "src/l"}));
  // 8 raw bytes = 3 from "abc" + 5 from "12345". The directories counted are src and src/d, and
  // the link adds no bytes.
  EXPECT_EQ(sources->totals.rawBytes, 8u);
  EXPECT_EQ(sources->totals.files, 2u);
  EXPECT_EQ(sources->totals.dirs, 2u);
  EXPECT_EQ(sources->totals.symlinks, 1u);
  EXPECT_EQ(sources->metadataProfile, "seconds");
  EXPECT_FALSE(testing::pathExists(path("out")));  // nothing is created before payload production
}

TEST_F(Preparation, OutputPathRules) {
  mkdir("out-dir");
  file("existing.vex", "x");
  fifo("fifo.vex");
  symlink("existing.vex", "link.vex");
  // Each case pairs an output path and the overwrite flag with the expected error, where None
  // means the output is allowed. Overwrite only permits replacing an existing file or FIFO. A
  // directory or symlink destination is refused either way, and so is an output inside the source
  // tree.
  struct Case {
    std::string output;
    bool overwrite;
    ErrorCode expected;
  } cases[] = {
      {path("out-dir"), false, ErrorCode::OutputPathConflict},
      {path("out-dir"), true, ErrorCode::OutputPathConflict},
      {path("link.vex"), false, ErrorCode::UnsafeDestination},
      {path("link.vex"), true, ErrorCode::UnsafeDestination},
      {path("existing.vex"), false, ErrorCode::OutputPathExists},
      {path("existing.vex"), true, ErrorCode::None},
      {path("fifo.vex"), false, ErrorCode::OutputPathExists},
      {path("fifo.vex"), true, ErrorCode::None},
      {path("src/inside.vex"), false, ErrorCode::SourceOutputConflict},
      {path("src/d/inside.vex"), true, ErrorCode::SourceOutputConflict},
  };
  Strings before = listDir(dir_.path());
  for (const Case& c : cases) {
    options_.overwrite = c.overwrite;
    EXPECT_EQ(prepare(c.output).error(), c.expected) << c.output << " overwrite " << c.overwrite;
  }
  // An unchanged listing shows that the checks create and remove nothing, even in the cases where
  // overwriting is allowed.
  EXPECT_EQ(listDir(dir_.path()), before);
  EXPECT_EQ(listDir(path("src")), (Strings{"b", "d", "l"}));
}

TEST_F(Preparation, OverwritingASourceFileIsRefused) {
  options_.overwrite = true;
  // Even with overwrite on, a source file cannot be the output, and its content stays untouched.
  EXPECT_EQ(prepare(path("src/b")).error(), ErrorCode::SourceOutputConflict);
  EXPECT_EQ(testing::readFile(path("src/b")), "12345");
}

TEST_F(Preparation, EntryLimitCountsTheFinalList) {
  // The tree has exactly five entries (src, src/b, src/d, src/d/a, src/l), so a limit of 5 passes
  // and 4 fails.
  options_.entryLimit = 5;
  EXPECT_TRUE(prepare(path("a.vex")).ok());
  options_.entryLimit = 4;
  EXPECT_EQ(prepare(path("a.vex")).error(), ErrorCode::EntryLimitExceeded);
  // Patterns shrink the list before the limit applies.
  options_.excludePatterns = {"src/l"};
  EXPECT_TRUE(prepare(path("a.vex")).ok());
}

// The source is missing, yet the chunk size is checked first, then the profile. FileNotFound
// appears only once both of those pass.
TEST_F(Preparation, OptionChecksComeBeforeAnySourceIsRead) {
  source_ = path("missing");
  options_.selection.path = source_;
  options_.chunkSize = 0;
  EXPECT_EQ(prepare(path("a.vex")).error(), ErrorCode::InvalidChunkSize);
  options_.chunkSize = 1 << 20;
  options_.metadataProfile = "bogus";
  EXPECT_EQ(prepare(path("a.vex")).error(), ErrorCode::InvalidMetadataProfile);
  options_.metadataProfile = "exact";
  EXPECT_EQ(prepare(path("a.vex")).error(), ErrorCode::FileNotFound);
}

TEST_F(Preparation, MetadataLossNeedsConsent) {
  // Mode 04755 sets the set-user-ID bit. Packing is refused until the loss of special mode bits is
  // allowed, and after that the loss is counted once.
  ASSERT_EQ(::chmod(path("src/b").c_str(), 04755), 0);
  EXPECT_EQ(prepare(path("a.vex")).error(), ErrorCode::MetadataLossRejected);
  options_.allowMetadataLoss.specialModeBits = true;
  auto sources = prepare(path("a.vex"));
  ASSERT_TRUE(sources.ok());
  EXPECT_EQ(sources->metadataLoss.specialModeBits, 1u);
}

TEST_F(Preparation, BaseFormCollectsTheSelectors) {
  // With the base form, member paths are relative to src, and selecting d also brings in its child
  // d/a.
  options_.selection = SourceSelection{source_, {"d", "l"}, true};
  auto sources = prepare(path("a.vex"));
  ASSERT_TRUE(sources.ok()) << errorName(sources.error());
  EXPECT_EQ(testing::memberPaths(sources->entries), (Strings{"d", "d/a", "l"}));
  // "l" names "b", which is not a member; the link stays inside the root all the same.
  EXPECT_EQ(prepare(path("src/d/x.vex")).error(), ErrorCode::SourceOutputConflict);
}

}  // namespace
}  // namespace vex
