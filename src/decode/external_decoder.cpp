#include "decode/external_decoder.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/cancel.h"
#include "core/clock.h"
#include "core/private_name.h"
#include "core/residual_workspace.h"
#include "core/spool_file.h"
#include "core/system_fd.h"
#include "decode/helper_path.h"

namespace vex {
namespace {

constexpr std::string_view kPurpose = "mcm-decode";
constexpr std::string_view kPayloadName = "o";
constexpr size_t kReadRoom = 1024;
constexpr size_t kFirstOutputCapacity = 65536;
// Between looks at whether the decoder has ended while its pipes stay open.
constexpr int kEndCheckMs = 50;
constexpr int kStatusTooLong = 66;

// Where a decrypting command has the private directories made, if one does.
const std::string* gPlacement = nullptr;

// The private directory of one run, removed with everything in it when
// dropped; one that cannot be removed is noted for the cleanup warning
// (inside a decrypting command's workspace, whose removal answers for it).
class PrivateDirectory {
 public:
  explicit PrivateDirectory(const SystemIo& io) : io_(io) {}
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;
  ~PrivateDirectory() {
    handle_.reset();
    if (path_.empty()) return;
    Status removed = io_.removeTree(AT_FDCWD, path_);
    if (!removed && removed.error() != ErrorCode::FileNotFound && !placed_) noteResidualPrivateData(path_);
  }

  Status create() {
    placed_ = gPlacement != nullptr;
    const std::string base = placed_ ? *gPlacement : VEX_TRY(spoolBaseDirectory(io_));
    for (int attempt = 0; attempt < kPrivateNameAttempts; ++attempt) {
      std::string path = VEX_TRY(randomSpoolPath(io_, base, kPurpose, ""));
      Status made = io_.mkdirAt(AT_FDCWD, path, 0700);
      if (made) {
        path_ = std::move(path);
        handle_ = SystemFd(io_, VEX_TRY(io_.openDirAt(AT_FDCWD, path_, /*noFollow=*/true)));
        return {};
      }
      if (made.error() != ErrorCode::PathAlreadyExists) return made.error();
    }
    return ErrorCode::TemporaryPathExhausted;
  }

  Status writePayload(std::string_view stored) {
    SystemFd payload(io_, VEX_TRY(io_.openAt(handle_.get(), kPayloadName, newFileOptions(0600))));
    return io_.writeAll(payload.get(), stored);
  }

  int fd() const { return handle_.get(); }
  const std::string& path() const { return path_; }

 private:
  const SystemIo& io_;
  std::string path_;
  SystemFd handle_;
  bool placed_ = false;
};

// Reads both pipes of the decoder together, so it never blocks on a full
// one, until both end. Once the decoder itself has ended, the pipes are read
// for a bounded time more: something it started may hold them open.
class DecoderDrain {
 public:
  DecoderDrain(const SystemIo& io, ChildProcess& child, uint64_t cap, BudgetBuffer& output)
      : io_(io), child_(child), cap_(cap), output_(output) {}

  // Returns once the decoder has ended and its pipes are drained, or held
  // open past the bound by something it started. A decoder that closed its
  // pipes is still waited for here, where a signal is noticed.
  Status run() {
    bool ended = false;
    uint64_t endDeadline = 0;
    for (;;) {
      VEX_TRY(pollCancellation());
      int fds[2];
      size_t count = 0;
      if (child_.outputFd() >= 0) fds[count++] = child_.outputFd();
      if (child_.errorFd() >= 0) fds[count++] = child_.errorFd();
      int timeout = kEndCheckMs;
      if (ended) {
        const uint64_t now = monotonicNanos();
        if (count == 0 || now >= endDeadline) return {};
        timeout = static_cast<int>(std::min<uint64_t>((endDeadline - now) / 1000000 + 1, kEndCheckMs));
      }
      const uint32_t ready = VEX_TRY(io_.pollReadable(std::span<const int>(fds, count), timeout));
      for (size_t i = 0; i < count; ++i) {
        if ((ready & (uint32_t{1} << i)) == 0) continue;
        VEX_TRY(fds[i] == child_.outputFd() ? readOutput() : readError());
      }
      if (!ended && VEX_TRY(io_.childHasEnded(child_))) {
        ended = true;
        endDeadline = monotonicNanos() + uint64_t{kExternalDecoderDrainAfterEndMs} * 1000000;
      }
    }
  }

