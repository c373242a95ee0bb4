/*
 * Tests readPassword when the password comes from a descriptor. It checks which byte strings are
 * accepted, which descriptors are refused, that the descriptor is closed after the read, that
 * standard input then points at /dev/null, that a termination signal ends a blocked read, and that
 * SecretBuffer wipes and releases its memory. pipeHolding supplies each input through a pipe, and
 * fromDescriptor fills a PasswordOption the way a command-line option would.
 */
#include "crypt/password_input.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "core/cancel.h"

namespace vex {
namespace {

// The read end of a pipe that holds `data` and whose writer is gone.
int pipeHolding(const std::string& data) {
  // This uses EXPECT rather than ASSERT because gtest's ASSERT macros return void and this
  // function returns int. The data must fit in the pipe's buffer, because nothing reads while
  // write runs.
  int ends[2];
  EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
  EXPECT_EQ(write(ends[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
  close(ends[1]);
  return ends[0];
}

// All three flags are set, so the option reads as given, with a descriptor.
Result<SecretBuffer> fromDescriptor(int fd) {
  PasswordOption option;
  option.descriptor = fd;
  option.hasDescriptor = true;
  option.given = true;
  return readPassword(option);
}

// F_GETFD fails, returning -1, only when fd is not an open descriptor.
bool isOpen(int fd) { return fcntl(fd, F_GETFD) >= 0; }

TEST(PasswordFromDescriptor, EveryByteCountsAndOnlyUsablePasswordsPass) {
  struct Case {
    const char* name;
    std::string input;
    bool accepted;
  };
  // Accepted input is at most 1,024 bytes of whole UTF-8, taken verbatim. Refused input is longer,
  // empty, or has a line feed, a carriage return, a NUL or a cut sequence. The trailing line feed
  // that echo writes is not stripped, so that input is refused.
  const Case cases[] = {
      {"plain", "secret", true},
      {"UTF-8", "p\xc3\xa4ss \xf0\x9f\x94\x91", true},
      {"exactly 1,024 bytes", std::string(1024, 'a'), true},
      {"1,025 bytes", std::string(1025, 'a'), false},
      {"empty", "", false},
      {"a final line feed, as echo writes it", "secret\n", false},
      {"carriage return", "sec\rret", false},
      {"NUL", std::string("sec\0ret", 7), false},
      {"cut UTF-8 sequence", "caf\xc3", false},
  };
  for (const Case& c : cases) {
    int fd = pipeHolding(c.input);
    Result<SecretBuffer> password = fromDescriptor(fd);
    // The descriptor is closed whether the password was accepted or refused.
    EXPECT_FALSE(isOpen(fd)) << c.name << ": the descriptor is closed after the read";
    if (!c.accepted) {
      ASSERT_FALSE(password.ok()) << c.name;
      EXPECT_EQ(errorName(password.error()), "PasswordInputInvalid") << c.name;
      continue;
    }
    ASSERT_TRUE(password.ok()) << c.name << ": " << errorName(password.error());
    // The bytes must match exactly: nothing is trimmed or normalised.
    EXPECT_TRUE(password->view() == c.input) << c.name;
  }
}

TEST(PasswordFromDescriptor, UnusableDescriptors) {
  int closed = pipeHolding("");
  close(closed);
  const std::pair<int, const char*> cases[] = {
      {-1, "PasswordInputInvalid"}, {1, "PasswordInputInvalid"}, {2, "PasswordInputInvalid"},
      {closed, "PasswordRequired"}};
  for (auto [fd, expected] : cases) {
    Result<SecretBuffer> password = fromDescriptor(fd);
    ASSERT_FALSE(password.ok()) << fd;
    EXPECT_EQ(errorName(password.error()), expected) << fd;
  }
  EXPECT_TRUE(isOpen(1));
  EXPECT_TRUE(isOpen(2));

  // The slave side of a fresh pseudo-terminal is a terminal, and a terminal is refused as a
  // descriptor source; it is still closed.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  Result<SecretBuffer> typed = fromDescriptor(terminal);
  ASSERT_FALSE(typed.ok());
  EXPECT_EQ(errorName(typed.error()), "PasswordInputInvalid");
  EXPECT_FALSE(isOpen(terminal));
  close(master);
}

// Standard input is replaced by a pipe and then restored. This must happen before any ASSERT,
// because a failing ASSERT returns early and would leave descriptor 0 swapped.
TEST(PasswordFromDescriptor, StandardInputReadsNothingAfterwards) {
  int saved = dup(0);
  int fd = pipeHolding("secret");
  dup2(fd, 0);
  close(fd);
  Result<SecretBuffer> password = fromDescriptor(0);
  struct stat now {}, null {};
  ASSERT_EQ(fstat(0, &now), 0);
  ASSERT_EQ(stat("/dev/null", &null), 0);
  dup2(saved, 0);
  close(saved);
  ASSERT_TRUE(password.ok());
  EXPECT_EQ(password->view(), "secret");
  // Descriptor 0 is now a character device with /dev/null's device number, so later reads of
  // standard input get end of file.
  EXPECT_TRUE(S_ISCHR(now.st_mode) && now.st_rdev == null.st_rdev);
}

TEST(PasswordFromDescriptor, ATerminationSignalEndsTheWait) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);  // the writer stays open: the input never ends
  // The writer end stays open, so without this call the read would wait forever. The test expects
  // the read to end as Cancelled.
  onTerminationSignal(SIGINT);
  Result<SecretBuffer> password = fromDescriptor(ends[0]);
  // The received signal is reset before the assertions, so a failure here does not leave later
  // tests cancelled.
  resetReceivedSignalForTesting();
  close(ends[1]);
  ASSERT_FALSE(password.ok());
  EXPECT_EQ(errorName(password.error()), "Cancelled");
}

// After allocate, size is 0 but data() is writable. wipe zeros both the bytes and the size. A
// moved-from buffer holds no allocation, and release frees the one that was moved.
TEST(SecretBuffers, ReleaseLeavesNothingBehind) {
  SecretBuffer password;
  ASSERT_TRUE(password.allocate());
  EXPECT_EQ(password.size(), 0u);
  password.data()[0] = 'x';
  password.setSize(1);
  password.wipe();
  EXPECT_EQ(password.size(), 0u);
  EXPECT_EQ(password.data()[0], 0);
  SecretBuffer moved = std::move(password);
  EXPECT_FALSE(password.allocated());
  moved.release();
  EXPECT_FALSE(moved.allocated());
}

}  // namespace
}  // namespace vex
