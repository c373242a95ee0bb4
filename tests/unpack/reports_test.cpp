/*
 * Pins the exact bytes of the unpack report and the dry-run plan in their JSON and text forms,
 * written to a StringWriter and then flushed. sampleReport fills every field the forms print with
 * distinct values, including paths that need escaping. The two forms print their keys in different
 * orders, and the expected strings fix both. The last test shows that a writer which runs out of
 * room surfaces as WriteFailed.
 */
#include <gtest/gtest.h>

#include "core/byte_writer.h"
#include "unpack/unpack_dry_run.h"
#include "unpack/unpack_report.h"

namespace vex {
namespace {

UnpackReport sampleReport() {
  UnpackReport report;
  // JSON escapes both the quotes and the backslash. The text form doubles the backslash and leaves
  // the quotes as they are.
  report.archivePath = "in \"q\"\\.vex";
  report.destinationPath = std::string_view("out\x01\xff/", 6);
  report.chunks = 3;
  report.files = 2;
  report.fileBytes = 12345;
  report.symlinks = 1;
  report.profile = MetadataProfile::Seconds;
  report.states = {Publication::Committed, Cleanup::Complete, Durability::Synchronized};
  report.membersTotal = 7;
  report.membersSelected = 4;
  report.selectionApplied = true;
  return report;
}

TEST(UnpackReports, JsonFormKeepsItsKeyOrderAndEscapesPaths) {
  StringWriter out;
  ASSERT_TRUE(writeUnpackReportJson(sampleReport(), out).ok());
  ASSERT_TRUE(out.flush().ok());
  // "ok" and "storage" appear although sampleReport sets neither.
  EXPECT_EQ(out.text(),
            "{\n"
            "  \"archive\": \"in \\\"q\\\"\\\\.vex\",\n"
            "  \"chunks\": 3,\n"
            "  \"dest\": \"out\\u0001\\udcff/\",\n"
            "  \"file_bytes\": 12345,\n"
            "  \"files\": 2,\n"
            "  \"metadata_profile\": \"seconds\",\n"
            "  \"symlinks\": 1,\n"
            "  \"members_selected\": 4,\n"
            "  \"members_total\": 7,\n"
            "  \"ok\": true,\n"
            "  \"selection_applied\": true,\n"
            "  \"publication_state\": \"committed\",\n"
            "  \"cleanup_state\": \"complete\",\n"
            "  \"durability_state\": \"synchronized\",\n"
            "  \"storage\": \"chunked\"\n"
            "}\n");
}

TEST(UnpackReports, TextFormEscapesPaths) {
  StringWriter out;
  ASSERT_TRUE(writeUnpackReportText(sampleReport(), out).ok());
  ASSERT_TRUE(out.flush().ok());
  EXPECT_EQ(out.text(),
            "archive: in \"q\"\\\\.vex\n"
            "dest: out\\x01\xff/\n"
            "ok: true\n"
            "storage: chunked\n"
            "chunks: 3\n"
            "files: 2\n"
            "file_bytes: 12345\n"
            "symlinks: 1\n"
            "metadata_profile: seconds\n"
            "selection_applied: true\n"
            "members_total: 7\n"
            "members_selected: 4\n"
            "publication_state: committed\n"
            "cleanup_state: complete\n"
            "durability_state: synchronized\n");
}

// Besides the values set here, the plan prints dry_run true, metadata_profile exact, a not_started
// publication, a not_applicable cleanup and a not_promised durability. selection_applied is false
// although two members are selected.
TEST(UnpackReports, PlanFormsReportAnOperationNotStarted) {
  UnpackPlan plan;
  plan.archivePath = "a.vex";
  plan.destinationPath = "out";
  plan.destinationState = DestinationState::ExistingDirectory;
  plan.chunks = 5;
  plan.files = 4;
  plan.fileBytes = 99;
  plan.membersTotal = 6;
  plan.selectedMembers = 2;
  plan.selectedFileBytes = 10;
  plan.requiredParentDirectories = 2;
  plan.overwrite = true;
  StringWriter json;
  ASSERT_TRUE(writeUnpackPlanJson(plan, json).ok());
  ASSERT_TRUE(json.flush().ok());
  EXPECT_EQ(json.text(),
            "{\n"
            "  \"archive\": \"a.vex\",\n"
            "  \"chunks\": 5,\n"
            "  \"decoder_ready\": true,\n"
            "  \"dest\": \"out\",\n"
            "  \"destination_state\": \"existing-directory\",\n"
            "  \"dry_run\": true,\n"
            "  \"file_bytes\": 99,\n"
            "  \"files\": 4,\n"
            "  \"ok\": true,\n"
            "  \"overwrite\": true,\n"
            "  \"selection_applied\": false,\n"
            "  \"members_total\": 6,\n"
            "  \"selected_members\": 2,\n"
            "  \"selected_file_bytes\": 10,\n"
            "  \"required_parent_directories\": 2,\n"
            "  \"member_table_requires_decode\": false,\n"
            "  \"metadata_profile\": \"exact\",\n"
            "  \"publication_state\": \"not_started\",\n"
            "  \"cleanup_state\": \"not_applicable\",\n"
            "  \"durability_state\": \"not_promised\",\n"
            "  \"storage\": \"chunked\"\n"
            "}\n");
  StringWriter text;
  ASSERT_TRUE(writeUnpackPlanText(plan, text).ok());
  ASSERT_TRUE(text.flush().ok());
  EXPECT_EQ(text.text(),
            "archive: a.vex\n"
            "dest: out\n"
            "ok: true\n"
            "dry_run: true\n"
            "overwrite: true\n"
            "selection_applied: false\n"
            "members_total: 6\n"
            "selected_members: 2\n"
            "selected_file_bytes: 10\n"
            "required_parent_directories: 2\n"
            "member_table_requires_decode: false\n"
            "metadata_profile: exact\n"
            "publication_state: not_started\n"
            "cleanup_state: not_applicable\n"
            "durability_state: not_promised\n"
            "destination_state: existing-directory\n"
            "decoder_ready: true\n"
            "storage: chunked\n"
            "chunks: 5\n"
            "files: 4\n"
            "file_bytes: 99\n");
}

TEST(UnpackReports, AFailedWriteIsReported) {
  char storage[40];
  // Forty bytes cannot hold the JSON of even an empty report. The failure may come from a write or
  // from the flush, so the flush runs only if the writes succeeded, and either way the error must
  // be WriteFailed.
  FixedWriter out(storage, sizeof storage);
  Status written = writeUnpackReportJson(UnpackReport{}, out);
  if (written.ok()) written = out.flush();
  EXPECT_EQ(written.error(), ErrorCode::WriteFailed);
}

}  // namespace
}  // namespace vex
