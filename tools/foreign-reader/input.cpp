/*
 * Presents the archive parts as one read-only, seekable stream for the plug-in. open builds a
 * table of parts, each with its descriptor, its start offset in the joined stream and its size.
 * Read finds the part holding the current position and reads from it with pread, so no call spans
 * two parts and a call may return fewer bytes than asked. Seek only moves the position, which may
 * go past the end. The object is reference counted and deletes itself on the last Release, and its
 * destructor closes every descriptor.
 */
#include "input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace foreign {

Input::~Input() {
  for (const Part& part : parts_) ::close(part.descriptor);
}

// The destructor is private, so reaching zero here is the only way the object ends.
uint32_t Input::Release() {
  const uint32_t left = references_.release();
  if (left == 0) delete this;
  return left;
}

bool Input::open(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    // Without blocking: a FIFO put in a part's place must not stall the open;
    // the regular-file check below refuses it.
    const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (descriptor < 0) return false;
    struct stat status {};
    // The check subtracts instead of adding, so a huge size cannot wrap the sum: with a limit of
    // 100 and 70 already taken, a 40-byte part fails because 40 > 30.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0 ||
        static_cast<uint64_t>(status.st_size) > limit_ - total_) {  // total_ never passes limit_
      ::close(descriptor);
      return false;
    }
    parts_.push_back(Part{descriptor, total_, static_cast<uint64_t>(status.st_size)});
    total_ += static_cast<uint64_t>(status.st_size);
  }
  return !parts_.empty();
}

HRESULT Input::QueryInterface(const GUID& iid, void** out) {
  *out = nullptr;
  if (sameGuid(iid, IID_IUnknown) || sameGuid(iid, IID_ISequentialInStream) || sameGuid(iid, IID_IInStream))
    return answerInterface(this, out);
  return E_NOINTERFACE;
}

HRESULT Input::Read(void* data, uint32_t size, uint32_t* processed) {
  if (processed) *processed = 0;
  // A zero-size call, or a position at or past the end, reports success with nothing read, which
  // marks the end of the stream.
  if (size == 0 || position_ >= total_) return S_OK;
  // The last part that starts at or before the position; empty parts hold
  // no position and are passed over.
  auto after = std::upper_bound(parts_.begin(), parts_.end(), position_,
                                [](uint64_t position, const Part& part) { return position < part.offset; });
  if (after == parts_.begin()) return E_FAIL;
  // Example: parts of 10, 0 and 5 bytes start at 0, 10 and 10; position 10 is not below either
  // offset of 10, so the 5-byte part is chosen and the empty one is skipped.
  const Part& part = *(after - 1);
  if (position_ >= part.offset + part.size) return E_FAIL;
  const uint64_t within = position_ - part.offset;
  const size_t wanted = static_cast<size_t>(std::min<uint64_t>(size, part.size - within));
  ssize_t got;
  do {
    got = ::pread(part.descriptor, data, wanted, static_cast<off_t>(within));
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return E_FAIL;
  position_ += static_cast<uint64_t>(got);
  if (processed) *processed = static_cast<uint32_t>(got);
  return S_OK;
}

HRESULT Input::Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) {
  int64_t base;
  switch (origin) {
    case 0: base = 0; break;
    case 1: base = static_cast<int64_t>(position_); break;
    case 2: base = static_cast<int64_t>(total_); break;
    default: return E_INVALIDARG;
  }
  int64_t target;
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return E_INVALIDARG;
  position_ = static_cast<uint64_t>(target);
  if (newPosition) *newPosition = position_;
  return S_OK;
}

}  // namespace foreign
