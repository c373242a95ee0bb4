// The fixed texts and reports of the command layer, run end to end.
#include <gtest/gtest.h>
#include <sodium.h>

#include <regex>

#include "support/vex_runner.h"

namespace vex {
namespace {

using testing::runVex;
using testing::splitLines;

// A bare run prints the 21-line usage text to standard output and exits 0.
TEST(UsageAndVersion, WhereEachTextGoes) {
  auto bare = runVex({});
  EXPECT_EQ(bare.exitCode, 0);
  auto lines = splitLines(bare.out);
  ASSERT_EQ(lines.size(), 21u);
  EXPECT_EQ(lines[0], "VEX basic engine:");
  EXPECT_EQ(lines[8], "  Default: ultrafast (Instant). fast = Fast; compact = Smallest.");
  EXPECT_EQ(lines[17], "");
  EXPECT_EQ(lines[20], "Private plaintext temporary storage is used while reading encrypted inputs.");
  // Each help spelling, even with trailing arguments such as x or --json, must print the same text
  // as the bare run.
  for (std::vector<std::string> args : {std::vector<std::string>{"help"}, {"-h", "x"}, {"--help", "--json"}}) {
    auto result = runVex(args);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, bare.out);
  }
  auto packHelp = runVex({"pack", "--help"});
  EXPECT_EQ(packHelp.exitCode, 0);
  EXPECT_EQ(splitLines(packHelp.out).size(), 9u);
  // rfind with position 0 tests for a prefix: the 9-line pack help must be the opening of the full
  // usage text.
  EXPECT_EQ(bare.out.rfind(packHelp.out, 0), 0u);

  auto version = runVex({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  // The version line must carry a 64-hex-digit source digest and a lowercase word in parentheses,
  // ending in one newline.
  EXPECT_TRUE(std::regex_match(version.out,
                               std::regex("vex 1\\.29\\.5-basic-dev\\.9 \\(source-sha256:[0-9a-f]{64}, [a-z]+\\)\n")))
      << version.out;
}

TEST(Capabilities, TextAndJsonForms) {
  std::string sodium = std::string("libsodium ") + sodium_version_string();
  auto text = runVex({"capabilities"});
  EXPECT_EQ(text.exitCode, 0);
  auto lines = splitLines(text.out);
  ASSERT_EQ(lines.size(), 33u);
  EXPECT_EQ(lines[2], "edition: basic");
  EXPECT_EQ(lines[3], "encryption.write_versions: []");
  EXPECT_EQ(lines[28], "ultrafast.chunk_size_bytes: 65536..8388608 power-of-two");
  EXPECT_EQ(lines[30], "product: vex 1.29.5-basic-dev.9");
  EXPECT_EQ(lines[32], "crypto_dependency: " + sodium);
  EXPECT_EQ(text.out.find("build_mode"), std::string::npos);

  // Repeating --json is accepted; the JSON form is pretty-printed over 57 lines.
  auto json = runVex({"capabilities", "--json", "--json"});
  EXPECT_EQ(json.exitCode, 0);
  auto jsonLines = splitLines(json.out);
  ASSERT_EQ(jsonLines.size(), 57u);
  EXPECT_EQ(jsonLines.front(), "{");
  EXPECT_EQ(jsonLines.back(), "}");
  EXPECT_EQ(jsonLines[1], "  \"schema\": \"vex.capabilities.v1\",");
  EXPECT_EQ(jsonLines[6], "    \"write_versions\": [],");
  EXPECT_EQ(jsonLines[54], "    \"crypto_dependency\": \"" + sodium + "\"");
  std::string recipe = lines[23].substr(std::string("ultrafast.recipe_sha256: ").size());
  EXPECT_NE(json.out.find("\"recipe_sha256\": \"" + recipe + "\""), std::string::npos);

  // The ultrafast recipe digest is the ultrafast schedule digest.
  auto objectives = runVex({"objectives", "--json"});
  // objectives --json is compact, with no space after colons, unlike the pretty-printed
  // capabilities JSON.
  EXPECT_NE(objectives.out.find("\"id\":\"ultrafast\",\"qualification_status\":\"redline-candidate\","
                                "\"schedule_sha256\":\"" + recipe + "\""),
            std::string::npos);
}

TEST(Objectives, TextAndJsonForms) {
  auto text = runVex({"objectives"});
  EXPECT_EQ(text.exitCode, 0);
  auto lines = splitLines(text.out);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "default objective: ultrafast");
  EXPECT_EQ(lines[1],
            "compact: smallest archive within the canonical search portfolio; may spend more packing time "
            "(schedule compact.v1, canonical, available=true)");
  EXPECT_EQ(lines[3].rfind("ultrafast: RAW/Zstd path", 0), 0u);

  auto json = runVex({"objectives", "--json"});
  EXPECT_EQ(json.exitCode, 0);
  // The JSON form is a single line that opens with the candidate universe digest.
  ASSERT_EQ(splitLines(json.out).size(), 1u);
  EXPECT_TRUE(std::regex_search(json.out, std::regex("^\\{\"candidate_universe_sha256\":\"[0-9a-f]{64}\",")));
  EXPECT_NE(json.out.find("\"solid_payload_allowlist\":\"ALL_PARENT_ELIGIBLE\""), std::string::npos);
  // The allowlist key appears in three shapes: the ALL_PARENT_ELIGIBLE string, a four-entry array,
  // and an empty array on the last entry just before the schema key.
  EXPECT_NE(json.out.find("\"solid_payload_allowlist\":[\"solid.data-v1.xz-9e.v1\",\"structured.jsonl.xz-9e.v1\","
                          "\"solid.entries-v2.xz-9e.v1\",\"solid.entries-v2.br-11.v1\"]"),
            std::string::npos);
  EXPECT_NE(json.out.find("\"solid_payload_allowlist\":[]}],\"schema\":\"vex.tallowspire.objectives.v1\"}\n"),
            std::string::npos);
  size_t defaults = 0;
  // Searching again from pos + 1 counts each occurrence once; exactly one objective may be the
  // default.
  for (size_t pos = json.out.find("\"default\":true"); pos != std::string::npos;
       pos = json.out.find("\"default\":true", pos + 1)) {
    ++defaults;
  }
  EXPECT_EQ(defaults, 1u);
}

TEST(WriteFailures, ClosedStandardOutputIsWriteFailed) {
  testing::RunOptions options;
  options.stdoutClosedPipe = true;
  for (std::vector<std::string> args :
       {std::vector<std::string>{"capabilities", "--json"}, {"objectives"}, {"--version"}, {}}) {
    auto result = runVex(args, options);
    // A termSignal of 0 means the closed pipe did not kill the process; the write error must
    // instead become exit code 1 with WriteFailed.
    EXPECT_EQ(result.termSignal, 0);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "error: WriteFailed\n");
  }
}

TEST(EncryptionChecks, OrdinaryAndEncryptedArchivesAreTold) {
  testing::TempDir dir;
  // Two files with different eight-byte headers; the tests below treat plain.vex as ordinary and
  // locked.vex as encrypted.
  testing::writeFile(dir / "plain.vex", "VEX0\r\n\x1a\n and more");
  testing::writeFile(dir / "locked.vex", std::string("VEXE\r\n\x1a\n", 8) + "envelope");

  auto packOver = runVex({"pack", dir.path(), dir / "locked.vex"});
  EXPECT_EQ(packOver.exitCode, 1);
  EXPECT_EQ(packOver.err, "vex: WouldRemoveEncryption\nerror: OperationFailed\n");
  // The refused pack leaves the encrypted archive byte for byte as it was.
  EXPECT_EQ(testing::readFile(dir / "locked.vex"), std::string("VEXE\r\n\x1a\n", 8) + "envelope");

  // Each option that asks for encryption fails on an ordinary archive before anything reaches
  // standard output.
  for (std::vector<std::string> args : {std::vector<std::string>{"list", dir / "plain.vex", "--password-stdin"},
                                        {"test", dir / "plain.vex", "--require-encryption"},
                                        {"inspect", dir / "plain.vex", "--unlock"},
                                        {"unpack", dir / "plain.vex", dir / "out", "--password-fd", "7"}}) {
    auto result = runVex(args);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.err, "vex: ExpectedEncryptedArchive\nerror: OperationFailed\n");
    EXPECT_EQ(result.out, "");
  }

