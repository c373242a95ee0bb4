// The cost floor of reading an envelope: times libsodium's key derivation
// with the envelope's fixed limits, and the secret-stream decryption of every
// record of an envelope already in memory (the text is dropped). Prints
// "kdf_seconds stream_seconds stream_bytes".
// Usage: secretstream_time ENVELOPE < password
#include <sodium.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "crypt/envelope_format.h"

namespace {

using Clock = std::chrono::steady_clock;
// Uses the steady clock, so a change to the system clock during a run cannot distort the measured
// seconds.
double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  using namespace vex::envelope;
  // A failed libsodium initialisation also prints the usage line and exits with 2.
  if (argc != 2 || sodium_init() < 0) {
    std::cerr << "usage: secretstream_time ENVELOPE < password\n";
    return 2;
  }
  // The password is all of standard input, read to its end, so a trailing line feed becomes part
  // of the password.
  std::string password(std::istreambuf_iterator<char>(std::cin), {});
  std::ifstream in(argv[1], std::ios::binary);
  std::string file(std::istreambuf_iterator<char>(in), {});
  // Files too short for an envelope exit with 1 and no message; this check is what keeps the salt
  // and stream-header reads below inside the file.
  if (file.size() < kSmallestEnvelope) return 1;
  const auto* bytes = reinterpret_cast<const uint8_t*>(file.data());

  unsigned char key[kKeySize];
  auto start = Clock::now();
  if (crypto_pwhash(key, sizeof(key), password.data(), password.size(), bytes + kSaltOffset, kKdfOps, kKdfMemory,
                    crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return 1;
  }
  double kdf = secondsSince(start);

  std::vector<unsigned char> text(kRecordText);
  crypto_secretstream_xchacha20poly1305_state state;
  start = Clock::now();
  crypto_secretstream_xchacha20poly1305_init_pull(&state, bytes + kStreamHeaderOffset, key);
  // Records begin right after the header; each is a little-endian length field followed by that
  // many sealed bytes.
  size_t at = kHeaderSize;
  uint64_t ordinal = 0;
  // The loop ends once fewer bytes than a length field remain. Record tags are read but not
  // checked, so decryption runs to the end of the file.
  while (at + kLengthFieldSize <= file.size()) {
    uint32_t length = loadLe<uint32_t>(bytes + at);
    at += kLengthFieldSize;
    // The additional data binds each record to its ordinal and length; the ordinal is taken before
    // the increment, so the first record uses 0.
    auto additional = recordAdditionalData(bytes, ordinal++, length);
    unsigned long long textLength = 0;
    unsigned char tag = 0;
    // The bounds test comes first, so a length that runs past the file is reported as a record
    // that does not authenticate, and no byte outside the file is read.
    if (at + length > file.size() ||
        crypto_secretstream_xchacha20poly1305_pull(&state, text.data(), &textLength, &tag, bytes + at, length,
                                                   additional.data(), additional.size()) != 0) {
      std::cerr << "secretstream_time: record " << ordinal - 1 << " does not authenticate\n";
      return 1;
    }
    at += length;
  }
  double stream = secondsSince(start);
  // stream_bytes is the whole file size, header included, not just the record bytes.
  std::printf("%.3f %.3f %zu\n", kdf, stream, file.size());
  return 0;
}
