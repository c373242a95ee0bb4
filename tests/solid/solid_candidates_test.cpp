// The solid-group search's shared frame: the candidate catalogue, recipe
// ids, the objective's gate, the keep-best rule, the archive-size estimate,
// the JSON-lines shortcut tests and the choice of strategy.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "container/archive_format.h"
#include "core/cancel.h"
#include "solid/solid_candidates.h"

namespace vex {
namespace {

// 2^20 bytes.
constexpr uint64_t kMiB = 1048576;

// Copies the views into strings, so EXPECT_EQ compares two vectors of the same element type and
// can print them on failure.
std::vector<std::string> asStrings(std::span<const std::string_view> ids) {
  return std::vector<std::string>(ids.begin(), ids.end());
}

TEST(SolidCandidateCatalog, HoldsTheSortedIdsOfItsRowsAndTheFastAllowlist) {
  std::span<const SolidCandidateRow> rows = solidCandidateCatalog();
  // EXPECT_LT between neighbours also rejects a duplicate id, since equal ids are not strictly
  // less.
  ASSERT_EQ(rows.size(), 33u);
  // allowlistIndex gives each allowlisted row its slot. The result must equal fastAllowlist(),
  // whose order is not the order of the ids.
  std::vector<std::string_view> allowlisted(4);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(rows[i - 1].id, rows[i].id);
    }
    // For "solid.data-v1" the first 14 characters of the id must be "solid.data-v1.".
    EXPECT_EQ(rows[i].id.substr(0, rows[i].representation.size() + 1), std::string(rows[i].representation) + ".");
    if (rows[i].allowlisted) allowlisted[rows[i].allowlistIndex] = rows[i].id;
  }
  // The br recipe sorts before xz and zstd, and "solid." sorts before "structured.", so this row
  // is first.
  EXPECT_EQ(rows[0].id, "solid.data-v1.br-11.v1");
  EXPECT_EQ(rows[32].id, "structured.text-source.zstd-9.v1");
  EXPECT_EQ(asStrings(allowlisted), asStrings(fastAllowlist()));
  EXPECT_EQ(asStrings(fastAllowlist()),
            (std::vector<std::string>{"solid.data-v1.xz-9e.v1", "structured.jsonl.xz-9e.v1",
                                      "solid.entries-v2.xz-9e.v1", "solid.entries-v2.br-11.v1"}));
  // No brotli row for JSON lines, mcm rows only for the two entry streams.
  auto has = [&](std::string_view id) {
    // True when any catalogue row has exactly this id.
    return std::any_of(rows.begin(), rows.end(), [&](const SolidCandidateRow& row) { return row.id == id; });
  };
  EXPECT_FALSE(has("structured.jsonl.br-11.v1"));
  EXPECT_FALSE(has("solid.data-v1.mcm-h6.v1"));
  EXPECT_TRUE(has("solid.entries-v2-compact.mcm-m6.v1"));
}

TEST(SolidCandidateCatalog, RecipeIdsNameEveryCodecSetting) {
  struct Case {
    std::string_view codec;
    uint8_t level;
    std::string_view id;
  } cases[] = {
      {"zstd", 1, "zstd-1.v1"},    {"zstd", 3, "zstd-3.v1"},     {"zstd", 9, "zstd-9.v1"},
      {"zstd", 19, "zstd-19.v1"},  {"zstd", 22, "zstd-22.v1"},   {"zstd", 5, "zstd-other.v1"},
      {"xz", 0, "xz-9e.v1"},       {"xz", 6, "xz-9e.v1"},        {"br", 11, "br-11.v1"},
      {"br", 0, "br-11.v1"},       {"mcm", 6, "mcm-m6.v1"},      {"mcm", 16, "mcm-h6.v1"},
      {"mcm", 7, "mcm-other.v1"},  {"lz4", 1, "codec-other.v1"}, {"Zstd", 3, "codec-other.v1"},
  };
  // xz and br map to one id whatever the level. zstd names only levels 1, 3, 9, 19 and 22. mcm
  // names 6 and 16. Any other codec name, including "Zstd" with a capital letter, becomes
  // codec-other.
  for (const Case& c : cases) EXPECT_EQ(codecRecipeId(c.codec, c.level), c.id) << c.codec << " " << int(c.level);
}

