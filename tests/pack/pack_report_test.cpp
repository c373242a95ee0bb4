// The pack report in both forms, exactly.

#include <gtest/gtest.h>

#include "core/byte_writer.h"
#include "pack/pack_command.h"
#include "pack/pack_report.h"

namespace vex {
namespace {

// Fills every reported field. The archive path holds a space and quotes so the tests can show how
// each form treats them.
PackResult sampleResult() {
  PackResult result;
  result.archivePath = "out/a \"q\".vex";
  result.archiveSize = 1234;
  result.rawBytes = 5000;
  result.files = 3;
  result.dirs = 2;
  result.symlinks = 1;
  result.chunks = 4;
  result.storage = "chunked";
  result.manifestCodec = "vex-binary-v1";
  result.metadataProfile = "exact";
  // The modes keep this order in both forms, ZSTD_FRAME before RAW, rather than being sorted.
  result.modes = {{"ZSTD_FRAME", 3}, {"RAW", 1}};
  result.memoryLimit = 536870912;
  result.governedMemoryPeak = 9000;
  result.spoolLimit = 68719476736;
  result.plannedSpoolPeak = 5000;
  // Counts {2, 0, 0, 1} give only acl 2 and special-mode-bits 1, because zero counts are left out.
  result.metadataLoss = listDroppedMetadata(MetadataLossCounts{2, 0, 0, 1});
  result.objective = Objective::Ultrafast;
  result.states = {Publication::Committed, Cleanup::Complete, Durability::Synchronized};
  return result;
}

TEST(PackReport, JsonForm) {
  StringWriter out;
  ASSERT_TRUE(writePackReportJson(sampleResult(), out).ok());
  ASSERT_TRUE(out.flush().ok());
  // Keys come in a fixed order that is not alphabetical. For example, symlinks and objective
  // follow the spool fields. Quotes in the path are escaped with backslashes, and metadata_loss
  // and modes are written inline.
  EXPECT_EQ(out.text(),
            "{\n"
            "  \"archive\": \"out/a \\\"q\\\".vex\",\n"
            "  \"archive_size\": 1234,\n"
            "  \"chunks\": 4,\n"
            "  \"dirs\": 2,\n"
            "  \"files\": 3,\n"
            "  \"manifest_codec\": \"vex-binary-v1\",\n"
            "  \"metadata_loss\": {\"acl\": 2, \"special-mode-bits\": 1},\n"
            "  \"metadata_profile\": \"exact\",\n"
            "  \"memory_limit_bytes\": 536870912,\n"
            "  \"governed_memory_peak_bytes\": 9000,\n"
            "  \"spool_limit_bytes\": 68719476736,\n"
            "  \"planned_spool_peak_bytes\": 5000,\n"
            "  \"symlinks\": 1,\n"
            "  \"objective\": \"ultrafast\",\n"
            "  \"modes\": {\"ZSTD_FRAME\": 3, \"RAW\": 1},\n"
            "  \"publication_state\": \"committed\",\n"
            "  \"cleanup_state\": \"complete\",\n"
            "  \"durability_state\": \"synchronized\",\n"
            "  \"raw_bytes\": 5000,\n"
            "  \"storage\": \"chunked\"\n"
            "}\n");
}

TEST(PackReport, TextForm) {
  PackResult result = sampleResult();
  // With the loss list emptied, the text form still writes the metadata_loss line, as {}.
  result.metadataLoss.clear();
  StringWriter out;
  ASSERT_TRUE(writePackReportText(result, out).ok());
  ASSERT_TRUE(out.flush().ok());
  // The text form writes the path unescaped. Modes appear in braces with no space after each
  // colon, and objective comes after the state lines, unlike in the JSON form.
  EXPECT_EQ(out.text(),
            "archive: out/a \"q\".vex\n"
            "archive_size: 1234\n"
            "raw_bytes: 5000\n"
            "files: 3\n"
            "dirs: 2\n"
            "symlinks: 1\n"
            "chunks: 4\n"
            "storage: chunked\n"
            "manifest_codec: vex-binary-v1\n"
            "metadata_profile: exact\n"
            "memory_limit_bytes: 536870912\n"
            "governed_memory_peak_bytes: 9000\n"
            "spool_limit_bytes: 68719476736\n"
            "planned_spool_peak_bytes: 5000\n"
            "publication_state: committed\n"
            "cleanup_state: complete\n"
            "durability_state: synchronized\n"
            "objective: ultrafast\n"
            "modes: {\"ZSTD_FRAME\":3, \"RAW\":1}\n"
            "metadata_loss: {}\n");
}

// The names always follow the same order whatever the counts are, and each count stays paired with
// its own name.
TEST(PackReport, DroppedMetadataInItsFixedOrder) {
  auto all = listDroppedMetadata(MetadataLossCounts{1, 2, 3, 4});
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].name, "acl");
  EXPECT_EQ(all[1].name, "xattr");
  EXPECT_EQ(all[2].name, "capability");
  EXPECT_EQ(all[3].name, "special-mode-bits");
  EXPECT_EQ(all[3].count, 4u);
  // When every count is zero, the list is empty.
  EXPECT_TRUE(listDroppedMetadata(MetadataLossCounts{}).empty());
}

}  // namespace
}  // namespace vex
