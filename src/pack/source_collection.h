#pragma once
#include <string_view>

#include "core/path_rules.h"
#include "core/result.h"
#include "core/system_io.h"
#include "core/name_arena.h"
#include "pack/pack_options.h"
#include "pipeline/source_entry.h"

namespace vex {

// Admits a member path: checkArchivePath, then its bytes count against
// MemberNameBytes (NameBytesExceeded), then it must be valid UTF-8
// (InvalidUtf8Path). Every refusal but UnsafePath records the path as the
// failure detail.
Status admitMemberPath(std::string_view memberPath);

// Builds the entry for an object reached by `dirFd` and `name`, from its
// snapshot taken without following links. A symbolic link's target is read
// and checked here (UnsafeLinkTarget); other kinds than directories, regular
// files and links give UnsupportedSourceKind; times before the epoch or
// beyond u64 nanoseconds give UnsupportedTimestamp. A failure records the
// member path as the failure detail.
Result<SourceEntry> makeSourceEntry(NameArena& arena, const SystemIo& io, int dirFd, std::string_view name,
                                    const SourceStat& stat, std::string_view memberPath, std::string_view fsPath);

// The positional form: a directory tree or one regular file. The result is
// sorted by member path, filtered by `patterns` and link-checked; what an
// exclude pattern matches is left out as the walk meets it, unexamined and,
// for a directory, unopened. Strings live in `arena`, whose budget also
// carries the lists. A failure names the path concerned: the source path as
// typed, or the member path of a collected object.
Result<SourceEntryList> collectSingleSource(NameArena& arena, const SystemIo& io, std::string_view sourcePath,
                                            const PatternSet& patterns);

// The base form: the selectors below the base directory ("." for everything
// directly inside it), each with what lies below it, excluded paths left
// out as in the positional form. The same object under two selectors is
// collected once; two objects under one member path are a DuplicateMember.
// A refused base or selector is named as typed.
Result<SourceEntryList> collectSelectedSources(NameArena& arena, const SystemIo& io, const SourceSelection& selection,
                                               const PatternSet& patterns);

}  // namespace vex
