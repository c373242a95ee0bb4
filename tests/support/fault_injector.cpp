/*
 * Builds an I/O table whose every counted entry runs through a trampoline, so tests can fail
 * chosen system calls. The trampoline copies the call's path, descriptor, offset and open-options
 * arguments into an IoCall and passes it to the FaultInjector given as context. That injector's
 * decide numbers the call, counts it by kind, asks the rule and then checks the Nth-call target,
 * and records the first failure. The trampoline then either returns the mapped error or forwards
 * the call to the posix table. failCall and failOp reset everything, the rule included, so setRule
 * must come after them when the two are combined.
 */
#include "support/fault_injector.h"

#include <cerrno>
#include <type_traits>

#include "core/error.h"

namespace vex::testing {
namespace {

// Paths fill `path` then `path2`; the first int is the descriptor.
void noteArgument(IoCall& call, int& paths, const char* path) {
  (paths++ == 0 ? call.path : call.path2) = path;
}

// Ints fill `fd`, uint64_t values overwrite `offset` so the last one wins, and OpenOptions keeps
// the argument's address, which is valid only while the call runs; any other argument type is
// ignored.
template <class T>
void noteArgument(IoCall& call, int&, const T& value) {
  if constexpr (std::is_same_v<T, int>) {
    // `fd` starts at -1, so only the first int argument is kept and a later int never replaces it.
    if (call.fd == -1) call.fd = value;
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    call.offset = value;
  } else if constexpr (std::is_same_v<T, OpenOptions>) {
    call.options = &value;
  }
}

// The error the real operation reports when its system call fails with
// `error` (the few operations that name an errno their own way).
ErrorCode failureOf(IoOp op, int error) {
  // Example: an injected EINVAL on Ftruncate becomes NonResizable, while EINVAL on StatAt falls
  // through to errorFromErrno; RandomBytes maps every errno to EntropyUnavailable.
  switch (op) {
    case IoOp::RenameNoReplace: return renameNoReplaceFailure(error);
    case IoOp::RenameExchange: return error == ENOENT ? ErrorCode::FileNotFound : renameNoReplaceFailure(error);
    case IoOp::RandomBytes: return ErrorCode::EntropyUnavailable;
    case IoOp::Pread:
      if (error == EISDIR) return ErrorCode::IsDir;
      break;
    case IoOp::Pwrite:
    case IoOp::Write:
      if (error == EBADF) return ErrorCode::NotOpenForWriting;
      break;
    case IoOp::Ftruncate:
      if (error == EINVAL) return ErrorCode::NonResizable;
      break;
    case IoOp::ReadLinkAt:
      if (error == EINVAL) return ErrorCode::NotLink;
      break;
    case IoOp::UnlinkAt:
      if (error == EEXIST) return ErrorCode::DirNotEmpty;
      break;
    default: break;
  }
  return errorFromErrno(error);
}

// One table entry: counts the call, asks the injector, then fails it or
// hands it to the real operation.
template <IoOp K, auto Field>
struct Trampoline;

// Takes apart a SystemIoOps field whose type is a function pointer taking the context first, so
// `call` has exactly that field's signature and can be stored back into it.
template <IoOp K, typename R, typename... A, R (*SystemIoOps::*Field)(void*, A...)>
struct Trampoline<K, Field> {
  static R call(void* context, A... args) {
    // `index` is filled in by decide.
    IoCall call{K, 0};
    // Only the const char* overload advances this; the void cast keeps ops without path arguments
    // free of an unused-variable warning.
    int paths = 0;
    (void)paths;
    (noteArgument(call, paths, args), ...);
    // The context is the injector that io() put in the SystemIo.
    if (std::optional<int> error = static_cast<FaultInjector*>(context)->decide(call)) {
      // R must be constructible from an ErrorCode for every op in the table.
      return R(failureOf(K, *error));
    }
    // The real operation gets a null context, so nothing is counted twice.
    return (posixSystemIoOps().*Field)(nullptr, args...);
  }
};

template <IoOp K, auto Field>
constexpr auto trampoline = &Trampoline<K, Field>::call;

SystemIoOps countingOps() {
  SystemIoOps ops = posixSystemIoOps();  // close and unmap cannot fail: they pass uncounted
  // Each IoOp must name the same field it is paired with here, or calls are counted and failed
  // under the wrong kind.
  ops.openAt = trampoline<IoOp::OpenAt, &SystemIoOps::openAt>;
  ops.statAt = trampoline<IoOp::StatAt, &SystemIoOps::statAt>;
  ops.fstat = trampoline<IoOp::Fstat, &SystemIoOps::fstat>;
  ops.readDir = trampoline<IoOp::ReadDir, &SystemIoOps::readDir>;
  ops.readLinkAt = trampoline<IoOp::ReadLinkAt, &SystemIoOps::readLinkAt>;
  ops.symlinkAt = trampoline<IoOp::SymlinkAt, &SystemIoOps::symlinkAt>;
  ops.mkdirAt = trampoline<IoOp::MkdirAt, &SystemIoOps::mkdirAt>;
  ops.unlinkAt = trampoline<IoOp::UnlinkAt, &SystemIoOps::unlinkAt>;
  ops.renameAt = trampoline<IoOp::RenameAt, &SystemIoOps::renameAt>;
  ops.fchmod = trampoline<IoOp::Fchmod, &SystemIoOps::fchmod>;
  ops.setModificationTimeAt = trampoline<IoOp::SetModificationTimeAt, &SystemIoOps::setModificationTimeAt>;
  ops.fsetModificationTime = trampoline<IoOp::FsetModificationTime, &SystemIoOps::fsetModificationTime>;
  ops.pread = trampoline<IoOp::Pread, &SystemIoOps::pread>;
  ops.read = trampoline<IoOp::Read, &SystemIoOps::read>;
  ops.pwrite = trampoline<IoOp::Pwrite, &SystemIoOps::pwrite>;
  ops.write = trampoline<IoOp::Write, &SystemIoOps::write>;
  ops.ftruncate = trampoline<IoOp::Ftruncate, &SystemIoOps::ftruncate>;
  ops.mapRead = trampoline<IoOp::MapRead, &SystemIoOps::mapRead>;
  ops.fsync = trampoline<IoOp::Fsync, &SystemIoOps::fsync>;
  ops.selfExePath = trampoline<IoOp::SelfExePath, &SystemIoOps::selfExePath>;
  ops.randomBytes = trampoline<IoOp::RandomBytes, &SystemIoOps::randomBytes>;
  ops.spawnChild = trampoline<IoOp::SpawnChild, &SystemIoOps::spawnChild>;
  ops.childEnded = trampoline<IoOp::ChildEnded, &SystemIoOps::childEnded>;
  ops.reapChild = trampoline<IoOp::ReapChild, &SystemIoOps::reapChild>;
  ops.signalProcessGroup = trampoline<IoOp::SignalProcessGroup, &SystemIoOps::signalProcessGroup>;
  ops.pollReadable = trampoline<IoOp::PollReadable, &SystemIoOps::pollReadable>;
  ops.mapReadWrite = trampoline<IoOp::MapReadWrite, &SystemIoOps::mapReadWrite>;
  ops.allocateFileSpace = trampoline<IoOp::AllocateFileSpace, &SystemIoOps::allocateFileSpace>;
  ops.renameNoReplace = trampoline<IoOp::RenameNoReplace, &SystemIoOps::renameNoReplace>;
  ops.syncFileSystem = trampoline<IoOp::SyncFileSystem, &SystemIoOps::syncFileSystem>;
  ops.renameExchange = trampoline<IoOp::RenameExchange, &SystemIoOps::renameExchange>;
  return ops;
}

// The operations whose system calls block and so can be interrupted; the
// real ones retry after checking for cancellation.
bool blocks(IoOp op) {
  // Consulted by canFail: EINTR is injected only into these ops.
  switch (op) {
    case IoOp::OpenAt:
    case IoOp::Read:
    case IoOp::Pread:
    case IoOp::Write:
    case IoOp::Pwrite:
    case IoOp::Ftruncate:
    case IoOp::AllocateFileSpace:
    case IoOp::RandomBytes:
    case IoOp::RenameNoReplace:
    case IoOp::RenameExchange: return true;
    default: return false;
  }
}

}  // namespace

// Indexed by the enumerator value: the static_assert keeps the length equal to Count, but the
// order must follow the enum by hand.
const char* ioOpName(IoOp op) {
  static constexpr const char* kNames[] = {
      "openAt", "statAt", "fstat", "readDir", "readLinkAt", "symlinkAt", "mkdirAt", "unlinkAt", "renameAt",
      "fchmod", "setModificationTimeAt", "fsetModificationTime", "pread", "read", "pwrite", "write", "ftruncate",
      "mapRead", "fsync", "selfExePath", "randomBytes", "spawnChild", "childEnded", "reapChild",
      "signalProcessGroup", "pollReadable", "mapReadWrite", "allocateFileSpace", "renameNoReplace",
      "syncFileSystem", "renameExchange"};
  static_assert(sizeof(kNames) / sizeof(kNames[0]) == static_cast<size_t>(IoOp::Count));
  return kNames[static_cast<size_t>(op)];
}

// The table is built once, and io() hands out its address.
FaultInjector::FaultInjector(uint32_t cpuCount) : ops_(countingOps()), cpuCount_(cpuCount) {}

void FaultInjector::clearCounts() {
  calls_ = 0;
  for (auto& count : perOp_) count = 0;
  failures_ = 0;
  firstFailed_ = -1;
  firstFailedPath_.clear();
}

// Setting `error_` to 0 turns off target matching; clearing `rule_` drops any rule.
void FaultInjector::reset() {
  clearCounts();
  target_ = 0;
  persistent_ = false;
  error_ = 0;
  perKind_ = false;
  rule_ = nullptr;
}

// The reset restarts numbering, so `n` counts from the first call after this one.
void FaultInjector::failCall(uint64_t n, int error, bool persistent) {
  reset();
  target_ = n;
  error_ = error;
  persistent_ = persistent;
}

void FaultInjector::failOp(IoOp op, uint64_t n, int error, bool persistent) {
  failCall(n, error, persistent);
  perKind_ = true;
  kind_ = op;
}

void FaultInjector::setRule(IoRule rule) { rule_ = std::move(rule); }

std::optional<IoOp> FaultInjector::firstFailedOp() const {
  int op = firstFailed_.load();
  if (op < 0) return std::nullopt;
  return static_cast<IoOp>(op);
}

std::string FaultInjector::firstFailedPath() const { return firstFailedPath_; }

// Other errnos are allowed on any op. Example: EINTR on StatAt returns false, so decide lets the
// call run and counts no failure.
bool FaultInjector::canFail(IoOp op, int error) { return error != EINTR || blocks(op); }

std::optional<int> FaultInjector::decide(IoCall& call) {
  // Every call is numbered and counted, whether or not it is failed.
  call.index = calls_.fetch_add(1) + 1;
  const uint64_t ofKind = perOp_[static_cast<size_t>(call.op)].fetch_add(1) + 1;
  std::optional<int> error;
  if (rule_) error = rule_(call);
  if (!error && error_ != 0) {
    // A call of another kind gets 0, which never matches. Example: failOp(Write, 2, EIO, true)
    // lets the first Write run and fails the second, third and every later Write.
    const uint64_t at = perKind_ ? (call.op == kind_ ? ofKind : 0) : call.index;
    if (at != 0 && (at == target_ || (persistent_ && at > target_))) error = error_;
  }
  // A rule's answer is also ignored when the op cannot report that errno.
  if (!error || !canFail(call.op, *error)) return std::nullopt;
  failures_.fetch_add(1);
  int none = -1;
  // The compare-exchange from -1 lets only the first failing call record its op and path, even
  // across threads.
  if (firstFailed_.compare_exchange_strong(none, static_cast<int>(call.op))) {
    // Prefers the second path argument when the call has one.
    firstFailedPath_ = call.path2[0] != '\0' ? call.path2 : call.path;
  }
  // An interrupted call is retried by the real operation once it has seen
  // that no cancellation is pending: the run goes on as if nothing happened.
  if (*error == EINTR) return std::nullopt;
  return error;
}

}  // namespace vex::testing
