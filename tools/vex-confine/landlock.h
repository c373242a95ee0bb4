#pragma once
// The kernel's Landlock interface, declared here because the installed
// headers predate file truncation, device ioctls, network rules and scopes.
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace vex::confine {

// File-system access rights (the kernel's bit values).
inline constexpr uint64_t kAccessFsExecute = 0x1;
inline constexpr uint64_t kAccessFsWriteFile = 0x2;
inline constexpr uint64_t kAccessFsReadFile = 0x4;
inline constexpr uint64_t kAccessFsReadDir = 0x8;
inline constexpr uint64_t kAccessFsRemoveDir = 0x10;
inline constexpr uint64_t kAccessFsRemoveFile = 0x20;
inline constexpr uint64_t kAccessFsMakeChar = 0x40;
inline constexpr uint64_t kAccessFsMakeDir = 0x80;
inline constexpr uint64_t kAccessFsMakeReg = 0x100;
inline constexpr uint64_t kAccessFsMakeSock = 0x200;
inline constexpr uint64_t kAccessFsMakeFifo = 0x400;
inline constexpr uint64_t kAccessFsMakeBlock = 0x800;
inline constexpr uint64_t kAccessFsMakeSym = 0x1000;
inline constexpr uint64_t kAccessFsRefer = 0x2000;
inline constexpr uint64_t kAccessFsTruncate = 0x4000;
inline constexpr uint64_t kAccessFsIoctlDev = 0x8000;

// Network access rights.
inline constexpr uint64_t kAccessNetBindTcp = 0x1;
inline constexpr uint64_t kAccessNetConnectTcp = 0x2;

// Scopes: what a program may not reach beyond its own Landlock domain.
inline constexpr uint64_t kScopeAbstractUnixSocket = 0x1;
inline constexpr uint64_t kScopeSignal = 0x2;

// The rights the kernel accepts on a rule for a path that is not a directory.
inline constexpr uint64_t kAccessFsFileOnly =
    kAccessFsExecute | kAccessFsWriteFile | kAccessFsReadFile | kAccessFsTruncate | kAccessFsIoctlDev;

inline constexpr uint32_t kCreateRulesetVersion = 1;  // LANDLOCK_CREATE_RULESET_VERSION
inline constexpr int kRulePathBeneath = 1;            // LANDLOCK_RULE_PATH_BENEATH

struct RulesetAttr {
  uint64_t handledAccessFs;
  uint64_t handledAccessNet;  // read by the kernel from ABI 4 on
  uint64_t scoped;            // from ABI 6 on
};

struct __attribute__((packed)) PathBeneathAttr {
  uint64_t allowedAccess;
  int32_t parentFd;
};

// What a ruleset handles on a kernel of one ABI version, and how much of
// `RulesetAttr` that kernel understands.
struct HandledAccess {
  uint64_t fs;
  uint64_t net;
  uint64_t scoped;
  unsigned long attrSize;
};

inline HandledAccess handledAccessForAbi(long abi) {
  constexpr unsigned long kFsOnlySize = offsetof(RulesetAttr, handledAccessNet);
  constexpr unsigned long kFsAndNetSize = offsetof(RulesetAttr, scoped);
  if (abi <= 1) return {0x1FFF, 0, 0, kFsOnlySize};
  if (abi == 2) return {0x3FFF, 0, 0, kFsOnlySize};
  if (abi == 3) return {0x7FFF, 0, 0, kFsOnlySize};
  constexpr uint64_t kTcp = kAccessNetBindTcp | kAccessNetConnectTcp;
  if (abi == 4) return {0x7FFF, kTcp, 0, kFsAndNetSize};
  if (abi == 5) return {0xFFFF, kTcp, 0, kFsAndNetSize};
  return {0xFFFF, kTcp, kScopeAbstractUnixSocket | kScopeSignal, sizeof(RulesetAttr)};
}

inline long landlockAbiVersion() {
  return syscall(SYS_landlock_create_ruleset, nullptr, 0UL, kCreateRulesetVersion);
}

inline int landlockCreateRuleset(const RulesetAttr& attr, unsigned long size) {
  return static_cast<int>(syscall(SYS_landlock_create_ruleset, &attr, size, 0U));
}

inline int landlockAddPathRule(int rulesetFd, const PathBeneathAttr& rule) {
  return static_cast<int>(syscall(SYS_landlock_add_rule, rulesetFd, kRulePathBeneath, &rule, 0U));
}

inline int landlockRestrictSelf(int rulesetFd) {
  return static_cast<int>(syscall(SYS_landlock_restrict_self, rulesetFd, 0U));
}

}  // namespace vex::confine
