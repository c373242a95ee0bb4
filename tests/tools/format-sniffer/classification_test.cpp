// Verdicts on single files: printf-style prefixes for every signature and its
// near misses, hand-built tar headers and zip end records, and real archives.

#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sniff.h"

namespace vex::testing {
namespace {

using namespace std::string_literals;

struct Case {
  const char* name;
  std::string contents;
  ExpectedVerdict verdict;
};

const ExpectedVerdict kUnknown{"unknown", "unrecognized"};
const ExpectedVerdict kZipFooter{"zip", "zip_footer"};

ExpectedVerdict prefix(const char* kind) { return {kind, "prefix"}; }

void expectVerdicts(const std::vector<Case>& cases) {
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "input";
    writeFile(path, c.contents);
    RunResult result = sniff({path});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, verdictDocument({c.verdict}));
    EXPECT_EQ(result.err, "");
  }
}

std::string le16(unsigned value) { return {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)}; }

// A zip end-of-central-directory record announcing `commentLength` bytes of
// comment after it.
std::string endRecord(unsigned thisDisk, unsigned directoryDisk, unsigned commentLength) {
  return "PK\x05\x06"s + le16(thisDisk) + le16(directoryDisk) + le16(1) + le16(1) + std::string(8, '\0') +
         le16(commentLength);
}

std::string octal(long value, int width) {
  char digits[24];
  snprintf(digits, sizeof digits, "%0*lo", width, static_cast<unsigned long>(value));
  return digits;
}

// The checksum field as old writers laid it out: six octal digits, NUL, space.
std::string plainField(long sum) { return octal(sum, 6) + "\0 "s; }

// A 512-byte old-style tar header named `name` whose checksum field is
// `field(sum)`, the sum taken over signed or unsigned bytes.
template <typename Field>
std::string oldTarHeader(const std::string& name, bool signedSum, Field field) {
  std::string block(512, '\0');
  block.replace(0, name.size(), name);
  block.replace(100, 8, "0000644\0"s);
  block.replace(124, 12, "00000000005\0"s);
  block.replace(148, 8, std::string(8, ' '));
  long sum = 0;
  for (char byte : block) sum += signedSum ? static_cast<signed char>(byte) : static_cast<unsigned char>(byte);
  block.replace(148, 8, field(sum));
  return block;
}

std::string oldTarHeader(const std::string& name, bool signedSum = false) {
  return oldTarHeader(name, signedSum, plainField);
}

TEST(FormatSniffer, LeadingSignaturesAndTheirNearMisses) {
  expectVerdicts({
      {"empty file", "", kUnknown},
      {"one byte", "V", kUnknown},
      {"container magic", "VEX0", prefix("vex")},
      {"container magic with anything after it", "VEX0PK\x03\x04 and more"s, prefix("vex")},
      {"envelope magic", "VEXE\r\n\x1A\n"s, prefix("vex")},
      {"envelope magic cut at 7 bytes", "VEXE\r\n\x1A"s, kUnknown},
      {"7z", "7z\xBC\xAF\x27\x1C\x00\x04"s, prefix("7z")},
      {"7z cut at 5 bytes", "7z\xBC\xAF\x27"s, kUnknown},
      {"rar before version 5", "Rar!\x1A\x07\x00"s, prefix("rar")},
      {"rar 5", "Rar!\x1A\x07\x01\x00"s, prefix("rar5")},
      {"rar 5 cut at 7 bytes", "Rar!\x1A\x07\x01"s, kUnknown},
      {"zip local header", "PK\x03\x04"s, prefix("zip")},
      {"zip central header", "PK\x01\x02"s, prefix("zip")},
      {"zip end record", "PK\x05\x06"s, prefix("zip")},
      {"zip spanning marker", "PK\x07\x08"s, prefix("zip")},
      {"zip64 end record", "PK\x06\x06"s, prefix("zip")},
      {"zip64 end locator", "PK\x06\x07"s, prefix("zip")},
      {"PK with an unknown pair", "PK\x09\x0A"s, kUnknown},
      {"PK cut at 3 bytes", "PK\x03"s, kUnknown},
      {"gzip", "\x1F\x8B"s, prefix("gzip")},
      {"xz", "\xFD" "7zXZ\x00"s, prefix("xz")},
      {"xz cut at 5 bytes", "\xFD" "7zXZ"s, kUnknown},
      {"bzip2", "BZh", prefix("bzip2")},
      {"zstd frame", "\x28\xB5\x2F\xFD"s, prefix("zstd")},
      {"zstd skippable frame, lowest", "\x50\x2A\x4D\x18"s, prefix("zstd")},
      {"zstd skippable frame, highest", "\x5F\x2A\x4D\x18"s, prefix("zstd")},
      {"skippable magic with high nibble 4", "\x4F\x2A\x4D\x18"s, kUnknown},
      {"skippable magic with high nibble 6", "\x60\x2A\x4D\x18"s, kUnknown},
      {"ELF", "\x7F" "ELF"s, prefix("executable")},
      {"DOS executable", "MZ", prefix("executable")},
      {"ELF with a zip end record after it", "\x7F" "ELF"s + endRecord(0, 0, 0), prefix("executable")},
  });
}

