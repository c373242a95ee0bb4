/*
 * Tests inspectMetadataLoss, which takes collected source entries, lists each entry's attribute
 * names through a lister, sorts them into ACL, capability and plain-attribute counts next to
 * special mode bits, and refuses with MetadataLossRejected when a category that is present has no
 * consent. The fixture builds real trees and collects them with collectSingleSource. Staged
 * listers return chosen names, sizes and errno values, so tests can drive buffer growth and check
 * how each failure is mapped. A run split over threads on 5000 made-up entries must give the same
 * answer as one pass, including which failure wins. countSourceTotals is checked for its sums, for
 * overflow and for an unknown kind.
 */
#include "pack/metadata_loss.h"

#include <signal.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <tuple>

#include "pack/source_collection.h"
#include "source_fixture.h"

namespace vex {
namespace {

// One ACL entry set: owner, one named user, group, mask, other.
std::string aclBlob() {
  std::string blob;
  // Values are appended in host byte order, copied straight from each integer's storage.
  auto put32 = [&](uint32_t v) { blob.append(reinterpret_cast<const char*>(&v), 4); };
  auto put16 = [&](uint16_t v) { blob.append(reinterpret_cast<const char*>(&v), 2); };
  auto entry = [&](uint16_t tag, uint16_t perm, uint32_t id) { put16(tag), put16(perm), put32(id); };
  put32(2);
  entry(0x01, 6, ~0u);
  entry(0x02, 4, 1000);
  entry(0x04, 4, ~0u);
  entry(0x10, 4, ~0u);
  entry(0x20, 4, ~0u);
  return blob;
}

// Five 32-bit words, 20 bytes, in host order.
std::string capabilityBlob() {
  uint32_t words[5] = {0x02000001, 1u << 10, 0, 0, 0};  // revision 2, effective, CAP_NET_BIND_SERVICE
  return std::string(reinterpret_cast<const char*>(words), sizeof(words));
}

// Adds helpers over SourceTest's temporary tree: setting attributes, collecting one source into
// entries, and inspecting them with no consent and the real lister by default.
class MetadataLoss : public testing::SourceTest {
 protected:
  // Sets an attribute, or skips the test where the file system refuses it.
  void attribute(std::string_view relative, const char* name, const std::string& value) {
    // lsetxattr sets the attribute on a symbolic link itself, not on its target.
    if (::lsetxattr(path(relative).c_str(), name, value.data(), value.size(), 0) != 0) {
      GTEST_SKIP() << name << ": " << std::strerror(errno);
    }
  }
  SourceEntryList collect(std::string_view relative) {
    auto entries = collectSingleSource(arena_, io_, path(relative), {});
    // On failure a non-fatal failure is recorded and an empty list is returned.
    EXPECT_TRUE(entries.ok()) << errorName(entries.error());
    return entries.ok() ? std::move(entries).take() : SourceEntryList();
  }
  Result<MetadataLossCounts> inspect(const SourceEntryList& entries, MetadataLossConsent consent = {},
                                     AttributeNameLister lister = posixAttributeNameLister()) {
    // No budget is passed. The default consent {} allows no category.
    return inspectMetadataLoss(nullptr, std::span<const SourceEntry>(entries.data(), entries.size()), consent, lister);
  }

