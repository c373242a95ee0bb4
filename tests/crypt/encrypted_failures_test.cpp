// Bad envelopes, bad passwords, refusals and cancellation, end to end: each
// ends with the public error and leaves no private workspace behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "encrypted_fixture.h"
#include "support/described_solid_archive.h"
#include "terminal_session.h"

namespace vex {
namespace {

using testing::EncryptedFixture;
using testing::EnvelopeHeaderFields;
using testing::kEnvelopePassword;
using testing::RunOptions;
using testing::runVex;
using testing::TempDir;

// Every refusal prints the shown message after "vex: " and then the generic OperationFailed code.
std::string failureLines(std::string_view shown) { return "vex: " + std::string(shown) + "\nerror: OperationFailed\n"; }

const std::string kWrongPasswordSentence =
    "The password is incorrect, or the encrypted archive is damaged or has been changed.";

// A header as the test writer makes it, padded to a readable length: enough
// for every check that comes before the key derivation.
std::string headerOnly(const EnvelopeHeaderFields& fields, size_t length = 200) {
  // The stream header is all zero; only the envelope header fields matter for these checks.
  const uint8_t streamHeader[envelope::kStreamHeaderSize] = {};
  std::string bytes = testing::encodeEnvelopeHeader(fields, streamHeader);
  // Pads with a filler byte so that length checks pass and only the header fields decide the
  // outcome.
  bytes.resize(length, '\x5a');
  return bytes;
}

RunOptions inTmp(const TempDir& dir, std::string password = "pw") {
  RunOptions options;
  // The command's workspace would be made under dir/tmp, so tests check that this directory stays
  // empty.
  options.environment = {"TMPDIR=" + (dir / "tmp")};
  options.stdinData = std::move(password);
  return options;
}

// (A file without the whole magic is an ordinary archive to the command line.)
TEST(EncryptedFailures, HeaderViolationsAreRefusedWithTheirPublicError) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string shown;
  };
  // Each case starts from the writer's default fields and changes only what its lambda sets.
  auto changed = [](std::function<void(EnvelopeHeaderFields&)> change) {
    EnvelopeHeaderFields fields;
    change(fields);
    return headerOnly(fields);
  };
  // The second case shows the version is checked before the suite; the last two have a valid
  // header but too few bytes for an envelope.
  const Case cases[] = {
      {"version", changed([](auto& f) { f.version = 2; }), "UnsupportedEncryptedVersion"},
      {"version before the suite", changed([](auto& f) { f.version = 0; f.suite = 2; }),
       "UnsupportedEncryptedVersion"},
      {"header length", changed([](auto& f) { f.headerLength = 81; }), "UnsupportedCryptoProfile"},
      {"suite", changed([](auto& f) { f.suite = 2; }), "UnsupportedCryptoProfile"},
      {"flags", changed([](auto& f) { f.flags = 0x8000; }), "UnsupportedCryptoProfile"},
      {"operations limit", changed([](auto& f) { f.kdfOps = 4; }), "UnsupportedCryptoProfile"},
      {"memory limit", changed([](auto& f) { f.kdfMemory = (256ull << 20) + 1; }), "UnsupportedCryptoProfile"},
      {"record size", changed([](auto& f) { f.recordSize = (1u << 20) - 1; }), "UnsupportedCryptoProfile"},
      {"reserved", changed([](auto& f) { f.reserved = 0x01000000; }), "UnsupportedCryptoProfile"},
      {"143 bytes with a valid header", headerOnly({}, 143), "EncryptedArchiveInvalid"},
      {"the magic alone", headerOnly({}, 8), "EncryptedArchiveInvalid"},
  };
  TempDir dir;
  testing::makeDirs(dir / "tmp");
  for (const Case& c : cases) {
    testing::writeFile(dir / "bad.vexe", c.bytes);
    // Even with --json, nothing reaches standard output.
    auto run = runVex({"list", dir / "bad.vexe", "--password-stdin", "--json"}, inTmp(dir));
    EXPECT_EQ(run.exitCode, 1) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(run.err, failureLines(c.shown)) << c.name;
    // No workspace is left under TMPDIR after any refusal.
    EXPECT_EQ(testing::listDir(dir / "tmp"), std::vector<std::string>{}) << c.name;
  }
}

