// Every refused command line prints its "vex: " diagnostic and ends with the
// right error, run as a user would run it.
#include <gtest/gtest.h>

#include "support/vex_runner.h"

namespace vex {
namespace {

using testing::runVex;

// One refused command line: the arguments after the program name, the expected diagnostic, and the
// error name.
struct Refusal {
  std::vector<std::string> args;
  std::string diagnostic;  // the text after "vex: ", or "" when none is printed
  // The name printed after "error: " on the last line of standard error.
  std::string error;
};

// Runs vex as a separate process and requires exit status 1, an empty standard output and an exact
// standard error. For example, diagnostic "unexpected argument: c" with error InvalidArgument
// expects "vex: unexpected argument: c\nerror: InvalidArgument\n".
void expectRefusal(const Refusal& refusal) {
  auto result = runVex(refusal.args);
  std::string where;
  // Joins the arguments with trailing spaces into a label, so a failed expectation shows which of
  // the many cases it came from.
  for (const auto& a : refusal.args) where += a + " ";
  EXPECT_EQ(result.exitCode, 1) << where;
  // Holds even for the "--workers 9 --json" case, because errors other than InvalidArgument print
  // no failure document (see FailureDocument).
  EXPECT_EQ(result.out, "") << where;
  // An empty diagnostic means standard error holds only the error line: "--memory-limit 12Q" must
  // print exactly "error: InvalidCharacter\n".
  std::string expected = refusal.diagnostic.empty() ? "" : "vex: " + refusal.diagnostic + "\n";
  expected += "error: " + refusal.error + "\n";
  EXPECT_EQ(result.err, expected) << where;
}

TEST(PackCommandLine, RefusalsPrintTheirDiagnostic) {
  // Shared by a missing value, 0 and 65. The value 9 is within 64, so it passes this check and is
  // refused later by the build's limit of 8 instead.
  const std::string workers64 = "--workers requires auto or a positive integer, maximum 64; this build supports up to 8";
  // Cases cover several ordering rules. A repeated "--objective" with no value reports the missing
  // value rather than the repeat. A bad "--memory-limit" value gives a bare error line
  // (InvalidCharacter, Overflow, or InvalidArgument when empty). 65535 fails the power-of-two
  // chunk-size rule, and 16m exceeds the 8M ceiling. A positional form that has "--" or base-form
  // options asks for --output, while "--output" alone asks for --base.
  Refusal cases[] = {
      {{"pack", "--receipt", "a", "b"}, "unsupported basic creation option: --receipt", "InvalidArgument"},
      {{"pack", "a", "b", "--explain-plan"}, "unsupported basic creation option: --explain-plan", "InvalidArgument"},
      {{"pack", "a", "b", "--encrypt"}, "unsupported basic creation option: --encrypt", "InvalidArgument"},
      {{"pack", "a", "b", "--progress"}, "unsupported basic creation option: --progress", "InvalidArgument"},
      {{"pack", "a", "b", "--password-stdin"}, "unsupported basic creation option: --password-stdin", "InvalidArgument"},
      {{"pack", "a", "-"}, "unsupported basic creation option: -", "InvalidArgument"},
      {{"pack", "--help", "x"}, "unsupported basic creation option: --help", "InvalidArgument"},
      {{"pack", "a", "b", "--objective"}, "--objective requires compact, fast, or ultrafast", "InvalidArgument"},
      {{"pack", "a", "b", "--objective", "fast", "--objective", "fast"}, "--objective may be specified only once",
       "InvalidArgument"},
      {{"pack", "a", "b", "--objective", "fast", "--objective"}, "--objective requires compact, fast, or ultrafast",
       "InvalidArgument"},
      {{"pack", "a", "b", "--objective", "Fast"}, "invalid objective: Fast", "InvalidArgument"},
      {{"pack", "a", "b", "--workers"}, workers64, "InvalidArgument"},
      {{"pack", "a", "b", "--workers", "0"}, workers64, "InvalidArgument"},
      {{"pack", "a", "b", "--workers", "65"}, workers64, "InvalidArgument"},
      {{"pack", "a", "b", "--workers", "2", "--workers", "2"}, "--workers may be specified only once", "InvalidArgument"},
      {{"pack", "a", "b", "--memory-limit"}, "--memory-limit requires auto or a value", "InvalidArgument"},
      {{"pack", "a", "b", "--memory-limit", "1g", "--memory-limit", "1g"}, "--memory-limit may be specified only once",
       "InvalidArgument"},
      {{"pack", "a", "b", "--memory-limit", "12Q"}, "", "InvalidCharacter"},
      {{"pack", "a", "b", "--memory-limit", "99999999999999999999"}, "", "Overflow"},
      {{"pack", "a", "b", "--spool-limit"}, "--spool-limit requires a value", "InvalidArgument"},
      {{"pack", "a", "b", "--entry-limit"}, "--entry-limit requires a value", "InvalidArgument"},
      {{"pack", "a", "b", "--entry-limit", "0"}, "--entry-limit requires a positive integer", "InvalidArgument"},
      {{"pack", "a", "b", "--chunk-size"}, "--chunk-size requires a value", "InvalidArgument"},
      {{"pack", "a", "b", "--output"}, "--output requires a path and may be given once", "InvalidArgument"},
      {{"pack", "--output", "o", "--output", "p", "--base", "d", "x"}, "--output requires a path and may be given once",
       "InvalidArgument"},
      {{"pack", "--base"}, "--base requires a directory and may be given once", "InvalidArgument"},
      {{"pack", "--files-from"}, "--files-from requires a file and may be given once", "InvalidArgument"},
      {{"pack", "a", "b", "--include"}, "--include requires a pattern", "InvalidArgument"},
      {{"pack", "a", "b", "--exclude"}, "--exclude requires a pattern", "InvalidArgument"},
      {{"pack", "a", "b", "--metadata-profile"}, "--metadata-profile requires a value", "InvalidArgument"},
      {{"pack", "a", "b", "--allow-metadata-loss"},
       "--allow-metadata-loss requires a category list (acl, xattr, capability, special-mode-bits)", "InvalidArgument"},
      {{"pack", "a", "b", "--allow-metadata-loss", "acl,"},
       "--allow-metadata-loss accepts acl, xattr, capability, special-mode-bits", "InvalidArgument"},
      {{"pack", "a", "b", "--null"}, "--null requires --files-from", "InvalidArgument"},
      {{"pack", "a", "b", "--include", "a**"}, "PatternInvalid: patterns use /, *, ?, and a whole-component ** only",
       "InvalidArgument"},
      {{"pack", "--base", "d", "x"}, "--output is required with --base, --files-from, or --", "InvalidArgument"},
      {{"pack", "--output", "o", "x"}, "--base is required with --output", "InvalidArgument"},
      {{"pack", "--output", "o", "--base", "d", "../x"},
       "UnsafePath: source selector must be base-relative without .. components: ../x", "InvalidArgument"},
      {{"pack", "--output", "o", "--base", "d", "--files-from", "/nonexistent/list"},
       "FileNotFound: --files-from /nonexistent/list", "InvalidArgument"},
      {{"pack", "--output", "o", "--base", "d"},
       "the --base form requires at least one source selector or file-list record", "InvalidArgument"},
      {{"pack", "a", "b", "--"}, "--output is required with --base, --files-from, or --", "InvalidArgument"},
      {{"pack", "a"}, "pack requires a source path and an archive path", "InvalidArgument"},
      {{"pack", "a", "b", "c"}, "unexpected argument: c", "InvalidArgument"},
      {{"pack", "a", "b", "--objective", "fast", "--workers", "auto"},
       "--workers requires an objective with bounded workers", "InvalidArgument"},
      {{"pack", "a", "b", "--objective", "compact", "--memory-limit", "auto"},
       "--memory-limit auto requires an objective with bounded workers", "InvalidArgument"},
      {{"pack", "a", "b", "--chunk-size", "65535"},
       "InvalidUltrafastChunkSize: ultrafast.v1 requires a power-of-two --chunk-size from 64K through 8M",
       "InvalidUltrafastChunkSize"},
      {{"pack", "a", "b", "--chunk-size", "16m", "--workers", "2"},
       "InvalidUltrafastChunkSize: ultrafast.v1 requires a power-of-two --chunk-size from 64K through 8M",
       "InvalidUltrafastChunkSize"},
      {{"pack", "a", "b", "--metadata-profile", "seconds"},
       "UnsupportedUltrafastMetadataProfile: ultrafast.v1 requires --metadata-profile exact",
       "UnsupportedUltrafastMetadataProfile"},
      {{"pack", "a", "b", "--workers", "9"}, "UnsupportedUltrafastWorkers: requested 9 workers but this build supports 8",
       "UnsupportedUltrafastWorkers"},
      {{"pack", "a", "b", "--workers", "9", "--json"},
       "UnsupportedUltrafastWorkers: requested 9 workers but this build supports 8", "UnsupportedUltrafastWorkers"},
      {{"pack", "a", "b", "--memory-limit", ""}, "", "InvalidArgument"},
  };
  // Each case is its own process, and EXPECT rather than ASSERT lets every case report even after
  // one fails.
  for (const auto& refusal : cases) expectRefusal(refusal);
}

// The reading commands, plus objectives and capabilities, refuse with their own messages; here the
// --workers ceiling is 8 rather than pack's 64.
TEST(ReadingCommandLines, RefusalsPrintTheirDiagnostic) {
  // Password descriptors are parsed as signed decimals: leading zeros are accepted and "_" may
  // appear only between digits. So "+0_2" reads as 2 and is refused as descriptor 2, while "_3",
  // "3_", "3__4", "+" and "" are not numbers. "2147483648" is one past the largest 32-bit signed
  // int and is refused. The descriptor value is judged before the clash with --password-stdin, so
  // descriptor 2 wins over the clash. "--memory-limit auto" is InvalidCharacter for list, which
  // takes no auto.
  Refusal cases[] = {
      {{"list"}, "list requires an archive path", "InvalidArgument"},
      {{"inspect"}, "inspect requires an archive path", "InvalidArgument"},
      {{"test"}, "test requires an archive path", "InvalidArgument"},
      {{"unpack"}, "unpack requires an archive path", "InvalidArgument"},
      {{"unpack", "a"}, "unpack requires a destination path", "InvalidArgument"},
      {{"unpack", "a", "b", "c"}, "unexpected argument: c", "InvalidArgument"},
      {{"list", "--verbose", "a.vex"}, "unexpected argument: a.vex", "InvalidArgument"},
      {{"list", "a", "--progressive"}, "--progress accepts only --progress=jsonl", "InvalidArgument"},
      {{"test", "a", "--progress"}, "--progress accepts only --progress=jsonl", "InvalidArgument"},
      {{"list", "a", "--passwordfile"},
       "password values are never accepted on the command line; use --password-fd N or --password-stdin",
       "InvalidArgument"},
      {{"list", "a", "--password-fd"}, "--password-fd requires a descriptor number", "InvalidArgument"},
      {{"list", "a", "--password-fd", "x1"}, "--password-fd requires a non-negative decimal descriptor number",
       "InvalidArgument"},
      {{"list", "a", "--password-fd", "-3"}, "--password-fd requires a non-negative decimal descriptor number",
       "InvalidArgument"},
      {{"list", "a", "--password-fd", "2147483648"}, "--password-fd requires a non-negative decimal descriptor number",
       "InvalidArgument"},
      // Leading zeros do not make a number longer than it is.
      {{"list", "a", "--password-fd", "00000000001"},
       "--password-fd cannot read from descriptor 1 or 2; use --password-stdin for descriptor 0", "InvalidArgument"},
      {{"list", "a", "--password-fd", "1"},
       "--password-fd cannot read from descriptor 1 or 2; use --password-stdin for descriptor 0", "InvalidArgument"},
      // "_" only between digits; a sign may lead.
      {{"list", "a", "--password-fd", "+0_2"},
       "--password-fd cannot read from descriptor 1 or 2; use --password-stdin for descriptor 0", "InvalidArgument"},
      {{"list", "a", "--password-fd", "_3"}, "--password-fd requires a non-negative decimal descriptor number",
       "InvalidArgument"},
      {{"list", "a", "--password-fd", "3_"}, "--password-fd requires a non-negative decimal descriptor number",
       "InvalidArgument"},
      {{"list", "a", "--password-fd", "3__4"}, "--password-fd requires a non-negative decimal descriptor number",
       "InvalidArgument"},
      {{"list", "a", "--password-fd", "+"}, "--password-fd requires a non-negative decimal descriptor number",
       "InvalidArgument"},
      {{"list", "a", "--password-fd", ""}, "--password-fd requires a non-negative decimal descriptor number",
       "InvalidArgument"},
      // The descriptor is judged before the second source.
      {{"list", "a", "--password-stdin", "--password-fd", "2"},
       "--password-fd cannot read from descriptor 1 or 2; use --password-stdin for descriptor 0", "InvalidArgument"},
      {{"list", "a", "--password-stdin", "--password-fd", "5"},
       "only one of --password-fd and --password-stdin may be given", "InvalidArgument"},
      {{"list", "a", "--password-fd", "5", "--password-stdin"},
       "only one of --password-fd and --password-stdin may be given", "InvalidArgument"},
      {{"inspect", "a", "--password-stdin"}, "inspect accepts a password option only with --unlock", "InvalidArgument"},
      {{"list", "a", "--member"}, "--member requires an archive-relative path", "InvalidArgument"},
      {{"unpack", "a", "b", "--members-from"}, "--members-from requires a file and may be given once", "InvalidArgument"},
      {{"list", "a", "--null"}, "--null requires --members-from", "InvalidArgument"},
      {{"list", "a", "--members-from", "/nonexistent/m"}, "FileNotFound: --members-from /nonexistent/m",
       "InvalidArgument"},
      {{"list", "a", "--include"}, "--include requires a pattern", "InvalidArgument"},
      {{"unpack", "a", "b", "--exclude"}, "--exclude requires a pattern", "InvalidArgument"},
      {{"unpack", "a", "b", "--metadata-profile"}, "--metadata-profile requires a value", "InvalidArgument"},
      {{"inspect", "a", "--memory-limit"}, "--memory-limit requires a value", "InvalidArgument"},
      {{"list", "a", "--memory-limit", "auto"}, "", "InvalidCharacter"},
      {{"test", "a", "--memory-limit", "1g", "--memory-limit", "2g"}, "--memory-limit may be specified only once",
       "InvalidArgument"},
      {{"test", "a", "--spool-limit"}, "--spool-limit requires a value", "InvalidArgument"},
      {{"test", "a", "--entry-limit", "x"}, "--entry-limit requires a positive integer", "InvalidArgument"},
      {{"test", "a", "--workers"}, "--workers requires auto or a positive integer, maximum 8", "InvalidArgument"},
      {{"test", "a", "--workers", "0"}, "--workers requires auto or a positive integer, maximum 8", "InvalidArgument"},
      {{"test", "a", "--workers", "9"}, "UnsupportedUltrafastWorkers: requested 9 workers but this build supports 8",
       "UnsupportedUltrafastWorkers"},
      {{"objectives", "x"}, "objectives accepts only --json", "InvalidArgument"},
      {{"capabilities", "--verbose"}, "unexpected argument: --verbose", "InvalidArgument"},
  };
  // Same runner as the pack cases: each case checked in full, failures accumulated.
  for (const auto& refusal : cases) expectRefusal(refusal);
}

// With --json before any "--", an InvalidArgument refusal also prints a failure document on
// standard output.
TEST(FailureDocument, ArgumentErrorWithJsonBeforeDoubleDash) {
  // The second "--json" is what objectives refuses, yet the first still selects the document form.
  auto result = runVex({"objectives", "--json", "--json"});
  EXPECT_EQ(result.exitCode, 1);
  // The exact document: the command word, error, detail, and the three state fields fixed at
  // not_started, not_applicable and not_promised for a refusal that happens before any work.
  EXPECT_EQ(result.out,
            "{\n  \"schema\": \"vex.failure.v1\",\n  \"ok\": false,\n  \"command\": \"objectives\",\n"
            "  \"error\": \"InvalidArgument\",\n  \"detail\": \"objectives accepts only --json\",\n"
            "  \"publication_state\": \"not_started\",\n  \"cleanup_state\": \"not_applicable\",\n"
            "  \"durability_state\": \"not_promised\"\n}\n");

  // A refusal for a missing archive still names its command in the document.
  auto noArchive = runVex({"list", "--json"});
  EXPECT_EQ(noArchive.exitCode, 1);
  EXPECT_NE(noArchive.out.find("\"command\": \"list\""), std::string::npos);

  // After "--", "--json" is an operand and produces no document; before it, the document appears
  // alongside the unchanged standard error lines.
  auto afterDash = runVex({"pack", "a", "b", "--bogus", "--", "--json"});
  EXPECT_EQ(afterDash.out, "");
  auto beforeDash = runVex({"pack", "--bogus", "--json"});
  EXPECT_NE(beforeDash.out.find("\"detail\": \"unsupported basic creation option: --bogus\""), std::string::npos);
  EXPECT_EQ(beforeDash.err, "vex: unsupported basic creation option: --bogus\nerror: InvalidArgument\n");

  // The command word itself is never scanned for --json.
  auto word = runVex({"--json"});
  // The first argument is taken as the command, so "--json" here is an unknown command and
  // produces no document.
  EXPECT_EQ(word.out, "");
  EXPECT_EQ(word.exitCode, 1);

  // Errors other than InvalidArgument get only the frame's line, even with --json.
  auto size = runVex({"pack", "a", "b", "--spool-limit", "4x", "--json"});
  // InvalidCharacter is not InvalidArgument, so only "error: InvalidCharacter\n" appears and
  // standard output stays empty despite --json.
  EXPECT_EQ(size.out, "");
  EXPECT_EQ(size.err, "error: InvalidCharacter\n");
  // An empty value is InvalidArgument with no diagnostic, so the document appears but carries no
  // "detail" key.
  auto empty = runVex({"pack", "a", "b", "--spool-limit", "", "--json"});
  EXPECT_NE(empty.out.find("\"error\": \"InvalidArgument\""), std::string::npos);
  EXPECT_EQ(empty.out.find("\"detail\""), std::string::npos);
}

TEST(FailureDocument, LongDiagnosticIsCutAndDetailTruncated) {
  // 2000-byte option: "--" plus 1998 x's.
  std::string option = "--" + std::string(1998, 'x');
  auto result = runVex({"pack", option, "--json"});
  EXPECT_EQ(result.exitCode, 1);
  // Everything on standard error before "error: ", which here is the cut diagnostic.
  std::string diagnostic = result.err.substr(0, result.err.find("error: "));
  // The 1024 bytes before "error: " contain no line feed, so nothing of the diagnostic spills onto
  // extra lines.
  EXPECT_EQ(diagnostic.size(), 1024u);
  EXPECT_EQ(diagnostic.find('\n'), std::string::npos);
  // The document's detail keeps only the first 256 bytes of the full message and is followed by
  // "detail_truncated": true.
  std::string detail = ("unsupported basic creation option: " + option).substr(0, 256);
  EXPECT_NE(result.out.find("\"detail\": \"" + detail + "\",\n  \"detail_truncated\": true"), std::string::npos);

  // An argument with two trailing line feeds.
  std::string feeds = "a\n\n";
  auto trailing = runVex({"pack", "a", "b", feeds, "--json"});
  // On standard error each line feed is written as the escape \x0a, so the diagnostic stays one
  // line.
  EXPECT_EQ(trailing.err, "vex: unexpected argument: a\\x0a\\x0a\nerror: InvalidArgument\n");
  // Only the detail's prefix is checked, not how the line feeds appear inside it.
  EXPECT_NE(trailing.out.find("\"detail\": \"unexpected argument: a\""), std::string::npos);
}

// Unknown command words, including "--version" with an extra argument, an empty word and "--json",
// print the diagnostic and then usage text, all on standard error.
TEST(UnknownCommand, DiagnosticThenUsageOnStandardError) {
  for (std::vector<std::string> args : {std::vector<std::string>{"frob"}, {"--version", "x"}, {""}, {"--json"}}) {
    auto result = runVex(args);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.out, "");
    // rfind at position 0 tests that standard error starts with the diagnostic followed by the
    // usage heading.
    EXPECT_EQ(result.err.rfind("vex: unknown command: " + args[0] + "\nVEX basic engine:\n", 0), 0u) << result.err;
    // The usage text ends with this line, followed directly by the error line.
    EXPECT_NE(result.err.find("Private plaintext temporary storage is used while reading encrypted inputs.\n"
                              "error: InvalidArgument\n"),
              std::string::npos);
  }
}

}  // namespace
}  // namespace vex
