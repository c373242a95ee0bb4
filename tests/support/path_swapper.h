#pragma once
// Swaps two entries over and over while a test runs the programs that must
// not be misled by it, and what those programs may answer.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <linux/fs.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "support/run_program.h"

namespace vex::testing {

// A run that met the swap refuses with one of these; any other end is a fault.
inline void expectSucceededOrRefused(const RunResult& run) {
  if (run.exitCode == 0) return;
  EXPECT_EQ(run.exitCode, 1) << run.err;
  bool refused = run.err.find("error: UnsafeDestination\n") != std::string::npos ||
                 run.err.find("error: DestinationChanged\n") != std::string::npos;
  EXPECT_TRUE(refused) << run.err;
}

// Exchanges two entries with renameat2 RENAME_EXCHANGE over and over until
// stopped, then leaves both where they began.
class Swapper {
 public:
  Swapper(std::string first, std::string second) : first_(std::move(first)), second_(std::move(second)) {
    thread_ = std::thread([this] {
      while (!stop_.load(std::memory_order_relaxed)) swaps_ += exchange();
    });
  }
  ~Swapper() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    thread_.join();
    if (swaps_ % 2 != 0) {
      EXPECT_EQ(exchange(), 1);
    }
  }

 private:
  int exchange() const {
    return ::syscall(SYS_renameat2, AT_FDCWD, first_.c_str(), AT_FDCWD, second_.c_str(), RENAME_EXCHANGE) == 0;
  }

  std::string first_;
  std::string second_;
  std::atomic<bool> stop_{false};
  uint64_t swaps_ = 0;
  std::thread thread_;
};

}  // namespace vex::testing