// An accepted password gets as far as the envelope's header, here one of an
// unsupported suite.
TEST(EncryptedFailures, PasswordInputProblems) {
  TempDir dir;
  testing::makeDirs(dir / "tmp");
  EnvelopeHeaderFields unsupported;
  unsupported.suite = 2;
  testing::writeFile(dir / "e.vexe", headerOnly(unsupported));
  testing::writeFile(dir / "password", "from a file");
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    RunOptions options;
    std::string shown;
  };
  auto stdinWith = [&](std::string password) { return inTmp(dir, std::move(password)); };
  RunOptions noTerminal = inTmp(dir, "");
  // A new session has no controlling terminal, so there is nowhere to prompt.
  noTerminal.newSession = true;
  RunOptions descriptorTen = inTmp(dir, "");
  // Descriptor 10 is opened on the password file in the child.
  descriptorTen.inheritedFiles = {{10, dir / "password"}};
  const std::string accepted = "UnsupportedCryptoProfile";
  // 1,024 bytes is the largest accepted length; on standard input a trailing line feed is refused
  // rather than stripped, as are CR, NUL and bytes that are not UTF-8.
  const Case cases[] = {
      {"exactly 1,024 bytes", {"--password-stdin"}, stdinWith(std::string(1024, 'a')), accepted},
      {"descriptor 1_0 is 10", {"--password-fd", "1_0"}, descriptorTen, accepted},
      {"empty", {"--password-stdin"}, stdinWith(""), "PasswordInputInvalid"},
      {"line feed from a pipe", {"--password-stdin"}, stdinWith("secret\n"), "PasswordInputInvalid"},
      {"1,025 bytes", {"--password-stdin"}, stdinWith(std::string(1025, 'a')), "PasswordInputInvalid"},
      {"carriage return", {"--password-stdin"}, stdinWith("sec\rret"), "PasswordInputInvalid"},
      {"NUL", {"--password-stdin"}, stdinWith(std::string("sec\0ret", 7)), "PasswordInputInvalid"},
      {"not UTF-8", {"--password-stdin"}, stdinWith("caf\xe9"), "PasswordInputInvalid"},
      {"descriptor not open", {"--password-fd", "9"}, inTmp(dir, ""), "PasswordRequired"},
      {"no terminal to prompt on", {}, noTerminal, "PasswordRequired"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"test", dir / "e.vexe"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto run = runVex(args, c.options);
    EXPECT_EQ(run.exitCode, 1) << c.name;
    EXPECT_EQ(run.err, failureLines(c.shown)) << c.name;
    EXPECT_EQ(testing::listDir(dir / "tmp"), std::vector<std::string>{}) << c.name;
  }
}

// Everything here is refused before the terminal sees a prompt.
TEST(EncryptedFailures, RefusalsComeBeforeThePrompt) {
  TempDir dir;
  testing::makeDirs(dir / "tmp");
  testing::makeDirs(dir / "existing");
  // A symlink to a missing target, which is refused like an existing destination.
  symlink("nowhere", (dir / "dangling").c_str());
  testing::writeFile(dir / "e.vexe", headerOnly({}));
  const std::string e = dir / "e.vexe";
  struct Case {
    std::vector<std::string> args;
    std::string shown;
    bool stdinIsTerminal = false;
  };
  // Memory limits that are too small, unpacking onto anything that exists, any --overwrite even in
  // a dry run, and --password-stdin when standard input is a terminal are all refused.
  const Case cases[] = {
      {{"list", e, "--memory-limit", "268435456"}, "MemoryBudgetExceeded"},
      {{"test", e, "--memory-limit", "301989887"}, "MemoryBudgetExceeded"},
      {{"unpack", e, dir / "existing"}, "EncryptedOverwriteUnsupported"},
      {{"unpack", e, dir / "dangling"}, "EncryptedOverwriteUnsupported"},
      {{"unpack", e, dir / "new", "--overwrite"}, "EncryptedOverwriteUnsupported"},
      {{"unpack", e, dir / "new", "--dry-run", "--overwrite"}, "EncryptedOverwriteUnsupported"},
      {{"list", e, "--password-stdin"}, "PasswordInputInvalid", true},
  };
  for (const Case& c : cases) {
    testing::TerminalRunOptions options;
    options.environment = {"TMPDIR=" + (dir / "tmp")};
    options.stdinIsTerminal = c.stdinIsTerminal;
    auto run = testing::runVexOnTerminal(c.args, options);
    // args[2] is the option or destination that tells the cases apart.
    EXPECT_EQ(run.exitCode, 1) << c.args[2];
    EXPECT_EQ(run.err, failureLines(c.shown)) << c.args[2];
    // Nothing was written to the terminal, so no prompt was shown.
    EXPECT_EQ(run.terminal, "") << c.args[2];
  }
  // The existing directory stays empty and the new destination is never made.
  EXPECT_EQ(testing::listDir(dir / "existing"), std::vector<std::string>{});
  EXPECT_FALSE(testing::pathExists(dir / "new"));
  EXPECT_EQ(testing::listDir(dir / "tmp"), std::vector<std::string>{});
}

