// Times the JSON-lines transform of one file and the decoding of its frame
// back into the text, on one core, in memory; checks that the text comes
// back byte for byte.
// Usage: bench_jsonl_decode FILE [ROUNDS]   (default 5 rounds of decoding)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "decode/jqf_decode.h"
#include "solid/structured_jsonl_stream.h"

int main(int argc, char** argv) {
  using namespace vex;
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_jsonl_decode FILE [ROUNDS]\n");
    return 2;
  }
  // Without a second argument five decoding rounds run.
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  // The whole file is read into memory before any clock starts, so neither timing includes disk
  // reads.
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream whole;
  whole << in.rdbuf();
  const std::string text = whole.str();
  // Both rates use decimal megabytes of the original text, so the transform and decode figures can
  // be compared directly.
  const double megabytes = static_cast<double>(text.size()) / 1e6;

  auto start = bench::Clock::now();
  // Only the transform is timed here. An error and an empty optional are both reported below as
  // not transformable.
  Result<std::optional<BudgetBuffer>> frame = buildJqf4Frame(nullptr, text);
  const double transformMs = bench::millisecondsSince(start);
  if (!frame || !frame->has_value()) {
    std::fprintf(stderr, "not transformable\n");
    return 1;
  }
  const std::string_view bytes = frame->value().view();
  // The frame size is shown as a share of the text: a 100,000,000-byte text with a 20,000,000-byte
  // frame prints 20.0%.
  std::printf("text %zu bytes, frame %zu bytes (%.1f%%), transform %.0f ms (%.0f MB/s)\n", text.size(), bytes.size(),
              100.0 * static_cast<double>(bytes.size()) / static_cast<double>(text.size()), transformMs,
              megabytes / (transformMs / 1000));

  BudgetBuffer out;
  // The output buffer is reserved once, before timing, and cleared in each round so that every
  // round reuses it. A failed reservation exits with status 1.
  if (!out.reserve(text.size())) return 1;
  std::vector<double> times;
  for (int round = 0; round < rounds; ++round) {
    out.clear();
    BufferTextSink sink(out);
    start = bench::Clock::now();
    Result<uint64_t> length = decodeJqfFrame(nullptr, bytes, text.size(), sink);
    times.push_back(bench::millisecondsSince(start));
    // Each round compares the whole decoded output with the original. The message names the
    // decoder's error, or says bytes when decoding succeeded but the text differs.
    if (!length || out.view() != text) {
      std::fprintf(stderr, "decoded text differs: %s\n", length ? "bytes" : std::string(errorName(length.error())).c_str());
      return 1;
    }
  }
  std::sort(times.begin(), times.end());
  // After sorting, the median is the middle time. With five rounds it is the third; with an even
  // count it is the upper of the two middle ones. The fastest time is the first.
  const double median = times[times.size() / 2];
  std::printf("decode: median %.0f ms, %.0f MB/s of text (fastest %.0f MB/s), %d rounds\n", median,
              megabytes / (median / 1000), megabytes / (times.front() / 1000), rounds);
  return 0;
}
