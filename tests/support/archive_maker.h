#pragma once
// Hand-made archives and binary manifests for the tests, built
// byte by byte from the format and digested with an independent SHA-256.
#include <cstdint>
#include <string>
#include <string_view>

namespace vex::testing {

// SHA-256 by the system's crypto library, as 32 raw bytes.
std::string referenceSha256(std::string_view data);
std::string toHex(std::string_view bytes);

enum class MadeTrailer { Short, Medium, Long, LegacyShort, LegacyMedium, LegacyMediumLong, LegacyLong };

// The trailer of `manifest` in the given form, written out field by field.
std::string makeTrailer(std::string_view manifest, MadeTrailer form);
// Header, payload, manifest and trailer.
std::string makeArchive(std::string_view payload, std::string_view manifest, MadeTrailer form);

// A binary manifest under construction.
class ManifestBytes {
 public:
  explicit ManifestBytes(std::string_view magic = "VM") : bytes_(magic) {}
  ManifestBytes& varint(uint64_t value);
  ManifestBytes& byte(uint8_t value);
  ManifestBytes& raw(std::string_view bytes);
  // Length-prefixed.
  ManifestBytes& text(std::string_view bytes);
  // The bytes so far; each reading notes them as a manifest fixture.
  const std::string& bytes() const;

 private:
  std::string bytes_;
};

}  // namespace vex::testing
