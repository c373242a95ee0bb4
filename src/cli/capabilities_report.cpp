/*
 * Builds the capabilities report as one tree of report fields, which writeReport writes either as
 * JSON or as text. Fields marked jsonOnly or textOnly appear in one form only, and withTextKey and
 * withTextValue replace the key or value shown in the text form. The build_info section takes its
 * facts from BuildFacts and adds the version string of the linked libsodium.
 */
#include "cli/capabilities_report.h"

#include <sodium.h>

#include <array>
#include <string>

#include "cli/reports_catalogue.h"
#include "core/build_info.h"
#include "core/report_fields.h"

namespace vex {
namespace {

// Turns each argument into an unnamed word field, to serve as the items of an array field; the
// array holds as many fields as there are arguments.
template <class... Words>
std::array<ReportField, sizeof...(Words)> words(Words... items) {
  return {wordField({}, items)...};
}

// Like words, but for numbers; each item is widened to uint64_t first, so plain int literals such
// as 130 can be passed.
template <class... Numbers>
std::array<ReportField, sizeof...(Numbers)> numbers(Numbers... items) {
  return {numberField({}, static_cast<uint64_t>(items))...};
}

}  // namespace

// writeCapabilities takes these facts as a parameter rather than reading the constants itself, so
// it reports whatever facts it is given.
BuildFacts currentBuildFacts() { return BuildFacts{kProductName, kVersion, kSourceRevision, kBuildMode}; }

// The text form leaves out what only the JSON form has, gives a few fields
// keys of their own, and names the edition after the first two encryption
// lines.
Status writeCapabilities(ByteWriter& out, const BuildFacts& facts, bool json) {
  // One edition field serves both forms: its JSON copy sits at the top level, its text copy inside
  // the encryption section after the first two lines.
  const ReportField edition = wordField("edition", "basic");
  // An empty list, shared by the arrays that have no items, write_versions and external_on_path.
  const std::array<ReportField, 0> none;
  const auto one = numbers(1);
  const auto passwordSources = words("terminal", "fd", "stdin");
  const ReportField encryption[] = {
      flagField("available", true),
      arrayField("read_versions", one),
      edition.textOnly().withTextKey("edition"),
      arrayField("write_versions", none),
      arrayField("suite_ids", one),
      flagField("internal_metadata_protected", true).jsonOnly(),
      flagField("read_require_encryption", true).jsonOnly(),
      arrayField("password_sources", passwordSources),
      flagField("encrypted_unpack_requires_new_destination", true),
      flagField("encrypted_unpack_overwrite", false),
      flagField("legacy_receipts_with_encryption", false),
      flagField("private_plaintext_temporary_storage", true),
      numberField("default_entry_limit", 1000000).jsonOnly(),
  };
  const ReportField listing[] = {
      wordField("schema", "vex.list.v1"),
      wordField("payload_integrity", "not_checked").jsonOnly(),
      flagField("encrypted_listing_after_authentication", true),
  };
  const auto entryRepresentations = numbers(1, 3);
  const auto lossCategories = words("acl", "xattr", "capability", "special-mode-bits");
  const ReportField fidelity[] = {
      arrayField("entry_representation", entryRepresentations),
      flagField("symlinks", true),
      flagField("literal_zero_metadata", true).jsonOnly(),
      wordField("special_mode_bits", "rejected-without-consent").jsonOnly(),
      arrayField("allow_metadata_loss", lossCategories),
  };
  const auto nativeDecoders = words("zstd", "lzma");
  const auto bundledHelpers = words("xz", "brotli", "zstd");
  const ReportField legacyRestore[] = {
      wordField("decoder", "mcm"),
      wordField("source", "bundled"),
      flagField("creation_available", false),
  };
  const auto exitCodes = numbers(130, 143);
  // In the text form the legacy restore object is shown as one fixed line, and the progress and
  // cancellation keys get dotted names.
  const ReportField decoders[] = {
      arrayField("native", nativeDecoders).jsonOnly(),
      arrayField("external_on_path", none),
      arrayField("bundled_helpers", bundledHelpers),
      objectField("optional_legacy_restore", legacyRestore, kJsonSpaced)
          .withTextValue("bundled mcm (creation unavailable)"),
      wordField("progress_schema", "vex.progress.v1").withTextKey("progress.schema"),
      arrayField("cancellation_exit_codes", exitCodes).withTextKey("cancellation.exit_codes"),
  };
  // These bounds must agree with the hand-written text value "65536..8388608 power-of-two" given
  // to chunk_size_bytes.
  const ReportField chunkSizes[] = {
      numberField("min", 65536),
      numberField("max", 8388608),
      flagField("power_of_two", true),
  };
  const auto metadataProfiles = words("exact");
  const ReportField ultrafast[] = {
      flagField("supported", true),
      wordField("qualification_status", "redline-candidate"),
      wordField("recipe", "ultrafast.v1"),
      wordField("recipe_sha256", kUltrafastRecipeSha256),
      numberField("encoder_level_signed", 1),
      numberField("default_chunk_size_bytes", 4194304),
      numberField("max_effective_workers", 8),
      wordField("default_workers", "auto"),
      objectField("chunk_size_bytes", chunkSizes, kJsonSpaced).withTextValue("65536..8388608 power-of-two"),
      arrayField("metadata_profiles", metadataProfiles),
  };
  // The text form shows product and version joined under the product key, which is why version
  // itself is JSON-only.
  const std::string product = std::string(facts.product) + " " + std::string(facts.version);
  const std::string crypto = std::string("libsodium ") + sodium_version_string();
  const ReportField buildInfo[] = {
      wordField("product", facts.product).withTextKey("product").withTextValue(product),
      wordField("version", facts.version).jsonOnly(),
      wordField("source_revision", facts.sourceRevision).withTextKey("source_revision"),
      wordField("build_mode", facts.buildMode).jsonOnly(),
      wordField("crypto_dependency", crypto).withTextKey("crypto_dependency"),
  };
  // Schema and edition are JSON-only here; the six sections follow in this order in both forms.
  const ReportField report[] = {
      wordField("schema", "vex.capabilities.v1").jsonOnly(),
      edition.jsonOnly(),
      objectField("encryption", encryption),
      objectField("listing", listing),
      objectField("fidelity", fidelity),
      objectField("decoders", decoders),
      objectField("ultrafast", ultrafast),
      objectField("build_info", buildInfo),
  };
  return writeReport(out, json, report);
}

}  // namespace vex
