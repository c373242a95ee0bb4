/*
 * Checks how member records are built: appendMemberEntry turns a kind code, mode, mtime, size and
 * optional link target into one MemberEntry in a MemberList, reading the process-wide
 * ManifestProfileFlags to decide mode and mtime defaults. collectManifestMembers does the same for
 * a parsed manifest's "files" array once loadManifestProfile has set those flags from the
 * manifest. Each case either compares every field of the appended record or checks that a refusal
 * returns its ErrorCode and leaves the list empty. Because the profile and the failure detail are
 * global, the fixture resets both after every test.
 */
#include "read/member_entry.h"

#include <gtest/gtest.h>

#include <string>

#include "container/manifest_tree.h"
#include "core/failure_detail.h"

namespace vex {
namespace {

// Runs each test under a chosen profile and puts the process-wide flags back.
class MemberEntryTest : public ::testing::Test {
 protected:
  // The profile is global and is set by useProfile, by direct assignment and by
  // loadManifestProfile inside collect, so without this reset one test's flags would leak into the
  // next.
  void TearDown() override {
    ManifestProfileFlags = ManifestProfile{};
    clearFailureDetailForTesting();
  }
  // Argument order follows ManifestProfile's brace order in the case tables: representation 3,
  // content, modes not recorded.
  static void useProfile(bool representation3, bool content = false, bool modesNotRecorded = false) {
    ManifestProfileFlags = ManifestProfile{representation3, content, modesNotRecorded};
  }
};

struct Expected {
  MemberKind kind;
  bool hasMode;
  uint64_t mode;
  bool hasMtime;
  uint64_t mtime;
  bool hasSize;
  uint64_t size;
};

// Every value is compared even when its has flag is false, so an absent mode, mtime or size must
// also be stored as 0.
void expectEntry(const MemberEntry& entry, const Expected& want, const std::string& label) {
  EXPECT_EQ(entry.kind, want.kind) << label;
  EXPECT_EQ(entry.hasMode, want.hasMode) << label;
  EXPECT_EQ(entry.mode, want.mode) << label;
  EXPECT_EQ(entry.hasMtime, want.hasMtime) << label;
  EXPECT_EQ(entry.mtimeNs, want.mtime) << label;
  EXPECT_EQ(entry.hasSize, want.hasSize) << label;
  EXPECT_EQ(entry.size, want.size) << label;
}

TEST_F(MemberEntryTest, ProfileDecidesModesAndTimes) {
  struct Case {
    const char* label;
    ManifestProfile profile;
    uint8_t code;
    uint64_t mode;
    uint64_t mtime;
    Expected want;
  } cases[] = {
      {"plain dir takes 0755, zero mtime absent", {}, 0, 0, 0, {MemberKind::Dir, true, 0755, false, 0, false, 0}},
      {"plain file takes 0644", {}, 1, 0, 9, {MemberKind::File, true, 0644, true, 9, true, 7}},
      {"plain keeps the nine bits", {}, 1, 0100644, 0, {MemberKind::File, true, 0644, false, 0, true, 7}},
      {"plain high bits only give 0", {}, 1, 01000, 0, {MemberKind::File, true, 0, false, 0, true, 7}},
      {"literal mode 0 stays 0", {true, false, false}, 0, 0, 0, {MemberKind::Dir, true, 0, true, 0, false, 0}},
      {"content profile drops a zero mtime", {true, true, false}, 1, 0640, 0,
       {MemberKind::File, true, 0640, false, 0, true, 7}},
      {"no modes recorded", {true, false, true}, 1, 0600, 3, {MemberKind::File, false, 0, true, 3, true, 7}},
      {"plain no modes recorded", {false, false, true}, 0, 0, 0, {MemberKind::Dir, false, 0, false, 0, false, 0}},
  };
  // Each row sets the profile, then appends "a/b" with size 7. In the plain profile, mode 0
  // becomes 0755 for a directory or 0644 for a file, and 0100644 keeps its low nine bits 0644.
  // 01000 has none of those bits set, so it gives 0 rather than the default, and a zero mtime is
  // absent. Representation 3 keeps mode 0 and a zero mtime unless the content flag drops the
  // mtime, and modes-not-recorded clears hasMode. Directories get no size although 7 is passed.
  for (const Case& c : cases) {
    ManifestProfileFlags = c.profile;
    MemberList list;
    ASSERT_TRUE(appendMemberEntry(list, "a/b", c.code, c.mode, c.mtime, uint64_t{7}, std::nullopt).ok()) << c.label;
    ASSERT_EQ(list.size(), 1u);
    expectEntry(list.entries()[0], c.want, c.label);
    EXPECT_EQ(list.entries()[0].path, "a/b");
    EXPECT_FALSE(list.entries()[0].hasLinkTarget);
  }
}

TEST_F(MemberEntryTest, SymbolicLinksKeepOnlyTheirTarget) {
  useProfile(true);
  MemberList list;
  std::string target = "../x";
  // Mode 0777 and size 10 are passed, but the expected record has neither; the mtime 5 is kept.
  ASSERT_TRUE(appendMemberEntry(list, "d/l", kEntryCodeSymlink, 0777, 5, uint64_t{10}, target).ok());
  target[0] = 'X';  // the record holds its own copy
  const MemberEntry& link = list.entries()[0];
  expectEntry(link, {MemberKind::Symlink, false, 0, true, 5, false, 0}, "symlink");
  EXPECT_TRUE(link.hasLinkTarget);
  EXPECT_EQ(link.linkTarget, "../x");
}

TEST_F(MemberEntryTest, RefusalsAppendNothing) {
  struct Case {
    const char* label;
    bool representation3;
    std::string path;
    uint8_t code;
    uint64_t mode;
    std::optional<std::string_view> target;
    ErrorCode error;
  } cases[] = {
      {"unsafe path", true, "../a", 1, 0, std::nullopt, ErrorCode::UnsafePath},
      {"absolute path", true, "/a", 1, 0, std::nullopt, ErrorCode::UnsafePath},
      {"long component", true, std::string(256, 'a'), 1, 0, std::nullopt, ErrorCode::PathTooLong},
      {"invalid UTF-8", true, "a/\xff", 1, 0, std::nullopt, ErrorCode::InvalidUtf8Path},
      {"target on a dir", true, "a", 0, 0, "b", ErrorCode::UnsupportedBinaryManifestEntry},
      {"target on a file", true, "a", 1, 0, "b", ErrorCode::UnsupportedBinaryManifestEntry},
      {"link without target", false, "a", 3, 0, std::nullopt, ErrorCode::UnsupportedBinaryManifestEntry},
      {"link without representation 3", false, "a", 3, 0, "b", ErrorCode::UnsupportedSolidEntryType},
      {"kind code 2", true, "a", 2, 0, std::nullopt, ErrorCode::UnsupportedSolidEntryType},
      {"mode 512 on a file", true, "a", 1, 0x200, std::nullopt, ErrorCode::UnsupportedBinaryManifestEntry},
      {"mode 512 on a link", true, "a", 3, 0x200, "b", ErrorCode::UnsupportedBinaryManifestEntry},
  };
  // Every refusal must leave the list empty. Code 3 without a target in the plain profile gives
  // UnsupportedBinaryManifestEntry, not UnsupportedSolidEntryType, so the missing target is found
  // before the representation check. Mode 0x200 (512, one bit above the nine permission bits) is
  // refused under representation 3 even on a link, whose mode is otherwise dropped.
  for (const Case& c : cases) {
    useProfile(c.representation3);
    MemberList list;
    Status status = appendMemberEntry(list, c.path, c.code, c.mode, 0, uint64_t{1}, c.target);
    EXPECT_EQ(status.error(), c.error) << c.label;
    EXPECT_EQ(list.size(), 0u) << c.label;
  }
  // Without representation 3 a large mode passes.
  useProfile(false);
  MemberList list;
  // The same mode is accepted here and, as ProfileDecidesModesAndTimes shows for 01000 (which
  // equals 0x200), masked to its low nine bits.
  EXPECT_TRUE(appendMemberEntry(list, "a", 1, 0x200, 0, uint64_t{1}, std::nullopt).ok());
}

TEST_F(MemberEntryTest, InvalidUtf8PathBecomesTheDetail) {
  useProfile(false);
  MemberList list;
  std::string path = std::string(300, 'a') + "/\xc3";
  // Splitting at index 100 leaves components of 100 and 199 bytes, both under the 256-byte
  // component limit, so the refusal comes from the final byte rather than PathTooLong; the whole
  // path is 302 bytes.
  path[100] = '/';
  EXPECT_EQ(appendMemberEntry(list, path, 1, 0, 0, uint64_t{1}, std::nullopt).error(), ErrorCode::InvalidUtf8Path);
  // The detail keeps only the first 256 of the 302 bytes, and truncated records that it was cut.
  EXPECT_EQ(failureDetailText(), path.substr(0, 256));
  EXPECT_TRUE(failureDetail().truncated);
}

// Members built from `files` (the JSON array text) under the manifest's own profile.
Result<MemberList> collect(std::string_view files, std::string_view extra = "") {
  // extra is pasted after the array inside the root object, so it must start with a comma, as in
  // ,"entry_representation":3.
  std::string text = std::string(R"({"files":)") + std::string(files) + std::string(extra) + "}";
  Result<std::optional<Manifest>> manifest = parseManifestJson(nullptr, text, true);
  EXPECT_TRUE(manifest.ok() && *manifest) << text;
  // Sets the global profile from this manifest's root before collecting, so entries follow the
  // manifest's own representation; TearDown undoes it.
  loadManifestProfile((*manifest)->root());
  MemberList list;
  Status status = collectManifestMembers(list, (*manifest)->root());
  if (!status) return status.error();
  return list;
}

// Success is folded into ErrorCode::None so that table rows can compare a single value.
ErrorCode collectError(std::string_view files, std::string_view extra = "") {
  Result<MemberList> list = collect(files, extra);
  return list.ok() ? ErrorCode::None : list.error();
}

TEST_F(MemberEntryTest, ManifestFilesWithDefaultsAndOddNumbers) {
  // In the plain profile, the directory drops its size and link_target, and each file drops its
  // link_target. 18446744073709551615 is UINT64_MAX and is kept. Mode -1 and the string "0600"
  // both end as the file default 0644, and 420.0 equals 0644, so either reading passes. An
  // mtime_ns of "7" as text is absent, while 12 is kept.
  Result<MemberList> list = collect(
      R"([{"path":"d","type":"dir","size":5,"link_target":"x"},)"
      R"({"path":"d/a","type":"file","size":18446744073709551615,"mode":-1,"link_target":"x"},)"
      R"({"path":"d/b","type":"file","size":0,"mode":420.0,"mtime_ns":"7"},)"
      R"({"path":"d/c","type":"file","size":1,"mode":"0600","mtime_ns":12}])");
  ASSERT_TRUE(list.ok()) << errorName(list.error());
  auto entries = list->entries();
  ASSERT_EQ(entries.size(), 4u);
  expectEntry(entries[0], {MemberKind::Dir, true, 0755, false, 0, false, 0}, "dir");
  EXPECT_FALSE(entries[0].hasLinkTarget);
  expectEntry(entries[1], {MemberKind::File, true, 0644, false, 0, true, UINT64_MAX}, "largest size");
  EXPECT_FALSE(entries[1].hasLinkTarget);
  expectEntry(entries[2], {MemberKind::File, true, 0644, false, 0, true, 0}, "float mode");
  expectEntry(entries[3], {MemberKind::File, true, 0644, true, 12, true, 1}, "string mode");

  // Under representation 3 the link drops mode 420 and size 3, and a missing mtime_ns still reads
  // as a present 0, as a zero mtime does in the literal profile above.
  Result<MemberList> links =
      collect(R"([{"path":"l","type":"symlink","link_target":"t","mode":420,"size":3},{"path":"t","type":"dir"}])",
              R"(,"entry_representation":3)");
  ASSERT_TRUE(links.ok()) << errorName(links.error());
  expectEntry(links->entries()[0], {MemberKind::Symlink, false, 0, true, 0, false, 0}, "link");
  EXPECT_EQ(links->entries()[0].linkTarget, "t");

  // An empty array collects to an empty list without error.
  Result<MemberList> empty = collect("[]");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->size(), 0u);
}

TEST_F(MemberEntryTest, ManifestFilesRefusals) {
  const std::string longTarget(4096, 'a');
  struct Case {
    const char* label;
    std::string files;
    std::string extra;
    ErrorCode error;
  } cases[] = {
      {"files not an array", "{}", "", ErrorCode::InvalidFiles},
      {"element not an object", "[1]", "", ErrorCode::ExpectedObject},
      {"path not a string", R"([{"path":1,"type":"dir"}])", "", ErrorCode::ExpectedString},
      {"type missing", R"([{"path":"a"}])", "", ErrorCode::ExpectedString},
      {"unknown type", R"([{"path":"a","type":"fifo"}])", "", ErrorCode::UnsupportedFileEntry},
      {"negative size", R"([{"path":"a","type":"file","size":-1}])", "", ErrorCode::ExpectedInteger},
      {"size as text", R"([{"path":"a","type":"file","size":"1"}])", "", ErrorCode::ExpectedInteger},
      {"fractional size", R"([{"path":"a","type":"file","size":1.0}])", "", ErrorCode::ExpectedInteger},
      {"size past 2^64", R"([{"path":"a","type":"file","size":18446744073709551616}])", "", ErrorCode::ExpectedInteger},
      {"link without representation 3", R"([{"path":"a","type":"symlink","link_target":"b"}])", "",
       ErrorCode::UnsupportedFileEntry},
      {"link without target", R"([{"path":"a","type":"symlink"}])", R"(,"entry_representation":3)",
       ErrorCode::UnsupportedFileEntry},
      {"target of 4097 bytes", R"([{"path":"a","type":"symlink","link_target":")" + longTarget + R"(b"}])",
       R"(,"entry_representation":3)", ErrorCode::UnsafeLinkTarget},
      {"empty target", R"([{"path":"a","type":"symlink","link_target":""}])", R"(,"entry_representation":3)",
       ErrorCode::UnsafeLinkTarget},
      {"absolute target", R"([{"path":"a","type":"symlink","link_target":"/etc"}])", R"(,"entry_representation":3)",
       ErrorCode::UnsafeLinkTarget},
      {"target leaving the tree", R"([{"path":"a","type":"symlink","link_target":"../x"}])",
       R"(,"entry_representation":3)", ErrorCode::UnsafeLinkTarget},
      {"member below a link", R"([{"path":"a","type":"symlink","link_target":"b"},{"path":"a/c","type":"dir"}])",
       R"(,"entry_representation":3)", ErrorCode::LinkAsParent},
      {"duplicate path", R"([{"path":"a","type":"dir"},{"path":"a","type":"file","size":1}])", "",
       ErrorCode::DuplicateOutputPath},
      {"dot-dot path", R"([{"path":"a/../b","type":"dir"}])", "", ErrorCode::UnsafePath},
      {"mode 512 with representation 3", R"([{"path":"a","type":"dir","mode":512}])", R"(,"entry_representation":3)",
       ErrorCode::UnsupportedBinaryManifestEntry},
  };
  // These rows pin contrasts with the lenient fields above. size refuses text, 1.0, -1 and 2^64
  // (18446744073709551616), although mode takes 420.0 and size takes 2^64 - 1. A JSON link without
  // representation 3 gives UnsupportedFileEntry, where appendMemberEntry gives
  // UnsupportedSolidEntryType.
  for (const Case& c : cases) EXPECT_EQ(collectError(c.files, c.extra), c.error) << c.label;
  // A 4096-byte target passes where 4097 bytes is refused, so 4096 is the longest accepted target.
  EXPECT_EQ(collectError(R"([{"path":"a","type":"symlink","link_target":")" + longTarget + R"("}])",
                         R"(,"entry_representation":3)"),
            ErrorCode::None);

  Result<std::optional<Manifest>> bare = parseManifestJson(nullptr, "{}", false);
  MemberList list;
  // This root has no "files" key at all, which gives MissingFiles, unlike the InvalidFiles row
  // where "files" is present but is an object.
  EXPECT_EQ(collectManifestMembers(list, (*bare)->root()).error(), ErrorCode::MissingFiles);
}

}  // namespace
}  // namespace vex
