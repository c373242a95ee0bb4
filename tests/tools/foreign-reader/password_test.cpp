// Passwords from the initial frame and on request, against encrypted zip and
// 7z archives made by 7zz.
#include <gtest/gtest.h>

#include "reader_harness.h"

namespace foreign_test {
namespace {

using vex::testing::TempDir;

// Builds the archives once per suite in a shared temporary directory. Members "hello" and "world"
// make 2 items and 10 decoded bytes, the figures in the success checks.
class ForeignReaderPasswords : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    const std::string source = *dir_ / "src";
    vex::testing::makeDirs(source);
    vex::testing::writeFile(source + "/a.txt", "hello");
    vex::testing::writeFile(source + "/b.txt", "world");
    // Two members in separate blocks: the plug-in asks more than once.
    sevenZip(source, {"a", "-psecret", "-ms=off", "../plain-headers.7z", "a.txt", "b.txt"});
    // -mhe=on also encrypts the headers, so even listing needs the password.
    sevenZip(source, {"a", "-psecret", "-mhe=on", "../encrypted-headers.7z", "a.txt", "b.txt"});
    sevenZip(source, {"a", "-tzip", "-psecret", "../zipcrypto.zip", "a.txt", "b.txt"});
    sevenZip(source, {"a", "-tzip", "-psecret", "-mem=AES256", "../aes.zip", "a.txt", "b.txt"});
    // open.zip has no password, as the control archive for prompting.
    sevenZip(source, {"a", "-tzip", "../open.zip", "a.txt", "b.txt"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static TempDir* dir_;
};

TempDir* ForeignReaderPasswords::dir_ = nullptr;

struct Archive {
  const char* format;
  const char* name;
};
// Pairs the container argument passed to the reader with the archive's file name in the suite
// directory.
constexpr Archive kEncrypted[] = {
    {"7z", "plain-headers.7z"}, {"7z", "encrypted-headers.7z"}, {"zip", "zipcrypto.zip"}, {"zip", "aes.zip"}};

// Counts the P records in the output and checks that each one asks for a password.
size_t promptCount(const std::vector<Piece>& pieces) {
  size_t prompts = 0;
  for (const Piece& piece : pieces) {
    if (piece.kind != 'P') continue;
    EXPECT_EQ(piece.body, "{\"request\":\"password\"}");
    ++prompts;
  }
  return prompts;
}

TEST_F(ForeignReaderPasswords, FramesAgainstEncryptedArchives) {
  struct Case {
    const char* label;
    std::string input;
    size_t prompts;
    const char* error;  // "" for success
  };
  // askLater() defers the answer: the reader writes one P record and then reads the next frame
  // from stdin. In the last case the frame declares 4097 bytes (0x1001), one more than the
  // 4096-byte limit.
  const Case cases[] = {
      {"right password", passwordFrame("secret"), 0, ""},
      {"no password", noPassword(), 0, "password_required"},
      {"wrong password", passwordFrame("wrong"), 0, "password_or_data_error"},
      {"asked, then right", askLater() + passwordFrame("secret"), 1, ""},
      {"asked, then none", askLater() + noPassword(), 1, "password_required"},
      {"asked, then wrong", askLater() + passwordFrame("wrong"), 1, "password_or_data_error"},
      {"asked, input ends", askLater(), 1, "invalid_password_input"},
      {"asked, answer too long", askLater() + std::string("\0\0\x10\x01", 4) + std::string(4097, 'a'), 1,
       "invalid_password_input"},
  };
  for (const Archive& archive : kEncrypted) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(archive.name) + ": " + c.label);
      const auto run = runReader({kPlugin, archive.format, "concat", "decode", *dir_ / archive.name}, c.input);
      const auto pieces = parseOutput(run.out);
      EXPECT_EQ(promptCount(pieces), c.prompts);
      if (*c.error == '\0') {
        EXPECT_EQ(lastResult(pieces), success(archive.format, 2, 10));
        EXPECT_EQ(dataOf(pieces, 0) + dataOf(pieces, 1), "helloworld");
        EXPECT_EQ(run.exitCode, 0);
      } else {
        // A wrong password may get through a weak check and decode noise
        // before the failure: only the code is fixed.
        const std::string failed = std::string("{\"status\":\"failed\",\"error\":\"") + c.error + "\",";
        // rfind with position 0 only matches at the start, so this checks that the result begins
        // with the failed status and the expected error code.
        EXPECT_EQ(lastResult(pieces).rfind(failed, 0), 0u) << lastResult(pieces);
        EXPECT_EQ(run.exitCode, 1);
      }
    }
  }
}

// With encrypted headers and no password, the run fails before any member is listed, so the only
// record is R.
TEST_F(ForeignReaderPasswords, EncryptedHeadersFailBeforeAnyMember) {
  const auto pieces =
      parseOutput(runReader({kPlugin, "7z", "concat", "list", *dir_ / "encrypted-headers.7z"}, noPassword()).out);
  EXPECT_EQ(shape(pieces), "R");
  EXPECT_EQ(lastResult(pieces), earlyFailure("7z", "password_required"));
}

// askLater() is accepted, but an archive without encryption never triggers the prompt.
TEST_F(ForeignReaderPasswords, UnencryptedArchiveNeverPrompts) {
  const auto pieces = parseOutput(runReader({kPlugin, "zip", "concat", "list", *dir_ / "open.zip"}, askLater()).out);
  EXPECT_EQ(promptCount(pieces), 0u);
  EXPECT_EQ(lastResult(pieces), success("zip", 2, 10));
}

}  // namespace
}  // namespace foreign_test
