#pragma once
#include <span>

#include "container/member_links.h"
#include "core/budget_allocator.h"
#include "core/result.h"
#include "pipeline/source_entry.h"

namespace vex {

// The archive format's symbolic-link rules over collected source entries; a
// refusal is recorded for the link at fault.
Status checkSourceLinks(BudgetAllocator* budget, std::span<const SourceEntry> entries);

}  // namespace vex
