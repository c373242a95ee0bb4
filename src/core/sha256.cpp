/*
 * Computes SHA-256 either in portable C++ or through the hardware block compression, choosing the
 * path once per process from a CPU probe cached in an atomic byte. One-shot digests read the
 * cached choice on each call. A stream records its path in its tag when initialised, so every
 * update and the final step use the same compression on the shared context. Both paths share the
 * buffering and padding of sha256_common.h and differ only in the block function.
 */
#include "core/sha256.h"

#include <cpuid.h>

#include <atomic>

#include "core/sha256_common.h"

namespace vex {
namespace sha256_detail {

// One constant per round t, read singly by the portable loop and four at a time by the hardware
// path, so all 64 must stay contiguous in round order.
const uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

}  // namespace sha256_detail

namespace {

using sha256_detail::kRoundConstants;

// Zero means no choice yet, matching Sha256Implementation::Unknown, so the next
// chosenImplementation call probes.
std::atomic<uint8_t> gImplementation{0};

// Callers pass shifts from 2 to 25; a shift of 0 would shift by 32, which is undefined for
// uint32_t.
inline uint32_t rotateRight(uint32_t value, int bits) { return (value >> bits) | (value << (32 - bits)); }

// Reads XCR0 (ecx 0); the instruction faults unless the OS has enabled it, so it runs only after
// the OSXSAVE bit is checked.
uint64_t readXcr0() {
  uint32_t low, high;
  __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (static_cast<uint64_t>(high) << 32) | low;
}

Sha256Implementation chosenImplementation() {
  // Two threads that both see zero each run the probe and store what it returns; only this one
  // byte is shared.
  uint8_t choice = gImplementation.load(std::memory_order_relaxed);
  if (choice == 0) {
    choice = static_cast<uint8_t>(probeSha256Implementation());
    gImplementation.store(choice, std::memory_order_relaxed);
  }
  return static_cast<Sha256Implementation>(choice);
}

}  // namespace

Sha256Implementation probeSha256Implementation() {
  unsigned eax, ebx, ecx, edx;
  __cpuid(0, eax, ebx, ecx, edx);
  // Leaf 7 is queried below, so a CPU whose highest leaf is under 7 goes portable first.
  if (eax < 7) return Sha256Implementation::Portable;
  __cpuid(1, eax, ebx, ecx, edx);
  if ((ecx & 0x18000000u) != 0x18000000u) return Sha256Implementation::Portable;  // OSXSAVE and AVX
  if ((readXcr0() & 6) != 6) return Sha256Implementation::Portable;               // SSE and AVX state
  __cpuid_count(7, 0, eax, ebx, ecx, edx);
  if ((ebx & 0x20000020u) != 0x20000020u) return Sha256Implementation::Portable;  // AVX2 and SHA
  return Sha256Implementation::Hardware;
}

Sha256Implementation sha256Implementation() { return chosenImplementation(); }

void setSha256ImplementationForTesting(Sha256Implementation choice) {
  gImplementation.store(static_cast<uint8_t>(choice), std::memory_order_relaxed);
}

// Compresses count consecutive 64-byte blocks into state: each block's 16 words are read
// big-endian, expanded to 64, run through 64 rounds, and added back into state.
void sha256BlocksPortable(uint32_t state[8], const uint8_t* blocks, size_t count) {
  for (size_t block = 0; block < count; ++block, blocks += 64) {
    uint32_t w[64];
    for (int t = 0; t < 16; ++t) {
      w[t] = (uint32_t{blocks[4 * t]} << 24) | (uint32_t{blocks[4 * t + 1]} << 16) |
             (uint32_t{blocks[4 * t + 2]} << 8) | uint32_t{blocks[4 * t + 3]};
    }
    for (int t = 16; t < 64; ++t) {
      uint32_t s0 = rotateRight(w[t - 15], 7) ^ rotateRight(w[t - 15], 18) ^ (w[t - 15] >> 3);
      uint32_t s1 = rotateRight(w[t - 2], 17) ^ rotateRight(w[t - 2], 19) ^ (w[t - 2] >> 10);
      w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
    for (int t = 0; t < 64; ++t) {
      uint32_t sum1 = rotateRight(e, 6) ^ rotateRight(e, 11) ^ rotateRight(e, 25);
      uint32_t choose = (e & f) ^ (~e & g);
      uint32_t temp1 = h + sum1 + choose + kRoundConstants[t] + w[t];
      uint32_t sum0 = rotateRight(a, 2) ^ rotateRight(a, 13) ^ rotateRight(a, 22);
      uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
      uint32_t temp2 = sum0 + majority;
      h = g;
      g = f;
      f = e;
      e = d + temp1;
      d = c;
      c = b;
      b = a;
      a = temp1 + temp2;
    }
    // Adding the block's starting values back chains one block's result into the next.
    state[0] += a, state[1] += b, state[2] += c, state[3] += d;
    state[4] += e, state[5] += f, state[6] += g, state[7] += h;
  }
}

void sha256InitContext(Sha256Context& context) {
  static constexpr uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                                0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  // Resetting the whole context zeroes byteCount and fill, so a reused context starts empty.
  context = Sha256Context{};
  for (int i = 0; i < 8; ++i) context.state[i] = kInitialState[i];
}

void sha256UpdatePortable(Sha256Context& context, std::string_view bytes) {
  sha256_detail::update<sha256BlocksPortable>(context, bytes);
}

void sha256FinalPortable(Sha256Context& context, uint8_t out[kSha256Bytes]) {
  sha256_detail::finish<sha256BlocksPortable>(context, out);
}

void sha256DigestPortable(std::string_view data, uint8_t out[kSha256Bytes]) {
  Sha256Context context;
  sha256InitContext(context);
  sha256UpdatePortable(context, data);
  sha256FinalPortable(context, out);
}

void sha256DigestHardware(std::string_view data, uint8_t out[kSha256Bytes]) {
  Sha256Context context;
  sha256InitContext(context);
  sha256UpdateHardware(context, data);
  sha256FinalHardware(context, out);
}

void sha256Digest(std::string_view data, uint8_t out[kSha256Bytes]) {
  if (chosenImplementation() == Sha256Implementation::Hardware) {
    sha256DigestHardware(data, out);
  } else {
    sha256DigestPortable(data, out);
  }
}

void initSha256Stream(Sha256Stream& stream) {
  sha256InitContext(stream.context);
  // The tag pins the path for this stream's life, so pinning another choice for tests mid-stream
  // does not mix the two compressions on one context; tag 0 is hardware, unlike the enum's
  // numbering.
  stream.tag = chosenImplementation() == Sha256Implementation::Hardware ? 0 : 1;
}

void updateSha256Stream(Sha256Stream& stream, std::string_view bytes) {
  if (stream.tag == 0) {
    sha256UpdateHardware(stream.context, bytes);
  } else {
    sha256UpdatePortable(stream.context, bytes);
  }
}

void finishSha256Stream(Sha256Stream& stream, uint8_t out[kSha256Bytes]) {
  if (stream.tag == 0) {
    sha256FinalHardware(stream.context, out);
  } else {
    sha256FinalPortable(stream.context, out);
  }
}

}  // namespace vex
