// The digest of a spool's first bytes, and a spool of another length.
#include <gtest/gtest.h>

#include <string>

#include "core/file_digest.h"
#include "core/spool_file.h"
#include "support/private_spool_test.h"
#include "support/test_bytes.h"

namespace vex {
namespace {

using FileDigest = testing::PrivateSpoolTest;

TEST_F(FileDigest, DigestsExactlyTheFileOrFindsItChanged) {
  const SystemIo io = SystemIo::posix();
  const std::string bytes = testing::randomBytes(200000, 11);  // more than three read steps
  SpoolFile file = createSpoolFile(io, "test").take();
  ASSERT_TRUE(io.writeAll(file.fd(), bytes).ok());

  uint8_t digest[kSha256Bytes];
  uint8_t expected[kSha256Bytes];
  ASSERT_TRUE(hashFileSha256(io, file.fd(), bytes.size(), digest).ok());
  sha256Digest(bytes, expected);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(digest), kSha256Bytes),
            std::string(reinterpret_cast<char*>(expected), kSha256Bytes));

  // Longer than the file, or shorter.
  for (uint64_t length : {uint64_t{bytes.size() + 1}, uint64_t{bytes.size() - 1}}) {
    EXPECT_EQ(hashFileSha256(io, file.fd(), length, digest).error(), ErrorCode::PayloadSpoolChanged) << length;
  }
}

}  // namespace
}  // namespace vex