TEST(EncryptedFailures, AWrongPasswordLeavesNothingBehind) {
  EncryptedFixture f;
  auto run = runVex({"list", f.envelope, "--password-stdin", "--json"}, f.withStdin("not the password"));
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, failureLines(kWrongPasswordSentence));
  // Nothing the fixture reports as left over may remain after the failed attempt.
  EXPECT_EQ(f.leftovers(), std::vector<std::string>{});
}

TEST(EncryptedFailures, DamagedRecordsFailTheCommand) {
  EncryptedFixture f(false);
  testing::EnvelopeParts parts = testing::makeEnvelopeParts(kEnvelopePassword, testing::readFile(f.inner));
  const std::pair<const char*, std::function<void(testing::EnvelopeParts&)>> cases[] = {
      {"final record missing", [](testing::EnvelopeParts& p) { p.records.pop_back(); }},
      {"a byte after the final record", [](testing::EnvelopeParts& p) { p.records.back() += '\0'; }},
  };
  for (const auto& [name, change] : cases) {
    // Each case damages its own copy, so both start from the intact records.
    testing::EnvelopeParts damaged = parts;
    change(damaged);
    // Overwrites the fixture's envelope with the damaged bytes.
    testing::writeFile(f.envelope, damaged.join());
    auto run = runVex({"unpack", f.envelope, f.dir / "out", "--password-stdin"}, f.withStdin(kEnvelopePassword));
    EXPECT_EQ(run.exitCode, 1) << name;
    EXPECT_EQ(run.err, failureLines("EncryptedArchiveInvalid")) << name;
    // A failure found in the last record still leaves no destination.
    EXPECT_FALSE(testing::pathExists(f.dir / "out")) << name;
    // The fixture's directory keeps only what it made itself, with nothing new beside it.
    EXPECT_EQ(testing::listDir(f.dir.path()),
              (std::vector<std::string>{"inner.vex", "password", "sealed.vexe", "src", "tmp"}))
        << name;
  }
}

// An inner stream whose descriptor leaves its member counts out passes the
// count check made before the inner archive is used; the walk of every road
// then counts the members itself (the listing counts them as it builds them).
TEST(EncryptedFailures, TheEntryLimitHoldsWhenTheCountsAreLeftOut) {
  EncryptedFixture f(false);
  // 50,000 entries is far over the limit of 10 set below.
  const std::string stream = testing::directoriesStream(50000);
  testing::writeFile(f.envelope, testing::makeEnvelope(kEnvelopePassword,
                                                       testing::describedSolidArchive("SOLID_ZSTD_FRAME", stream,
                                                                                      testing::describedStream(stream))));
  const std::string dest = f.dir / "out";
  const std::vector<std::vector<std::string>> commands = {
      {"test", f.envelope}, {"unpack", f.envelope, dest, "--dry-run"}, {"unpack", f.envelope, dest}};
  for (std::vector<std::string> command : commands) {
    // Each command gets the same limit and the same password source.
    command.insert(command.end(), {"--entry-limit", "10", "--password-stdin"});
    auto run = runVex(command, f.withStdin(kEnvelopePassword));
    EXPECT_EQ(run.exitCode, 1) << command[0];
    EXPECT_EQ(run.err, failureLines("EntryLimitExceeded")) << command[0];
    // Even the real unpack stops before making its destination.
    EXPECT_FALSE(testing::pathExists(dest)) << command[0];
    EXPECT_EQ(f.leftovers(), std::vector<std::string>{}) << command[0];
  }
}

// What is typed at the prompt: an accepted password gets as far as the
// envelope's header, here one of an unsupported suite.
TEST(EncryptedFailures, PromptLineRules) {
  TempDir dir;
  testing::makeDirs(dir / "tmp");
  EnvelopeHeaderFields unsupported;
  unsupported.suite = 2;
  testing::writeFile(dir / "e.vexe", headerOnly(unsupported));
  struct Case {
    const char* name;
    std::string typed;
    std::string shown;
  };
  const std::string accepted = "UnsupportedCryptoProfile";
  // A final carriage return is dropped, so "\r\n" alone is an empty line; 1,024 bytes is the most
  // accepted; \x04 at the prompt cancels.
  const Case cases[] = {
      {"a plain line", "secret\n", accepted},
      {"a final carriage return is dropped", "secret\r\n", accepted},
      {"exactly 1,024 bytes", std::string(1024, 'a') + "\n", accepted},
      {"1,025 bytes", std::string(1025, 'a') + "\n", "PasswordInputInvalid"},
      {"an empty line", "\n", "PasswordInputInvalid"},
      {"only a carriage return", "\r\n", "PasswordInputInvalid"},
      {"end of input", "\x04", "PasswordPromptCancelled"},
  };
  for (const Case& c : cases) {
    testing::TerminalRunOptions options;
    options.environment = {"TMPDIR=" + (dir / "tmp")};
    // Keeps the typed carriage return, so the program sees "\r\n" and must drop the final CR
    // itself.
    options.carriageReturnKept = true;
    options.steps = {{"Password: ", c.typed}};
    auto run = testing::runVexOnTerminal({"list", dir / "e.vexe"}, options);
    EXPECT_EQ(run.exitCode, 1) << c.name;
    EXPECT_EQ(run.err, failureLines(c.shown)) << c.name;
    // Echo must be back on after the prompt, whatever the outcome.
    EXPECT_TRUE(run.echoAfterwards) << c.name;
    // The typed password must never be echoed to the terminal.
    EXPECT_EQ(run.terminal.find("aaaa"), std::string::npos) << c.name;
  }
  EXPECT_EQ(testing::listDir(dir / "tmp"), std::vector<std::string>{});
}

