/*
 * Declares the extract callback and the sink it hands out for each member. Both are
 * reference-counted and delete themselves on their last Release. StreamCallback holds the secret,
 * member list and budget by reference, so these must outlive it. StreamSink reaches into its
 * private counters as a friend.
 */
#pragma once
// What the plug-in calls while it extracts: one member at a time, in item
// order, its bytes written to a StreamSink.
#include <cstdint>
#include <vector>

#include "budget.h"
#include "com.h"
#include "com_ptr.h"
#include "member.h"
#include "secret.h"

namespace foreign {

class StreamCallback final : public IArchiveExtractCallback, public ICryptoGetTextPassword {
 public:
  StreamCallback(Secret& secret, std::vector<StreamMember>& members, bool decode, const VexBudget& budget);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return references_.add(); }
  uint32_t Release() override;

  HRESULT SetTotal(uint64_t total) override;
  HRESULT SetCompleted(const uint64_t* completed) override;
  HRESULT GetStream(uint32_t index, ISequentialOutStream** sink, int32_t askMode) override;
  HRESULT PrepareOperation(int32_t askMode) override;
  HRESULT SetOperationResult(int32_t result) override;
  HRESULT CryptoGetTextPassword(BSTR* password) override;

  uint32_t finishedMembers() const { return finished_; }
  uint64_t decodedBytes() const { return decodedBytes_; }
  bool failed() const { return failed_; }
  bool unsupportedMethodSeen() const { return unsupportedMethod_; }
  bool resourceLimitHit() const { return resourceLimit_; }
  bool invalidLink() const { return invalidLink_; }

 private:
  friend class StreamSink;
  // Private, so that Release is the only way to destroy it.
  ~StreamCallback() = default;
  HRESULT openMember(uint32_t index, ISequentialOutStream** sink, int32_t askMode);
  HRESULT finishMember(int32_t result);

  Secret& secret_;
  std::vector<StreamMember>& members_;
  // When false, Write still checks and counts bytes but writes no D frames.
  bool decode_;
  const VexBudget& budget_;
  // True from a successful GetStream until the matching SetOperationResult.
  bool memberOpen_ = false;
  uint64_t decodedBytes_ = 0;  // every member byte the plug-in decoded, in both operations
  // Both the count of completed members and the index that GetStream must be asked for next.
  uint32_t finished_ = 0;
  // Set when a member ends with a bad result, a size mismatch or an invalid link target.
  bool failed_ = false;
  bool unsupportedMethod_ = false;
  // Set when a write would carry decodedBytes_ past the budget's limit.
  bool resourceLimit_ = false;
  bool invalidLink_ = false;
  RefCount references_;
};

// Receives one file's or link's bytes; keeps its callback alive.
class StreamSink final : public ISequentialOutStream {
 public:
  StreamSink(StreamCallback& owner, StreamMember& member);

  HRESULT QueryInterface(const GUID& iid, void** out) override;
  uint32_t AddRef() override { return references_.add(); }
  uint32_t Release() override;
  HRESULT Write(const void* data, uint32_t size, uint32_t* processed) override;

 private:
  ~StreamSink() { owner_.Release(); }

  StreamCallback& owner_;
  // The entry in the callback's member list that Write updates: bytesReceived and, for links,
  // target.
  StreamMember& member_;
  RefCount references_;
};

}  // namespace foreign
