#include "cli/residual_warning.h"

#include "core/json_string.h"
#include "core/utf8.h"

namespace vex {

namespace {
constexpr std::string_view kSentence =
    "Private temporary data may remain. Review the operation result, then remove only the recorded workspace.";
}

Status writeResidualWarning(const ResidualWorkspace& residual, ByteWriter& err) {
  if (!residual.present) return {};
  bool valid = isValidUtf8(residual.path);
  if (residual.progressJson) {
    VEX_TRY(err.write("{\"schema\":\"vex.cleanup.warning.v1\",\"warning\":\"ResidualPrivateData\",\"message\":"));
    VEX_TRY(writeJsonStringValue(kSentence, err));
    VEX_TRY(err.write(",\"workspace\":"));
    if (valid) VEX_TRY(writeJsonStringValue(residual.path, err));
    else VEX_TRY(err.write("null"));
    VEX_TRY(err.write(",\"workspace_bytes_hex\":"));
    if (valid) {
      VEX_TRY(err.write("null"));
    } else {
      VEX_TRY(err.writeByte('"'));
      VEX_TRY(err.writeHex(residual.path));
      VEX_TRY(err.writeByte('"'));
    }
    return err.write("}\n");
  }
  VEX_TRY(err.write("vex: ResidualPrivateData: "));
  VEX_TRY(err.write(kSentence));
  VEX_TRY(err.writeByte('\n'));
  if (valid) {
    VEX_TRY(err.write("workspace: "));
    VEX_TRY(writeJsonStringValue(residual.path, err));
  } else {
    VEX_TRY(err.write("workspace_bytes_hex: "));
    VEX_TRY(err.writeHex(residual.path));
  }
  return err.writeByte('\n');
}

void freeResidualWorkspace(ResidualWorkspace& residual) {
  bool progressJson = residual.progressJson;
  residual = ResidualWorkspace{};
  residual.progressJson = progressJson;
}

}  // namespace vex