TEST(SolidCandidateCatalog, ObjectivesTryTheirRepresentations) {
  for (std::string_view representation : {"solid.data-v1", "structured.jsonl", "solid.entries-v2"}) {
    // Fast tries exactly the representations that appear in fastAllowlist().
    EXPECT_TRUE(objectiveTriesRepresentation(Objective::Fast, representation)) << representation;
  }
  for (std::string_view representation : {"solid.entries-v2-compact", "structured.delimited", "structured.text-source"}) {
    EXPECT_FALSE(objectiveTriesRepresentation(Objective::Fast, representation)) << representation;
    EXPECT_TRUE(objectiveTriesRepresentation(Objective::Compact, representation)) << representation;
  }
  // Ultrafast refuses even a representation that Fast accepts.
  EXPECT_FALSE(objectiveTriesRepresentation(Objective::Ultrafast, "solid.entries-v2"));
}

TEST(SolidTraceGate, FastAdmitsOnlyTheAllowlistAndSkipsTheRestOnce) {
  CandidateLedger ledger(nullptr);
  ASSERT_TRUE(ledger.add(CandidateLedger::List::Skipped, "solid.data-v1.zstd-3.v1").ok());  // as the driver does
  SolidTrace trace(nullptr, Objective::Fast, &ledger);
  // Opens the trace against an incumbent size of 1000.
  trace.open(1000);
  EXPECT_EQ(*trace.admit("solid.data-v1", "zstd-3.v1"), false);
  EXPECT_EQ(*trace.admit("solid.data-v1", "xz-9e.v1"), true);
  EXPECT_EQ(*trace.admit("solid.data-v1", "br-11.v1"), false);
  EXPECT_EQ(*trace.admit("solid.entries-v2", "br-11.v1"), true);
  // An id outside the catalogue is refused like any other.
  EXPECT_EQ(*trace.admit("solid.data-v1", "zstd-other.v1"), false);
  EXPECT_EQ(trace.productionOrder(), 4u);
  EXPECT_EQ(asStrings(ledger.skipped()),
            (std::vector<std::string>{"solid.data-v1.zstd-3.v1", "solid.data-v1.br-11.v1", "solid.data-v1.zstd-other.v1"}));
  // Admitting a candidate does not mark it as evaluated.
  EXPECT_TRUE(ledger.evaluated().empty());
}

TEST(SolidTraceGate, CompactAdmitsEverythingAndUltrafastNothing) {
  CandidateLedger ledger(nullptr);
  SolidTrace compact(nullptr, Objective::Compact, &ledger);
  compact.open(1);
  for (const SolidCandidateRow& row : solidCandidateCatalog()) {
    std::string_view recipe = row.id.substr(row.representation.size() + 1);
    EXPECT_TRUE(*compact.admit(row.representation, recipe)) << row.id;
  }
  EXPECT_TRUE(ledger.skipped().empty());
  // Admitting every one of the 33 rows leaves productionOrder at its opening value of 1.
  EXPECT_EQ(compact.productionOrder(), 1u);

  SolidTrace ultrafast(nullptr, Objective::Ultrafast, nullptr);
  // A null ledger is enough for a refusal.
  EXPECT_FALSE(*ultrafast.admit("solid.entries-v2", "xz-9e.v1"));
}

TEST(SolidTraceGate, AnIdLongerThan128BytesIsRefused) {
  SolidTrace trace(nullptr, Objective::Compact, nullptr);
  // 120 + 1 for the dot + 9 for "zstd-3.v1" makes 130 bytes, which is over the limit.
  std::string representation(120, 'r');
  EXPECT_EQ(trace.admit(representation, "zstd-3.v1").error(), ErrorCode::NoSpaceLeft);
  EXPECT_TRUE(trace.admit(std::string(118, 'r'), "zstd-3.v1").ok());  // exactly 128
}

