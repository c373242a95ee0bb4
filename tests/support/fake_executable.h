#pragma once
// A SystemIo whose running executable is said to be at a chosen path, so
// helper programs can be looked up beside it.
#include <string>

#include "core/system_io.h"

namespace vex::testing {

class FakeExecutable {
 public:
  // An empty path makes the executable's path unreadable (FileNotFound).
  explicit FakeExecutable(std::string path) : path_(std::move(path)), ops_(posixSystemIoOps()) {
    ops_.selfExePath = [](void* context) -> Result<std::string> {
      const std::string& path = *static_cast<const std::string*>(context);
      if (path.empty()) return ErrorCode::FileNotFound;
      return path;
    };
  }
  FakeExecutable(const FakeExecutable&) = delete;
  FakeExecutable& operator=(const FakeExecutable&) = delete;

  SystemIo io() { return SystemIo(&ops_, &path_, 1, 1u << 20); }
  // The table behind io(), for a test to make more of its operations fail;
  // their context is the executable's path.
  SystemIoOps& ops() { return ops_; }

 private:
  std::string path_;
  SystemIoOps ops_;
};

}  // namespace vex::testing