  // Passed to collectSingleSource on each collection; as a fixture member it lasts the whole test.
  NameArena arena_;
};

// Consent order, as the cases below use it: ACLs, plain attributes, capabilities, special mode
// bits.
MetadataLossConsent allowAll() { return {true, true, true, true}; }

TEST_F(MetadataLoss, PlainTreeLosesNothing) {
  mkdir("t");
  file("t/a", "x");
  symlink("a", "t/l");
  SourceEntryList entries = collect("t");
  // Some systems label every file with a security attribute; nothing to check then.
  for (const SourceEntry& entry : entries) {
    // With a null buffer llistxattr returns the size of the names list, so any positive size means
    // some attribute is already there.
    if (::llistxattr(std::string(entry.fsPath).c_str(), nullptr, 0) > 0) GTEST_SKIP() << "labelled file system";
  }
  auto counts = inspect(entries);
  ASSERT_TRUE(counts.ok()) << errorName(counts.error());
  EXPECT_EQ(counts->acl + counts->xattr + counts->capability + counts->specialModeBits, 0u);
}

TEST_F(MetadataLoss, SpecialBitsNeedConsentAndCountOncePerEntry) {
  mkdir("s");
  file("s/setgid", "", 02755);
  // Setuid and setgid together on one file still count as one entry, so the three entries give 3.
  file("s/setuid-and-setgid", "", 06755);
  mkdir("s/sticky", 01777);
  SourceEntryList entries = collect("s");
  EXPECT_EQ(inspect(entries).error(), ErrorCode::MetadataLossRejected);
  // Consent to every other category is not enough while special bits are present.
  EXPECT_EQ(inspect(entries, {true, true, true, false}).error(), ErrorCode::MetadataLossRejected);
  auto counts = inspect(entries, {false, false, false, true});
  ASSERT_TRUE(counts.ok()) << errorName(counts.error());
  EXPECT_EQ(counts->specialModeBits, 3u);
}

TEST_F(MetadataLoss, AttributeKindsAreClassifiedAndConsentedSeparately) {
  mkdir("x");
  file("x/user");
  file("x/both-acls");
  mkdir("x/default-acl");
  file("x/capable");
  attribute("x/user", "user.comment", "hello");
  attribute("x/both-acls", "system.posix_acl_access", aclBlob());
  attribute("x/both-acls", "user.other", "1");
  attribute("x/default-acl", "system.posix_acl_default", aclBlob());
  attribute("x/capable", "security.capability", capabilityBlob());
  SourceEntryList entries = collect("x");

  auto counts = inspect(entries, allowAll());
  ASSERT_TRUE(counts.ok()) << errorName(counts.error());
  // both-acls and default-acl each count once for ACLs. xattr is 2 because both-acls also carries
  // user.other, so one entry can count in two categories.
  EXPECT_EQ(counts->acl, 2u);
  EXPECT_EQ(counts->capability, 1u);
  EXPECT_EQ(counts->xattr, 2u);
  EXPECT_EQ(counts->specialModeBits, 0u);

  struct Case {
    MetadataLossConsent consent;
    ErrorCode expected;
  } cases[] = {
      {{false, true, true, true}, ErrorCode::MetadataLossRejected},  // ACLs
      {{true, false, true, true}, ErrorCode::MetadataLossRejected},  // plain attributes
      {{true, true, false, true}, ErrorCode::MetadataLossRejected},  // capabilities
      {{true, true, true, false}, ErrorCode::None},                  // no special bits here
  };
  for (const Case& c : cases) EXPECT_EQ(inspect(entries, c.consent).error(), c.expected);
}

TEST_F(MetadataLoss, VanishedEntryIsAChange) {
  mkdir("v");
  file("v/gone");
  SourceEntryList entries = collect("v");
  // The entry is removed after collection, so listing it fails with ENOENT, which is reported as a
  // change to the source.
  ASSERT_EQ(::unlink(path("v/gone").c_str()), 0);
  EXPECT_EQ(inspect(entries, allowAll()).error(), ErrorCode::SourceChangedDuringPack);
}

TEST_F(MetadataLoss, SignalStopsTheInspection) {
  mkdir("c");
  SourceEntryList entries = collect("c");
  onTerminationSignal(SIGTERM);
  // After onTerminationSignal(SIGTERM), a single empty directory that would otherwise pass with no
  // consent ends in Cancelled.
  EXPECT_EQ(inspect(entries).error(), ErrorCode::Cancelled);
}

// A staged file system: names of a given length, appearing only once the
// buffer is big enough, or an errno.
struct StagedLister {
  // A NUL-separated list returned when the buffer can hold it.
  std::string names;
  // errno for every call with a buffer.
  int failWith = 0;
  // errno for the size query, the call with size 0.
  int sizeQueryFailWith = 0;
  // When nonzero, the size the query reports instead of the real list size.
  size_t neededOverride = 0;
  // Each nonzero buffer size offered, in order.
  std::vector<size_t> offeredSizes;

