// make-envelope INNER OUTPUT: wraps the file INNER in a password envelope,
// the password read from standard input (without a final line feed). For
// tests and benchmarks only; streams, so inners of any size fit.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "envelope_maker.h"

namespace {

bool readChunk(int fd, std::string& chunk) {
  chunk.resize(vex::envelope::kRecordText);
  size_t have = 0;
  while (have < chunk.size()) {
    ssize_t got = read(fd, chunk.data() + have, chunk.size() - have);
    if (got < 0) return false;
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  chunk.resize(have);
  return true;
}

bool writeAll(FILE* out, const std::string& bytes) { return fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: make-envelope INNER OUTPUT < password\n";
    return 2;
  }
  std::string password(std::istreambuf_iterator<char>(std::cin), {});
  int in = open(argv[1], O_RDONLY | O_CLOEXEC);
  FILE* out = fopen(argv[2], "wbx");
  if (in < 0 || out == nullptr) {
    std::cerr << "make-envelope: cannot open the inner or create the output\n";
    return 1;
  }
  vex::testing::EnvelopeWriter writer(vex::testing::deriveTestKey(password));
  bool ok = writeAll(out, writer.header()) && writeAll(out, writer.record({}, vex::envelope::kTagMessage));
  std::string chunk, next;
  ok = ok && readChunk(in, chunk);
  while (ok && !chunk.empty()) {
    ok = readChunk(in, next) && writeAll(out, writer.record(chunk, vex::envelope::kTagMessage));
    chunk.swap(next);
  }
  ok = ok && writeAll(out, writer.record({}, vex::envelope::kTagFinal));
  ok = fclose(out) == 0 && ok;
  close(in);
  if (!ok) {
    std::cerr << "make-envelope: writing failed\n";
    return 1;
  }
  return 0;
}
