#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vex {

inline constexpr size_t kSha256Bytes = 32;

// The working state shared by both implementations.
struct Sha256Context {
  uint32_t state[8];
  uint64_t byteCount;
  uint8_t buffer[64];
  uint8_t fill;
};

enum class Sha256Implementation : uint8_t { Unknown = 0, Portable = 1, Hardware = 2 };

// An incremental digest. The path is fixed when the stream is initialised.
struct Sha256Stream {
  Sha256Context context;
  uint8_t tag;  // 0 hardware, 1 portable
};

// One-shot SHA-256 on the process's chosen path.
void sha256Digest(std::string_view data, uint8_t out[kSha256Bytes]);

void initSha256Stream(Sha256Stream& stream);
void updateSha256Stream(Sha256Stream& stream, std::string_view bytes);
// Writes the digest; the stream is not fed again afterwards.
void finishSha256Stream(Sha256Stream& stream, uint8_t out[kSha256Bytes]);

// The process-wide choice, probed on first use and fixed afterwards.
Sha256Implementation sha256Implementation();
// What the CPU probe decides on this machine (runs the probe, stores nothing).
Sha256Implementation probeSha256Implementation();
// Tests: pin the choice (Unknown makes the next use probe again).
void setSha256ImplementationForTesting(Sha256Implementation choice);

// The two paths on their own, for tests and benchmarks. The hardware path
// must only run where probeSha256Implementation() says Hardware.
void sha256DigestPortable(std::string_view data, uint8_t out[kSha256Bytes]);
void sha256DigestHardware(std::string_view data, uint8_t out[kSha256Bytes]);

// The primitives of each path on the shared context.
void sha256InitContext(Sha256Context& context);
void sha256UpdatePortable(Sha256Context& context, std::string_view bytes);
void sha256FinalPortable(Sha256Context& context, uint8_t out[kSha256Bytes]);
void sha256UpdateHardware(Sha256Context& context, std::string_view bytes);
void sha256FinalHardware(Sha256Context& context, uint8_t out[kSha256Bytes]);
void sha256BlocksHardware(uint32_t state[8], const uint8_t* blocks, size_t count);
void sha256BlocksPortable(uint32_t state[8], const uint8_t* blocks, size_t count);

}  // namespace vex
