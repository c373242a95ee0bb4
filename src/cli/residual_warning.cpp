#include "cli/residual_warning.h"

#include "core/json_string.h"
#include "core/json_writer.h"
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
    JsonWriter json(err);
    VEX_TRY(json.openObject(kJsonCompact));
    VEX_TRY(json.word("schema", "vex.cleanup.warning.v1"));
    VEX_TRY(json.word("warning", "ResidualPrivateData"));
    VEX_TRY(json.string("message", kSentence));
    VEX_TRY(json.key("workspace"));
    VEX_TRY(valid ? json.string(residual.path) : json.null());
    VEX_TRY(json.key("workspace_bytes_hex"));
    if (valid) {
      VEX_TRY(json.null());
    } else {
      VEX_TRY(json.value([&](ByteWriter& out) -> Status {
        VEX_TRY(out.writeByte('"'));
        VEX_TRY(out.writeHex(residual.path));
        return out.writeByte('"');
      }));
    }
    return json.finish();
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
