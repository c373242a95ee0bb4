// Writes a deterministic JSON-lines file of service logs: increasing
// timestamps, a handful of line shapes (optional members, members in another
// order, nested objects and arrays), request ids, latencies and sizes in
// several number forms, user names with unicode escapes and raw UTF-8, and
// free-text messages.
// Usage: make_jsonl FILE [MEGABYTES]   (default 100, that is 100,000,000 bytes)
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "corpus_writing.h"

namespace {

using corpus::Rng;

const char* const kServices[] = {"api-gateway", "auth", "billing", "search", "catalog", "checkout", "mailer"};
// Repeated entries weight the draws: half of the levels are info, and half of the methods are GET.
const char* const kLevels[] = {"info", "info", "info", "info", "debug", "debug", "warn", "error"};
const char* const kMethods[] = {"GET", "GET", "GET", "POST", "PUT", "DELETE"};
const char* const kRoutes[] = {"/v1/items", "/v1/items/{id}", "/v1/cart", "/v1/login", "/v1/search", "/v2/orders",
                               "/v2/orders/{id}/lines", "/health"};
// Some names carry JSON unicode escapes, written with a backslash, and others carry raw UTF-8
// bytes, so both forms appear in the output.
const char* const kNames[] = {"J\\u00f6rg", "Zo\xC3\xAB", "Ana", "Mikko", "\\u6771\\u4eac user", "Chlo\\u00e9",
                              "Olu", "Priya", "Se\xC3\xB1or X", "Wei"};
const char* const kWords[] = {"request", "served", "cache", "miss", "hit", "retry", "upstream", "timeout", "token",
                              "refreshed", "user", "order", "created", "payment", "declined", "slow", "query",
                              "index", "rebuilt", "connection", "reset", "by", "peer", "the", "for", "in", "of"};
const char* const kAgents[] = {"Mozilla/5.0 (X11; Linux x86_64)", "curl/8.5.0", "okhttp/4.12.0",
                               "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X)"};

// The array size is deduced, so every entry of a list is equally likely.
template <size_t N>
const char* pick(Rng& rng, const char* const (&list)[N]) {
  return list[rng.below(N)];
}

// Digits are lower-case hex, one draw per digit.
void hex(std::string& out, Rng& rng, int digits) {
  static const char kDigits[] = "0123456789abcdef";
  for (int i = 0; i < digits; ++i) out += kDigits[rng.below(16)];
}

// The value is written with its surrounding quotes. The day of December runs from 1 to 28 and
// wraps, so 90061500 ms prints as 2026-12-02T01:01:01.500Z.
void timestamp(std::string& out, uint64_t ms) {
  char text[40];
  const uint64_t seconds = ms / 1000;
  std::snprintf(text, sizeof text, "\"2026-12-%02lluT%02llu:%02llu:%02llu.%03lluZ\"",
                static_cast<unsigned long long>(1 + seconds / 86400 % 28),
                static_cast<unsigned long long>(seconds / 3600 % 24),
                static_cast<unsigned long long>(seconds / 60 % 60), static_cast<unsigned long long>(seconds % 60),
                static_cast<unsigned long long>(ms % 1000));
  out += text;
}

void message(std::string& out, Rng& rng) {
  // A message has two to eight words, with single spaces between them and none at either end.
  const uint64_t words = 2 + rng.below(7);
  for (uint64_t i = 0; i < words; ++i) {
    if (i > 0) out += ' ';
    out += pick(rng, kWords);
  }
}

void number(std::string& out, Rng& rng) {
  // Six forms are equally likely: a small integer, a decimal with an unpadded fraction (7 gives
  // 12.7), a negative half, a mantissa with e, a decimal with a negative E exponent, and zero.
  switch (rng.below(6)) {
    case 0: out += std::to_string(rng.below(100)); break;
    case 1: out += std::to_string(rng.below(5000)) + "." + std::to_string(rng.below(1000)); break;
    case 2: out += "-" + std::to_string(rng.below(50)) + ".5"; break;
    case 3: out += std::to_string(1 + rng.below(9)) + "e" + std::to_string(rng.below(12)); break;
    case 4: out += std::to_string(1 + rng.below(9)) + "." + std::to_string(rng.below(100)) + "E-" +
                   std::to_string(1 + rng.below(9));
      break;
    default: out += "0"; break;
  }
}

// The level is drawn before the shape, and each branch draws in a fixed order, which keeps the
// file identical from run to run.
void line(std::string& out, Rng& rng, uint64_t ms) {
  const char* level = pick(rng, kLevels);
  // Shapes 0 to 5 are requests, and three in ten lines overall also carry a user object. Shapes 6
  // to 8 are messages, and 9 is a batch.
  const uint64_t shape = rng.below(10);
  out += "{\"ts\":";
  timestamp(out, ms);
  out += ",\"level\":\"";
  out += level;
  out += "\",\"service\":\"";
  out += pick(rng, kServices);
  out += "\",\"trace_id\":\"";
  hex(out, rng, 16);
  out += "\"";
  if (shape < 6) {
    out += ",\"http\":{\"method\":\"";
    out += pick(rng, kMethods);
    out += "\",\"route\":\"";
    out += pick(rng, kRoutes);
    out += "\",\"status\":";
    // One status in twenty is 500 to 503. Otherwise the status is 200 plus a value from 0 to 4
    // multiplied by a flag that is true one time in three, so most are 200 and 201 to 204 appear
    // only when the flag is set.
    out += std::to_string(rng.below(20) == 0 ? 500 + rng.below(4) : 200 + rng.below(5) * (rng.below(3) == 0));
    out += ",\"bytes\":";
    out += std::to_string(rng.below(200000));
    out += "},\"latency_ms\":";
    number(out, rng);
    if (shape < 3) {
      out += ",\"user\":{\"id\":";
      out += std::to_string(10000 + rng.below(90000));
      out += ",\"name\":\"";
      out += pick(rng, kNames);
      out += "\",\"roles\":[\"reader\"";
      // One user in four also has the admin role.
      if (rng.below(4) == 0) out += ",\"admin\"";
      out += "]}";
    }
    out += ",\"agent\":\"";
    out += pick(rng, kAgents);
    out += "\"";
  } else if (shape < 9) {
    out += ",\"msg\":\"";
    message(out, rng);
    out += "\",\"attempt\":";
    out += std::to_string(1 + rng.below(3));
    out += ",\"ok\":";
    out += rng.below(8) == 0 ? "false" : "true";
  } else {
    // Another order, blanks after the separators, an array of objects.
    out += ", \"msg\": \"batch done\", \"items\": [";
    // Each batch has one to three items.
    const uint64_t items = 1 + rng.below(3);
    for (uint64_t i = 0; i < items; ++i) {
      if (i > 0) out += ", ";
      out += "{\"sku\": \"SKU-";
      hex(out, rng, 6);
      out += "\", \"qty\": ";
      out += std::to_string(1 + rng.below(5));
      out += ", \"price\": ";
      out += std::to_string(rng.below(300)) + "." + std::to_string(10 + rng.below(90));
      out += "}";
    }
    out += "], \"note\": null";
  }
  out += "}\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: make_jsonl FILE [MEGABYTES]\n");
    return 2;
  }
  // MEGABYTES is read with atof, so fractions work: 0.5 writes about 500,000 bytes.
  const uint64_t size = static_cast<uint64_t>(argc > 2 ? std::atof(argv[2]) * 1e6 : 100e6);
  FILE* file = std::fopen(argv[1], "wb");
  if (file == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  Rng rng{0x9E3779B97F4A7C15ull};
  std::string out;
  uint64_t written = 0;
  // The start is reduced modulo 28 days of milliseconds, the period of the printed day, so the
  // first line falls inside that cycle.
  uint64_t ms = 1765580000000ull % (86400000ull * 28);
  while (written < size) {
    out.clear();
    // Lines are built a thousand at a time and written in one call. Each line advances the clock
    // by 0 to 39 ms.
    for (int i = 0; i < 1000; ++i) {
      ms += rng.below(40);
      line(out, rng, ms);
    }
    // The file ends on a whole line, just past the size.
    if (std::fwrite(out.data(), 1, out.size(), file) != out.size()) {
      std::perror(argv[1]);
      return 1;
    }
    // The size is checked only between batches, so the file can exceed it by up to a thousand
    // lines.
    written += out.size();
  }
  // Closing is also checked, because buffered data is written out at close and can fail there.
  if (std::fclose(file) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