  // Even when --metadata-profile is refused for an encrypted archive, --json still writes a report
  // naming the command.
  auto profile = runVex({"unpack", dir / "locked.vex", dir / "out", "--metadata-profile", "seconds", "--json"});
  EXPECT_EQ(profile.exitCode, 1);
  EXPECT_EQ(profile.err,
            "vex: --metadata-profile applies to ordinary archives; encrypted extraction restores exact metadata\n"
            "error: InvalidArgument\n");
  EXPECT_NE(profile.out.find("\"command\": \"unpack\""), std::string::npos);
}

TEST(ProgressStream, FinalLineCarriesTheFailure) {
  testing::TempDir dir;
  testing::writeFile(dir / "locked.vex", std::string("VEXE\r\n\x1a\n", 8));
  auto refused = runVex({"pack", dir.path(), dir / "locked.vex", "--progress=jsonl"});
  EXPECT_EQ(refused.exitCode, 1);
  auto lines = splitLines(refused.err);
  // Standard error holds exactly three lines in order: the specific diagnostic, the final progress
  // event, then the generic error line.
  ASSERT_EQ(lines.size(), 3u) << refused.err;
  EXPECT_EQ(lines[0], "vex: WouldRemoveEncryption");
  // seq is 1 because the refusal comes before any other event; op is 32 hex digits, and the
  // message carries the generic error code rather than the specific one.
  EXPECT_TRUE(std::regex_match(lines[1], std::regex("\\{\"schema\":\"vex.progress.v1\",\"op\":\"[0-9a-f]{32}\",\"seq\":1,"
                                                    "\"event\":\"final\",\"phase\":\"scan\",\"done_bytes\":\"0\","
                                                    "\"total_bytes\":null,\"done_members\":\"0\",\"total_members\":null,"
                                                    "\"status\":\"failed\",\"message\":\"OperationFailed\"\\}")))
      << lines[1];
  EXPECT_EQ(lines[2], "error: OperationFailed");

  testing::RunOptions closed;
  closed.stderrClosed = true;
  // With standard error closed, the run is checked only for exit code 1.
  auto noStderr = runVex({"list", dir / "x.vex", "--progress=jsonl"}, closed);
  EXPECT_EQ(noStderr.exitCode, 1);
}

}  // namespace
}  // namespace vex
