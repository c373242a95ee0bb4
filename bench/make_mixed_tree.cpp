// Writes a deterministic mixed tree of about SIZE_MB megabytes (default 60):
// prose, JSON lines, CSV tables and C++ sources in a few directories, the
// kinds of file a solid archive of one small project holds.
// Usage: make_mixed_tree DIR [SIZE_MB]
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "corpus_writing.h"

namespace {

using corpus::Rng;
using corpus::writeFile;

const char* kWords[] = {"archive", "stream", "chunk",  "manifest", "digest", "worker", "budget", "member",
                        "directory", "payload", "encode", "decode", "verify", "publish", "stage", "the",
                        "of",      "and",     "to",     "a",        "in",     "is",     "that",   "for",
                        "it",      "with",    "as",     "on",       "small",  "large",  "tree",   "file"};
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);
const char* kCities[] = {"Lisbon", "Oslo", "Quito", "Accra", "Hanoi", "Perth", "Lima", "Riga", "Cairo", "Dakar"};
// The repeated entries make info half of the levels.
const char* kLevels[] = {"debug", "info", "info", "info", "warn", "error"};

// The text is not cut, so each file exceeds its size by part of a word. About one separator in
// fourteen ends a sentence.
std::string prose(Rng& rng, size_t bytes) {
  std::string out;
  while (out.size() < bytes) {
    out += kWords[rng.below(kWordCount)];
    out += rng.below(14) == 0 ? ".\n" : " ";
  }
  return out;
}

// The clock is passed by reference and shared by all four log files, so timestamps keep growing
// across them while ids restart at zero in each file.
std::string jsonLines(Rng& rng, size_t bytes, uint64_t& clock) {
  std::string out;
  for (uint64_t id = 0; out.size() < bytes; ++id) {
    clock += 1 + rng.below(900);
    // latency_ms keeps the first five characters of the six-decimal form: 123.4 stays 123.4, 45.6
    // becomes 45.60, and 5.3 becomes 5.300.
    out += "{\"ts\":" + std::to_string(1700000000000 + clock) + ",\"id\":" + std::to_string(id) +
           ",\"level\":\"" + kLevels[rng.below(6)] + "\",\"city\":\"" + kCities[rng.below(10)] +
           "\",\"latency_ms\":" + std::to_string(rng.below(5000) / 10.0).substr(0, 5) + ",\"user\":\"u" +
           std::to_string(rng.below(2000)) + "\",\"msg\":\"" + kWords[rng.below(kWordCount)] + " " +
           kWords[rng.below(kWordCount)] + "\"}\n";
  }
  return out;
}

// The header counts towards the size. Rows are added until the size is reached, so the last row
// goes past it.
std::string csv(Rng& rng, size_t bytes) {
  std::string out = "order_id,customer,city,quantity,unit_price,status\n";
  for (uint64_t id = 100000; out.size() < bytes; ++id) {
    // The price has a whole part of 0 to 999 and a two-digit fraction of 10 to 99.
    out += std::to_string(id) + ",c" + std::to_string(rng.below(5000)) + "," + kCities[rng.below(10)] + "," +
           std::to_string(1 + rng.below(20)) + "," + std::to_string(rng.below(100000) / 100) + "." +
           std::to_string(10 + rng.below(90)) + "," + (rng.below(9) == 0 ? "returned" : "shipped") + "\n";
  }
  return out;
}

// Each function name is two random words plus its counter, for example chunk_the3, so the counter
// keeps names within a file distinct.
std::string source(Rng& rng, size_t bytes, int file) {
  std::string out = "// Generated module " + std::to_string(file) + ".\n#include <cstdint>\n#include <string>\n\n";
  for (int fn = 0; out.size() < bytes; ++fn) {
    std::string name = std::string(kWords[rng.below(kWordCount)]) + "_" + kWords[rng.below(kWordCount)] +
                       std::to_string(fn);
    out += "// Returns the " + std::string(kWords[rng.below(kWordCount)]) + " of the given value.\n";
    out += "uint64_t " + name + "(uint64_t value, const std::string& text) {\n";
    out += "  uint64_t sum = value * " + std::to_string(rng.below(1000)) + ";\n";
    out += "  for (char c : text) sum = sum * 31 + static_cast<uint8_t>(c);\n";
    out += "  if (sum % " + std::to_string(2 + rng.below(50)) + " == 0) return sum >> 3;\n";
    // next() % 100000 draws the same way as below(100000).
    out += "  return sum ^ " + std::to_string(rng.next() % 100000) + ";\n}\n\n";
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_mixed_tree DIR [SIZE_MB]\n");
    return 2;
  }
  const std::string root = argv[1];
  const double megabytes = argc > 2 ? std::atof(argv[2]) : 60.0;
  const size_t total = static_cast<size_t>(megabytes * 1000000);
  // The seed differs from those of the other corpus writers.
  Rng rng{0x2545f4914f6cdd1dull};
  // The empty name comes first, so the root exists before its subdirectories. mkdir results are
  // not checked.
  for (const char* dir : {"", "/docs", "/logs", "/tables", "/src"}) mkdir((root + dir).c_str(), 0755);
  uint64_t clock = 0;
  // A quarter of each kind, spread over files of different sizes.
  for (int i = 0; i < 8; ++i) writeFile(root + "/docs/chapter" + std::to_string(i) + ".txt", prose(rng, total / 32));
  // Four log files of a sixteenth each make up a quarter, 3,750,000 bytes each at 60 MB.
  for (int i = 0; i < 4; ++i) writeFile(root + "/logs/events-" + std::to_string(i) + ".jsonl", jsonLines(rng, total / 16, clock));
  for (int i = 0; i < 4; ++i) writeFile(root + "/tables/orders-" + std::to_string(i) + ".csv", csv(rng, total / 16));
  // A hundred sources of a four-hundredth each make up a quarter, 150,000 bytes each at 60 MB.
  for (int i = 0; i < 100; ++i) writeFile(root + "/src/module" + std::to_string(i) + ".cpp", source(rng, total / 400, i));
  return 0;
}
