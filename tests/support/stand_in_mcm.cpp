/*
 * Implements the "MCM1" payload encoding and the helper that undoes it. standInMcmPayload puts the
 * four-byte tag in front of the stream, and standInMcmScript produces a shell script that checks
 * the tag and writes out everything after it. installVexBeside must run first: it creates bin and
 * bin/helpers, and installMcmHelper derives the helpers path from the vex path it returns.
 */
#include "support/stand_in_mcm.h"

#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "support/run_program.h"

namespace vex::testing {

namespace {
constexpr std::string_view kTag = "MCM1";
}

std::string standInMcmPayload(std::string_view stream) { return std::string(kTag) + std::string(stream); }

// The script exits with 2 unless its first argument is "--vex-payload-v1" and with 1 unless the
// file "o" in its working directory starts with the tag; otherwise tail -c +5 writes from the
// fifth byte on, just past the four tag bytes.
std::string standInMcmScript(std::string_view before) {
  return "#!/bin/sh\n" + std::string(before) +
         "\n[ \"$1\" = --vex-payload-v1 ] || exit 2\n"
         "[ \"$(head -c 4 o)\" = " + std::string(kTag) + " ] || exit 1\n"
         "exec tail -c +5 o\n";
}

std::string installVexBeside(const std::string& directory) {
  const std::string bin = directory + "/bin";
  makeDirs(bin + "/helpers");
  const std::string vex = bin + "/vex";
  // A hard link is tried first; if it fails, the binary is copied, and std::filesystem::copy_file
  // throws if that fails too.
  if (::link(programPath("vex").c_str(), vex.c_str()) != 0) {
    std::filesystem::copy_file(programPath("vex"), vex);
  }
  return vex;
}

void installMcmHelper(const std::string& vex, const std::string& script, unsigned mode) {
  const std::string helper = vex.substr(0, vex.rfind('/')) + "/helpers/mcm";
  // Any earlier helper is removed first, and the error code is ignored, so a missing helper is not
  // a failure.
  std::error_code ignored;
  std::filesystem::remove(helper, ignored);
  writeFile(helper, script, mode);
}

}  // namespace vex::testing
