"""The walk of the source as pack collects it: each entry with why pack
refuses it on its own, if it does, and the metadata pack would drop from it.

The walk moves into each directory it lists and reaches entries by name, so
no path it uses grows with the tree's depth.
"""

import errno
import os
import resource
import stat

from .patterns import is_utf8

MAX_PATH_BYTES = 4096
MAX_COMPONENTS = 1024
MAX_NAME_BYTES = 255
MAX_TARGET_BYTES = 4096
MAX_STORED_NANOS = 2**64 - 1  # times from 1970 to 2554

# Pack's categories of lost metadata, in the order it takes them.
CATEGORIES = ("acl", "xattr", "capability", "special-mode-bits")
ATTRIBUTE_CATEGORIES = {
    "system.posix_acl_access": "acl",
    "system.posix_acl_default": "acl",
    "security.capability": "capability",
}

UNREADABLE = "unreadable"
# Below an entry refused for its path every path fails the same way.
PATH_REASONS = ("path too long", "name not UTF-8")


class Entry:
    __slots__ = ("path", "parent", "depth", "kind", "target", "reason", "lost", "attribute_error")

    def __init__(self, path, parent, depth, mode):
        self.path = path  # member path
        self.parent = parent  # index of the parent entry, -1 for the root
        self.depth = depth  # components in `path`
        self.kind = kind_of(mode)
        self.target = None  # of a link
        self.reason = None  # why pack refuses it on its own
        self.lost = ()  # categories of metadata pack would drop
        self.attribute_error = None  # why its attributes could not be listed


def kind_of(mode):
    if stat.S_ISDIR(mode):
        return "directory"
    if stat.S_ISREG(mode):
        return "file"
    if stat.S_ISLNK(mode):
        return "link"
    return "other"


def unreadable(entry, path):
    """What pack may not read (only ever seen when not run as root)."""
    if entry.kind == "directory":
        return not os.access(path, os.R_OK | os.X_OK)
    return entry.kind == "file" and not os.access(path, os.R_OK)


def refusal(entry, path, status):
    """Why pack refuses the entry, reached by `path`, on its own; None when
    it does not. A link is judged here by its target alone: where it leads
    depends on which other links stay."""
    name = entry.path.rpartition(b"/")[2]
    if len(entry.path) > MAX_PATH_BYTES or entry.depth > MAX_COMPONENTS or len(name) > MAX_NAME_BYTES:
        return "path too long"
    if not is_utf8(name):
        return "name not UTF-8"
    if entry.kind == "other":
        return "not a file, directory or link"
    if unreadable(entry, path):
        return UNREADABLE
    if not all(0 <= nanos <= MAX_STORED_NANOS for nanos in (status.st_mtime_ns, status.st_ctime_ns)):
        return "time before 1970 or after 2554"
    if entry.kind == "link":
        entry.target = os.readlink(path)
        if not (0 < len(entry.target) <= MAX_TARGET_BYTES and not entry.target.startswith(b"/")
                and is_utf8(entry.target)):
            return "link target absolute or not UTF-8"
    return None


def note_lost_metadata(entry, path, status):
    """The categories pack would drop, as it finds them: special mode bits
    of files and directories, and the entry's own extended attributes (a
    link's are not followed)."""
    categories = set()
    if entry.kind in ("directory", "file") and stat.S_IMODE(status.st_mode) & 0o7000:
        categories.add("special-mode-bits")
    try:
        names = os.listxattr(path, follow_symlinks=False)
    except OSError as error:
        if error.errno not in (errno.ENOTSUP, errno.EOPNOTSUPP):
            entry.attribute_error = error.strerror
        names = ()
    for name in names:
        categories.add(ATTRIBUTE_CATEGORIES.get(name, "xattr"))
    entry.lost = tuple(category for category in CATEGORIES if category in categories)


def make_entry(member_path, parent, depth, path, status):
    entry = Entry(member_path, parent, depth, status.st_mode)
    entry.reason = refusal(entry, path, status)
    note_lost_metadata(entry, path, status)
    return entry


def descends(entry):
    """Below an entry refused for its path every path fails too, and below
    an unreadable directory nothing can be seen: neither is walked."""
    return entry.kind == "directory" and entry.reason not in PATH_REASONS and entry.reason != UNREADABLE


def allow_deep_trees():
    """One descriptor is held for each directory level being listed."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft != hard:
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Level:
    """A directory being listed: its descriptor, its entry and the names it
    has left."""

    def __init__(self, descriptor, index, names):
        self.descriptor = descriptor
        self.index = index
        self.names = names


def open_level(entries, index, path, dir_fd=None):
    """The directory of entry `index`, reached by `path`, opened and listed
    in byte order; None, with the entry refused, when it cannot be."""
    try:
        descriptor = os.open(path, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=dir_fd)
    except OSError:
        entries[index].reason = entries[index].reason or UNREADABLE
        return None
    try:
        names = sorted(os.fsencode(name) for name in os.listdir(descriptor))
    except OSError:
        os.close(descriptor)
        entries[index].reason = entries[index].reason or UNREADABLE
        return None
    return Level(descriptor, index, iter(names))


def walk(root, source):
    """Every entry of the tree that can be seen, the root first, depth
    first, each directory's names in byte order. The current directory is
    changed on the way."""
    allow_deep_trees()
    entries = [root]
    first = open_level(entries, 0, source)
    levels = [first] if first is not None else []
    current = None  # the level the current directory is in
    while levels:
        level = levels[-1]
        name = next(level.names, None)
        if name is None:
            os.close(level.descriptor)
            levels.pop()
            continue
        if current is not level:
            os.fchdir(level.descriptor)
            current = level
        try:
            status = os.lstat(name)
        except FileNotFoundError:
            continue  # gone since the listing
        parent = entries[level.index]
        entries.append(make_entry(parent.path + b"/" + name, level.index, parent.depth + 1, name, status))
        if descends(entries[-1]):
            child = open_level(entries, len(entries) - 1, name, level.descriptor)
            if child is not None:
                levels.append(child)
    return entries
