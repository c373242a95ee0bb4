/*
 * Holds the run's password as UTF-16 code units and decides how the plug-in's password requests
 * are answered. readPipe takes the initial frame, a big-endian 32-bit length and that many UTF-8
 * bytes, or one of two reserved lead values. In on-request mode the first call to request writes a
 * P record and reads one answer frame through response. Both hand the bytes to convert, which
 * checks them and fills units_. Frames pass through a stack buffer that is wiped on every return,
 * and units_ is wiped on failure and on destruction.
 */
#include "secret.h"

#include <openssl/crypto.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cwchar>

#include "bstr.h"
#include "records.h"

namespace foreign {
namespace {

// 1024 code points of up to two units each fill the 2048 units of units_, with the terminator
// after them.
constexpr size_t kMaxPassword = 4096;
constexpr size_t kMaxCodePoints = 1024;
// Both reserved lead values lie above kMaxPassword, so no accepted length can equal either of
// them.
constexpr uint32_t kNoPassword = 0xFFFFFFFF;
constexpr uint32_t kOnRequest = 0xFFFFFFFE;

// A frame held on the stack and wiped however the reading ends.
struct FrameBuffer {
  // Four length bytes, the largest password, and spare room, so that an overlong input reads more
  // bytes than any valid frame holds.
  std::array<uint8_t, 4 + kMaxPassword + 2> bytes;
  ~FrameBuffer() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Reads until `size` bytes or the end of input; -1 on a read error.
ssize_t readUpTo(int fd, uint8_t* into, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got = ::read(fd, into + done, size - done);
    // An interrupted read is retried, not taken as an error.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return -1;
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<ssize_t>(done);
}

// False on a read error or when the input ends early.
bool readExactly(int fd, uint8_t* into, size_t size) {
  return readUpTo(fd, into, size) == static_cast<ssize_t>(size);
}

uint32_t bigEndian32(const uint8_t* bytes) {
  return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

}  // namespace

Secret::Secret() { OPENSSL_cleanse(units_, sizeof units_); }

Secret::~Secret() { wipe(); }

void Secret::wipe() {
  OPENSSL_cleanse(units_, sizeof units_);
  unitCount_ = 0;
}

bool Secret::readPipe(int fd) {
  FrameBuffer frame;
  if (!readExactly(fd, frame.bytes.data(), 4)) return false;
  const uint32_t lead = bigEndian32(frame.bytes.data());
  // Returns before reading further, so the answer frame that response reads later stays on the
  // descriptor.
  if (lead == kOnRequest) {
    onRequest_ = true;
    return true;
  }
  // One byte past the largest valid frame tells an overlong input.
  const ssize_t rest = readUpTo(fd, frame.bytes.data() + 4, frame.bytes.size() - 4);
  if (rest < 0 || 4 + static_cast<size_t>(rest) > 4 + kMaxPassword + 1) return false;
  // "No password" must be the whole input.
  if (lead == kNoPassword) return rest == 0;
  // The byte count must match the lead exactly. A lead of 5 followed by six bytes gives rest 6 and
  // is refused.
  if (lead > kMaxPassword || static_cast<size_t>(rest) != lead) return false;
  return convert(frame.bytes.data() + 4, lead);
}

bool Secret::response(int fd) {
  present_ = false;
  FrameBuffer frame;
  if (!readExactly(fd, frame.bytes.data(), 4)) return false;
  const uint32_t length = bigEndian32(frame.bytes.data());
  if (length == kNoPassword) return true;
  if (length > kMaxPassword || !readExactly(fd, frame.bytes.data() + 4, length)) return false;
  return convert(frame.bytes.data() + 4, length);
}

bool Secret::convert(const uint8_t* bytes, size_t size) {
  present_ = false;
  size_t units = 0;
  size_t codePoints = 0;
  std::mbstate_t state{};
  bool ok = true;
  for (size_t i = 0; i < size && ok;) {
    wchar_t decoded = 0;
    // A zero byte is refused before mbrtowc is called. The error results of mbrtowc, (size_t)-1
    // and (size_t)-2, exceed size - i and fail the next test.
    const size_t used = bytes[i] == 0 ? 0 : std::mbrtowc(&decoded, reinterpret_cast<const char*>(bytes + i), size - i, &state);
    const auto codePoint = static_cast<uint32_t>(decoded);
    if (used == 0 || used > size - i || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF) ||
        ++codePoints > kMaxCodePoints) {
      ok = false;  // a zero byte, a bad or cut sequence, or too many code points
      break;
    }
    if (codePoint < 0x10000) {
      units_[units++] = static_cast<wchar_t>(codePoint);
    } else {
      // Above the BMP a code point becomes a surrogate pair. For U+1F600, subtracting 0x10000
      // leaves 0xF600, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
      units_[units++] = static_cast<wchar_t>(0xD800 + ((codePoint - 0x10000) >> 10));
      units_[units++] = static_cast<wchar_t>(0xDC00 + (codePoint & 0x3FF));
    }
    i += used;
  }
  if (!ok) {
    wipe();
    return false;
  }
  // With at most 1024 code points of two units each, the terminator lands at index 2048 at most,
  // inside units_.
  units_[units] = 0;
  unitCount_ = units;
  present_ = true;
  return true;
}

HRESULT Secret::request(BSTR* password) {
  // Serialises requests, so the counter and the single prompt are updated under one lock.
  std::lock_guard<std::mutex> hold(requestLock_);
  if (password) *password = nullptr;
  ++requestCount_;
  // Only the first request in on-request mode prompts. Later requests reuse what that answer
  // stored.
  if (onRequest_ && requestCount_ == 1) {
    if (requestCap_ < requestCount_) return E_ABORT;
    prompted_ = true;
    if (!writePasswordRequest() || !response(STDIN_FILENO)) {
      channelFailed_ = true;
      return E_ABORT;
    }
  }
  // A cap of zero, the default, refuses every request. A "no password" answer leaves present_
  // false and is refused as well.
  if (!present_ || requestCount_ > requestCap_) return E_ABORT;
  if (!password) return E_INVALIDARG;
  *password = SysAllocStringLen(units_, unitCount_);
  return *password ? S_OK : E_OUTOFMEMORY;
}

}  // namespace foreign
