#pragma once
// The password of the run, read from the password frames on standard input,
// and the rule by which the plug-in's password requests are answered.
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "com.h"

namespace foreign {

class Secret {
 public:
  Secret();
  ~Secret();
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  void setRequestCap(uint32_t cap) { requestCap_ = cap; }

  // The initial frame: a password, "no password" or "ask on request", which
  // (except the last) must be followed by the end of the input.
  bool readPipe(int fd);
  // One answer frame after a P record, read exactly.
  bool response(int fd);

  // CryptoGetTextPassword for the open and the extraction callbacks.
  HRESULT request(BSTR* password);

  bool present() const { return present_; }
  bool channelFailed() const { return channelFailed_; }
  bool requested() const { return requestCount_ > 0; }

  void wipe();

 private:
  bool convert(const uint8_t* bytes, size_t size);

  static constexpr size_t kMaxUnits = 2048;
  wchar_t units_[kMaxUnits + 1];
  uint64_t unitCount_ = 0;
  bool present_ = false;
  bool onRequest_ = false;
  bool prompted_ = false;
  bool channelFailed_ = false;
  uint32_t requestCount_ = 0;
  uint32_t requestCap_ = 0;
  std::mutex requestLock_;
};

}  // namespace foreign
