// format-sniffer: prints a JSON verdict on the kind of each file named on the
// command line, judged by its leading bytes. Every failure is silent; the
// caller learns of it from the exit status alone.

#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "classify.h"

namespace format_sniffer {
namespace {

constexpr int kMaxInputs = 128;

bool sameFileState(const struct stat& before, const struct stat& after) {
  return before.st_dev == after.st_dev && before.st_ino == after.st_ino && before.st_size == after.st_size &&
         before.st_mtim.tv_sec == after.st_mtim.tv_sec && before.st_mtim.tv_nsec == after.st_mtim.tv_nsec &&
         before.st_ctim.tv_sec == after.st_ctim.tv_sec && before.st_ctim.tv_nsec == after.st_ctim.tv_nsec;
}

// `sizeTotal` bounds the sizes of all inputs together to what a signed 64-bit
// sum holds.
bool examineOpenInput(int fd, int64_t& sizeTotal, Verdict& verdict) {
  struct stat first;
  if (fstat(fd, &first) != 0 || !S_ISREG(first.st_mode)) return false;
  if (first.st_size < 0 || first.st_size > INT64_MAX - sizeTotal) return false;
  sizeTotal += first.st_size;

  static unsigned char head[kHeadSize];
  const ssize_t headLength = pread(fd, head, sizeof head, 0);
  if (headLength < 0) return false;
  verdict = classify(fd, first.st_size, head, static_cast<size_t>(headLength));

  // A verdict on a file that changed meanwhile may describe neither state.
  struct stat second;
  return fstat(fd, &second) == 0 && sameFileState(first, second);
}

bool examineInput(const char* path, int64_t& sizeTotal, Verdict& verdict) {
  // Non-blocking so that a FIFO does not wait for a writer before it is
  // refused as not a regular file.
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool examined = examineOpenInput(fd, sizeTotal, verdict);
  close(fd);
  return examined;
}

int run(int pathCount, char** paths) {
  if (pathCount < 1 || pathCount > kMaxInputs) return 1;
  fputs("{\"version\":1,\"inputs\":[", stdout);
  int64_t sizeTotal = 0;
  for (int index = 0; index < pathCount; ++index) {
    Verdict verdict;
    // The objects printed so far still reach the caller when exit flushes.
    if (!examineInput(paths[index], sizeTotal, verdict)) return 1;
    printf("%s{\"index\":%d,\"kind\":\"%s\",\"basis\":\"%s\"}", index == 0 ? "" : ",", index, verdict.kind,
           verdict.basis);
  }
  fputs("]}\n", stdout);
  return fflush(stdout) != 0 || ferror(stdout) ? 1 : 0;
}

}  // namespace
}  // namespace format_sniffer

int main(int argc, char** argv) {
  // A reader that went away must end the run with status 1, not a signal.
  signal(SIGPIPE, SIG_IGN);
  return format_sniffer::run(argc - 1, argc > 0 ? argv + 1 : argv);
}
