/*
 * Checks that the portable and hardware SHA-256 paths agree with known answers and with a
 * reference implementation, and that the dispatcher and the streaming interface stay on whichever
 * path was chosen. paths() always yields the portable function and adds the hardware one only when
 * the probe reports CPU support, so on other machines the hardware checks do not run. Tests that
 * pin a choice with setSha256ImplementationForTesting put Unknown back at the end, so later tests
 * probe again.
 */
#include "core/sha256.h"

#include <gtest/gtest.h>

#include <random>

#include "support/archive_maker.h"

namespace vex {
namespace {

using testing::referenceSha256;
using testing::toHex;

// Runs one of the two digest functions into a stack buffer and returns the raw kSha256Bytes bytes
// as a string, so digests compare directly with referenceSha256 or go through toHex.
std::string digestWith(void (*digest)(std::string_view, uint8_t*), std::string_view data) {
  uint8_t out[kSha256Bytes];
  digest(data, out);
  return std::string(reinterpret_cast<char*>(out), sizeof(out));
}

bool hardwareAvailable() { return probeSha256Implementation() == Sha256Implementation::Hardware; }

// The paths under test on this machine.
std::vector<void (*)(std::string_view, uint8_t*)> paths() {
  std::vector<void (*)(std::string_view, uint8_t*)> result = {sha256DigestPortable};
  if (hardwareAvailable()) result.push_back(sha256DigestHardware);
  return result;
}

std::string randomBytes(size_t length, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(length, '\0');
  // A fixed seed gives the same bytes on every run; each char keeps only the low byte of a 32-bit
  // draw.
  for (char& c : bytes) c = static_cast<char>(generator());
  return bytes;
}

TEST(Sha256, KnownVectors) {
  struct Vector {
    std::string input;
    const char* hex;
  } vectors[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  // Every vector runs through each available path; the million-byte input covers a long run of
  // full blocks.
  for (auto digest : paths()) {
    for (const Vector& vector : vectors) EXPECT_EQ(toHex(digestWith(digest, vector.input)), vector.hex);
  }
}

TEST(Sha256, PathsAgreeWithReferenceAtPaddingBoundaries) {
  std::string data = randomBytes(4096 + 200, 7);
  // SHA-256 pads with one 0x80 byte and an 8-byte length, so 55 bytes still fit in one 64-byte
  // block while 56 need a second; 119 and 120 are the same edge for two blocks.
  std::vector<size_t> lengths = {0, 1, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096 + 200};
  for (auto digest : paths()) {
    for (size_t length : lengths) {
      std::string_view input(data.data(), length);
      EXPECT_EQ(digestWith(digest, input), referenceSha256(input)) << length;
    }
  }
  // The first loop has already checked the portable path, so skipping here loses only the
  // cross-check.
  if (!hardwareAvailable()) GTEST_SKIP() << "no SHA extensions: only the portable path ran";
  for (size_t length = 0; length <= 300; ++length) {
    // Starting at length % 13 (0 to 12) moves the input off the buffer's start, so the hardware
    // path also sees unaligned data; 12 + 300 stays inside the 4,296 bytes.
    std::string_view input(data.data() + length % 13, length);
    EXPECT_EQ(digestWith(sha256DigestHardware, input), digestWith(sha256DigestPortable, input)) << length;
  }
}

TEST(Sha256, StreamsGiveTheOneShotDigestWhateverTheSplit) {
  std::string data = randomBytes(3000, 11);
  std::string expected = referenceSha256(data);
  for (Sha256Implementation choice : {Sha256Implementation::Portable, Sha256Implementation::Hardware}) {
    if (choice == Sha256Implementation::Hardware && !hardwareAvailable()) continue;
    // Pins the choice so that sha256Digest and each new stream use this path.
    setSha256ImplementationForTesting(choice);
    EXPECT_EQ(digestWith(sha256Digest, data), expected);
    for (size_t piece : {size_t{1}, size_t{7}, size_t{63}, size_t{64}, size_t{65}, size_t{1000}}) {
      Sha256Stream stream;
      initSha256Stream(stream);
      const uint8_t tag = stream.tag;
      // The tag records the path taken at init, 0 for hardware and 1 for portable, and it must not
      // change on any update.
      EXPECT_EQ(tag, choice == Sha256Implementation::Hardware ? 0 : 1);
      // The last piece can be short, e.g. 3000 = 46 × 65 + 10, so partial final pieces are covered
      // as well.
      for (size_t at = 0; at < data.size(); at += piece) {
        updateSha256Stream(stream, std::string_view(data).substr(at, piece));
        EXPECT_EQ(stream.tag, tag);
      }
      uint8_t out[kSha256Bytes];
      finishSha256Stream(stream, out);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(out), sizeof(out)), expected) << piece;
    }
  }
  setSha256ImplementationForTesting(Sha256Implementation::Unknown);
}

TEST(Sha256, ProbeRunsOnceAndUsesTheExtensionsWhereTheCpuHasThem) {
  setSha256ImplementationForTesting(Sha256Implementation::Unknown);
  uint8_t out[kSha256Bytes];
  // With Unknown set, the first digest call probes and stores the result.
  sha256Digest("x", out);
  Sha256Implementation chosen = sha256Implementation();
  EXPECT_EQ(chosen, probeSha256Implementation());
  // A pinned choice is not probed again.
  setSha256ImplementationForTesting(Sha256Implementation::Portable);
  sha256Digest("x", out);
  EXPECT_EQ(sha256Implementation(), Sha256Implementation::Portable);
  setSha256ImplementationForTesting(Sha256Implementation::Unknown);
}

}  // namespace
}  // namespace vex
