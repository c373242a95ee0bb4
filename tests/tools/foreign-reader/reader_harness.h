#pragma once
// Runs foreign-reader against the real 7-Zip plug-in and takes its output
// stream apart.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/run_program.h"

namespace foreign_test {

extern const char* const kPlugin;

// Standard-input frames.
std::string noPassword();
std::string askLater();
std::string passwordFrame(std::string_view password);

vex::testing::RunResult runReader(const std::vector<std::string>& args, const std::string& input = noPassword());

// One piece of standard output: a text record (kind B, H, P or R, body is
// the line without its letter and line feed), a D frame (body is the data)
// or an E byte.
struct Piece {
  char kind;
  std::string body;
};
// Fails the test on bytes that are not a well-formed sequence of pieces.
std::vector<Piece> parseOutput(const std::string& out);

// The kinds in order, e.g. "HDEHER"; D frames of one member count once.
std::string shape(const std::vector<Piece>& pieces);
// All D-frame bytes that follow the H record of item `index`.
std::string dataOf(const std::vector<Piece>& pieces, uint32_t index);
std::vector<std::string> headers(const std::vector<Piece>& pieces);

// The exact R record body.
std::string result(std::string_view container, std::string_view code, uint32_t entries, uint64_t decodedBytes);
std::string success(std::string_view container, uint32_t entries, uint64_t decodedBytes);
// The R record body of a run that failed before extraction.
std::string earlyFailure(std::string_view container, std::string_view code);
// The R record body of the last piece; "" when the output ends otherwise.
std::string lastResult(const std::vector<Piece>& pieces);

// Runs 7zz with `args` inside `directory`; fails the test when it fails.
void sevenZip(const std::string& directory, const std::vector<std::string>& args);

// A H record body built from its fields (size, mode, mtime and target as
// their JSON text, "null" when absent).
std::string headerRecord(uint32_t index, std::string_view path, std::string_view kind, std::string_view size,
                         std::string_view mode, std::string_view mtimeNs, std::string_view target,
                         bool sparse = false);

}  // namespace foreign_test
