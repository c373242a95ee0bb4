#pragma once
// What the unpack tests compare a tree and its copy by.
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vex::testing {

inline constexpr uint64_t kBillion = 1000000000;

struct stat lstatOf(const std::string& path);
uint64_t mtimeOf(const std::string& path);
mode_t currentUmask();
// Every path below `root`, relative, the root itself as "".
std::vector<std::string> pathsBelow(const std::string& root);
// Whether a stage or temporary name of the unpack command is left below `directory`.
bool holdsPrivateNames(const std::string& directory);
// The "error: Name" line of a failure.
std::string errorLine(const std::string& err);

enum class Times : uint8_t { Exact, Seconds, None };

// `copy` holds what `source` holds, byte for byte, with the permission bits
// (special bits dropped) and the modification times `times` asks for.
void expectSameTree(const std::string& source, const std::string& copy, Times times = Times::Exact,
                    bool directoryTimes = true);

}  // namespace vex::testing
