#pragma once
#include <cstdint>
#include <string_view>

namespace vex {

enum class Publication : uint8_t { NotStarted = 0, NotCommitted = 1, Committed = 2, Unknown = 3 };
enum class Cleanup : uint8_t { Complete = 0, Incomplete = 1, NotApplicable = 2 };
enum class Durability : uint8_t { Synchronized = 0, Uncertain = 1, NotPromised = 2 };

// What a command did to its destination, as far as publication got.
struct CommitStates {
  Publication publication = Publication::NotStarted;
  Cleanup cleanup = Cleanup::NotApplicable;
  Durability durability = Durability::NotPromised;
};

std::string_view publicationWord(Publication state);
std::string_view cleanupWord(Cleanup state);
std::string_view durabilityWord(Durability state);

}  // namespace vex
