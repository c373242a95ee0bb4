// Writes the deterministic benchmark corpus: many small text files, large
// incompressible and compressible binaries, JSON lines and CSV.
// Usage: make_corpus DIR [SCALE_PERCENT]
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <vector>

#include "corpus_writing.h"

namespace {

using corpus::Rng;
using corpus::writeFile;

const char* kWords[] = {"archive", "stream", "chunk", "manifest", "digest", "worker", "budget", "member",
                        "directory", "payload", "encode", "decode", "verify", "publish", "stage", "the",
                        "of", "and", "to", "a", "in", "is", "that", "for", "it", "with", "as", "on"};
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);

// Words are joined by a space, or about one time in twelve by a full stop and newline, until the
// text reaches the size. It is then cut to exactly that size, which can split the last word. The
// 16 spare bytes cover the overshoot, since the longest word plus its separator is 11 bytes.
std::string text(Rng& rng, size_t bytes) {
  std::string out;
  out.reserve(bytes + 16);
  while (out.size() < bytes) {
    out += kWords[rng.below(kWordCount)];
    out += rng.below(12) == 0 ? ".\n" : " ";
  }
  out.resize(bytes);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_corpus DIR [SCALE_PERCENT]\n");
    return 2;
  }
  std::string root = argv[1];
  // SCALE_PERCENT is divided by 100, so 50 halves every size below: 10,000 small files and
  // 15,000,000-byte random files.
  double scale = argc > 2 ? std::atof(argv[2]) / 100.0 : 1.0;
  // One fixed seed, with every draw made in a fixed order, gives the same output on every run at
  // the same scale. Changing any draw changes every file written after it.
  Rng rng{0x9e3779b97f4a7c15ull};
  mkdir(root.c_str(), 0755);

  // About 100 MB of small text files in a few hundred directories.
  size_t smallFiles = static_cast<size_t>(20000 * scale);
  for (size_t i = 0; i < smallFiles; ++i) {
    // Each directory holds a hundred files, so file 250 goes to text/d2. A directory is made at
    // its first file, and mkdir results are not checked.
    std::string dir = root + "/text/d" + std::to_string(i / 100);
    if (i % 100 == 0) {
      mkdir((root + "/text").c_str(), 0755);
      mkdir(dir.c_str(), 0755);
    }
    // Sizes run from 1024 to 9215 bytes, about 5 KiB on average, so full scale gives about 100 MB.
    writeFile(dir + "/note" + std::to_string(i) + ".txt", text(rng, 1024 + rng.below(8192)));
  }

  mkdir((root + "/bin").c_str(), 0755);
  // Three incompressible files.
  for (int i = 0; i < 3; ++i) {
    std::string data(static_cast<size_t>(30e6 * scale), '\0');
    // Each draw fills eight bytes, lowest byte first. If the size is not a multiple of eight, the
    // last bytes stay zero.
    for (size_t j = 0; j + 8 <= data.size(); j += 8) {
      uint64_t v = rng.next();
      for (int k = 0; k < 8; ++k) data[j + k] = static_cast<char>(v >> (8 * k));
    }
    writeFile(root + "/bin/random" + std::to_string(i) + ".bin", data);
  }
  // Two compressible binaries: records with small varying fields.
  for (int i = 0; i < 2; ++i) {
    std::string data;
    size_t size = static_cast<size_t>(50e6 * scale);
    data.reserve(size);
    while (data.size() < size) {
      // Each record is 64 bytes: a value below 1000 in the first eight bytes, one of four values
      // at byte 16, and zeros elsewhere. The resize below trims any partial last record.
      char record[64] = {};
      uint64_t v = rng.below(1000);
      for (int k = 0; k < 8; ++k) record[k] = static_cast<char>(v >> (8 * k));
      record[16] = static_cast<char>(rng.below(4));
      data.append(record, sizeof(record));
    }
    data.resize(size);
    writeFile(root + "/bin/records" + std::to_string(i) + ".dat", data);
  }

  mkdir((root + "/data").c_str(), 0755);
  // JSON lines.
  {
    std::string out;
    size_t size = static_cast<size_t>(60e6 * scale);
    out.reserve(size + 256);
    // The loop stops only after the line that reaches the size, so the file ends on a whole line
    // slightly past it.
    for (uint64_t n = 0; out.size() < size; ++n) {
      out += "{\"id\":" + std::to_string(n) + ",\"user\":\"u" + std::to_string(rng.below(5000)) +
             "\",\"event\":\"" + kWords[rng.below(kWordCount)] + "\",\"ok\":" + (rng.below(10) ? "true" : "false") +
             ",\"latency_ms\":" + std::to_string(rng.below(2000)) + ",\"note\":\"" + text(rng, rng.below(40)) +
             "\"}\n";
    }
    writeFile(root + "/data/events.jsonl", out);
  }
  // CSV.
  {
    std::string out = "id,city,amount,category,flag\n";
    size_t size = static_cast<size_t>(50e6 * scale);
    out.reserve(size + 128);
    for (uint64_t n = 0; out.size() < size; ++n) {
      // The fraction is not padded: a draw of 7 gives, for example, 1234.7.
      out += std::to_string(n) + ",city" + std::to_string(rng.below(300)) + "," + std::to_string(rng.below(100000)) +
             "." + std::to_string(rng.below(100)) + "," + kWords[rng.below(kWordCount)] + "," +
             std::to_string(rng.below(2)) + "\n";
    }
    writeFile(root + "/data/table.csv", out);
  }
  return 0;
}
