#pragma once
// Small solid archives whose "solid" descriptor is written by hand, so that
// it can claim what a hostile archive claims: a structured container whose
// one frame stands for tens of GiB of text, or a stream of many members
// whose counts are left out.
#include <cstdint>
#include <string>
#include <string_view>

namespace vex::testing {

// An archive of `decoded` (a "VSOL2" stream or a "VJQ1" container) stored
// as one zstd frame, under a JSON manifest whose "solid" object holds
// `mode`, "payload_codec" "zstd", "solid_stream" "entries-v2", the stored
// range and `described` (further members, a leading comma included).
std::string describedSolidArchive(std::string_view mode, std::string_view decoded, std::string_view described);

// The "raw_size" and "raw_sha256" members that describe `stream` truly.
std::string describedStream(std::string_view stream);

// A "VJQ1" container of one JSON-lines file "big.jsonl" whose "JQF1" frame
// repeats one line of `lineBytes` bytes (its line feed included) `lines`
// times, and the length of the "VSOL2" stream it stands for.
struct RepeatedLineText {
  std::string container;
  uint64_t streamLength = 0;
};
RepeatedLineText repeatedLineText(uint64_t lineBytes, uint64_t lines);

// `count` directories "d0", "d1", ... as a "VSOL2" stream, and as the "VJQ1"
// container that stands for that stream.
std::string directoriesStream(uint64_t count);
std::string directoriesContainer(uint64_t count);

}  // namespace vex::testing
