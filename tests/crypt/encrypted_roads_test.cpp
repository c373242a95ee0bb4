// The commands on an encrypted archive, end to end through the built vex,
// with the password from standard input, a descriptor and the terminal.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "encrypted_fixture.h"
#include "terminal_session.h"

namespace vex {
namespace {

using testing::EncryptedFixture;
using testing::kEnvelopePassword;
using testing::runVex;

// Each match is replaced left to right, and the next search starts just past the inserted text, so
// the replacement itself is never searched again. For example, replaceAll("aa", "a", "ba") finds 0
// and gives "baa", then searches from 2, finds 2 and gives "baba", then stops at 4.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The value of a "key: value" line of a text report.
std::string lineValue(const std::string& report, const std::string& key) {
  // The leading line feed lets a key on the first line match the same "\n<key>: " pattern as later
  // lines, and it anchors each match at a line start, so a key such as "files" never matches
  // inside "selected_files: ".
  std::string text = "\n" + report;
  size_t at = text.find("\n" + key + ": ");
  // The marker text makes a missing key fail any equality check with a readable value instead of
  // matching an expected empty string.
  if (at == std::string::npos) return "<missing " + key + ">";
  // The 3 skips the line feed, the colon and the space. For key "files" found at `at`, the value
  // starts at at + 8.
  size_t start = at + key.size() + 3;
  // On the last line there is no line feed, so find returns npos and substr takes the rest of the
  // text.
  return text.substr(start, text.find('\n', start) - start);
}

// Uses the same TMPDIR as EncryptedFixture::options(), so leftovers() also covers terminal runs.
// It scripts one step: wait for "Password: ", then type the password and a line feed.
testing::TerminalRunOptions promptAnswered(const EncryptedFixture& f) {
  testing::TerminalRunOptions options;
  options.environment = {"TMPDIR=" + f.tmp};
  options.steps = {{"Password: ", std::string(kEnvelopePassword) + "\n"}};
  return options;
}

// Only the prompt and a CRLF may appear on the terminal, so the typed password was not echoed.
// Echo must be on again after the run, and exactly the one scripted step must have been used.
void expectQuietPrompt(const testing::TerminalRunResult& run) {
  // The prompt, then the line feed vex writes after the hidden password.
  EXPECT_EQ(run.terminal, "Password: \r\n");
  EXPECT_TRUE(run.echoAfterwards);
  EXPECT_EQ(run.stepsDone, 1u);
}

// The encrypted listing must equal the plain listing of the inner archive with three edits: the
// archive path, the authentication value, and two cleanup fields.
TEST(EncryptedList, FromStandardInputItIsThePlainListingAuthenticated) {
  EncryptedFixture f;
  auto plain = runVex({"list", f.inner, "--json"});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  auto sealed = runVex({"list", f.envelope, "--json", "--password-stdin"}, f.withStdin(kEnvelopePassword));
  ASSERT_EQ(sealed.exitCode, 0) << sealed.err;
  // The archive path is the only place the plain and sealed runs should differ in naming, so it is
  // swapped before comparing.
  std::string expected = replaceAll(plain.out, "\"archive\": \"" + f.inner + "\"", "\"archive\": \"" + f.envelope + "\"");
  expected = replaceAll(expected, "\"archive_authentication\": \"not_applicable\"",
                        "\"archive_authentication\": \"verified\"");
  // The cleanup fields are placed directly after the two-space-indented "ok" line. The test
  // therefore depends on the plain JSON containing exactly that line.
  expected = replaceAll(expected, "\"ok\": true,\n",
                        "\"ok\": true,\n  \"cleanup_status\": \"complete\",\n  \"cleanup_warning\": false,\n");
  EXPECT_EQ(sealed.out, expected);
  EXPECT_EQ(sealed.err, "");
  // An empty TMPDIR after the run is what the fixture's tmp comment requires of every run.
  EXPECT_EQ(f.leftovers(), std::vector<std::string>{});
}

TEST(EncryptedTest, FromADescriptorItVerifiesTheInnerArchive) {
  EncryptedFixture f;
  // withDescriptor(5) gives the child descriptor 5 open on the password file, and --password-fd
  // must name that same number.
  auto run = runVex({"test", f.envelope, "--password-fd", "5", "--json"}, f.withDescriptor(5));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The cleanup fields come first in the encrypted report, ahead of its schema.
  EXPECT_EQ(run.out,
            "{\n"
            "  \"cleanup_status\": \"complete\",\n"
            "  \"cleanup_warning\": false,\n"
            "  \"schema\": \"vex.encryption.test.v1\",\n"
            "  \"archive\": \"" + f.envelope + "\",\n"
            "  \"recognized_encrypted_envelope\": true,\n"
            "  \"envelope_version\": 1,\n"
            "  \"suite_id\": 1,\n"
            "  \"authentication\": \"verified\",\n"
            "  \"integrity\": \"verified\"\n"
            "}\n");
  EXPECT_EQ(f.leftovers(), std::vector<std::string>{});
}

// The unlocked report is the envelope's own facts followed by six inner facts, each copied from
// the plain inspect of the inner archive. Integrity stays not_checked because inspect reports it
// that way even after decrypting.
TEST(EncryptedInspect, UnlockedAtThePromptItDisclosesTheInnerFacts) {
  EncryptedFixture f;
  auto plain = runVex({"inspect", f.inner});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  auto run = testing::runVexOnTerminal({"inspect", f.envelope, "--unlock"}, promptAnswered(f));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  expectQuietPrompt(run);
  std::string expected = "cleanup_status: complete\ncleanup_warning: false\narchive: " + f.envelope +
                         "\nrecognized_encrypted_envelope: true\nauthentication: verified\nintegrity: not_checked\n";
  for (const char* key : {"files", "dirs", "chunks", "raw_bytes", "storage", "decoder_ready"}) {
    expected += std::string(key) + ": " + lineValue(plain.out, key) + "\n";
  }
  EXPECT_EQ(run.out, expected);
  // The two files are readme.txt and blob.bin; the fixture's directories are not counted.
  EXPECT_EQ(lineValue(run.out, "files"), "2");
  EXPECT_EQ(f.leftovers(), std::vector<std::string>{});

  // Without --unlock nothing is asked and nothing decrypted.
  auto locked = runVex({"inspect", f.envelope});
  ASSERT_EQ(locked.exitCode, 0) << locked.err;
  // Only unencrypted header facts appear here. archive_size is the envelope's byte length, and the
  // content fields read locked and null.
  EXPECT_EQ(locked.out, "archive: " + f.envelope + "\narchive_size: " +
                            std::to_string(testing::readFile(f.envelope).size()) +
                            "\nrecognized_encrypted_envelope: true\nenvelope_version: 1\nsuite_id: 1\n"
                            "header_authenticated: false\nauthentication: not_checked\nintegrity: not_checked\n"
                            "content_metadata: locked\ndecoder_ready: null\n");
}

TEST(EncryptedUnpack, DryRunFromStandardInputThenUnpackAtThePrompt) {
  EncryptedFixture f;
  // The parent "out" is created and "restored" is not, which is why the plan reports
  // destination_state absent.
  const std::string dest = f.dir / "out/restored";
  testing::makeDirs(f.dir / "out");
  auto plan = runVex({"unpack", f.envelope, dest, "--dry-run", "--json", "--password-stdin"},
                     f.withStdin(kEnvelopePassword));
  ASSERT_EQ(plan.exitCode, 0) << plan.err;
  // Five members are tree, tree/docs, tree/docs/readme.txt, tree/blob.bin and tree/empty. The byte
  // total is 14 + 2109497 = 2109511, the readme plus the 2 MiB + 12345 blob.
  EXPECT_EQ(plan.out,
            "{\n"
            "  \"cleanup_status\": \"complete\",\n"
            "  \"cleanup_warning\": false,\n"
            "  \"schema\": \"vex.encryption.unpack.plan.v1\",\n"
            "  \"archive\": \"" + f.envelope + "\",\n"
            "  \"dest\": \"" + dest + "\",\n"
            "  \"authentication\": \"verified\",\n"
            "  \"dry_run\": true,\n"
            "  \"published\": false,\n"
            "  \"files\": 2,\n"
            "  \"chunks\": 2,\n"  // 4 MiB chunks: one per file
            "  \"selection_applied\": false,\n"
            "  \"selected_members\": 5,\n"
            "  \"selected_file_bytes\": " + std::to_string(f.readme.size() + f.blob.size()) + ",\n"
            "  \"destination_state\": \"absent\"\n"
            "}\n");
  // A dry run must create nothing at the destination.
  EXPECT_FALSE(testing::pathExists(dest));
  EXPECT_EQ(f.leftovers(), std::vector<std::string>{});

  // Without --json this second run prints the "key: value" text report that lineValue reads.
  auto run = testing::runVexOnTerminal({"unpack", f.envelope, dest}, promptAnswered(f));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  expectQuietPrompt(run);
  EXPECT_EQ(lineValue(run.out, "cleanup_status"), "complete");
  EXPECT_EQ(lineValue(run.out, "integrity"), "verified");
  EXPECT_EQ(lineValue(run.out, "members_selected"), "5");
  EXPECT_EQ(lineValue(run.out, "operation_status"), "completed");
  EXPECT_EQ(testing::readFile(dest + "/tree/docs/readme.txt"), f.readme);
  EXPECT_TRUE(testing::readFile(dest + "/tree/blob.bin") == f.blob);
  // The empty directory is restored too, and listDir returns names in sorted order.
  EXPECT_EQ(testing::listDir(dest + "/tree"), (std::vector<std::string>{"blob.bin", "docs", "empty"}));
  // The workspace sat beside the destination and is gone.
  EXPECT_EQ(testing::listDir(f.dir / "out"), std::vector<std::string>{"restored"});
}

// A plain name: the workspace goes into the current directory.
TEST(EncryptedUnpack, FromADescriptorWithASelection) {
  EncryptedFixture f;
  const std::string dest = f.dir / "picked";
  testing::RunOptions options = f.withDescriptor(7);
  // The working directory is f.dir, so the relative "picked" resolves to f.dir/picked.
  options.workingDirectory = f.dir.path();
  auto run = runVex({"unpack", f.envelope, "picked", "--member", "tree/docs", "--password-fd", "7", "--json"}, options);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Selecting tree/docs applies a selection of two members. The checks below show that this writes
  // the readme but not blob.bin.
  EXPECT_NE(run.out.find("\"selection_applied\": true,\n  \"members_selected\": 2,"), std::string::npos) << run.out;
  EXPECT_EQ(testing::readFile(dest + "/tree/docs/readme.txt"), f.readme);
  EXPECT_FALSE(testing::pathExists(dest + "/tree/blob.bin"));
  // The directory must hold exactly the fixture's entries plus "picked", so no workspace was left
  // in the current directory.
  EXPECT_EQ(testing::listDir(f.dir.path()), (std::vector<std::string>{"inner.vex", "password", "picked", "sealed.vexe",
                                                                       "src", "tmp"}));
}

// Made once by the test envelope writer and kept: a change that breaks the
// writer and the reader alike still fails here.
TEST(EncryptedFixtures, TheFrozenEnvelopeStillReads) {
  // The frozen envelope is read from the source tree, not made by the writer, so a matching change
  // to both writer and reader cannot hide a break.
  const std::string frozen = (std::filesystem::path(VEX_TEST_SOURCE_DIR) / "crypt/fixtures/frozen.vexe").string();
  testing::TempDir tmp;
  testing::RunOptions options;
  options.environment = {"TMPDIR=" + tmp.path()};
  // The password comes through standard input and is the frozen file's own password, not
  // kEnvelopePassword.
  options.stdinData = "frozen fixture password";
  auto run = runVex({"list", frozen, "--password-stdin"}, options);
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // There are four members holding 16 + 26 = 42 file bytes. Timestamps and modes are fixed by the
  // frozen file.
  EXPECT_EQ(run.out,
            "archive: " + frozen +
                "\ncleanup_status: complete\ncleanup_warning: false\nlisting_complete: true\n"
                "payload_integrity: not_checked\narchive_authentication: verified\n"
                "member_table_requires_decode: false\nstorage: chunked\nmembers_total: 4\nselected_members: 4\n"
                "selected_file_bytes: 42\nentries:\n"
                "  dir 0755 - 1797106942047225963 frozen\n"
                "  file 0644 16 1704164645000000000 frozen/hello.txt\n"
                "  dir 0755 - 1797106942047225963 frozen/notes\n"
                "  file 0644 26 1704164645000000000 frozen/notes/line.txt\n");
  // A fresh TempDir serves as TMPDIR, and it must end empty just as the fixture's tmp does.
  EXPECT_EQ(testing::listDir(tmp.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace vex
