// Verifying decoded solid streams in place against their manifest, and the
// entry-stream scan, on streams written out by hand.
#include "decode/solid_stream_verify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

#include "container/manifest_tree.h"
#include "core/cancel.h"
#include "core/failure_detail.h"
#include "core/json_value.h"
#include "core/member_name_bytes.h"
#include "core/system_fd.h"
#include "decode/digest_text.h"
#include "decode/entry_stream.h"
#include "decode/stored_payload.h"
#include "support/archive_maker.h"
#include "support/chunked_archive_maker.h"
#include "support/private_spool_test.h"
#include "support/run_program.h"

namespace vex {
namespace {

using testing::lengthPrefixed;
using testing::leb128;
using testing::TempDir;

// Far above the member count of any stream here, so only the tests that pass their own limit hit
// it.
constexpr uint64_t kEntryLimit = 1000000;

// "VSOL2" entries, field by field.
std::string dirEntry(std::string_view path, uint64_t mode = 0755, uint64_t mtime = 5) {
  // Directory entry: kind byte 0, length-prefixed path, mode, mtime.
  return std::string(1, '\0') + lengthPrefixed(path) + leb128(mode) + leb128(mtime);
}
std::string fileEntry(std::string_view path, std::string_view content, uint64_t mode = 0644) {
  // File entry: kind byte 1, path, mode, mtime 7, content size, then the raw content with no
  // prefix of its own.
  return std::string(1, '\1') + lengthPrefixed(path) + leb128(mode) + leb128(7) + leb128(content.size()) + std::string(content);
}
std::string linkEntry(std::string_view path, std::string_view target) {
  // Link entry: kind byte 3, path, mode 0777, mtime 9, then the length-prefixed target.
  return std::string(1, '\3') + lengthPrefixed(path) + leb128(0777) + leb128(9) + lengthPrefixed(target);
}
// The count is written as given and never checked against the body, so tests can declare more
// entries than follow.
std::string entries(uint64_t count, const std::string& body) { return "VSOL2" + leb128(count) + body; }

std::string compact(std::string_view directory, std::string_view name, std::string_view content,
                    uint64_t directoryMtime = 10, uint64_t foldedDelta = 5, uint64_t fileMode = 0644) {
  // One directory and one file in it: directory path, directory mode 0755, file mode, directory
  // mtime, the file's folded mtime delta, name, size and content; the cases show a folded 1
  // accepted from mtime 1 and refused from mtime 0.
  return "VS3" + lengthPrefixed(directory) + leb128(0755) + leb128(fileMode) + leb128(directoryMtime) + leb128(foldedDelta) +
         lengthPrefixed(name) + leb128(content.size()) + std::string(content);
}

JsonDocument parsed(const std::string& json) {
  // A test manifest that fails to parse is reported with its text before the dereference.
  auto document = parseJson(json);
  EXPECT_TRUE(document.ok() && document->has_value()) << json;
  return std::move(**document);
}

class SolidStreamVerifyTest : public testing::PrivateSpoolTest {
 protected:
  void TearDown() override {
    // verify() loads each manifest's profile into the global ManifestProfileFlags, so it is reset
    // to keep one test's profile out of the next.
    ManifestProfileFlags = ManifestProfile{};
    clearFailureDetailForTesting();
    PrivateSpoolTest::TearDown();
  }

