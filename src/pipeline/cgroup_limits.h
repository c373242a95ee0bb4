#pragma once
// The pieces of control-group limit discovery (discoverCgroupLimits itself is
// declared with the probe).
#include <cstddef>
#include <optional>
#include <string_view>

#include "pipeline/resource_probe.h"

namespace vex {

// Non-empty, beginning with "/", and no "." or ".." component.
bool isSafeAbsolutePath(std::string_view path);

// Undoes mountinfo's octal escapes (\040 \011 \012 \134) into `out`; none
// for any other escape, a result that does not fit, or one that is not a
// safe absolute path.
std::optional<std::string_view> unescapeMountField(std::string_view field, char* out, size_t capacity);

// cpu.max or cfs quota and period as millicpus (at least 1); unknown unless
// both are non-zero decimal numbers.
HostFact parseCpuQuota(std::string_view quota, std::string_view period);

}  // namespace vex