TEST(SolidTraceRecord, OnlyAStrictlySmallerArchiveImprovesTheRun) {
  CandidateLedger ledger(nullptr);
  SolidTrace trace(nullptr, Objective::Compact, &ledger);
  trace.open(500);  // the chunked archive
  ASSERT_TRUE(trace.start("solid.data-v1.zstd-3.v1").ok());
  // A result equal to the open size of 500 does not improve the run. 499 does, once: a second 499
  // is again only a tie.
  EXPECT_FALSE(*trace.recordResult("solid.data-v1.zstd-3.v1", 500));  // a tie keeps the chunked archive
  EXPECT_TRUE(*trace.recordResult("solid.data-v1.zstd-9.v1", 499));
  EXPECT_FALSE(*trace.recordResult("solid.data-v1.zstd-19.v1", 499));
  EXPECT_EQ(trace.bestArchiveSize(), 499u);
  EXPECT_EQ(trace.productionOrder(), 4u);
  EXPECT_EQ(asStrings(ledger.selected()), std::vector<std::string>{"solid.data-v1.zstd-9.v1"});
  // Only the id passed to start counts as evaluated. zstd-19 did not improve and was never
  // started, so it is not listed.
  EXPECT_EQ(asStrings(ledger.evaluated()), std::vector<std::string>{"solid.data-v1.zstd-3.v1"});
}

TEST(SolidTraceRecord, ACandidateStartAfterASignalIsCancelled) {
  // The reset runs before and after, so the stored signal cannot leak into other tests.
  resetReceivedSignalForTesting();
  ReceivedSignal.store(2);
  SolidTrace trace(nullptr, Objective::Compact, nullptr);
  EXPECT_EQ(trace.start("solid.data-v1.xz-9e.v1").error(), ErrorCode::Cancelled);
  resetReceivedSignalForTesting();
}

// A present incumbent with nonempty buffers, so the tests can see whether a loser's buffers get
// emptied.
SolidIncumbent image(uint64_t size, std::string_view frameKind) {
  SolidIncumbent candidate;
  candidate.frameKind = frameKind;
  candidate.archiveSize = size;
  candidate.present = true;
  EXPECT_TRUE(candidate.payload.append("payload").ok());
  EXPECT_TRUE(candidate.manifest.append("manifest").ok());
  return candidate;
}

TEST(KeepSmallerImage, TheFirstOfEqualSizesStaysAndLosersAreFreed) {
  SolidIncumbent incumbent;
  keepSmallerImage(incumbent, image(100, "first"));
  EXPECT_TRUE(incumbent.present);
  SolidIncumbent tie = image(100, "second");
  keepSmallerImage(incumbent, std::move(tie));
  EXPECT_EQ(incumbent.frameKind, "first");
  // The losing tie's buffers are emptied even though it was passed by move.
  EXPECT_TRUE(tie.payload.empty());
  EXPECT_TRUE(tie.manifest.empty());
  keepSmallerImage(incumbent, image(99, "third"));
  EXPECT_EQ(incumbent.frameKind, "third");
  EXPECT_EQ(incumbent.payload.view(), "payload");
  keepSmallerImage(incumbent, image(120, "fourth"));
  EXPECT_EQ(incumbent.frameKind, "third");
}

TEST(KeepSmallerImage, OnlyAStrictlySmallerSolidArchiveReplacesTheChunkedOne) {
  SolidIncumbent none;
  // An absent incumbent never wins, whatever the size of the chunked archive.
  EXPECT_FALSE(solidArchiveWins(none, 1000));
  EXPECT_FALSE(solidArchiveWins(image(1000, "tie"), 1000));
  EXPECT_TRUE(solidArchiveWins(image(999, "smaller"), 1000));
}

TEST(EstimateArchiveSize, AddsHeaderAndTheTrailerTheManifestCallsFor) {
  // Adds an 8-byte header plus a trailer sized by the manifest length. That is 18 bytes up to 255,
  // so 1000 + 255 + 8 + 18 = 1281. It is 22 bytes up to 4294967295 and 32 beyond.
  EXPECT_EQ(estimateArchiveSize(1000, 255), 1281u);
  EXPECT_EQ(estimateArchiveSize(1000, 256), 1286u);
  EXPECT_EQ(estimateArchiveSize(0, 4294967295ull), 8u + 4294967295ull + 22u);
  EXPECT_EQ(estimateArchiveSize(0, 4294967296ull), 8u + 4294967296ull + 32u);
}

// Only path, kind and size are set. Everything else keeps its default.
SourceEntry fileOf(std::string_view path, uint64_t size) {
  SourceEntry entry;
  entry.memberPath = path;
  entry.kind = SourceKind::File;
  entry.size = size;
  return entry;
}

