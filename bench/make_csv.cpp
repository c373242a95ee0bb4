// Writes a deterministic set of CSV tables of web-shop orders sharing one
// header: increasing ids and timestamps, customers (some quoted, holding
// the delimiter or doubled quotes), countries, SKUs, quantities, prices,
// statuses and a mostly empty free-text note. The tables are cut at about
// 25 MB each, since a table above 64 MiB is never stored by columns.
// Usage: make_csv DIRECTORY [MEGABYTES]   (default 100, that is 100,000,000 bytes)
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "corpus_writing.h"

namespace {

using corpus::Rng;

const char* const kFirst[] = {"Anna", "Jörg", "Mikko", "Priya", "Wei", "Chloé", "Olu", "Sam", "Zoë", "Ivan"};
// The doubled quote in one last name is valid only inside a quoted field. The row writer keeps it
// out of unquoted ones.
const char* const kLast[] = {"Smith", "Müller", "Virtanen", "Rao", "Zhang", "Martin", "Okafor", "Lee", "O\"\"Brien",
                             "Petrov"};
// Repeated entries weight the draws: US comes up three times in thirteen, and paid three times in
// eight statuses.
const char* const kCountries[] = {"DE", "FI", "IN", "CN", "FR", "NG", "US", "GB", "SE", "RU", "US", "US", "DE"};
const char* const kStatus[] = {"paid", "paid", "paid", "shipped", "shipped", "delivered", "refunded", "cancelled"};
const char* const kNotes[] = {"leave at the door", "gift, wrap please", "call before delivery", "fragile",
                              "second attempt", "invoice to \"\"accounts\"\""};
constexpr uint64_t kTableBytes = 25000000;

// The array size is deduced, so every entry of any list is equally likely.
template <size_t N>
const char* pick(Rng& rng, const char* const (&list)[N]) {
  return list[rng.below(N)];
}

void row(std::string& out, Rng& rng, uint64_t id, uint64_t& seconds) {
  // The clock carries over across rows and tables, so timestamps only grow, by 0 to 39 seconds per
  // row.
  seconds += rng.below(40);
  char stamp[32];
  // A month is 2,419,200 seconds, that is 28 days, which matches the day count, and months wrap
  // after twelve. For example, seconds 90061 prints as 2026-01-02 01:01:01.
  std::snprintf(stamp, sizeof stamp, "2026-%02llu-%02llu %02llu:%02llu:%02llu",
                static_cast<unsigned long long>(1 + seconds / 2419200 % 12),
                static_cast<unsigned long long>(1 + seconds / 86400 % 28),
                static_cast<unsigned long long>(seconds / 3600 % 24),
                static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60));
  out += std::to_string(id) + "," + stamp + ",";
  // One customer in three is written quoted as Last, First, so the field contains the delimiter.
  const bool quoted = rng.below(3) == 0;
  if (quoted) {
    out += "\"" + std::string(pick(rng, kLast)) + ", " + pick(rng, kFirst) + "\"";
  } else {
    const char* last = pick(rng, kLast);
    // Unquoted names swap the last name that has a doubled quote for Lee, so an unquoted field
    // never holds a quote character.
    out += std::string(pick(rng, kFirst)) + " " + (last[1] == '"' ? "Lee" : last);
  }
  out += std::string(",") + pick(rng, kCountries) + ",SKU-" + std::to_string(10000 + rng.below(3000)) + "," +
         std::to_string(1 + rng.below(rng.below(4) == 0 ? 20 : 3)) + ",";
  out += std::to_string(rng.below(500)) + "." + std::to_string(10 + rng.below(90)) + "," + pick(rng, kStatus) + ",";
  // One row in ten has a quoted note. Every other row ends with an empty field after the last
  // comma.
  if (rng.below(10) == 0) out += "\"" + std::string(pick(rng, kNotes)) + "\"";
  out += "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_csv DIRECTORY [MEGABYTES]\n");
    return 2;
  }
  const std::string directory = argv[1];
  // Each MEGABYTE counts as 1,000,000 bytes.
  const uint64_t total = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 100) * 1000000;
  ::mkdir(directory.c_str(), 0755);
  const std::string header = "order_id,created,customer,country,sku,quantity,price,status,note\n";
  Rng rng{0x9E3779B97F4A7C15ULL};
  uint64_t written = 0;
  uint64_t id = 100000;
  uint64_t seconds = 0;
  for (int table = 1; written < total; ++table) {
    std::string text = header;
    while (text.size() < kTableBytes && written + text.size() < total) row(text, rng, id++, seconds);
    const std::string path = directory + "/orders-" + std::to_string(table) + ".csv";
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr || std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fclose(file) != 0) {
      std::perror(path.c_str());
      return 1;
    }
    // Headers count towards the total.
    written += text.size();
  }
  return 0;
}
