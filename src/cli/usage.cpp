/*
 * Holds the fixed usage texts and writes them, along with the version line and the unknown-command
 * diagnostic.
 */
#include "cli/usage.h"

#include "cli/diagnostics.h"
#include "core/build_info.h"

namespace vex {
namespace {

// The pack part of the usage. "pack --help" prints it alone, and the full usage starts with it.
constexpr std::string_view kPackUsage =
    "VEX basic engine:\n"
    "  vex-basic-engine pack <source> <archive.vex> [--objective ultrafast|fast|compact] [--json]\n"
    "  vex-basic-engine pack --output <archive.vex> --base <dir> [--files-from FILE] [--null] -- <source>...\n"
    "  Creation options: --workers auto|N (ultrafast), --memory-limit auto|SIZE,\n"
    "    --spool-limit SIZE, --entry-limit N, --chunk-size BYTES, --progress=jsonl,\n"
    "    --include PATTERN, --exclude PATTERN, --overwrite,\n"
    "    --metadata-profile exact|seconds|content,\n"
    "    --allow-metadata-loss acl|xattr|capability|special-mode-bits[,...]\n"
    "  Default: ultrafast (Instant). fast = Fast; compact = Smallest.\n";

// The reading part has no heading of its own; it is meant to follow the pack part.
constexpr std::string_view kReadingUsage =
    "  vex-basic-engine list|test|inspect <archive.vex> [--json]\n"
    "  vex-basic-engine unpack <archive.vex> <destination> [--member PATH]... [--json]\n"
    "  vex-basic-engine capabilities|objectives [--json]\n"
    "  vex-basic-engine --version\n"
    "Encrypted reading:\n"
    "  vex inspect <archive.vex> --unlock [--password-fd N|--password-stdin] [--json]\n"
    "  vex list|test <archive.vex> [--password-fd N|--password-stdin] [--json]\n"
    "  vex unpack <archive.vex> <new-dest> [--password-fd N|--password-stdin] [--json]\n"
    "\n"
    "Passwords are read from the controlling terminal, an inherited file\n"
    "descriptor, or stdin. Encrypted extraction requires a new destination.\n"
    "Private plaintext temporary storage is used while reading encrypted inputs.\n";

}  // namespace

Status writeVersionLine(ByteWriter& out) {
  // One line of the form "vex VERSION (REVISION, MODE)", built from the build-info constants.
  return out.writeParts("vex ", kVersion, " (", kSourceRevision, ", ", kBuildMode, ")\n");
}

Status writePackUsage(ByteWriter& out) { return out.write(kPackUsage); }

// The full usage is the pack part, then the reading part; the first failed write stops it.
Status writeUsage(ByteWriter& out) {
  VEX_TRY(writePackUsage(out));
  return out.write(kReadingUsage);
}

// Only builds the message parts; the prefix and the writing belong to reportArgumentError.
Status reportUnknownCommand(ByteWriter& err, std::string_view word) {
  return reportArgumentError(err, {"unknown command: ", word});
}

}  // namespace vex
