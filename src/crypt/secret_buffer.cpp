/*
 * Manages the single guarded allocation behind SecretBuffer. allocate() frees any earlier block,
 * then takes kCapacity bytes from libsodium, zeroes them and tries to lock them. release() wipes
 * the block, unlocks it only if locking worked, and frees it. Moves hand over the pointer and
 * length and leave the source with no block, so only one object releases a given block.
 */
#include "crypt/secret_buffer.h"

#include <sodium.h>

#include <utility>

namespace vex {

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)),
      used_(std::exchange(other.used_, 0)),
      lockFailed_(other.lockFailed_) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    // Releasing first wipes and frees the block this object already holds instead of dropping the
    // pointer to it.
    release();
    bytes_ = std::exchange(other.bytes_, nullptr);
    used_ = std::exchange(other.used_, 0);
    lockFailed_ = other.lockFailed_;
  }
  return *this;
}

bool SecretBuffer::allocate() {
  release();
  // Guarded allocation needs the library's page size.
  if (sodium_init() < 0) return false;
  bytes_ = static_cast<uint8_t*>(sodium_malloc(kCapacity));
  if (bytes_ == nullptr) return false;
  sodium_memzero(bytes_, kCapacity);
  used_ = 0;
  lockFailed_ = sodium_mlock(bytes_, kCapacity) != 0;
  return true;
}

void SecretBuffer::wipe() {
  if (bytes_ != nullptr) sodium_memzero(bytes_, kCapacity);
  used_ = 0;
}

void SecretBuffer::release() {
  if (bytes_ == nullptr) return;
  wipe();
  if (!lockFailed_) sodium_munlock(bytes_, kCapacity);
  sodium_free(bytes_);
  bytes_ = nullptr;
  lockFailed_ = false;
}

void SecretKey::wipe() { sodium_memzero(bytes, sizeof(bytes)); }

}  // namespace vex
