#pragma once
// The rule set every archive item must pass before anything is extracted.
#include <cstdint>

#include "budget.h"
#include "com.h"
#include "member.h"

namespace foreign {

// One item property, cleared when dropped.
class Property {
 public:
  Property(IInArchive& handler, uint32_t index, PROPID id);
  ~Property();
  Property(const Property&) = delete;
  Property& operator=(const Property&) = delete;

  uint16_t type() const { return value_.vt; }
  const PROPVARIANT& value() const { return value_; }
  // Empty is false; anything but empty or a boolean fails the member.
  bool flag() const;

 private:
  PROPVARIANT value_{};
};

// Reads and checks item `index`; fails with its result code.
StreamMember checkMember(IInArchive& handler, uint32_t index, const VexBudget& budget);

}  // namespace foreign