TEST(FormatSniffer, TarHeadersAndZeroBlocks) {
  std::string ustar(512, '\0');
  ustar.replace(257, 5, "ustar");
  std::string shortUstar = ustar.substr(0, 400);
  auto fixedField = [](std::string text) { return [text](long) { return text; }; };
  expectVerdicts({
      {"ustar magic", ustar, prefix("tar")},
      {"ustar magic in a file shorter than a block", shortUstar, kUnknown},
      {"old header, checksum then NUL and space", oldTarHeader("notes.txt"), prefix("tar")},
      {"old header, NUL and spaces among the digits",
       oldTarHeader("notes.txt", false, [](long sum) { return " \0"s + octal(sum, 5).insert(2, " "); }),
       prefix("tar")},
      {"old header, signed sum of high bytes", oldTarHeader("caf\xE9\xE9\xE9", true), prefix("tar")},
      {"old header, unsigned sum of high bytes", oldTarHeader("caf\xE9\xE9\xE9", false), prefix("tar")},
      {"old header with an empty name", oldTarHeader(""), kUnknown},
      {"old header with a sum one too high",
       oldTarHeader("notes.txt", false, [](long sum) { return plainField(sum + 1); }), kUnknown},
      {"old header with a non-octal digit", oldTarHeader("notes.txt", false, fixedField("0000008\0"s)), kUnknown},
      {"old header with no digits", oldTarHeader("notes.txt", false, fixedField(std::string(8, ' '))), kUnknown},
      {"1024 zero bytes", std::string(1024, '\0'), prefix("tar")},
      {"4096 zero bytes", std::string(4096, '\0'), prefix("tar")},
      {"1023 zero bytes", std::string(1023, '\0'), kUnknown},
  });
}

TEST(FormatSniffer, ZipEndRecordAtTheEnd) {
  const std::string junk = "#!/bin/sh\nexit 0\n";
  const std::string fakeInComment = endRecord(0, 0, 9);  // its comment would run past the end
  expectVerdicts({
      {"record with its comment", junk + endRecord(0, 0, 5) + "hello", kZipFooter},
      {"one byte after the comment", junk + endRecord(0, 0, 5) + "hello!", kUnknown},
      {"comment shorter than announced", junk + endRecord(0, 0, 5) + "hell", kUnknown},
      {"smallest file with a record", "x" + endRecord(0, 0, 0), kZipFooter},
      {"record cut by one byte", "x" + endRecord(0, 0, 0).substr(0, 21), kUnknown},
      {"disk below the directory's disk", junk + endRecord(0, 1, 0), kUnknown},
      {"disk above the directory's disk", junk + endRecord(2, 1, 0), kZipFooter},
      {"largest comment", junk + endRecord(0, 0, 65535) + std::string(65535, 'c'), kZipFooter},
      {"comment holding a record that does not fit", junk + endRecord(0, 0, 22) + fakeInComment, kZipFooter},
  });
}

bool has7zz() { return access("/usr/bin/7zz", X_OK) == 0; }

// Archives made by 7zz from one small file; `type` is its -t value.
std::string archiveBy7zz(const TempDir& dir, const std::string& type) {
  const std::string archive = dir / ("made." + type);
  RunOptions options;
  options.workingDirectory = dir.path();
  RunResult made = runProgram({"7zz", "a", "-bd", "-t" + type, archive, "member.txt"}, options);
  EXPECT_EQ(made.exitCode, 0) << made.out << made.err;
  return readFile(archive);
}

TEST(FormatSniffer, ArchivesMadeBy7zz) {
  if (!has7zz()) GTEST_SKIP() << "7zz is not installed";
  TempDir dir;
  std::string text;
  for (int line = 0; line < 200; ++line) text += "line " + std::to_string(line) + " of a small member\n";
  writeFile(dir / "member.txt", text);
  const std::string zip = archiveBy7zz(dir, "zip");
  const std::string executable = readFile(programPath("format-sniffer"));
  expectVerdicts({
      {"zip", zip, prefix("zip")},
      {"7z", archiveBy7zz(dir, "7z"), prefix("7z")},
      {"tar", archiveBy7zz(dir, "tar"), prefix("tar")},
      {"gzip", archiveBy7zz(dir, "gzip"), prefix("gzip")},
      {"xz", archiveBy7zz(dir, "xz"), prefix("xz")},
      {"bzip2", archiveBy7zz(dir, "bzip2"), prefix("bzip2")},
      {"zip behind a script", "#!/bin/sh\nexit 0\n" + zip, kZipFooter},
      {"zip behind a script, one byte appended", "#!/bin/sh\nexit 0\n" + zip + "\n", kUnknown},
      {"executable with a zip appended", executable + zip, prefix("executable")},
  });
}

TEST(FormatSniffer, ArchiveMadeByVexPack) {
  TempDir dir;
  makeDirs(dir / "tree/sub");
  writeFile(dir / "tree/sub/member.txt", "a small member\n");
  RunResult packed = runProgram({programPath("vex"), "pack", dir / "tree", dir / "made.vex"});
  ASSERT_EQ(packed.exitCode, 0) << packed.err;
  expectVerdicts({{"vex pack", readFile(dir / "made.vex"), prefix("vex")}});
}

}  // namespace
}  // namespace vex::testing
