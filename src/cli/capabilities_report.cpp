#include "cli/capabilities_report.h"

#include <sodium.h>

#include <initializer_list>
#include <string>

#include "cli/reports_catalogue.h"
#include "core/build_info.h"
#include "core/json_writer.h"

namespace vex {
namespace {

Status writeWords(JsonWriter& json, std::string_view key, std::initializer_list<std::string_view> words) {
  VEX_TRY(json.key(key));
  VEX_TRY(json.openArray(kJsonSpaced));
  for (std::string_view word : words) VEX_TRY(json.word(word));
  return json.close();
}

Status writeNumbers(JsonWriter& json, std::string_view key, std::initializer_list<uint64_t> numbers) {
  VEX_TRY(json.key(key));
  VEX_TRY(json.openArray(kJsonSpaced));
  for (uint64_t number : numbers) VEX_TRY(json.number(number));
  return json.close();
}

Status writeJson(ByteWriter& out, const BuildFacts& facts) {
  JsonWriter json(out);
  VEX_TRY(json.openObject());
  VEX_TRY(json.word("schema", "vex.capabilities.v1"));
  VEX_TRY(json.word("edition", "basic"));
  VEX_TRY(json.key("encryption"));
  VEX_TRY(json.openObject());
  VEX_TRY(json.boolean("available", true));
  VEX_TRY(writeNumbers(json, "read_versions", {1}));
  VEX_TRY(writeNumbers(json, "write_versions", {}));
  VEX_TRY(writeNumbers(json, "suite_ids", {1}));
  VEX_TRY(json.boolean("internal_metadata_protected", true));
  VEX_TRY(json.boolean("read_require_encryption", true));
  VEX_TRY(writeWords(json, "password_sources", {"terminal", "fd", "stdin"}));
  VEX_TRY(json.boolean("encrypted_unpack_requires_new_destination", true));
  VEX_TRY(json.boolean("encrypted_unpack_overwrite", false));
  VEX_TRY(json.boolean("legacy_receipts_with_encryption", false));
  VEX_TRY(json.boolean("private_plaintext_temporary_storage", true));
  VEX_TRY(json.number("default_entry_limit", 1000000));
  VEX_TRY(json.close());
  VEX_TRY(json.key("listing"));
  VEX_TRY(json.openObject());
  VEX_TRY(json.word("schema", "vex.list.v1"));
  VEX_TRY(json.word("payload_integrity", "not_checked"));
  VEX_TRY(json.boolean("encrypted_listing_after_authentication", true));
  VEX_TRY(json.close());
  VEX_TRY(json.key("fidelity"));
  VEX_TRY(json.openObject());
  VEX_TRY(writeNumbers(json, "entry_representation", {1, 3}));
  VEX_TRY(json.boolean("symlinks", true));
  VEX_TRY(json.boolean("literal_zero_metadata", true));
  VEX_TRY(json.word("special_mode_bits", "rejected-without-consent"));
  VEX_TRY(writeWords(json, "allow_metadata_loss", {"acl", "xattr", "capability", "special-mode-bits"}));
  VEX_TRY(json.close());
  VEX_TRY(json.key("decoders"));
  VEX_TRY(json.openObject());
  VEX_TRY(writeWords(json, "native", {"zstd", "lzma"}));
  VEX_TRY(writeWords(json, "external_on_path", {}));
  VEX_TRY(writeWords(json, "bundled_helpers", {"xz", "brotli", "zstd"}));
  VEX_TRY(json.key("optional_legacy_restore"));
  VEX_TRY(json.openObject(kJsonSpaced));
  VEX_TRY(json.word("decoder", "mcm"));
  VEX_TRY(json.word("source", "bundled"));
  VEX_TRY(json.boolean("creation_available", false));
  VEX_TRY(json.close());
  VEX_TRY(json.word("progress_schema", "vex.progress.v1"));
  VEX_TRY(writeNumbers(json, "cancellation_exit_codes", {130, 143}));
  VEX_TRY(json.close());
  VEX_TRY(json.key("ultrafast"));
  VEX_TRY(json.openObject());
  VEX_TRY(json.boolean("supported", true));
  VEX_TRY(json.word("qualification_status", "redline-candidate"));
  VEX_TRY(json.word("recipe", "ultrafast.v1"));
  VEX_TRY(json.word("recipe_sha256", kUltrafastRecipeSha256));
  VEX_TRY(json.number("encoder_level_signed", 1));
  VEX_TRY(json.number("default_chunk_size_bytes", 4194304));
  VEX_TRY(json.number("max_effective_workers", 8));
  VEX_TRY(json.word("default_workers", "auto"));
  VEX_TRY(json.key("chunk_size_bytes"));
  VEX_TRY(json.openObject(kJsonSpaced));
  VEX_TRY(json.number("min", 65536));
  VEX_TRY(json.number("max", 8388608));
  VEX_TRY(json.boolean("power_of_two", true));
  VEX_TRY(json.close());
  VEX_TRY(writeWords(json, "metadata_profiles", {"exact"}));
  VEX_TRY(json.close());
  VEX_TRY(json.key("build_info"));
  VEX_TRY(json.openObject());
  VEX_TRY(json.word("product", facts.product));
  VEX_TRY(json.word("version", facts.version));
  VEX_TRY(json.word("source_revision", facts.sourceRevision));
  VEX_TRY(json.word("build_mode", facts.buildMode));
  VEX_TRY(json.word("crypto_dependency", std::string("libsodium ") + sodium_version_string()));
  VEX_TRY(json.close());
  return json.finish();
}

Status writeText(ByteWriter& out, const BuildFacts& facts) {
  VEX_TRY(out.write(
      "encryption.available: true\n"
      "encryption.read_versions: [1]\n"
      "edition: basic\n"
      "encryption.write_versions: []\n"
      "encryption.suite_ids: [1]\n"
      "encryption.password_sources: [terminal, fd, stdin]\n"
      "encryption.encrypted_unpack_requires_new_destination: true\n"
      "encryption.encrypted_unpack_overwrite: false\n"
      "encryption.legacy_receipts_with_encryption: false\n"
      "encryption.private_plaintext_temporary_storage: true\n"
      "listing.schema: vex.list.v1\n"
      "listing.encrypted_listing_after_authentication: true\n"
      "fidelity.entry_representation: [1, 3]\n"
      "fidelity.symlinks: true\n"
      "fidelity.allow_metadata_loss: [acl, xattr, capability, special-mode-bits]\n"
      "decoders.external_on_path: []\n"
      "decoders.bundled_helpers: [xz, brotli, zstd]\n"
      "decoders.optional_legacy_restore: bundled mcm (creation unavailable)\n"
      "progress.schema: vex.progress.v1\n"
      "cancellation.exit_codes: [130, 143]\n"
      "ultrafast.supported: true\n"
      "ultrafast.qualification_status: redline-candidate\n"
      "ultrafast.recipe: ultrafast.v1\n"
      "ultrafast.recipe_sha256: "));
  VEX_TRY(out.write(kUltrafastRecipeSha256));
  VEX_TRY(out.write(
      "\n"
      "ultrafast.encoder_level_signed: 1\n"
      "ultrafast.default_chunk_size_bytes: 4194304\n"
      "ultrafast.max_effective_workers: 8\n"
      "ultrafast.default_workers: auto\n"
      "ultrafast.chunk_size_bytes: 65536..8388608 power-of-two\n"
      "ultrafast.metadata_profiles: [exact]\n"
      "product: "));
  VEX_TRY(out.write(facts.product));
  VEX_TRY(out.writeByte(' '));
  VEX_TRY(out.write(facts.version));
  VEX_TRY(out.write("\nsource_revision: "));
  VEX_TRY(out.write(facts.sourceRevision));
  VEX_TRY(out.write("\ncrypto_dependency: libsodium "));
  VEX_TRY(out.write(sodium_version_string()));
  return out.writeByte('\n');
}

}  // namespace

BuildFacts currentBuildFacts() { return BuildFacts{kProductName, kVersion, kSourceRevision, kBuildMode}; }

Status writeCapabilities(ByteWriter& out, const BuildFacts& facts, bool json) {
  return json ? writeJson(out, facts) : writeText(out, facts);
}

}  // namespace vex
