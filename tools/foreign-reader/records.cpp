/*
 * Writes the line protocol on stdout: B for the budget, H for each member header, D frames for
 * member data, E for a member's end, P for a password request and R for the final result. The JSON
 * records end in a newline, D frames are binary and E is a single byte. All writes go through
 * stdout's buffer, and only the budget, password and result records flush it.
 */
#include "records.h"

#include <cstdio>

namespace foreign {
namespace {

constexpr size_t kMaxFrame = 65536;

bool put(const std::string& record) { return std::fwrite(record.data(), 1, record.size(), stdout) == record.size(); }

void appendOptional(std::string& out, bool present, const std::string& value) { out += present ? value : "null"; }

}  // namespace

void json_string(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20) {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  out += '"';
}

bool writeBudgetRecord(std::string_view budgetText) {
  std::string record = "B{\"budget\":\"";
  record += budgetText;  // digits and colons only
  record += "\"}\n";
  return put(record) && std::fflush(stdout) == 0;
}

bool header(uint32_t index, const StreamMember& member) {
  std::string record = "H{\"index\":" + std::to_string(index) + ",\"path\":";
  json_string(record, member.path);
  record += ",\"kind\":\"";
  record += member.directory ? "directory" : member.symlink ? "symlink" : "file";
  record += "\",\"size\":";
  // A link's size is reported as null even when the archive declares one.
  appendOptional(record, member.hasSize && !member.symlink, std::to_string(member.size));
  record += ",\"mode\":";
  appendOptional(record, member.hasMode, std::to_string(member.mode));
  record += ",\"mtime_ns\":";
  appendOptional(record, member.hasMtime, std::to_string(member.mtimeNs));
  record += ",\"target\":";
  if (member.symlink) {
    json_string(record, member.target);
  } else {
    record += "null";
  }
  record += ",\"acl\":";
  record += member.acl ? "true" : "false";
  // Extended attributes are never reported.
  record += ",\"xattr\":false,\"sparse\":";
  record += member.sparse ? "true" : "false";
  record += "}\n";
  return put(record);
}

bool writeDataFrames(const void* data, size_t size) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (size > 0) {
    const size_t length = size < kMaxFrame ? size : kMaxFrame;
    // Each frame is 'D', a 4-byte big-endian length and that many bytes, at most 65536; 70000
    // bytes go out as frames of 65536 and then 4464.
    const unsigned char frame[5] = {'D', static_cast<unsigned char>(length >> 24),
                                    static_cast<unsigned char>(length >> 16), static_cast<unsigned char>(length >> 8),
                                    static_cast<unsigned char>(length)};
    if (std::fwrite(frame, 1, 5, stdout) != 5 || std::fwrite(bytes, 1, length, stdout) != length) return false;
    bytes += length;
    size -= length;
  }
  return true;
}

bool writeEndOfMember() { return std::fputc('E', stdout) != EOF; }

bool writePasswordRequest() {
  // Flushed so the request leaves the full buffer at once.
  return std::fputs("P{\"request\":\"password\"}\n", stdout) != EOF && std::fflush(stdout) == 0;
}

int terminal(const char* failureCode, std::string_view container, uint32_t finished, uint64_t decodedBytes) {
  std::string record = "R{\"status\":\"";
  record += failureCode ? "failed" : "succeeded";
  record += "\",\"error\":";
  if (failureCode) {
    json_string(record, failureCode);
  } else {
    record += "null";
  }
  record += ",\"entries\":" + std::to_string(finished) + ",\"decoded_bytes\":" + std::to_string(decodedBytes) +
            ",\"backend\":\"7-Zip 26.03 API prototype\",\"container\":";
  json_string(record, container);
  record += ",\"compression\":\"none\",\"integrity\":\"";
  record += failureCode ? "not_tested" : "backend_decode_checks";
  record += "\"}\n";
  // This write's result is not checked by itself; the flush and ferror below catch an error, and
  // any of them, or a failure code, gives status 1.
  put(record);
  if (std::fflush(stdout) != 0) return 1;
  return failureCode || std::ferror(stdout) ? 1 : 0;
}

bool outputInError() { return std::ferror(stdout) != 0; }

}  // namespace foreign
