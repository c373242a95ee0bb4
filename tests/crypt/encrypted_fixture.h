#pragma once
// An ordinary chunked archive packed by vex and wrapped in an envelope by
// the test writer, with the paths a decrypting run uses.
#include <string>
#include <string_view>
#include <vector>

#include "maker/envelope_maker.h"
#include "support/chunked_archive_maker.h"
#include "support/run_program.h"
#include "support/vex_runner.h"

namespace vex::testing {

// Not plain ASCII, to show the bytes arrive as typed.
inline constexpr std::string_view kEnvelopePassword = "p\xc3\xa4ssword 1";

struct EncryptedFixture {
  TempDir dir;
  std::string tmp = dir / "tmp";    // TMPDIR of every run: holds nothing once a run ended
  std::string source = dir / "src";
  std::string inner = dir / "inner.vex";
  std::string envelope = dir / "sealed.vexe";
  std::string passwordFile = dir / "password";
  std::string readme = "read me first\n";
  std::string blob = noiseBytes(2 * 1024 * 1024 + 12345, 11);  // more than two envelope records

  // `withEnvelope`: also write the envelope (a key derivation).
  explicit EncryptedFixture(bool withEnvelope = true) {
    makeDirs(tmp);
    makeDirs(source + "/tree/docs");
    makeDirs(source + "/tree/empty");
    writeFile(source + "/tree/docs/readme.txt", readme);
    writeFile(source + "/tree/blob.bin", blob);
    RunResult packed = runVex({"pack", source + "/tree", inner});
    if (packed.exitCode != 0) throw std::runtime_error("pack failed: " + packed.err);
    writeFile(passwordFile, kEnvelopePassword);
    if (withEnvelope) writeFile(envelope, makeEnvelope(kEnvelopePassword, readFile(inner)));
  }

  // A run with TMPDIR pointing at `tmp`.
  RunOptions options() const {
    RunOptions run;
    run.environment = {"TMPDIR=" + tmp};
    return run;
  }
  RunOptions withStdin(std::string_view password) const {
    RunOptions run = options();
    run.stdinData = std::string(password);
    return run;
  }
  RunOptions withDescriptor(int fd) const {
    RunOptions run = options();
    run.inheritedFiles = {{fd, passwordFile}};
    return run;
  }
  std::vector<std::string> leftovers() const { return listDir(tmp); }
};

}  // namespace vex::testing
