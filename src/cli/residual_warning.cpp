#include "cli/residual_warning.h"

#include "core/report_fields.h"
#include "core/utf8.h"

namespace vex {

namespace {
constexpr std::string_view kSentence =
    "Private temporary data may remain. Review the operation result, then remove only the recorded workspace.";
}

// One JSON line beside the progress stream, else two text lines; a path
// that is not UTF-8 is given by its bytes in hexadecimal.
Status writeResidualWarning(const ResidualWorkspace& residual, ByteWriter& err) {
  if (!residual.present) return {};
  const bool valid = isValidUtf8(residual.path);
  const ReportField fields[] = {
      wordField("schema", "vex.cleanup.warning.v1").jsonOnly(),
      wordField("warning", "ResidualPrivateData").jsonOnly(),
      textField("message", kSentence).withTextKey("vex: ResidualPrivateData"),
      valid ? quotedTextField("workspace", residual.path) : nullField("workspace").jsonOnly(),
      valid ? nullField("workspace_bytes_hex").jsonOnly() : hexField("workspace_bytes_hex", residual.path),
  };
  if (residual.progressJson) return writeJsonReport(err, fields, kJsonCompact);
  return writeFieldsText(err, fields);
}

void freeResidualWorkspace(ResidualWorkspace& residual) {
  bool progressJson = residual.progressJson;
  residual = ResidualWorkspace{};
  residual.progressJson = progressJson;
}

}  // namespace vex