 private:
  Status readOutput() {
    if (output_.capacity() - output_.size() < kReadRoom) {
      // Never more room than the cap and one byte past it need.
      const uint64_t ceiling = cap_ + 1 + kReadRoom;
      const uint64_t doubled = std::max<uint64_t>(uint64_t{output_.capacity()} * 2, kFirstOutputCapacity);
      VEX_TRY(output_.reserve(static_cast<size_t>(std::max<uint64_t>(output_.size() + kReadRoom,
                                                                     std::min(doubled, ceiling)))));
    }
    const size_t held = output_.size();
    const size_t got = VEX_TRY(io_.read(child_.outputFd(), output_.data() + held, output_.capacity() - held));
    if (got == 0) {
      child_.closeOutput();
      return {};
    }
    VEX_TRY(output_.resize(held + got));
    if (output_.size() > cap_) return ErrorCode::StreamTooLong;
    return {};
  }

  // Standard error is only counted: its contents are never shown or kept.
  Status readError() {
    char scratch[16384];
    const size_t got = VEX_TRY(io_.read(child_.errorFd(), scratch, sizeof scratch));
    if (got == 0) {
      child_.closeError();
      return {};
    }
    errorBytes_ += got;
    if (errorBytes_ > kExternalDecoderErrorCap) return ErrorCode::StreamTooLong;
    return {};
  }

  const SystemIo& io_;
  ChildProcess& child_;
  uint64_t cap_;
  BudgetBuffer& output_;
  uint64_t errorBytes_ = 0;
};

}  // namespace

ExternalDecoderPlacement::ExternalDecoderPlacement(std::string directory)
    : directory_(std::move(directory)), previous_(gPlacement) {
  gPlacement = &directory_;
}

ExternalDecoderPlacement::~ExternalDecoderPlacement() { gPlacement = previous_; }

Status runExternalDecoder(BudgetAllocator* budget, const SystemIo& io, std::string_view stored, uint64_t cap,
                          BudgetBuffer& output) {
  const MemoryReservation reservation = VEX_TRY(MemoryReservation::make(budget, kExternalDecoderReservation));
  // Dropped after the child: the directory goes once nothing runs in it.
  PrivateDirectory directory(io);
  VEX_TRY(directory.create());
  VEX_TRY(directory.writePayload(stored));
  const std::string capText = std::to_string(cap);
  VEX_TRY(pollCancellation());
  const std::string program = VEX_TRY(resolveHelperPath(io, "mcm"));
  const char* const argv[] = {program.c_str(), "--vex-payload-v1", capText.c_str()};
  SpawnRequest request;
  request.argv = argv;
  request.workingDirectoryFd = directory.fd();
  request.input = ChildStream::Null;
  request.output = ChildStream::Pipe;
  request.error = ChildStream::Pipe;
  // Should this process die meanwhile, the helper's keeper removes it.
  request.abandonedDirectory = directory.path().c_str();
  // Every way out below, failures included, kills and reaps the child (with
  // all it started) and clears RunningDecoderPid first.
  ChildProcess child = VEX_TRY(io.spawnChild(request));
  child.publish(RunningDecoderPid);
  // A signal that came before the id was published found nothing to stop.
  VEX_TRY(pollCancellation());
  VEX_TRY(DecoderDrain(io, child, cap, output).run());
  const ChildTermination end = VEX_TRY(io.waitChild(child));
  VEX_TRY(pollCancellation());
  if (end.kind != ChildTermination::Kind::Exited) return ErrorCode::CodecFailed;
  if (end.code == kStatusTooLong) return ErrorCode::StreamTooLong;
  if (end.code != 0) return ErrorCode::CodecFailed;
  if (output.size() > cap) return ErrorCode::StreamTooLong;
  return {};
}

}  // namespace vex
