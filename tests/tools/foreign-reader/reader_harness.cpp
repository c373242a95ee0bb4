#include "reader_harness.h"

#include <gtest/gtest.h>

namespace foreign_test {

const char* const kPlugin = "/usr/lib/p7zip/7z.so";

std::string noPassword() { return std::string("\xFF\xFF\xFF\xFF", 4); }
std::string askLater() { return std::string("\xFF\xFF\xFF\xFE", 4); }

std::string passwordFrame(std::string_view password) {
  const auto length = static_cast<uint32_t>(password.size());
  std::string frame{static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
                    static_cast<char>(length)};
  return frame + std::string(password);
}

vex::testing::RunResult runReader(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv{vex::testing::programPath("foreign-reader")};
  argv.insert(argv.end(), args.begin(), args.end());
  vex::testing::RunOptions options;
  options.stdinData = input;
  options.timeoutMs = 60000;
  return vex::testing::runProgram(argv, options);
}

std::vector<Piece> parseOutput(const std::string& out) {
  std::vector<Piece> pieces;
  size_t at = 0;
  while (at < out.size()) {
    const char kind = out[at];
    if (kind == 'E') {
      pieces.push_back({kind, ""});
      ++at;
    } else if (kind == 'D') {
      if (out.size() - at < 5) break;
      const auto* bytes = reinterpret_cast<const unsigned char*>(out.data() + at + 1);
      const size_t length = size_t{bytes[0]} << 24 | size_t{bytes[1]} << 16 | size_t{bytes[2]} << 8 | bytes[3];
      EXPECT_GE(length, 1u);
      EXPECT_LE(length, 65536u);
      if (out.size() - at - 5 < length) break;
      pieces.push_back({kind, out.substr(at + 5, length)});
      at += 5 + length;
    } else if (kind == 'B' || kind == 'H' || kind == 'P' || kind == 'R') {
      const size_t end = out.find('\n', at);
      if (end == std::string::npos) break;
      pieces.push_back({kind, out.substr(at + 1, end - at - 1)});
      at = end + 1;
    } else {
      break;
    }
  }
  EXPECT_EQ(at, out.size()) << "malformed output at byte " << at;
  return pieces;
}

std::string shape(const std::vector<Piece>& pieces) {
  std::string kinds;
  for (const Piece& piece : pieces) {
    if (piece.kind == 'D' && !kinds.empty() && kinds.back() == 'D') continue;
    kinds += piece.kind;
  }
  return kinds;
}

std::string dataOf(const std::vector<Piece>& pieces, uint32_t index) {
  const std::string opening = "{\"index\":" + std::to_string(index) + ",";
  std::string data;
  bool inside = false;
  for (const Piece& piece : pieces) {
    if (piece.kind == 'H') inside = piece.body.rfind(opening, 0) == 0;
    if (inside && piece.kind == 'D') data += piece.body;
  }
  return data;
}

std::vector<std::string> headers(const std::vector<Piece>& pieces) {
  std::vector<std::string> bodies;
  for (const Piece& piece : pieces) {
    if (piece.kind == 'H') bodies.push_back(piece.body);
  }
  return bodies;
}

std::string result(std::string_view container, std::string_view code, uint32_t entries, uint64_t decodedBytes) {
  const bool ok = code.empty();
  return std::string("{\"status\":\"") + (ok ? "succeeded" : "failed") + "\",\"error\":" +
         (ok ? std::string("null") : "\"" + std::string(code) + "\"") + ",\"entries\":" + std::to_string(entries) +
         ",\"decoded_bytes\":" + std::to_string(decodedBytes) +
         ",\"backend\":\"7-Zip 26.03 API prototype\",\"container\":\"" + std::string(container) +
         "\",\"compression\":\"none\",\"integrity\":\"" + (ok ? "backend_decode_checks" : "not_tested") + "\"}";
}

std::string success(std::string_view container, uint32_t entries, uint64_t decodedBytes) {
  return result(container, "", entries, decodedBytes);
}

std::string earlyFailure(std::string_view container, std::string_view code) { return result(container, code, 0, 0); }

std::string lastResult(const std::vector<Piece>& pieces) {
  return !pieces.empty() && pieces.back().kind == 'R' ? pieces.back().body : "";
}

void sevenZip(const std::string& directory, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/7zz"};
  argv.insert(argv.end(), args.begin(), args.end());
  vex::testing::RunOptions options;
  options.workingDirectory = directory;
  const auto run = vex::testing::runProgram(argv, options);
  ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
}

std::string headerRecord(uint32_t index, std::string_view path, std::string_view kind, std::string_view size,
                         std::string_view mode, std::string_view mtimeNs, std::string_view target, bool sparse) {
  return "{\"index\":" + std::to_string(index) + ",\"path\":\"" + std::string(path) + "\",\"kind\":\"" +
         std::string(kind) + "\",\"size\":" + std::string(size) + ",\"mode\":" + std::string(mode) +
         ",\"mtime_ns\":" + std::string(mtimeNs) + ",\"target\":" + std::string(target) +
         ",\"acl\":false,\"xattr\":false,\"sparse\":" + (sparse ? "true" : "false") + "}";
}

}  // namespace foreign_test
