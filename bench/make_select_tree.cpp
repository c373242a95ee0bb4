// Writes a deterministic tree of many small entries for selection benchmarks:
// DIR/pNN/mNN (TOPS x 25 directories), each holding 50 small text files
// fNN.EXT (a few hundred bytes, so that walking and naming cost more than
// compressing) and one relative link "ln" to a file of its own directory or
// of a sibling directory. Names are short, so that thousands of them fit on
// one command line. Usage: make_select_tree DIR [TOPS]   (default 40: 52,041
// entries with DIR itself)
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "corpus_writing.h"

namespace {

using corpus::Rng;
using corpus::writeFile;

const char* kWords[] = {"select", "pattern", "exclude", "include", "member", "path", "walk", "entry",
                        "the",    "of",      "and",     "to",      "a",      "in",   "is",   "tree"};
constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);
const char* kExtensions[] = {"c", "h", "txt", "log", "json", "md"};

std::string text(Rng& rng, size_t bytes) {
  std::string out;
  while (out.size() < bytes) {
    out += kWords[rng.below(kWordCount)];
    out += rng.below(10) == 0 ? ".\n" : " ";
  }
  return out;
}

std::string twoDigits(unsigned n) {
  char name[8];
  std::snprintf(name, sizeof name, "%02u", n);
  return name;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_select_tree DIR [TOPS]\n");
    return 2;
  }
  const std::string root = argv[1];
  const unsigned tops = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 40;
  constexpr unsigned kMiddles = 25, kFiles = 50;
  Rng rng{0x5851f42d4c957f2dull};
  if (mkdir(root.c_str(), 0755) != 0) {
    std::perror(root.c_str());
    return 1;
  }
  for (unsigned p = 0; p < tops; ++p) {
    const std::string top = root + "/p" + twoDigits(p);
    mkdir(top.c_str(), 0755);
    for (unsigned m = 0; m < kMiddles; ++m) {
      const std::string dir = top + "/m" + twoDigits(m);
      mkdir(dir.c_str(), 0755);
      for (unsigned f = 0; f < kFiles; ++f) {
        writeFile(dir + "/f" + twoDigits(f) + "." + kExtensions[f % 6], text(rng, 100 + rng.below(300)));
      }
      // Most links stay in their directory; every fifth reaches a sibling's.
      const unsigned f = static_cast<unsigned>(rng.below(kFiles));
      std::string target = "f" + twoDigits(f) + "." + kExtensions[f % 6];
      if (m % 5 == 4) target = "../m" + twoDigits((m + 1) % kMiddles) + "/" + target;
      if (symlink(target.c_str(), (dir + "/ln").c_str()) != 0) {
        std::perror((dir + "/ln").c_str());
        return 1;
      }
    }
  }
  return 0;
}
