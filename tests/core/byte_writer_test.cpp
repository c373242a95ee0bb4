// Texts, bytes and numbers written in turn; an empty view, which may carry
// no pointer at all, writes nothing into a buffered writer.
#include "core/byte_writer.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>

namespace vex {
namespace {

TEST(ByteWriter, PartsInTurnAndEmptyViewsWriteNothing) {
  StringWriter text;
  const uint8_t small = 7;
  const uint32_t middle = 4000000000u;
  ASSERT_TRUE(text.writeParts("a ", small, ' ', middle, std::string_view(), " ", UINT64_MAX, '\n').ok());
  EXPECT_EQ(text.text(), "a 7 4000000000 18446744073709551615\n");

  char storage[8];
  FixedWriter fixed(storage, sizeof(storage));
  EXPECT_TRUE(fixed.write(std::string_view()).ok());
  EXPECT_FALSE(fixed.writeParts("1234", 56789u).ok());
  EXPECT_EQ(fixed.text(), "12345678");  // what fits is kept

  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  FdWriter buffered(fd);
  EXPECT_TRUE(buffered.write(std::string_view()).ok());
  EXPECT_TRUE(buffered.writeParts("", 1u, std::string_view()).ok());
  EXPECT_TRUE(buffered.flush().ok());
  ::close(fd);
}

}  // namespace
}  // namespace vex
