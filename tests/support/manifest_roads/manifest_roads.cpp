/*
 * Loads a manifest twice, once whole and once for its members only, and builds the member table
 * each time. Each outcome captures the error, the failure detail, and the text and JSON list
 * reports, and compareManifestRoads reports both outcomes when any of these differ. The per-form
 * variant repeats the comparison on the zstd frame and on JSON text rebuilt from a binary
 * manifest.
 */
#include "support/manifest_roads/manifest_roads.h"

#include "container/binary_manifest.h"
#include "container/load_manifest.h"
#include "core/byte_writer.h"
#include "core/failure_detail.h"
#include "read/list_command.h"
#include "read/member_table.h"
#include "support/chunked_archive_maker.h"

namespace vex::testing {
namespace {

std::string describe(const MemberTableOutcome& outcome) {
  if (outcome.error != ErrorCode::None) {
    return std::string(errorName(outcome.error)) + " (detail \"" + outcome.detail + "\")";
  }
  return outcome.json;
}

}  // namespace

MemberTableOutcome memberTableOutcome(std::string_view manifest, ManifestParts parts) {
  MemberTableOutcome outcome;
  // Cleared before and after the load, so one road's detail never leaks into the next outcome.
  clearFailureDetailForTesting();
  Result<MemberListing> listing = [&]() -> Result<MemberListing> {
    Manifest loaded = VEX_TRY(loadManifest(nullptr, manifest, parts));
    // The same archive name is used on both roads, so it cannot make their reports differ.
    return buildMemberTable(nullptr, SystemIo::posix(), "fixture.vex", 0, loaded.root(), UINT64_MAX, MemberSelection{});
  }();
  outcome.detail = std::string(failureDetailText());
  clearFailureDetailForTesting();
  if (!listing.ok()) {
    outcome.error = listing.error();
    return outcome;
  }
  StringWriter text;
  StringWriter json;
  // Any write or flush failure becomes WriteFailed; whatever text was written is still kept for
  // the comparison.
  if (!writeListReportText(*listing, text).ok() || !text.flush().ok() || !writeListReportJson(*listing, json).ok() ||
      !json.flush().ok()) {
    outcome.error = ErrorCode::WriteFailed;
  }
  outcome.text = text.take();
  outcome.json = json.take();
  return outcome;
}

std::string compareManifestRoads(std::string_view manifest) {
  MemberTableOutcome whole = memberTableOutcome(manifest, ManifestParts::All);
  MemberTableOutcome members = memberTableOutcome(manifest, ManifestParts::Members);
  if (whole.error == members.error && whole.detail == members.detail && whole.text == members.text &&
      whole.json == members.json) {
    return {};
  }
  return "whole: " + describe(whole) + "\nmembers only: " + describe(members) + "\n";
}

std::string compareManifestRoadsInEachForm(std::string_view manifest) {
  std::string differences = compareManifestRoads(manifest);
  // An empty manifest is not compressed.
  if (!manifest.empty()) {
    std::string difference = compareManifestRoads(zstdCompress(manifest));
    if (!difference.empty()) differences += "as zstd:\n" + difference;
  }
  // This fails for input that is not a binary manifest; its failure detail is then cleared so
  // later loads do not see it.
  Result<BudgetBuffer> rebuilt = decodeBinaryManifest(nullptr, manifest);
  clearFailureDetailForTesting();
  if (rebuilt.ok()) {
    std::string difference = compareManifestRoads(rebuilt->view());
    if (!difference.empty()) differences += "as rebuilt text:\n" + difference;
  }
  return differences;
}

}  // namespace vex::testing
