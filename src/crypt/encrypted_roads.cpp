/*
 * Entry points of the commands on encrypted archives. The decrypting roads share one order: check
 * the crypto library, decrypt into a DecryptingRun, and run an ordinary core on the inner archive.
 * They then remove the workspace and write a report that says whether removal left data behind. A
 * failure before the report returns early and leaves removal to the run's destructor. The locked
 * inspect reads only the header bytes and never asks for a password.
 */
#include "crypt/encrypted_roads.h"

#include <cstring>

#include "crypt/decrypt_envelope.h"
#include "crypt/decrypting_run.h"
#include "crypt/encrypted_reports.h"
#include "crypt/envelope_format.h"
#include "read/list_command.h"
#include "read/test_command.h"

namespace vex {

Status listEncryptedArchive(const SystemIo& io, ByteWriter& out, const EncryptedReadOptions& options) {
  VEX_TRY(checkCryptoLibrary());
  DecryptingRun run(io, options);
  VEX_TRY(run.decrypt(privateTempBase()));
  MemberListing listing = VEX_TRY(listArchive(io, run.innerPath(), innerReadOptions(options, true)));
  // Removal comes after the listing and before the report, so the report can say whether private
  // data was left behind.
  listing.cleanupResidual = run.removeWorkspace();
  listing.cleanupPresent = true;
  listing.archive = options.archivePath;
  listing.archiveAuthentication = kArchiveAuthenticationVerified;
  return options.json ? writeListReportJson(listing, out) : writeListReportText(listing, out);
}

Status testEncryptedArchive(const SystemIo& io, ByteWriter& out, const EncryptedReadOptions& options) {
  VEX_TRY(checkCryptoLibrary());
  DecryptingRun run(io, options);
  VEX_TRY(run.decrypt(privateTempBase()));
  TestReport test = VEX_TRY(testArchive(io, run.innerPath(), innerReadOptions(options, false)));
  bool residual = run.removeWorkspace();
  // The report is written before the invalid result is returned, so a failed inner test still
  // produces a report.
  VEX_TRY(writeEncryptedTestReport(out, options.json, residual, options.archivePath, test.ok));
  if (!test.ok) return ErrorCode::InnerArchiveInvalid;
  return {};
}

Status inspectUnlockedArchive(const SystemIo& io, ByteWriter& out, const EncryptedReadOptions& options) {
  VEX_TRY(checkCryptoLibrary());
  DecryptingRun run(io, options);
  VEX_TRY(run.decrypt(privateTempBase()));
  // The entry-limit check read exactly what inspect reports.
  bool residual = run.removeWorkspace();
  return writeUnlockedInspectReport(out, options.json, residual, options.archivePath, run.inspection());
}

Status inspectLockedArchive(const SystemIo& io, ByteWriter& out, std::string_view archivePath, bool json) {
  EnvelopeFile archive = VEX_TRY(openEnvelopeFile(io, archivePath));
  uint8_t header[envelope::kHeaderSize];
  // Unlike readEnvelopeHeader, this road has no minimum size and checks no fields: only the magic
  // must match, and a short read is accepted.
  Result<size_t> got = io.readAt(archive.fd.get(), header, sizeof(header), 0);
  if (!got) return ErrorCode::IoFailed;
  if (*got < envelope::kMagic.size() || std::memcmp(header, envelope::kMagic.data(), envelope::kMagic.size()) != 0) {
    return ErrorCode::ExpectedEncryptedArchive;
  }
  LockedEnvelopeFacts facts;
  facts.archive = archivePath;
  facts.archiveSize = archive.size;
  // Each field is read only when the bytes were there. For example, a 12-byte read covers the
  // version at offsets 8 and 9, but not the suite at 12 and 13, so the suite stays 0.
  if (*got >= envelope::kVersionOffset + 2) facts.version = envelope::loadLe<uint16_t>(header + envelope::kVersionOffset);
  if (*got >= envelope::kSuiteOffset + 2) facts.suite = envelope::loadLe<uint16_t>(header + envelope::kSuiteOffset);
  return writeLockedInspectReport(out, json, facts);
}

}  // namespace vex
