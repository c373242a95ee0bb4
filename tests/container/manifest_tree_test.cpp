/*
 * Checks parseManifestJson, the typed getters and the member entry rules. Text that is not valid
 * JSON comes back as an empty optional, while the binary-only posix_mode_recorded key in plain
 * JSON is a hard error. parseMemberEntry reads the global ManifestProfileFlags and
 * MemberNameBytes, so checkFiles sets them before each call and restores them after; the profile
 * test uses SavedManifestProfileFlags for the same reason.
 */
#include "container/manifest_tree.h"

#include <gtest/gtest.h>

#include "container/member_links.h"

namespace vex {
namespace {

Manifest parsed(std::string_view text, bool rebuilt = false) {
  Result<std::optional<Manifest>> result = parseManifestJson(nullptr, text, rebuilt);
  EXPECT_TRUE(result.ok() && *result) << text;
  // On failure an empty Manifest comes back after the expectation records the text.
  return result.ok() && *result ? std::move(**result) : Manifest{};
}

ErrorCode parseError(std::string_view text, bool rebuilt) {
  Result<std::optional<Manifest>> result = parseManifestJson(nullptr, text, rebuilt);
  return result.ok() ? ErrorCode::None : result.error();
}

TEST(ManifestJson, PosixModeKeyOnlyFromBinaryManifests) {
  EXPECT_EQ(parseError(R"({"posix_mode_recorded":false})", false), ErrorCode::UnsupportedBinaryManifest);
  EXPECT_EQ(parseError(R"({"posix_mode_recorded":true})", true), ErrorCode::UnsupportedBinaryManifest);
  EXPECT_EQ(parseError(R"({"posix_mode_recorded":0})", true), ErrorCode::UnsupportedBinaryManifest);
  // The key is accepted only in text rebuilt from a binary manifest and only with the value false.
  EXPECT_EQ(parseError(R"({"posix_mode_recorded":false})", true), ErrorCode::None);
  // A root that is not an object is still a tree.
  EXPECT_EQ(parsed("[1]").root().kind(), JsonKind::Array);
  for (std::string_view text : {R"({"a":1,"a":1})", "{} x", "\"open"}) {
    Result<std::optional<Manifest>> result = parseManifestJson(nullptr, text, false);
    ASSERT_TRUE(result.ok());
    // A repeated key, trailing text or an open string all parse as "no manifest" rather than an
    // error.
    EXPECT_FALSE(*result) << text;
  }
}

TEST(ManifestGetters, UnsignedAndStringRules) {
  Manifest manifest = parsed(
      R"({"max":18446744073709551615,"big":18446744073709551616,"neg":-1,"float":1.5,"text":"7","zero":0,"s":""})");
  const JsonValue& root = manifest.root();
  EXPECT_EQ(*getManifestUnsigned(root, "max"), UINT64_MAX);
  EXPECT_EQ(*getManifestUnsigned(root, "zero"), 0u);
  for (std::string_view key : {"big", "neg", "float", "text", "absent"}) {
    // Only a non-negative integer within 64 bits passes: 2^64, -1, 1.5, the string "7" and a
    // missing key all fail.
    EXPECT_EQ(getManifestUnsigned(root, key).error(), ErrorCode::ExpectedInteger) << key;
  }
  EXPECT_EQ(*getManifestString(root, "s"), "");
  EXPECT_EQ(getManifestString(root, "zero").error(), ErrorCode::ExpectedString);
  EXPECT_EQ(getManifestString(root, "absent").error(), ErrorCode::ExpectedString);
  // A root that is not an object has no keys, so the getter fails the same way.
  EXPECT_EQ(getManifestUnsigned(parsed("[1]").root(), "max").error(), ErrorCode::ExpectedInteger);
}

ErrorCode checkFiles(std::string_view files, bool representation3) {
  Manifest manifest = parsed(std::string("{\"files\":") + std::string(files) + "}");
  ManifestProfileFlags.entryRepresentation3 = representation3;
  // The counter starts at 99 and must read 0 after every call, passed or failed.
  MemberNameBytes = 99;
  Status status = parseMemberEntry(nullptr, manifest.root().find("files")->items());
  // Restoring the default profile keeps one case's flags from leaking into the next or into other
  // tests.
  ManifestProfileFlags = ManifestProfile{};
  EXPECT_EQ(MemberNameBytes, 0u);
  return status.ok() ? ErrorCode::None : status.error();
}

std::string symlinkEntry(std::string_view path, std::string_view target) {
  return std::string(R"({"path":")") + std::string(path) + R"(","type":"symlink","link_target":")" +
         std::string(target) + "\"}";
}

TEST(MemberEntries, Validation) {
  struct Case {
    std::string files;
    bool representation3;
    ErrorCode error;
  } cases[] = {
      {R"([])", false, ErrorCode::None},
      {R"([{"path":"d","type":"dir"},{"path":"d/f","type":"file","mode":420000}])", false, ErrorCode::None},
      {R"([1])", false, ErrorCode::ExpectedObject},
      {R"([{"type":"file"}])", false, ErrorCode::ExpectedString},
      {R"([{"path":"../x","type":"file"}])", false, ErrorCode::UnsafePath},
      {R"([{"path":"x"}])", false, ErrorCode::ExpectedString},
      {R"([{"path":"x","type":"fifo"}])", false, ErrorCode::UnsupportedFileEntry},
      {R"([{"path":"x","type":"file"},{"path":"x","type":"dir"}])", false, ErrorCode::DuplicateOutputPath},
      {"[" + symlinkEntry("l", "x") + "]", false, ErrorCode::UnsupportedFileEntry},
      {"[" + symlinkEntry("l", "x") + "]", true, ErrorCode::None},
      {R"([{"path":"l","type":"symlink"}])", true, ErrorCode::UnsupportedFileEntry},
      {R"([{"path":"l","type":"symlink","link_target":5}])", true, ErrorCode::UnsupportedFileEntry},
      {"[" + symlinkEntry("l", std::string(4096, 'a')) + "]", true, ErrorCode::None},
      {"[" + symlinkEntry("l", std::string(4097, 'a')) + "]", true, ErrorCode::UnsafeLinkTarget},
      {"[" + symlinkEntry("l", "") + "]", true, ErrorCode::UnsafeLinkTarget},
      {"[" + symlinkEntry("l", "/etc") + "]", true, ErrorCode::UnsafeLinkTarget},
      {"[" + symlinkEntry("l", "a\\u0000b") + "]", true, ErrorCode::UnsafeLinkTarget},
      {R"([{"path":"f","type":"file","mode":511}])", true, ErrorCode::None},
      {R"([{"path":"f","type":"file","mode":512}])", true, ErrorCode::UnsupportedBinaryManifestEntry},
      {R"([{"path":"f","type":"file","mode":"512"}])", true, ErrorCode::None},
  };
  // Symlinks need representation 3, where targets of 1 to 4096 bytes are accepted and empty,
  // absolute or NUL-bearing ones refused; a numeric mode must be at most 511 (0777), yet 420000
  // passes without representation 3 and a string mode is not checked.
  for (const Case& c : cases) EXPECT_EQ(checkFiles(c.files, c.representation3), c.error) << c.files;
}

TEST(MemberEntries, LinkRules) {
  struct Case {
    std::string files;
    ErrorCode error;
  } cases[] = {
      {"[" + symlinkEntry("l", "t") + R"(,{"path":"l/x","type":"file"}])", ErrorCode::LinkAsParent},
      {"[" + symlinkEntry("d/l", "../x") + "]", ErrorCode::None},
      {"[" + symlinkEntry("d/l", "../../x") + "]", ErrorCode::UnsafeLinkTarget},
      {"[" + symlinkEntry("l", ".") + "]", ErrorCode::None},
      {"[" + symlinkEntry("l", "sub/../../x") + "]", ErrorCode::UnsafeLinkTarget},
      {"[" + symlinkEntry("a/l1", "l2") + "," + symlinkEntry("a/l2", "../../x") + "]", ErrorCode::UnsafeLinkTarget},
      {"[" + symlinkEntry("a", "b") + "," + symlinkEntry("b", "a") + "]", ErrorCode::None},
      {"[" + symlinkEntry("a/b/l", "../../c/d/../e") + "]", ErrorCode::None},
  };
  // Targets resolve from the link's own directory and through other links: from d/l, ../x stays
  // inside but ../../x leaves, and a/l1 escapes through a/l2. A two-link cycle is accepted, and a
  // path under a link is refused.
  for (const Case& c : cases) EXPECT_EQ(checkFiles(c.files, true), c.error) << c.files;
}

TEST(MemberEntries, NameBytesLimit) {
  MemberNameBytes = kMaxMemberNameBytes - 1;
  EXPECT_TRUE(addMemberNameBytes(1).ok());
  // 1 fits exactly at the limit, so the next byte exceeds it.
  EXPECT_EQ(addMemberNameBytes(1).error(), ErrorCode::NameBytesExceeded);
  EXPECT_EQ(addMemberNameBytes(UINT64_MAX).error(), ErrorCode::NameBytesExceeded);
  // An addition that would wrap leaves the counter at UINT64_MAX instead.
  EXPECT_EQ(MemberNameBytes, UINT64_MAX);
  MemberNameBytes = 0;
}

TEST(ManifestProfile, CountsAndFlags) {
  Manifest manifest = parsed(R"({"files":[{},{}],"solid":{"file_count":5,"dir_count":1,"metadata_profile":"content"},)"
                             R"("entry_representation":3,"posix_mode_recorded":false})",
                             true);
  // Two entries in files plus file_count 5 plus dir_count 1 give 8.
  EXPECT_EQ(countManifestMembers(manifest.root()), 8u);
  EXPECT_EQ(countManifestMembers(parsed(R"({"solid":{"file_count":18446744073709551615,"dir_count":5}})").root()),
            UINT64_MAX);
  // A files value that is an object is not counted.
  EXPECT_EQ(countManifestMembers(parsed(R"({"files":{}})").root()), 0u);
  {
    SavedManifestProfileFlags saved;
    loadManifestProfile(manifest.root());
    EXPECT_TRUE(ManifestProfileFlags.entryRepresentation3);
    EXPECT_TRUE(ManifestProfileFlags.metadataProfileContent);
    EXPECT_TRUE(ManifestProfileFlags.posixModesNotRecorded);
    // Every call sets all three flags afresh: 3.0 is not the integer 3, "exact" is not "content",
    // and a missing posix key clears its flag.
    loadManifestProfile(parsed(R"({"entry_representation":3.0,"solid":{"metadata_profile":"exact"}})").root());
    EXPECT_FALSE(ManifestProfileFlags.entryRepresentation3);
    EXPECT_FALSE(ManifestProfileFlags.metadataProfileContent);
    EXPECT_FALSE(ManifestProfileFlags.posixModesNotRecorded);
    ManifestProfileFlags.entryRepresentation3 = true;
  }
  // The saved flags come back when SavedManifestProfileFlags leaves scope, undoing the assignment
  // made inside.
  EXPECT_FALSE(ManifestProfileFlags.entryRepresentation3);
}

}  // namespace
}  // namespace vex
