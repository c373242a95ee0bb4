#pragma once
// One archive item that passed the member checks, in item order.
#include <cstdint>
#include <string>

namespace foreign {

struct StreamMember {
  std::string path;            // UTF-8
  bool directory = false;
  bool acl = false;            // carries a security descriptor
  bool sparse = false;
  bool finished = false;
  bool symlink = false;
  bool targetFromData = false; // the link target arrives as the member's data
  std::string target;          // UTF-8
  uint64_t size = 0;
  bool hasSize = false;
  uint32_t mode = 0;           // the 12 low mode bits
  bool hasMode = false;
  int64_t mtimeNs = 0;
  bool hasMtime = false;
  uint64_t bytesReceived = 0;
};

}  // namespace foreign
