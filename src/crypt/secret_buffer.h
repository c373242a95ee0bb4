#pragma once
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "crypt/envelope_format.h"

namespace vex {

// The password: one guarded, locked allocation of 1,024 bytes, wiped,
// unlocked and freed when dropped. No other copy of the password is made.
class SecretBuffer {
 public:
  static constexpr size_t kCapacity = 1024;

  SecretBuffer() = default;
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { release(); }

  // A fresh buffer; false when no guarded memory could be had. A failed lock
  // is only noted: the buffer is used unlocked then.
  bool allocate();
  bool allocated() const { return bytes_ != nullptr; }
  uint8_t* data() { return bytes_; }
  const uint8_t* data() const { return bytes_; }
  size_t size() const { return used_; }
  void setSize(size_t used) { used_ = used; }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_), used_}; }
  bool lockFailed() const { return lockFailed_; }
  // Zeroes the whole capacity and forgets the length.
  void wipe();
  // Wipes, unlocks and frees.
  void release();

 private:
  uint8_t* bytes_ = nullptr;
  size_t used_ = 0;
  bool lockFailed_ = false;
};

// A derived envelope key, zeroed when dropped.
struct SecretKey {
  uint8_t bytes[envelope::kKeySize] = {};
  SecretKey() = default;
  SecretKey(const SecretKey&) = delete;
  SecretKey& operator=(const SecretKey&) = delete;
  ~SecretKey() { wipe(); }
  void wipe();
};

}  // namespace vex
