#pragma once
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/system_fd.h"
#include "core/system_io.h"

namespace vex {

// Opens the directory `name` below `dirFd` as a path-only handle without
// following a link, whatever the directory's own permission bits. Later
// calls go through the handle, so a link or another directory put in its
// place meanwhile is never reached. SymLinkLoop when `name` is a symbolic
// link, NotDir when it is anything else but a directory; other errors as the
// system reports them (FileNotFound for a missing name).
Result<SystemFd> pinDirectory(const SystemIo& io, int dirFd, std::string_view name);

// The components of a path that name something, in order: empty ones and
// "." are skipped. Slices of `path`.
std::vector<std::string_view> componentsOf(std::string_view path);

}  // namespace vex
