#include "cli/capabilities_report.h"

#include <sodium.h>

#include "cli/reports_catalogue.h"
#include "core/build_info.h"

namespace vex {
namespace {

Status writeJson(ByteWriter& out, const BuildFacts& facts) {
  VEX_TRY(out.write(
      "{\n"
      "  \"schema\": \"vex.capabilities.v1\",\n"
      "  \"edition\": \"basic\",\n"
      "  \"encryption\": {\n"
      "    \"available\": true,\n"
      "    \"read_versions\": [1],\n"
      "    \"write_versions\": [],\n"
      "    \"suite_ids\": [1],\n"
      "    \"internal_metadata_protected\": true,\n"
      "    \"read_require_encryption\": true,\n"
      "    \"password_sources\": [\"terminal\", \"fd\", \"stdin\"],\n"
      "    \"encrypted_unpack_requires_new_destination\": true,\n"
      "    \"encrypted_unpack_overwrite\": false,\n"
      "    \"legacy_receipts_with_encryption\": false,\n"
      "    \"private_plaintext_temporary_storage\": true,\n"
      "    \"default_entry_limit\": 1000000\n"
      "  },\n"
      "  \"listing\": {\n"
      "    \"schema\": \"vex.list.v1\",\n"
      "    \"payload_integrity\": \"not_checked\",\n"
      "    \"encrypted_listing_after_authentication\": true\n"
      "  },\n"
      "  \"fidelity\": {\n"
      "    \"entry_representation\": [1, 3],\n"
      "    \"symlinks\": true,\n"
      "    \"literal_zero_metadata\": true,\n"
      "    \"special_mode_bits\": \"rejected-without-consent\",\n"
      "    \"allow_metadata_loss\": [\"acl\", \"xattr\", \"capability\", \"special-mode-bits\"]\n"
      "  },\n"
      "  \"decoders\": {\n"
      "    \"native\": [\"zstd\", \"lzma\"],\n"
      "    \"external_on_path\": [],\n"
      "    \"bundled_helpers\": [\"xz\", \"brotli\", \"zstd\"],\n"
      "    \"optional_legacy_restore\": {\"decoder\": \"mcm\", \"source\": \"bundled\", \"creation_available\": false},\n"
      "    \"progress_schema\": \"vex.progress.v1\",\n"
      "    \"cancellation_exit_codes\": [130, 143]\n"
      "  },\n"
      "  \"ultrafast\": {\n"
      "    \"supported\": true,\n"
      "    \"qualification_status\": \"redline-candidate\",\n"
      "    \"recipe\": \"ultrafast.v1\",\n"
      "    \"recipe_sha256\": \""));
  VEX_TRY(out.write(kUltrafastRecipeSha256));
  VEX_TRY(out.write(
      "\",\n"
      "    \"encoder_level_signed\": 1,\n"
      "    \"default_chunk_size_bytes\": 4194304,\n"
      "    \"max_effective_workers\": 8,\n"
      "    \"default_workers\": \"auto\",\n"
      "    \"chunk_size_bytes\": {\"min\": 65536, \"max\": 8388608, \"power_of_two\": true},\n"
      "    \"metadata_profiles\": [\"exact\"]\n"
      "  },\n"
      "  \"build_info\": {\n"
      "    \"product\": \""));
  VEX_TRY(out.write(facts.product));
  VEX_TRY(out.write("\",\n    \"version\": \""));
  VEX_TRY(out.write(facts.version));
  VEX_TRY(out.write("\",\n    \"source_revision\": \""));
  VEX_TRY(out.write(facts.sourceRevision));
  VEX_TRY(out.write("\",\n    \"build_mode\": \""));
  VEX_TRY(out.write(facts.buildMode));
  VEX_TRY(out.write("\",\n    \"crypto_dependency\": \"libsodium "));
  VEX_TRY(out.write(sodium_version_string()));
  return out.write("\"\n  }\n}\n");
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
