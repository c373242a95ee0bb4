#pragma once
#include <span>

#include "container/member_links.h"
#include "core/result.h"
#include "pack/source_entry.h"
#include "pipeline/budget_allocator.h"

namespace vex {

// The archive format's symbolic-link rules over collected source entries.
Status checkSourceLinks(BudgetAllocator* budget, std::span<const SourceEntry> entries);

}  // namespace vex