TEST(EncryptedCancellation, InterruptAtThePromptEndsByTheSignalWithEchoBack) {
  TempDir dir;
  testing::makeDirs(dir / "tmp");
  testing::writeFile(dir / "e.vexe", headerOnly({}));
  testing::TerminalRunOptions options;
  options.environment = {"TMPDIR=" + (dir / "tmp")};
  // \x03 is the terminal's interrupt character, sent after part of a password is typed.
  options.steps = {{"Password: ", "half typed\x03"}};
  auto run = testing::runVexOnTerminal({"list", dir / "e.vexe", "--progress=jsonl"}, options);
  // At the prompt the program ends by SIGINT itself rather than with an exit status.
  EXPECT_EQ(run.termSignal, SIGINT);
  EXPECT_EQ(run.terminal.find("half typed"), std::string::npos) << "echo was on: " << run.terminal;
  EXPECT_TRUE(run.echoAfterwards);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(testing::listDir(dir / "tmp"), std::vector<std::string>{});
}

TEST(EncryptedCancellation, InterruptDuringDecryptionRemovesTheWorkspace) {
  EncryptedFixture f;
  RunOptions options = f.withStdin(kEnvelopePassword);
  // The workspace exists from before the key derivation (a second or more)
  // until decryption ends; the signal comes while it is there.
  options.signalNumber = SIGINT;
  // The signal is sent as soon as a .vex-enc- workspace appears under TMPDIR.
  options.signalWhenPathExists = f.tmp + "/.vex-enc-*";
  auto run = runVex({"test", f.envelope, "--password-stdin"}, options);
  // Here the program exits with status 130 and the Cancelled message instead of dying by the
  // signal, and removes the workspace first.
  EXPECT_EQ(run.exitCode, 130);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, failureLines("Cancelled"));
  EXPECT_EQ(f.leftovers(), std::vector<std::string>{});
}

TEST(EncryptedReports, LockedInspectShowsTheHeaderAsStored) {
  TempDir dir;
  // The archive path goes through the JSON string writer.
  const std::string odd = dir / "odd\"name\x01\xff.vexe";
  // Only the eight magic bytes: enough to be recognized, too short for any header field.
  testing::writeFile(odd, std::string(reinterpret_cast<const char*>(envelope::kMagic.data()), 8));
  auto magicOnly = runVex({"inspect", odd, "--json"});
  ASSERT_EQ(magicOnly.exitCode, 0) << magicOnly.err;
  EXPECT_EQ(magicOnly.out,
            "{\n"
            "  \"schema\": \"vex.encryption.inspect.v1\",\n"
            "  \"archive\": \"" + dir.path() + "/odd\\\"name\\u0001\\udcff.vexe\",\n"
            "  \"archive_size\": 8,\n"
            "  \"recognized_encrypted_envelope\": true,\n"
            "  \"envelope_version\": 0,\n"
            "  \"suite_id\": 0,\n"
            "  \"header_authenticated\": false,\n"
            "  \"authentication\": \"not_checked\",\n"
            "  \"integrity\": \"not_checked\",\n"
            "  \"content_metadata\": \"locked\",\n"
            "  \"decoder_ready\": null\n"
            "}\n");
  EnvelopeHeaderFields future;
  future.version = 2;
  future.suite = 7;
  // 80 bytes with version 2 and suite 7: inspect reports the stored values instead of refusing
  // them.
  testing::writeFile(dir / "future.vexe", headerOnly(future, 80));
  auto later = runVex({"inspect", dir / "future.vexe"});
  ASSERT_EQ(later.exitCode, 0) << later.err;
  EXPECT_NE(later.out.find("\nenvelope_version: 2\nsuite_id: 7\n"), std::string::npos) << later.out;
}

}  // namespace
}  // namespace vex