  static AttributeListing list(void* context, const char*, char* buffer, size_t size) {
    auto* self = static_cast<StagedLister*>(context);
    // Size 0 is the size query, which answers with the needed size or an error and writes nothing.
    if (size == 0) {
      if (self->sizeQueryFailWith) return {0, self->sizeQueryFailWith};
      return {self->neededOverride ? self->neededOverride : self->names.size(), 0};
    }
    self->offeredSizes.push_back(size);
    if (self->failWith) return {0, self->failWith};
    // A buffer too small for the names gets ERANGE, as listxattr answers.
    if (self->names.size() > size) return {0, ERANGE};
    std::memcpy(buffer, self->names.data(), self->names.size());
    return {self->names.size(), 0};
  }
  // The context is this, so the StagedLister must outlive every call made through the lister.
  AttributeNameLister lister() { return {list, this}; }
};

TEST_F(MetadataLoss, NameBufferGrowsUntilTheNamesFit) {
  mkdir("g");
  SourceEntryList entries = collect("g");
  StagedLister staged;
  // 5 + 10000 + 21 = 10026 bytes, holding one user name and one capability name.
  staged.names = std::string("user.") + std::string(10000, 'n') + std::string("\0security.capability\0", 21);
  auto counts = inspect(entries, allowAll(), staged.lister());
  ASSERT_TRUE(counts.ok()) << errorName(counts.error());
  EXPECT_EQ(counts->xattr, 1u);
  EXPECT_EQ(counts->capability, 1u);
  // Two offers: a first buffer of at least 4096 bytes, too small, so the lister answers ERANGE,
  // then a buffer larger than the 10026-byte list.
  ASSERT_EQ(staged.offeredSizes.size(), 2u);
  EXPECT_GE(staged.offeredSizes[0], 4096u);
  EXPECT_GT(staged.offeredSizes[1], staged.names.size());
}

TEST_F(MetadataLoss, ListingFailures) {
  mkdir("f");
  file("f/setgid", "", 02755);
  SourceEntryList entries = collect("f");
  // The entry carries setgid. EOPNOTSUPP means no attributes, so only consent to special bits
  // decides. EIO fails the inspection, and ENOENT is a change. An ERANGE whose size query claims
  // (512 << 20) + 1 = 536870913 bytes fails, as does an ERANGE whose size query fails with EIO.
  struct Case {
    int failWith;
    int sizeQueryFailWith;
    size_t needed;
    MetadataLossConsent consent;
    ErrorCode expected;
  } cases[] = {
      // No attribute support: only the special bits decide.
      {EOPNOTSUPP, 0, 0, {false, false, false, true}, ErrorCode::None},
      {EOPNOTSUPP, 0, 0, {}, ErrorCode::MetadataLossRejected},
      {EIO, 0, 0, allowAll(), ErrorCode::MetadataInspectionFailed},
      {ENOENT, 0, 0, allowAll(), ErrorCode::SourceChangedDuringPack},
      {ERANGE, 0, (512u << 20) + 1, allowAll(), ErrorCode::MetadataInspectionFailed},
      {ERANGE, EIO, 0, allowAll(), ErrorCode::MetadataInspectionFailed},
  };
  for (const Case& c : cases) {
    StagedLister staged;
    staged.failWith = c.failWith;
    staged.sizeQueryFailWith = c.sizeQueryFailWith;
    staged.neededOverride = c.needed;
    EXPECT_EQ(inspect(entries, c.consent, staged.lister()).error(), c.expected) << c.failWith;
  }
}

// Answers by the path alone, so that threads may share it: "acl-N" has an
// ACL, "big-N" names longer than the first buffer, "gone-N" has vanished.
AttributeListing listByName(void*, const char* path, char* buffer, size_t size) {
  // The context is ignored and no state changes, so concurrent calls cannot interfere.
  std::string_view name(path);
  std::string names;
  // 24 bytes, including the terminating NUL of the name.
  if (name.starts_with("acl-")) names.assign("system.posix_acl_access\0", 24);
  if (name.starts_with("big-")) names = "user." + std::string(6000, 'b') + std::string("\0", 1);
  // Checked before the size, so the size query and the fill both fail with ENOENT.
  if (name.starts_with("gone-")) return {0, ENOENT};
  if (size == 0) return {names.size(), 0};
  if (names.size() > size) return {0, ERANGE};
  std::memcpy(buffer, names.data(), names.size());
  return {names.size(), 0};
}

// A large list is inspected in shares on several threads; the counts, and
// the failure when there is one, are those of one pass in entry order, also
// where a share meets names its buffer cannot hold.
TEST(MetadataLossShares, AnswerAsOnePassInEntryOrder) {
  struct Case {
    std::vector<std::pair<size_t, std::string>> marked;  // index and name prefix
    MetadataLossConsent consent;
    ErrorCode expected;
  } cases[] = {
      {{{10, "acl-"}, {2600, "big-"}, {2601, "acl-"}, {4999, "big-"}}, allowAll(), ErrorCode::None},
      // The first failure in entry order wins, whichever share meets it.
      {{{1500, "gone-"}, {4000, "acl-"}}, {false, true, true, true}, ErrorCode::SourceChangedDuringPack},
      {{{1500, "big-"}, {4000, "acl-"}, {4500, "gone-"}}, {false, true, true, true}, ErrorCode::MetadataLossRejected},
  };
  for (const Case& c : cases) {
    std::vector<std::string> paths(5000);
    for (size_t index = 0; index < paths.size(); ++index) paths[index] = "plain-" + std::to_string(index);
    for (const auto& [index, prefix] : c.marked) paths[index] = prefix + std::to_string(index);
    std::vector<SourceEntry> entries(paths.size());
    for (size_t index = 0; index < paths.size(); ++index) {
      entries[index].fsPath = paths[index];
      // Indices 7, 1007, 2007, 3007 and 4007 carry setuid, five entries.
      entries[index].specialBits = index % 1000 == 7 ? 04000 : 0;
    }
    BudgetAllocator budget(1ull << 30, 1);
    // Inspected once with 1 and once with 8 as the last argument; the two results must agree.
    auto one = inspectMetadataLoss(&budget, entries, c.consent, {listByName, nullptr}, 1);
    auto shared = inspectMetadataLoss(&budget, entries, c.consent, {listByName, nullptr}, 8);
    ASSERT_EQ(shared.ok(), c.expected == ErrorCode::None) << errorName(c.expected);
    ASSERT_EQ(one.ok(), shared.ok());
    if (!shared.ok()) {
      EXPECT_EQ(shared.error(), c.expected);
      EXPECT_EQ(one.error(), c.expected);
      continue;
    }
    // acl comes from the acl- entries at 10 and 2601, xattr from the big- entries at 2600 and
    // 4999.
    EXPECT_EQ(shared->acl, 2u);
    EXPECT_EQ(shared->xattr, 2u);
    EXPECT_EQ(shared->specialModeBits, 5u);
    EXPECT_EQ(std::tie(one->acl, one->xattr, one->capability, one->specialModeBits),
              std::tie(shared->acl, shared->xattr, shared->capability, shared->specialModeBits));
    // Both calls give back everything they took from the shared budget.
    EXPECT_EQ(budget.memoryUsed(), 0u);
  }
}

TEST(CountSourceTotals, SumsByKindAndRefusesWhatItCannotCount) {
  SourceEntryList entries;
  SourceEntry dir{.kind = SourceKind::Directory};
  SourceEntry three{.size = 3, .kind = SourceKind::File};
  SourceEntry five{.size = 5, .kind = SourceKind::File};
  SourceEntry link{.kind = SourceKind::Symlink};
  for (const SourceEntry& entry : {dir, three, five, link}) ASSERT_TRUE(entries.push(entry).ok());
  auto totals = countSourceTotals(std::span<const SourceEntry>(entries.data(), entries.size()));
  ASSERT_TRUE(totals.ok());
  // 3 + 5 bytes. Directories and links add nothing to rawBytes.
  EXPECT_EQ(totals->rawBytes, 8u);
  EXPECT_EQ(totals->files, 2u);
  EXPECT_EQ(totals->dirs, 1u);
  EXPECT_EQ(totals->symlinks, 1u);

  // ~0ull added to the 8 bytes already counted wraps, which is refused as Overflow.
  SourceEntry huge{.size = ~0ull, .kind = SourceKind::File};
  ASSERT_TRUE(entries.push(huge).ok());
  EXPECT_EQ(countSourceTotals(std::span<const SourceEntry>(entries.data(), entries.size())).error(),
            ErrorCode::Overflow);
  // A kind value that none of the shown kinds uses.
  SourceEntry odd{.kind = static_cast<SourceKind>(2)};
  EXPECT_EQ(countSourceTotals(std::span<const SourceEntry>(&odd, 1)).error(), ErrorCode::UnsupportedSourceEntry);
  // An empty span gives totals without error.
  EXPECT_TRUE(countSourceTotals({}).ok());
}

}  // namespace
}  // namespace vex
