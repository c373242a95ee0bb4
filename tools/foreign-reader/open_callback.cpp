/*
 * Serves the plug-in while it opens the archive. It forwards password requests to the shared
 * Secret, answers with the name of the first part, and hands out a fresh Input for each volume the
 * plug-in asks for by name, marking which parts were opened. readArchive reads the opened flags
 * and volumeMissing afterwards to pick the result.
 */
#include "open_callback.h"

#include <wchar.h>

#include <algorithm>
#include <cwchar>

#include "bstr.h"
#include "input.h"

namespace foreign {
namespace {

constexpr uint32_t kMaxVolumeRequests = 128;
constexpr size_t kMaxVolumeName = 4096;

std::string baseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

OpenCallback::OpenCallback(Secret& secret, const std::vector<std::string>& partPaths, uint64_t limit)
    : secret_(secret), partPaths_(partPaths), opened_(partPaths.size(), 0), limit_(limit) {
  // readArchive opens the first part itself, so it counts as opened from the start.
  if (!opened_.empty()) opened_[0] = 1;
}

uint32_t OpenCallback::Release() {
  const uint32_t left = references_.release();
  if (left == 0) delete this;
  return left;
}

HRESULT OpenCallback::QueryInterface(const GUID& iid, void** out) {
  *out = nullptr;
  if (sameGuid(iid, IID_IUnknown) || sameGuid(iid, IID_IArchiveOpenCallback))
    return answerInterface(static_cast<IArchiveOpenCallback*>(this), out);
  if (sameGuid(iid, IID_ICryptoGetTextPassword)) return answerInterface(static_cast<ICryptoGetTextPassword*>(this), out);
  if (sameGuid(iid, IID_IArchiveOpenVolumeCallback))
    return answerInterface(static_cast<IArchiveOpenVolumeCallback*>(this), out);
  return E_NOINTERFACE;
}

HRESULT OpenCallback::SetTotal(const uint64_t*, const uint64_t*) { return S_OK; }
HRESULT OpenCallback::SetCompleted(const uint64_t*, const uint64_t*) { return S_OK; }

HRESULT OpenCallback::CryptoGetTextPassword(BSTR* password) {
  return guarded([&] { return secret_.request(password); });
}

HRESULT OpenCallback::GetProperty(PROPID id, PROPVARIANT* value) {
  value->vt = VT_EMPTY;
  // Only the name property is answered; every other id returns success with an empty value.
  if (id != kpidName) return S_OK;
  return guarded([&] {
    const std::string name = baseName(partPaths_.front());
    const char* source = name.c_str();
    std::mbstate_t state{};
    const size_t count = std::mbsrtowcs(nullptr, &source, 0, &state);
    // A name the locale cannot convert is left unanswered: a refusal would
    // make the zip handler refuse a sound archive for its file name alone.
    if (count == static_cast<size_t>(-1)) return S_OK;
    // The first pass only counts wide characters; the string is sized by that count, and the
    // second pass fills it, starting from the beginning with a fresh state.
    BSTR text = SysAllocStringLen(nullptr, count);
    if (!text) return E_OUTOFMEMORY;
    source = name.c_str();
    state = std::mbstate_t{};
    std::mbsrtowcs(text, &source, count, &state);
    value->vt = VT_BSTR;
    value->bstrVal = text;
    return S_OK;
  });
}

HRESULT OpenCallback::GetStream(const wchar_t* name, IInStream** stream) {
  *stream = nullptr;
  // Requests are counted before any check, so even refused ones use up the cap of 128.
  if (++volumeRequests_ > kMaxVolumeRequests) return E_ABORT;
  if (!name || ::wcsnlen(name, kMaxVolumeName + 1) > kMaxVolumeName) return E_INVALIDARG;
  return guarded([&] {
    const std::string wanted = utf8(name, std::wcslen(name));
    for (size_t part = 0; part < partPaths_.size(); ++part) {
      // Matching is by base name and the first part with that name wins, so two parts with the
      // same file name cannot both be served.
      if (baseName(partPaths_[part]) != wanted) continue;
      ComPtr<Input> volume(new Input(limit_));
      if (!volume->open({partPaths_[part]})) return E_FAIL;
      opened_[part] = 1;
      // The extra reference belongs to the caller; the ComPtr drops its own on return, leaving the
      // stream owned by the plug-in.
      volume->AddRef();
      *stream = volume.get();
      return S_OK;
    }
    volumeMissing_ = true;
    // Returns S_FALSE with a null stream and records the miss for chooseBackendFailure.
    return S_FALSE;
  });
}

bool OpenCallback::allVolumesOpened() const {
  return std::all_of(opened_.begin(), opened_.end(), [](uint8_t flag) { return flag != 0; });
}

}  // namespace foreign