  // Verifies `stream` as if it had just been decoded, under a manifest whose
  // "solid" object holds `solid` (plus the whole digest unless `solid` sets
  // one) and whose root adds `root`, holding it to `entryLimit` members.
  Result<uint64_t> verify(const std::string& stream, const std::string& solid, const std::string& root = "",
                          bool digested = false, uint64_t entryLimit = kEntryLimit) {
    const std::string path = dir / "stream";
    testing::writeFile(path, stream);
    std::string members = solid;
    // Any mention of raw_sha256, even a non-string such as 7, stops the whole digest from being
    // added, so digest tests control it fully.
    if (solid.find("raw_sha256") == std::string::npos) {
      members += std::string(members.empty() ? "" : ",") + "\"raw_sha256\":\"" + testing::sha256Hex(stream) + "\"";
    }
    // Root members come first, then the "solid" object; an empty root leaves no stray comma.
    JsonDocument manifest = parsed("{" + root + (root.empty() ? "" : ",") + "\"solid\":{" + members + "}}");
    // Profile flags such as entry representation 3 must be loaded before the stream is verified,
    // since they decide which entries are allowed.
    loadManifestProfile(manifest.root());
    SpooledStream spooled;
    // The spool reads the written file; decodedLength is the stream's full size, as if the decoder
    // had just produced it.
    spooled.spool = SpoolFile(SystemIo::posix(), ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    spooled.decodedLength = stream.size();
    // Marks the stream as already hashed and copies in the reference digest; DigestPrefixRule runs
    // each case both ways and expects the same outcome.
    if (digested) {
      spooled.digested = true;
      const std::string digest = testing::referenceSha256(stream);
      std::copy(digest.begin(), digest.end(), spooled.digest);
    }
    // A 1 GiB budget, so only the zero-usage checks below, not its size, can fail.
    BudgetAllocator budget(uint64_t{1} << 30, uint64_t{1} << 30);
    const JsonValue& descriptor = *manifest.root().find("solid");
    Result<uint64_t> result = verifySolidStream(&budget, SystemIo::posix(), manifest.root(), descriptor, spooled, entryLimit);
    // The spool verify must release all budget and return MemberNameBytes to zero.
    EXPECT_EQ(budget.memoryUsed(), 0u);
    EXPECT_EQ(MemberNameBytes, 0u);
    // The same stream decoded in memory, held to the same digest and length.
    inMemory = [&]() -> Result<uint64_t> {
      uint8_t digest[kSha256Bytes];
      sha256Digest(stream, digest);
      VEX_TRY(checkSolidStreamDigest(descriptor, digest));
      const std::optional<uint64_t> rawSize = descriptorUnsigned(descriptor, "raw_size");
      // An absent raw_size skips the size check; only a declared size that differs fails.
      if (rawSize && *rawSize != stream.size()) return ErrorCode::SolidStreamSizeMismatch;
      SolidCursor cursor = SolidCursor::overBytes(stream);
      // Same manifest and entry limit as the spool run.
      return verifySolidStreamLayout(&budget, cursor, manifest.root(), descriptor, entryLimit);
    }();
    EXPECT_EQ(budget.memoryUsed(), 0u);
    EXPECT_EQ(MemberNameBytes, 0u);
    return result;
  }

  // The outcome of the last verify(), in a spool file and in memory: alike but
  // for the name of a field cut short in memory (`memoryError`).
  void expectOutcome(const char* name, const Result<uint64_t>& result, ErrorCode error,
                     std::optional<ErrorCode> memoryError = std::nullopt) {
    if (error == ErrorCode::None) {
      EXPECT_TRUE(result.ok()) << name << ": " << errorName(result.error());
      EXPECT_TRUE(inMemory.ok()) << name << " in memory: " << errorName(inMemory.error());
      // On success both paths must report the same byte count.
      if (result.ok() && inMemory.ok()) {
        EXPECT_EQ(*result, *inMemory) << name;
      }
      return;
    }
    EXPECT_EQ(result.error(), error) << name << ": " << errorName(result.error());
    // memoryError defaults to the spool error; it is set only where the in-memory reader names the
    // short field itself, such as TruncatedVarint.
    const ErrorCode expected = memoryError.value_or(error);
    EXPECT_EQ(inMemory.error(), expected) << name << " in memory: " << errorName(inMemory.error());
  }

  TempDir dir;
  // Starts as a success of 0 and is overwritten by every verify().
  Result<uint64_t> inMemory = uint64_t{0};
};

TEST_F(SolidStreamVerifyTest, DigestPrefixRule) {
  const std::string stream = entries(1, fileEntry("f", "abc"));
  const std::string hex = testing::sha256Hex(stream);
  std::string wrongDigit = hex.substr(0, 16);
  // Flips the eighth digit of the 16-digit prefix, '0' to '1' and anything else to '0', so the
  // prefix always changes.
  wrongDigit[7] = wrongDigit[7] == '0' ? '1' : '0';
  std::string upper = hex.substr(0, 16);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Without a letter in the first 16 digits the upper-case prefix would equal the lower one and
  // the case would prove nothing.
  ASSERT_NE(upper, hex.substr(0, 16)) << "a digest without letters in its first 16 digits";
  struct Case {
    std::string digest;
    ErrorCode error;
  } cases[] = {
      {hex, ErrorCode::None},
      {hex.substr(0, 16), ErrorCode::None},
      {hex.substr(0, 48), ErrorCode::None},
      {hex.substr(0, 2), ErrorCode::None},
      {hex.substr(0, 63), ErrorCode::SolidStreamDigestMismatch},
      {hex.substr(0, 33), ErrorCode::SolidStreamDigestMismatch},
      {"", ErrorCode::SolidStreamDigestMismatch},
      {hex + "00", ErrorCode::SolidStreamDigestMismatch},
      {upper, ErrorCode::SolidStreamDigestMismatch},
      {wrongDigit, ErrorCode::SolidStreamDigestMismatch},
  };
  const std::string solid = R"("solid_stream":"entries-v2","raw_sha256":")";
  // Accepted here: 2, 16, 48 and 64 digits; refused: 33, 63, none at all, 66, upper case and one
  // wrong digit.
  for (const Case& c : cases) {
    // Each digest is checked both when the verifier hashes the spool and when the digest is
    // supplied.
    for (bool digested : {false, true}) {
      Result<uint64_t> result = verify(stream, solid + c.digest + "\"", "", digested);
      if (c.error == ErrorCode::None) {
        ASSERT_TRUE(result.ok()) << c.digest << ": " << errorName(result.error());
        // 3 is the stream's content bytes, "abc" of its one file.
        EXPECT_EQ(*result, 3u);
      } else {
        EXPECT_EQ(result.error(), c.error) << c.digest;
      }
    }
  }
  // The digest is computed first: a missing one is found before the stream's
  // structure is read.
  EXPECT_EQ(verify("VSOL2", R"("solid_stream":"entries-v2","raw_sha256":7)").error(), ErrorCode::ExpectedString);
  // raw_size 1 against the stream's real size fails as SolidStreamSizeMismatch.
  EXPECT_EQ(verify(stream, R"("solid_stream":"entries-v2","raw_size":1)").error(), ErrorCode::SolidStreamSizeMismatch);
}

TEST_F(SolidStreamVerifyTest, DataStreamAgainstTheFilesList) {
  // entry_representation 3 is what admits the symlink; the files list is in stream order.
  const std::string files =
      R"("entry_representation":3,"files":[{"path":"d","type":"dir"},{"path":"d/f","type":"file","size":3},)"
      R"({"path":"d/l","type":"symlink","link_target":"f"},{"path":"d/g","type":"file","size":0}])";
  // VSOL1 carries each file's size and content in list order: 3 then "abc" for d/f, 0 for d/g; the
  // directory and the link take no bytes.
  const std::string stream = "VSOL1" + leb128(3) + "abc" + leb128(0);
  struct Case {
    const char* name;
    std::string stream;
    std::string solid;
    std::string root;
    ErrorCode error;
    std::optional<ErrorCode> memoryError = std::nullopt;
  } cases[] = {
      {"whole", stream, "", files, ErrorCode::None},
      {"stream word data-v1", stream, R"("solid_stream":"data-v1")", files, ErrorCode::None},
      {"one trailing byte", stream + "x", "", files, ErrorCode::TrailingSolidBytes},
      {"an entries stream", entries(0, ""), "", files, ErrorCode::UnsupportedSolidStream},
      {"unknown stream word", stream, R"("solid_stream":"data-v9")", files, ErrorCode::UnsupportedSolidStream},
      {"size differs", "VSOL1" + leb128(2) + "ab" + leb128(0), "", files, ErrorCode::FileSizeMismatch},
      {"content cut short", "VSOL1" + leb128(3) + "ab", "", files, ErrorCode::TruncatedSolidEntry,
       ErrorCode::TruncatedSolidFileData},
      {"size cut short", "VSOL1" + leb128(3) + "abc" + "\x80", "", files, ErrorCode::TruncatedSolidEntry,
       ErrorCode::TruncatedVarint},
      {"no files", stream, "", R"("x":1)", ErrorCode::MissingFiles},
      {"files not an array", stream, "", R"("files":{})", ErrorCode::InvalidFiles},
      {"file without size", "VSOL1" + leb128(0), "", R"("files":[{"path":"f","type":"file"}])",
       ErrorCode::ExpectedInteger},
      {"link without representation 3", "VSOL1", "", R"("files":[{"path":"l","type":"symlink","link_target":"x"}])",
       ErrorCode::UnsupportedFileEntry},
  };
  // Each case runs in the spool and in memory, with the result 3 on success from "abc" plus the
  // empty file.
  for (const Case& c : cases) {
    Result<uint64_t> result = verify(c.stream, c.solid, c.root);
    expectOutcome(c.name, result, c.error, c.memoryError);
    if (c.error == ErrorCode::None && result.ok()) {
      EXPECT_EQ(*result, 3u) << c.name;
    }
  }
  // A directory and a link need nothing in the stream but its magic.
  const std::string dirAndLink =
      R"("entry_representation":3,"files":[{"path":"d","type":"dir"},{"path":"l","type":"symlink","link_target":"d"}])";
  // Only the magic is needed when no listed member is a file.
  EXPECT_TRUE(verify("VSOL1", "", dirAndLink).ok());
}

TEST_F(SolidStreamVerifyTest, CompactStreams) {
  const std::string solid = R"("solid_stream":"entries-v2")";
  // A directory path the rules accept, too long once the name is added.
  std::string longDirectory = std::string(250, 'd');
  for (int i = 1; i < 16; ++i) longDirectory += "/" + std::string(250, 'd');
  struct Case {
    const char* name;
    std::string stream;
    std::string root;
    ErrorCode error;
    std::optional<ErrorCode> memoryError = std::nullopt;
  } cases[] = {
      {"whole", compact("a", "b", "xyz"), "", ErrorCode::None},
      {"older file", compact("a", "b", "xyz", 10, 5), "", ErrorCode::None},
      {"delta -1 from 1", compact("a", "b", "xyz", 1, 1), "", ErrorCode::None},
      {"delta -1 from 0", compact("a", "b", "xyz", 0, 1), "", ErrorCode::InvalidMtimeDelta},
      {"one trailing byte", compact("a", "b", "xyz") + "!", "", ErrorCode::TrailingSolidBytes},
      {"content cut short", compact("a", "b", "xyz").substr(0, 16), "", ErrorCode::TruncatedSolidEntry,
       ErrorCode::TruncatedSolidFileData},
      {"name cut short", compact("a", "bcd", "xyz").substr(0, 13), "", ErrorCode::TruncatedSolidEntry,
       ErrorCode::TruncatedBinaryManifest},
      {"empty name", compact("a", "", "xyz"), "", ErrorCode::UnsafePath},
      {"name with a dot", compact("a", "..", "xyz"), "", ErrorCode::UnsafePath},
      {"absolute directory", compact("/a", "b", "xyz"), "", ErrorCode::UnsafePath},
      {"file mode beyond representation 3", compact("a", "b", "xyz", 10, 5, 01000), R"("entry_representation":3)",
       ErrorCode::UnsupportedBinaryManifestEntry},
      {"joined path too long", compact(longDirectory, std::string(200, 'n'), ""), "", ErrorCode::PathTooLong},
      {"name not UTF-8", compact("a", "\xff", ""), "", ErrorCode::InvalidUtf8Path},
  };
  // Failure detail is cleared before each case so one case's detail cannot carry over.
  for (const Case& c : cases) {
    clearFailureDetailForTesting();
    Result<uint64_t> result = verify(c.stream, solid, c.root);
    expectOutcome(c.name, result, c.error, c.memoryError);
    if (c.error == ErrorCode::None && result.ok()) {
      // 3 is the size of "xyz", the one file's content.
      EXPECT_EQ(*result, 3u) << c.name;
    }
  }
}

TEST_F(SolidStreamVerifyTest, EntriesStreams) {
  const std::string solid = R"("solid_stream":"entries-v2")";
  const std::string rep3 = R"("entry_representation":3)";
  // A directory, a file of 3 bytes and a link inside it; the link needs entry representation 3.
  const std::string tree = dirEntry("d") + fileEntry("d/f", "abc") + linkEntry("d/l", "f");
  struct Case {
    const char* name;
    std::string stream;
    std::string solid;
    std::string root;
    ErrorCode error;
    std::optional<ErrorCode> memoryError = std::nullopt;
  } cases[] = {
      {"whole", entries(3, tree), R"(,"file_count":1,"dir_count":1)", rep3, ErrorCode::None},
      {"no entries", entries(0, ""), "", "", ErrorCode::None},
      {"one trailing byte", entries(3, tree) + "x", "", rep3, ErrorCode::TrailingSolidBytes},
      {"count one too many", entries(4, tree), "", rep3, ErrorCode::TruncatedSolidEntry},
      {"file count one off", entries(3, tree), R"(,"file_count":2)", rep3, ErrorCode::FileCountMismatch},
      {"directory count one off", entries(3, tree), R"(,"dir_count":0)", rep3, ErrorCode::DirCountMismatch},
      {"duplicate path", entries(2, fileEntry("f", "a") + fileEntry("f", "b")), "", "",
       ErrorCode::DuplicateOutputPath},
      {"unknown kind", entries(1, std::string(1, '\2') + lengthPrefixed("f") + leb128(0) + leb128(0)), "", "",
       ErrorCode::UnsupportedSolidEntryType},
      {"bad path before a bad kind", entries(1, std::string(1, '\2') + lengthPrefixed("../f") + leb128(0) + leb128(0)), "", "",
       ErrorCode::UnsafePath},
      {"link without representation 3", entries(1, linkEntry("l", "x")), "", "", ErrorCode::UnsupportedSolidEntryType},
      {"absolute link", entries(1, linkEntry("l", "/etc")), "", rep3, ErrorCode::UnsafeLinkTarget},
      {"link out of the tree", entries(1, linkEntry("l", "../x")), "", rep3, ErrorCode::UnsafeLinkTarget},
      {"member below a link", entries(3, dirEntry("d") + linkEntry("l", "d") + fileEntry("l/f", "")), "", rep3,
       ErrorCode::LinkAsParent},
      {"mode beyond representation 3", entries(1, fileEntry("f", "", 01000)), "", rep3,
       ErrorCode::UnsupportedBinaryManifestEntry},
      {"mode with type bits, no representation 3", entries(1, fileEntry("f", "abc", 0100644)), "", "",
       ErrorCode::None},
      {"path not UTF-8", entries(1, fileEntry("f\xc3", "")), "", "", ErrorCode::InvalidUtf8Path},
      {"size cut short", entries(1, fileEntry("f", "abc")).substr(0, 12), "", "", ErrorCode::TruncatedSolidEntry,
       ErrorCode::TruncatedVarint},
      {"content cut short", entries(1, fileEntry("f", "abc")).substr(0, 14), "", "", ErrorCode::TruncatedSolidEntry,
       ErrorCode::TruncatedSolidFileData},
      {"path cut short", entries(1, fileEntry("long/path", "abc")).substr(0, 10), "", "",
       ErrorCode::TruncatedSolidEntry, ErrorCode::TruncatedSolidPath},
      {"link target cut short", entries(1, linkEntry("l", "target")).substr(0, 16), "", rep3,
       ErrorCode::TruncatedSolidEntry, ErrorCode::TruncatedBinaryManifest},
      {"oversized varint", "VSOL2" + std::string(9, '\x80') + "\x81", "", "", ErrorCode::OversizedVarint},
      {"four bytes", "VSOL", "", "", ErrorCode::UnsupportedSolidStream},
  };
  // Each case appends its own members to the stream word, so count checks and the entry stream are
  // tested together.
  for (const Case& c : cases) {
    clearFailureDetailForTesting();
    Result<uint64_t> result = verify(c.stream, solid + c.solid, c.root);
    expectOutcome(c.name, result, c.error, c.memoryError);
  }
  // The tree verifies with no counts given, returning the 3 content bytes.
  EXPECT_EQ(*verify(entries(3, tree), solid, rep3), 3u);
  clearFailureDetailForTesting();
  // A path cut mid-character fails, and the failure detail keeps the raw path bytes exactly.
  EXPECT_EQ(verify(entries(1, fileEntry("f\xc3", "")), solid).error(), ErrorCode::InvalidUtf8Path);
  EXPECT_EQ(failureDetailText(), "f\xc3");
}

// Whatever the descriptor counts (or leaves out), the walk counts the members
// it meets against the entry limit, links included.
TEST_F(SolidStreamVerifyTest, TheEntryLimitCountsTheMembersTheWalkMeets) {
  const std::string solid = R"("solid_stream":"entries-v2")";
  const std::string rep3 = R"("entry_representation":3)";
  const std::string tree = entries(3, dirEntry("d") + fileEntry("d/f", "abc") + linkEntry("d/l", "f"));
  // Three members fit a limit of 3; the link counts as one of them.
  EXPECT_EQ(*verify(tree, solid, rep3, false, 3), 3u);
  EXPECT_EQ(verify(tree, solid, rep3, false, 2).error(), ErrorCode::EntryLimitExceeded);
  // Declaring file_count 1 and dir_count 1, two members, does not lower the walk's count of three.
  EXPECT_EQ(verify(tree, solid + R"(,"file_count":1,"dir_count":1)", rep3, false, 2).error(),
            ErrorCode::EntryLimitExceeded);
  // A compact stream counts its directory and its file, two members.
  EXPECT_EQ(*verify(compact("a", "b", "xyz"), solid, "", false, 2), 3u);
  EXPECT_EQ(verify(compact("a", "b", "xyz"), solid, "", false, 1).error(), ErrorCode::EntryLimitExceeded);
}

TEST_F(SolidStreamVerifyTest, ASignalEndsTheWalk) {
  // Calling the termination handler before the walk makes verify fail with Cancelled even on a
  // valid stream.
  onTerminationSignal(SIGINT);
  EXPECT_EQ(verify(entries(1, fileEntry("f", "abc")), R"("solid_stream":"entries-v2")").error(), ErrorCode::Cancelled);
}

// The scan that the member table runs before it reads members.
TEST(ScanSolidEntries, ValidatesWithoutMovingTheCursor) {
  TempDir dir;
  const SystemIo io = SystemIo::posix();
  // Sets the representation flag for one scan and resets it after, so no other scan sees it.
  const auto scan = [&](const std::string& stream, bool representation3, uint64_t limit = kEntryLimit) -> ErrorCode {
    testing::writeFile(dir / "s", stream);
    SystemFd fd(io, ::open((dir / "s").c_str(), O_RDONLY | O_CLOEXEC));
    ManifestProfileFlags.entryRepresentation3 = representation3;
    auto cursor = SolidCursor::open(nullptr, io, fd.get(), 0, stream.size());
    EXPECT_TRUE(cursor.ok());
    Status status = scanSolidEntries(nullptr, *cursor, limit);
    ManifestProfileFlags = ManifestProfile{};
    // The scan must leave the cursor at 0, so the member table can read from the start.
    EXPECT_EQ(cursor->position(), 0u);
    EXPECT_EQ(MemberNameBytes, 0u);
    return status.error();
  };
  // Zero entries and a directory with its file both pass under the default limit.
  EXPECT_EQ(scan(entries(0, ""), false), ErrorCode::None);
  EXPECT_EQ(scan(entries(2, dirEntry("d") + fileEntry("d/f", "abc")), false), ErrorCode::None);
  EXPECT_EQ(scan(entries(2, dirEntry("d") + fileEntry("d/f", "abc")), false, 2), ErrorCode::None);
  // Two members under a limit of 1 exceed it.
  EXPECT_EQ(scan(entries(2, dirEntry("d") + fileEntry("d/f", "abc")), false, 1), ErrorCode::EntryLimitExceeded);
  // What the scan leaves to the reader's own pass.
  EXPECT_EQ(scan(entries(2, fileEntry("f", "a") + fileEntry("f", "b")) + "trailing", false), ErrorCode::None);
  // 12 bytes cut the four content bytes short.
  EXPECT_EQ(scan(entries(1, fileEntry("f", "abcd")).substr(0, 12), false), ErrorCode::TruncatedSolidEntry);
  EXPECT_EQ(scan(entries(1, linkEntry("l", "x")), false), ErrorCode::UnsupportedSolidEntryType);
  // With representation 3 on, an empty target and one climbing out of the tree are both refused.
  EXPECT_EQ(scan(entries(1, linkEntry("l", "")), true), ErrorCode::UnsafeLinkTarget);
  EXPECT_EQ(scan(entries(1, linkEntry("l", "../up")), true), ErrorCode::UnsafeLinkTarget);
  // A data stream is not an entry stream and is refused.
  EXPECT_EQ(scan("VSOL1", false), ErrorCode::UnsupportedSolidStream);
  // A region that ends past the end of the file.
  testing::writeFile(dir / "s", entries(1, fileEntry("f", "abcd")));
  SystemFd fd(io, ::open((dir / "s").c_str(), O_RDONLY | O_CLOEXEC));
  // The region runs to offset 100, past the file's end.
  auto cursor = SolidCursor::open(nullptr, io, fd.get(), 0, 100);
  ASSERT_TRUE(cursor.ok());
  // The stream ends inside the file, so the scan never reaches the region's missing part.
  EXPECT_EQ(scanSolidEntries(nullptr, *cursor, kEntryLimit).error(), ErrorCode::None);
  // A skip past the file's end but within the region fails as TruncatedArchive.
  EXPECT_EQ(cursor->skip(50).error(), ErrorCode::TruncatedArchive);
  // A skip past the region's end fails as TruncatedSolidEntry instead.
  EXPECT_EQ(cursor->skip(101).error(), ErrorCode::TruncatedSolidEntry);
}

TEST(SolidCursor, CompactMagicAndVarints) {
  TempDir dir;
  const SystemIo io = SystemIo::posix();
  // fd is taken by reference and reassigned, so the descriptor outlives the cursor returned.
  const auto cursorOver = [&](const std::string& bytes, SystemFd& fd) {
    testing::writeFile(dir / "c", bytes);
    fd = SystemFd(io, ::open((dir / "c").c_str(), O_RDONLY | O_CLOEXEC));
    return SolidCursor::open(nullptr, io, fd.get(), 0, bytes.size()).take();
  };
  SystemFd fd;
  // Two bytes are too short for the compact magic, and "VSOL2" differs from "VS3" in its third
  // byte.
  EXPECT_FALSE(*cursorOver("VS", fd).peekCompactMagic());
  EXPECT_FALSE(*cursorOver("VSOL2", fd).peekCompactMagic());
  SolidCursor compactCursor = cursorOver("VS3", fd);
  EXPECT_TRUE(*compactCursor.peekCompactMagic());
  // Peeking leaves the cursor at 0.
  EXPECT_EQ(compactCursor.position(), 0u);
  // The tenth byte may carry only the top bit of the value.
  SolidCursor largest = cursorOver(std::string(9, '\xff') + "\x01", fd);
  EXPECT_EQ(*largest.readVarint(), UINT64_MAX);
  // A tenth byte of 0x80 sets the continuation bit, calling for an eleventh byte, so the varint is
  // refused as oversized.
  SolidCursor oversized = cursorOver(std::string(9, '\xff') + "\x80", fd);
  EXPECT_EQ(oversized.readVarint().error(), ErrorCode::OversizedVarint);
}

}  // namespace
}  // namespace vex
