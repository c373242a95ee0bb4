// Lists an archive whose manifest holds a million files and a million
// chunks: writes it to a temporary file, then times the member table and
// both list reports (written to /dev/null), and prints the budget's peak.
// Usage: bench_member_table [ENTRIES]
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench_support.h"
#include "container/archive_format.h"
#include "read/list_command.h"

using namespace vex;
using bench::Clock;
using bench::millisecondsSince;

int main(int argc, char** argv) {
  SystemIo io = SystemIo::posix();
  const size_t entries = argc > 1 ? std::stoul(argv[1]) : 1000000;
  char path[] = "/tmp/vex-member-table-bench-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return std::perror("mkstemp"), 1;
  std::string manifest = bench::millionEntryManifest(entries);
  if (!io.writeAll(fd, kArchiveHeader).ok() || !io.writeAll(fd, manifest).ok() ||
      !writeTrailer(io, fd, manifest).ok()) {
    return std::printf("writing the archive failed\n"), 1;
  }
  ::close(fd);
  std::printf("archive: %zu files, %zu chunks, manifest %zu bytes\n", entries, entries, manifest.size());

  ReadOptions options;
  options.entryLimit = entries;
  auto start = Clock::now();
  Result<MemberListing> listing = listArchive(io, path, options);
  ::unlink(path);
  if (!listing.ok()) return std::printf("list failed: %s\n", errorName(listing.error()).data()), 1;
  std::printf("member table: %.1f ms, budget peak %.1f MiB, held after %.1f MiB\n", millisecondsSince(start),
              listing->ownedBudget->memoryPeak() / 1048576.0, listing->ownedBudget->memoryUsed() / 1048576.0);

  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  for (bool json : {false, true}) {
    FdWriter out(null);
    start = Clock::now();
    Status written = json ? writeListReportJson(*listing, out) : writeListReportText(*listing, out);
    if (written.ok()) written = out.flush();
    std::printf("%s report: %.1f ms (%s)\n", json ? "JSON" : "text", millisecondsSince(start),
                written.ok() ? "ok" : errorName(written.error()).data());
  }
  ::close(null);
  return 0;
}
