#pragma once
// What the plug-in calls while it opens the archive: progress, the password
// and, for multi-volume sets, the name of the first volume and the streams of
// the volumes it asks for by name.
#include <cstdint>
#include <string>
#include <vector>

#include "com.h"
#include "com_ptr.h"
#include "secret.h"

namespace foreign {

class OpenCallback final : public IArchiveOpenCallback, public ICryptoGetTextPassword, public IArchiveOpenVolumeCallback {
 public:
  OpenCallback(Secret& secret, const std::vector<std::string>& partPaths, uint64_t limit);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return references_.add(); }
  uint32_t Release() override;

  HRESULT SetTotal(const uint64_t* files, const uint64_t* bytes) override;
  HRESULT SetCompleted(const uint64_t* files, const uint64_t* bytes) override;
  HRESULT CryptoGetTextPassword(BSTR* password) override;
  HRESULT GetProperty(PROPID id, PROPVARIANT* value) override;
  HRESULT GetStream(const wchar_t* name, IInStream** stream) override;

  bool allVolumesOpened() const;
  bool volumeMissing() const { return volumeMissing_; }

 private:
  ~OpenCallback() = default;

  Secret& secret_;
  const std::vector<std::string>& partPaths_;
  std::vector<uint8_t> opened_;  // one flag per part; the first is open from the start
  uint64_t limit_;
  uint32_t volumeRequests_ = 0;
  bool volumeMissing_ = false;
  RefCount references_;
};

}  // namespace foreign
