/*
 * Reads one archive item's properties from the handler and turns them into a StreamMember. It
 * fails the whole run with a result code at the first property that has the wrong form, is out of
 * range or is of a kind the reader refuses. checkMember runs the steps in a fixed order because
 * later ones depend on earlier results: the directory flag and the link target decide what size,
 * attributes and mode may say. Property wraps each fetched value so it is cleared on every path,
 * including when fail throws.
 */
#include "member_checks.h"

#include <algorithm>
#include <climits>

#include "bstr.h"
#include "com_ptr.h"
#include "failure.h"

namespace foreign {
namespace {

constexpr char kMetadataFailed[] = "member_metadata_failed";
constexpr char kUnsupported[] = "unsupported_member_metadata";
constexpr char kResourceLimit[] = "resource_limit";
constexpr char kOversize[] = "invalid_or_oversize_metadata";

constexpr size_t kMaxUnits = 4096;
constexpr uint64_t kMaxLinkBytes = 4096;

constexpr uint32_t kAttribSparse = 0x200;
constexpr uint32_t kAttribReparsePoint = 0x400;
constexpr uint32_t kAttribUnixMode = 0x8000;

constexpr uint32_t kTypeMask = 0xF000;
constexpr uint32_t kTypeDirectory = 0x4000;
constexpr uint32_t kTypeRegular = 0x8000;
constexpr uint32_t kTypeSymlink = 0xA000;

// The FILETIME count, in 100 ns units, at the Unix epoch.
constexpr int64_t kUnixEpochFiletime = 116444736000000000;

std::string bstrText(const PROPVARIANT& value) { return utf8(value.bstrVal, SysStringLen(value.bstrVal)); }

// Counts components, ignoring one trailing slash: "a/b/" becomes "a/b" and gives 2, while "" and
// "/" give 0.
uint64_t pathDepth(std::string_view path) {
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return 0;
  return 1 + static_cast<uint64_t>(std::count(path.begin(), path.end(), '/'));
}

void readPath(IInArchive& handler, uint32_t index, StreamMember& member) {
  Property path(handler, index, kpidPath);
  // The length is checked in UTF-16 units before conversion and again in bytes after it, since the
  // UTF-8 form can be longer.
  if (path.type() != VT_BSTR || SysStringLen(path.value().bstrVal) > kMaxUnits) fail(kMetadataFailed);
  member.path = bstrText(path.value());  // not UTF-16: a runtime error, reported as a worker failure
  if (member.path.empty() || member.path.size() > kMaxUnits || member.path.find('\0') != std::string::npos)
    fail(kMetadataFailed);
}

void refuseSpecialItems(IInArchive& handler, uint32_t index) {
  for (PROPID id : {kpidIsAnti, kpidIsAltStream, kpidIsAux, kpidIsDeleted}) {
    if (Property(handler, index, id).flag()) fail(kUnsupported);
  }
  for (PROPID id : {kpidHardLink, kpidCopyLink}) {
    // Any value for a hard or copy link, of any type, refuses the item.
    if (Property(handler, index, id).type() != VT_EMPTY) fail(kUnsupported);
  }
}

void readLinkTarget(IInArchive& handler, uint32_t index, StreamMember& member) {
  Property link(handler, index, kpidSymLink);
  if (link.type() == VT_EMPTY) return;
  if (link.type() != VT_BSTR) fail(kMetadataFailed);
  if (member.directory || SysStringLen(link.value().bstrVal) > kMaxUnits) fail(kUnsupported);
  member.target = bstrText(link.value());
  if (!valid_target(member.target)) fail("invalid_link_encoding");
  // Setting symlink here, before readSize and checkMode run, is what lets them apply the link size
  // cap and the link type rules.
  member.symlink = true;
}

void readSize(IInArchive& handler, uint32_t index, const VexBudget& budget, StreamMember& member) {
  Property size(handler, index, kpidSize);
  if (size.type() == VT_EMPTY) return;
  if (size.type() != VT_UI8) fail(kMetadataFailed);
  member.size = size.value().uhVal;
  member.hasSize = true;
  // Here each size is held only to the decoded budget; the sum over all items is checked by the
  // caller.
  if (member.size > budget.decodedBytes) fail(kResourceLimit);
  if (member.directory && member.size != 0) fail(kMetadataFailed);
  if (member.symlink && member.size > kMaxLinkBytes) fail(kOversize);
}

// Windows attributes, which may carry a Unix mode in their high half, then
// the Unix mode itself; the two must agree.
void readAttributes(IInArchive& handler, uint32_t index, StreamMember& member) {
  {
    Property attrib(handler, index, kpidAttrib);
    if (attrib.type() != VT_EMPTY) {
      if (attrib.type() != VT_UI4) fail(kMetadataFailed);
      const uint32_t bits = attrib.value().ulVal;
      member.sparse = (bits & kAttribSparse) != 0;
      // A reparse point is accepted only on an item already known as a link from its own property.
      if ((bits & kAttribReparsePoint) && !member.symlink) fail(kUnsupported);
      if (bits & kAttribUnixMode) {
        // The high 16 bits are taken as the mode; checkMode later rejects type bits that disagree
        // with the item.
        member.mode = bits >> 16;
        member.hasMode = true;
      }
    }
  }
  Property posix(handler, index, kpidPosixAttrib);
  if (posix.type() == VT_EMPTY) return;
  // When both sources give a mode, they must be equal, compared before checkMode masks them to the
  // low bits.
  if (posix.type() != VT_UI4 || (member.hasMode && posix.value().ulVal != member.mode)) fail(kMetadataFailed);
  member.mode = posix.value().ulVal;
  member.hasMode = true;
}

void checkMode(StreamMember& member) {
  if (!member.hasMode) return;
  if (member.mode > 0xFFFF) fail(kUnsupported);
  const uint32_t type = member.mode & kTypeMask;
  if (type == kTypeSymlink && member.directory) fail(kUnsupported);
  if (member.symlink) {
    // A link named by its own property: the type bits may only say "link",
    // "regular file" or nothing.
    if (type != 0 && type != kTypeRegular && type != kTypeSymlink) fail(kUnsupported);
  } else if (type == kTypeSymlink) {
    // Example: mode 0xA1FF has link type bits, so an item with no target property becomes a link
    // whose target is its data, and the mode is cut to 0x1FF.
    member.symlink = true;
    member.targetFromData = true;
    if (member.hasSize && member.size > kMaxLinkBytes) fail(kOversize);
  } else if (type != 0 && type != (member.directory ? kTypeDirectory : kTypeRegular)) {
    fail(kUnsupported);
  }
  member.mode &= 0xFFF;
}

void readModificationTime(IInArchive& handler, uint32_t index, StreamMember& member) {
  Property time(handler, index, kpidMTime);
  if (time.type() == VT_EMPTY) return;
  if (time.type() != VT_FILETIME) fail(kMetadataFailed);
  const PROPVARIANT& value = time.value();
  const uint64_t filetime = uint64_t{value.filetime.high} << 32 | value.filetime.low;
  // The 128-bit product cannot overflow even for the largest FILETIME; the range check below then
  // decides whether it fits in 64 bits. Example: the epoch count plus 10 gives 1000 ns.
  __int128 nanoseconds = (static_cast<__int128>(filetime) - kUnixEpochFiletime) * 100;
  // Precisions finer than 100 ns carry the extra nanoseconds beside the value.
  if (value.reserved1 == 3 || value.reserved1 == 24 || value.reserved1 == 25) {
    // The extra part must stay under 100, or it would reach the next 100 ns step.
    if (value.reserved2 > 99) fail(kMetadataFailed);
    nanoseconds += value.reserved2;
  }
  if (nanoseconds > INT64_MAX || nanoseconds < INT64_MIN) fail(kMetadataFailed);
  member.mtimeNs = static_cast<int64_t>(nanoseconds);
  member.hasMtime = true;
}

void readSecurityDescriptor(IInArchive& handler, uint32_t index, StreamMember& member) {
  ComPtr<IArchiveGetRawProps> raw;
  const HRESULT found = handler.QueryInterface(IID_IArchiveGetRawProps, raw.out());
  // A handler without raw properties leaves acl false; any other failure to answer fails the item.
  if (found == E_NOINTERFACE) return;
  if (found != S_OK || !raw) fail(kMetadataFailed);
  const void* data = nullptr;
  uint32_t size = 0;
  uint32_t type = 0;
  if (raw->GetRawProp(index, kpidNtSecure, &data, &size, &type) != S_OK) fail(kMetadataFailed);
  // Only the presence of descriptor bytes is kept, not their content.
  member.acl = size != 0;
}

}  // namespace

Property::Property(IInArchive& handler, uint32_t index, PROPID id) {
  if (handler.GetProperty(index, id, &value_) != S_OK) {
    // Cleared here because a constructor that throws never runs the destructor.
    VariantClear(&value_);
    fail(kMetadataFailed);
  }
}

Property::~Property() { VariantClear(&value_); }

bool Property::flag() const {
  if (value_.vt == VT_EMPTY) return false;
  if (value_.vt != VT_BOOL) fail(kMetadataFailed);
  return value_.boolVal != 0;
}

StreamMember checkMember(IInArchive& handler, uint32_t index, const VexBudget& budget) {
  StreamMember member;
  readPath(handler, index, member);
  member.directory = Property(handler, index, kpidIsDir).flag();
  if (pathDepth(member.path) > budget.pathDepth) fail(kResourceLimit);
  refuseSpecialItems(handler, index);
  readLinkTarget(handler, index, member);
  readSize(handler, index, budget, member);
  readAttributes(handler, index, member);
  checkMode(member);
  readModificationTime(handler, index, member);
  readSecurityDescriptor(handler, index, member);
  return member;
}

}  // namespace foreign