TEST(JsonlShortcut, SourceTestByNameAndSize) {
  EXPECT_TRUE(isJsonlShortcutSource(true, fileOf("big.bin", 600 * kMiB)));
  EXPECT_TRUE(isJsonlShortcutSource(true, fileOf("logs/log.ndjson", 200 * kMiB)));
  // The name match is case sensitive: ".JSONL" is not accepted.
  EXPECT_FALSE(isJsonlShortcutSource(true, fileOf("log.JSONL", 200 * kMiB)));
  EXPECT_FALSE(isJsonlShortcutSource(true, fileOf("log.jsonl", 128 * kMiB)));
  // A matching name must be strictly larger than 128 MiB, so 128 MiB + 1 passes and 128 MiB does
  // not.
  EXPECT_TRUE(isJsonlShortcutSource(true, fileOf("log.jsonl", 128 * kMiB + 1)));
  // With the flag false, even a large file is refused.
  EXPECT_FALSE(isJsonlShortcutSource(false, fileOf("big.bin", 600 * kMiB)));
  SourceEntry directory = fileOf("dir.jsonl", 600 * kMiB);
  directory.kind = SourceKind::Directory;
  EXPECT_FALSE(isJsonlShortcutSource(true, directory));
}

TEST(JsonlShortcut, SetTest) {
  // Counts only regular files, as the set test's second argument. Directories and links add 0.
  auto total = [](const std::vector<SourceEntry>& entries) {
    uint64_t sum = 0;
    for (const SourceEntry& entry : entries) sum += entry.kind == SourceKind::File ? entry.size : 0;
    return sum;
  };
  SourceEntry link = fileOf("link", 0);
  link.kind = SourceKind::Symlink;
  SourceEntry directory = fileOf("d", 0);
  directory.kind = SourceKind::Directory;
  const std::vector<SourceEntry> threeNdjson = {directory, fileOf("d/a.ndjson", 60 * kMiB),
                                                fileOf("d/b.ndjson", 60 * kMiB), fileOf("d/c.ndjson", 60 * kMiB)};
  std::vector<SourceEntry> withLink = threeNdjson;
  withLink.push_back(link);
  std::vector<SourceEntry> withReadme;
  for (const char* name : {"a.jsonl", "b.jsonl", "c.jsonl", "d.jsonl"}) withReadme.push_back(fileOf(name, 40 * kMiB));
  withReadme.push_back(fileOf("readme.txt", 100));
  struct Case {
    const char* what;
    std::vector<SourceEntry> entries;
    bool expected;
  } cases[] = {
      {"one large file of any name", {fileOf("data.bin", 200 * kMiB)}, true},
      {"a file too large to match", {fileOf("data.jsonl", 3072 * kMiB)}, false},
      {"three ndjson files", threeNdjson, true},
      {"a link among them", withLink, false},
      {"a file that does not match", withReadme, false},
      {"no entries", {}, false},
      {"not more than 128 MiB", {fileOf("a.jsonl", 64 * kMiB), fileOf("b.jsonl", 64 * kMiB)}, false},
  };
  for (const Case& c : cases) {
    // The directory in threeNdjson does not stop a match, while a link or a file whose name does
    // not match does. Totals of 128 MiB or less fail, and so does a single file of 3072 MiB.
    EXPECT_EQ(isJsonlShortcutSet(c.entries, total(c.entries)), c.expected) << c.what;
  }
}

TEST(SolidStrategyChoice, ByShortcutAndContentBytes) {
  // The shortcut is chosen whatever the size.
  EXPECT_EQ(chooseSolidStrategy(true, 4096 * kMiB), SolidStrategy::JsonlShortcut);
  EXPECT_EQ(chooseSolidStrategy(false, 0), SolidStrategy::Materialized);
  EXPECT_EQ(chooseSolidStrategy(false, 64 * kMiB), SolidStrategy::Materialized);
  // Up to 64 MiB the group is materialized. Above that it is spooled up to 512 MiB, and beyond 512
  // MiB no strategy is chosen.
  EXPECT_EQ(chooseSolidStrategy(false, 64 * kMiB + 1), SolidStrategy::GenericSpool);
  EXPECT_EQ(chooseSolidStrategy(false, 512 * kMiB), SolidStrategy::GenericSpool);
  EXPECT_EQ(chooseSolidStrategy(false, 512 * kMiB + 1), SolidStrategy::None);
}

}  // namespace
}  // namespace vex
