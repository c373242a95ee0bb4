#pragma once
// Ownership helpers for the COM-style objects on both sides of the plug-in.
#include <atomic>
#include <cstdint>
#include <new>

#include "com.h"

namespace foreign {

// Atomic, because the plug-in may take and drop references from its threads.
class RefCount {
 public:
  uint32_t add() { return count_.fetch_add(1, std::memory_order_relaxed) + 1; }
  uint32_t release() { return count_.fetch_sub(1, std::memory_order_acq_rel) - 1; }

 private:
  std::atomic<uint32_t> count_{1};
};

// Holds one reference and gives it back when dropped.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  explicit ComPtr(T* adopted) : object_(adopted) {}
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // For functions that hand out a new reference through a pointer.
  void** out() {
    reset();
    return reinterpret_cast<void**>(&object_);
  }
  void reset() {
    if (object_) object_->Release();
    object_ = nullptr;
  }

 private:
  T* object_ = nullptr;
};

// Answers a QueryInterface with `view` after taking a reference.
inline HRESULT answerInterface(IUnknown* view, void** out) {
  view->AddRef();
  *out = view;
  return S_OK;
}

// Runs a callback body; no exception may cross into the plug-in.
template <class Body>
HRESULT guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
}

}  // namespace foreign
