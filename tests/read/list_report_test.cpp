/*
 * Tests the list report writers on member listings loaded from hand-made chunked archives.
 * listingOf writes the manifest and loads its member table with no selection. The json and text
 * helpers then render the listing through writeListReportJson and writeListReportText into an
 * in-memory writer. Tests override the archive name or cleanup fields on the loaded listing before
 * rendering, to pin the header lines. The last test checks the shared output helpers directly:
 * terminal escaping, quoted text and octal modes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "read/list_command.h"
#include "read/read_fixture.h"
#include "read/report_output.h"

namespace vex {
namespace {

using testing::chunkedManifest;
using testing::TempDir;
using testing::writeArchive;

// A listing keeps a view of its archive path, so the path must outlive it.
std::string gArchivePath;

// The archive is written without a payload. On a load failure the test is already marked failed,
// and an empty listing is returned so the caller can continue.
MemberListing listingOf(const TempDir& dir, const std::string& manifest) {
  gArchivePath = writeArchive(dir, "r.vex", manifest);
  Result<MemberListing> listing = loadMemberTable(nullptr, SystemIo::posix(), gArchivePath, 1000000, MemberSelection{});
  EXPECT_TRUE(listing.ok()) << errorName(listing.error());
  return listing.ok() ? std::move(*listing) : MemberListing{};
}

std::string json(const MemberListing& listing) {
  StringWriter out;
  EXPECT_TRUE(writeListReportJson(listing, out).ok());
  return out.text();
}

std::string text(const MemberListing& listing) {
  StringWriter out;
  EXPECT_TRUE(writeListReportText(listing, out).ok());
  return out.text();
}

TEST(ListReport, EmptyArchive) {
  TempDir dir;
  MemberListing listing = listingOf(dir, chunkedManifest(""));
  // The temporary path differs per run, so a fixed name keeps the expected output exact.
  listing.archive = "e.vex";
  // Counts are written as JSON strings, even when zero.
  EXPECT_EQ(json(listing),
            "{\n"
            "  \"schema\": \"vex.list.v1\",\n"
            "  \"ok\": true,\n"
            "  \"archive\": \"e.vex\",\n"
            "  \"listing_complete\": true,\n"
            "  \"payload_integrity\": \"not_checked\",\n"
            "  \"archive_authentication\": \"not_applicable\",\n"
            "  \"member_table_requires_decode\": false,\n"
            "  \"storage\": \"chunked\",\n"
            "  \"members_total\": \"0\",\n"
            "  \"selected_members\": \"0\",\n"
            "  \"selected_file_bytes\": \"0\",\n"
            "  \"entries\": []\n"
            "}\n");
  // With no members, the text form ends at the bare entries: line.
  EXPECT_EQ(text(listing),
            "archive: e.vex\n"
            "listing_complete: true\n"
            "payload_integrity: not_checked\n"
            "archive_authentication: not_applicable\n"
            "member_table_requires_decode: false\n"
            "storage: chunked\n"
            "members_total: 0\n"
            "selected_members: 0\n"
            "selected_file_bytes: 0\n"
            "entries:\n");
}

TEST(ListReport, EveryKindAndHostileNames) {
  TempDir dir;
  // Entries come out sorted by path, so d/e... precedes d/q... even though the manifest lists it
  // later. With entry_representation 3, a missing mtime_ns shows as 0.
  MemberListing listing = listingOf(
      dir, chunkedManifest(R"({"path":"d","type":"dir"},)"
                           R"({"path":"d/q\"x","type":"file","size":12,"mode":384,"mtime_ns":1700000000000000001},)"
                           R"({"path":"d/e\u001b[2Jx\u007f\ty","type":"file","size":0,"mode":0},)"
                           R"({"path":"l","type":"symlink","link_target":"d/\u001b]0;t\u0007","mtime_ns":5})",
                           R"(,"entry_representation":3)"));
  listing.archive = "a\x01.vex";
  // JSON escapes the quote, ESC, tab and BEL but leaves DEL as a raw byte, which JSON permits.
  // Modes 384 and 0 show as 0600 and 0000.
  std::string expectedJson =
      "{\n"
      "  \"schema\": \"vex.list.v1\",\n"
      "  \"ok\": true,\n"
      "  \"archive\": \"a\\u0001.vex\",\n"
      "  \"listing_complete\": true,\n"
      "  \"payload_integrity\": \"not_checked\",\n"
      "  \"archive_authentication\": \"not_applicable\",\n"
      "  \"member_table_requires_decode\": false,\n"
      "  \"storage\": \"chunked\",\n"
      "  \"members_total\": \"4\",\n"
      "  \"selected_members\": \"4\",\n"
      "  \"selected_file_bytes\": \"12\",\n"
      "  \"entries\": [\n"
      "    {\"path\": \"d\", \"type\": \"dir\", \"size_bytes\": null, \"mode\": \"0755\", \"mtime_ns\": \"0\", "
      "\"link_target\": null},\n"
      "    {\"path\": \"d/e\\u001b[2Jx\x7f\\ty\", \"type\": \"file\", \"size_bytes\": \"0\", \"mode\": \"0000\", "
      "\"mtime_ns\": \"0\", \"link_target\": null},\n"
      "    {\"path\": \"d/q\\\"x\", \"type\": \"file\", \"size_bytes\": \"12\", \"mode\": \"0600\", "
      "\"mtime_ns\": \"1700000000000000001\", \"link_target\": null},\n"
      "    {\"path\": \"l\", \"type\": \"symlink\", \"size_bytes\": null, \"mode\": null, \"mtime_ns\": \"5\", "
      "\"link_target\": \"d/\\u001b]0;t\\u0007\"}\n"
      "  ]\n"
      "}\n";
  EXPECT_EQ(json(listing), expectedJson);
  std::string listed = text(listing);
  EXPECT_EQ(listed.substr(0, listed.find("listing_complete")), "archive: a\\x01.vex\n");
  // Text also escapes DEL and tab but leaves the double quote, since these unquoted fields have no
  // closing quote to mimic.
  EXPECT_NE(listed.find("selected_file_bytes: 12\nentries:\n"
                        "  dir 0755 - 0 d\n"
                        "  file 0000 0 0 d/e\\x1b[2Jx\\x7f\\x09y\n"
                        "  file 0600 12 1700000000000000001 d/q\"x\n"
                        "  symlink ---- - 5 l -> d/\\x1b]0;t\\x07\n"),
            std::string::npos)
      << listed;
  for (char byte : listed) EXPECT_TRUE(byte == '\n' || (byte >= 0x20 && byte != 0x7f)) << static_cast<int>(byte);
}

TEST(ListReport, DefaultsWithoutStoredMetadata) {
  TempDir dir;
  MemberListing listing = listingOf(dir, chunkedManifest(R"({"path":"d","type":"dir"})"));
  std::string listed = json(listing);
  // Without entry_representation, a missing mtime is null in JSON and - in text, unlike the 0
  // shown in the test above.
  EXPECT_NE(listed.find(R"({"path": "d", "type": "dir", "size_bytes": null, "mode": "0755", "mtime_ns": null, )"
                        R"("link_target": null})"),
            std::string::npos);
  EXPECT_NE(text(listing).find("entries:\n  dir 0755 - - d\n"), std::string::npos);
}

TEST(ListReport, CleanupFieldsFollowOkAndArchive) {
  TempDir dir;
  MemberListing listing = listingOf(dir, chunkedManifest(""));
  listing.archive = "x";
  // cleanupPresent adds the cleanup fields right after ok in JSON and after archive in text;
  // cleanupResidual selects residual_private_data with a warning.
  listing.cleanupPresent = true;
  listing.cleanupResidual = true;
  listing.archiveAuthentication = kArchiveAuthenticationVerified;
  EXPECT_NE(json(listing).find("  \"ok\": true,\n"
                               "  \"cleanup_status\": \"residual_private_data\",\n"
                               "  \"cleanup_warning\": true,\n"
                               "  \"archive\": \"x\",\n"),
            std::string::npos);
  EXPECT_NE(json(listing).find("\"archive_authentication\": \"verified\""), std::string::npos);
  const std::string head =
      "archive: x\ncleanup_status: residual_private_data\ncleanup_warning: true\nlisting_complete: true\n";
  EXPECT_EQ(text(listing).substr(0, head.size()), head);
  StringWriter clean;
  // With no residue, the status is complete and the warning false.
  ASSERT_TRUE(writeFieldsText(clean, cleanupStatusFields(false)).ok());
  EXPECT_EQ(clean.text(), "cleanup_status: complete\ncleanup_warning: false\n");
}

TEST(ListReport, LongReportsReachTheWriterWhole) {
  TempDir dir;
  std::string files;
  // Names run from f100000 to f104999, so they all have one width and sort in numeric order.
  for (int i = 0; i < 5000; ++i) files += std::string(i ? "," : "") + R"({"path":"f)" + std::to_string(100000 + i) + R"(","type":"file","size":1})";
  MemberListing listing = listingOf(dir, chunkedManifest(files));
  std::string listed = text(listing);
  // The text form has ten header lines plus one line per entry.
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 10 + 5000);
  EXPECT_EQ(listed.substr(listed.size() - 24), "  file 0644 1 - f104999\n");

  // A writer that fails part-way reports WriteFailed.
  char small[100];
  // 100 bytes cannot hold the report, so the writer fails part-way and the error surfaces as
  // WriteFailed.
  FixedWriter tooSmall(small, sizeof(small));
  EXPECT_EQ(writeListReportText(listing, tooSmall).error(), ErrorCode::WriteFailed);
}

TEST(ReportOutput, TerminalTextAndModes) {
  // ASCII controls and DEL print as \x escapes, a backslash is doubled, and valid UTF-8 that is
  // not a control or bidirectional mark is kept.
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {std::string_view("\x00 a\\b\x1f\x7f\xc3\xa9", 9), "\\x00 a\\\\b\\x1f\\x7f\xc3\xa9"},
      // C1 controls: U+0080, U+009B (CSI), U+009F; U+00A0 is printed.
      {"\xc2\x80x\xc2\x9b[2J\xc2\x9f\xc2\xa0", "\\u0080x\\u009b[2J\\u009f\xc2\xa0"},
      // Bidirectional embeddings, overrides and isolates; their neighbours
      // (U+2029, U+202F, U+2065, U+206A) are printed.
      {"\xe2\x80\xaa\xe2\x80\xae\xe2\x81\xa6\xe2\x81\xa9", "\\u202a\\u202e\\u2066\\u2069"},
      {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      // Bytes outside valid UTF-8: those of the C1 range are escaped, others kept.
      {"\x9b" "1m\x80\xff\xe2\x80", "\\x9b" "1m\\x80\xff\xe2\\x80"},
      {"gt\xf0\x9f\x98\x80", "gt\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    StringWriter out;
    ASSERT_TRUE(writeTerminalText(out, c.in).ok());
    EXPECT_EQ(out.text(), c.out);
  }
  // Between quotes a quote is escaped too, so the quoted text ends where it seems to.
  StringWriter quoted;
  ASSERT_TRUE(writeQuotedTerminalText(quoted, "a\" b\\\n").ok());
  // The newline becomes \x0a as it does outside quotes, and the backslash is doubled.
  EXPECT_EQ(quoted.text(), "\"a\\\" b\\\\\\x0a\"");
  StringWriter modes;
  // Modes print in octal, padded to at least four digits; a wider value, 017777, keeps all five.
  for (uint64_t mode : {0u, 07u, 0644u, 0777u, 07777u, 017777u}) {
    ASSERT_TRUE(writeOctalMode(modes, mode).ok());
    ASSERT_TRUE(modes.writeByte(' ').ok());
  }
  EXPECT_EQ(modes.text(), "0000 0007 0644 0777 7777 17777 ");
}

}  // namespace
}  // namespace vex
