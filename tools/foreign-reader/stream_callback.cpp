/*
 * Turns an extraction into output records. For each member the plug-in calls GetStream, writes the
 * member's bytes through a StreamSink, then calls SetOperationResult. Together these write the H
 * record, the sink's D frames and the E record, and advance finished_. For a link whose target
 * arrives as data, the H record is deferred until SetOperationResult. Budget, size and link-length
 * checks happen in Write. The flags set on failure are read back after the run through the
 * header's accessors.
 */
#include "stream_callback.h"

#include "bstr.h"
#include "records.h"

namespace foreign {
namespace {

constexpr uint64_t kMaxLinkBytes = 4096;

}  // namespace

StreamCallback::StreamCallback(Secret& secret, std::vector<StreamMember>& members, bool decode,
                               const VexBudget& budget)
    : secret_(secret), members_(members), decode_(decode), budget_(budget) {}

uint32_t StreamCallback::Release() {
  const uint32_t left = references_.release();
  if (left == 0) delete this;
  return left;
}

HRESULT StreamCallback::QueryInterface(const GUID& iid, void** out) {
  *out = nullptr;
  // IUnknown and IProgress are answered with the IArchiveExtractCallback pointer.
  if (sameGuid(iid, IID_IUnknown) || sameGuid(iid, IID_IProgress) || sameGuid(iid, IID_IArchiveExtractCallback))
    return answerInterface(static_cast<IArchiveExtractCallback*>(this), out);
  if (sameGuid(iid, IID_ICryptoGetTextPassword)) return answerInterface(static_cast<ICryptoGetTextPassword*>(this), out);
  return E_NOINTERFACE;
}

HRESULT StreamCallback::SetTotal(uint64_t) { return S_OK; }
HRESULT StreamCallback::SetCompleted(const uint64_t*) { return S_OK; }

HRESULT StreamCallback::GetStream(uint32_t index, ISequentialOutStream** sink, int32_t askMode) {
  return guarded([&] { return openMember(index, sink, askMode); });
}

HRESULT StreamCallback::openMember(uint32_t index, ISequentialOutStream** sink, int32_t askMode) {
  *sink = nullptr;
  // Members open one at a time and strictly in order: index must equal finished_, the number
  // already completed.
  if (memberOpen_ || index != finished_ || index >= members_.size() || askMode != kAskExtract) return E_FAIL;
  memberOpen_ = true;
  StreamMember& member = members_[index];
  // A link whose target comes from its data gets its header only in finishMember, once the target
  // is known.
  if (!member.targetFromData) header(index, member);  // a write failure shows in the stream's error state
  // A directory gets no sink. *sink stays null and the call still succeeds.
  if (!member.directory) {
    *sink = new StreamSink(*this, member);
  }
  if (outputInError()) {
    // Releasing the sink also drops the reference it took on this callback.
    if (*sink) (*sink)->Release();
    *sink = nullptr;
    return E_FAIL;
  }
  return S_OK;
}

HRESULT StreamCallback::PrepareOperation(int32_t askMode) {
  return memberOpen_ && askMode == kAskExtract ? S_OK : E_FAIL;
}

HRESULT StreamCallback::SetOperationResult(int32_t result) {
  return guarded([&] { return finishMember(result); });
}

HRESULT StreamCallback::finishMember(int32_t result) {
  // Recorded before the open check, so it is noted even for a result that arrives with no member
  // open.
  if (result == kResultUnsupportedMethod) unsupportedMethod_ = true;
  if (!memberOpen_) return E_FAIL;
  StreamMember& member = members_[finished_];
  memberOpen_ = false;
  // A member with a declared size must have received exactly that many bytes.
  if (result != kResultOk || (member.hasSize && member.bytesReceived != member.size)) {
    failed_ = true;
    return E_FAIL;
  }
  if (member.targetFromData) {
    if (!valid_target(member.target)) {
      invalidLink_ = true;
      failed_ = true;
      return E_FAIL;
    }
    if (!header(finished_, member)) return E_FAIL;
  }
  member.finished = true;
  ++finished_;
  // finished_ advances before the E record is written, so a failed write still leaves the member
  // counted.
  return writeEndOfMember() ? S_OK : E_FAIL;
}

HRESULT StreamCallback::CryptoGetTextPassword(BSTR* password) {
  return guarded([&] { return secret_.request(password); });
}

// The sink holds a reference on its callback, released in its destructor, so the callback outlives
// any sink the plug-in keeps.
StreamSink::StreamSink(StreamCallback& owner, StreamMember& member) : owner_(owner), member_(member) {
  owner_.AddRef();
}

uint32_t StreamSink::Release() {
  const uint32_t left = references_.release();
  if (left == 0) delete this;
  return left;
}

HRESULT StreamSink::QueryInterface(const GUID& iid, void** out) {
  *out = nullptr;
  if (sameGuid(iid, IID_IUnknown) || sameGuid(iid, IID_ISequentialOutStream)) return answerInterface(this, out);
  return E_NOINTERFACE;
}

HRESULT StreamSink::Write(const void* data, uint32_t size, uint32_t* processed) {
  if (processed) *processed = 0;
  // decodedBytes_ stays at or below the limit, so the subtraction cannot wrap. With a limit of 100
  // and 90 bytes decoded, a 20-byte write exceeds the 10 left and aborts.
  if (size > owner_.budget_.decodedBytes - owner_.decodedBytes_) {  // the counter never passes the limit
    owner_.resourceLimit_ = true;
    return E_ABORT;
  }
  // The same form guards the member's declared size, so bytesReceived never passes size.
  if (member_.hasSize && size > member_.size - member_.bytesReceived) return E_ABORT;
  // Link bytes produce no D frame and are not counted in decodedBytes_. Together they may not pass
  // 4096 bytes.
  if (member_.symlink) {
    if (member_.bytesReceived + size > kMaxLinkBytes) return E_ABORT;
    if (member_.targetFromData) {
      const HRESULT appended = guarded([&] {
        member_.target.append(static_cast<const char*>(data), size);
        return S_OK;
      });
      if (appended != S_OK) return appended;
    }
  } else {
    // Bytes count against the budget even when decode_ is false and no D frames are written.
    if (owner_.decode_ && !writeDataFrames(data, size)) return E_FAIL;
    owner_.decodedBytes_ += size;
  }
  member_.bytesReceived += size;
  if (processed) *processed = size;
  return S_OK;
}

}  // namespace foreign
