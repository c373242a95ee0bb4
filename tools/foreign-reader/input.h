#pragma once
// The archive bytes handed to the plug-in: one or more files read as one
// concatenated stream.
#include <cstdint>
#include <string>
#include <vector>

#include "com.h"
#include "com_ptr.h"

namespace foreign {

class Input final : public IInStream {
 public:
  explicit Input(uint64_t limit) : limit_(limit) {}

  // Opens every path in order; false on the first that is not a readable
  // regular file or that would take the total past the limit.
  bool open(const std::vector<std::string>& paths);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return references_.add(); }
  uint32_t Release() override;
  HRESULT Read(void* data, uint32_t size, uint32_t* processed) override;
  HRESULT Seek(int64_t offset, uint32_t origin, uint64_t* newPosition) override;

 private:
  struct Part {
    int descriptor;
    uint64_t offset;  // where the part starts in the joined stream
    uint64_t size;
  };
  ~Input();

  std::vector<Part> parts_;
  uint64_t total_ = 0;
  uint64_t position_ = 0;
  uint64_t limit_;
  RefCount references_;
};

}  // namespace foreign
