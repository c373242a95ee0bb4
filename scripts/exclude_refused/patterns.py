"""The patterns written for refused entries, and pack's matcher for them.

Patterns have no escape, so "*", "?" and every character that is not UTF-8
become "?". The patterns hold nothing else, so of pack's matcher only "?"
needs repeating, and exactly: it takes as many bytes as the first byte
announces, never more than the path component has left.
"""

QUESTION_MARK = ord("?")


def announced_length(lead):
    """Bytes of the UTF-8 character that starts with `lead`, as the lead
    announces it; any other byte is a character of one byte."""
    if lead & 0xE0 == 0xC0:
        return 2
    if lead & 0xF0 == 0xE0:
        return 3
    if lead & 0xF8 == 0xF0:
        return 4
    return 1


def character_length(component, at):
    return min(announced_length(component[at]), len(component) - at)


def is_utf8(data):
    try:
        data.decode("utf-8")  # strict: no overlong forms, no surrogates
    except UnicodeDecodeError:
        return False
    return True


def component_pattern(component):
    """`component` with "?" in place of "*", "?" and each character that is
    not valid UTF-8, each as long as "?" takes it."""
    if component.isascii() and b"*" not in component and b"?" not in component:
        return component
    pattern = bytearray()
    at = 0
    while at < len(component):
        length = character_length(component, at)
        character = component[at:at + length]
        whole = length == announced_length(component[at])
        if character in (b"*", b"?") or not whole or not is_utf8(character):
            pattern.append(QUESTION_MARK)
        else:
            pattern += character
        at += length
    return bytes(pattern)


def pattern_for(path):
    return b"/".join(component_pattern(component) for component in path.split(b"/"))


def component_matches(pattern, name):
    """Pack's match of a pattern component of literal bytes and "?" against
    one path component."""
    at = 0
    for byte in pattern:
        if at >= len(name):
            return False
        if byte == QUESTION_MARK:
            at += character_length(name, at)
        elif byte == name[at]:
            at += 1
        else:
            return False
    return at == len(name)


class PatternSet:
    """The printed patterns, in order and without repeats, indexed for the
    question pack asks of each entry once its ancestors are through: does a
    pattern match its path?"""

    def __init__(self):
        self.ordered = []
        self._known = set()
        self._literal = set()  # patterns without "?"
        self._by_parent = {}  # literal parent path -> [(last component, pattern)]
        self._general = {}  # component count -> [(components, pattern)]

    def add(self, pattern):
        if pattern in self._known:
            return
        self._known.add(pattern)
        self.ordered.append(pattern)
        parent, _, last = pattern.rpartition(b"/")
        if b"?" not in pattern:
            self._literal.add(pattern)
        elif b"?" not in parent:
            self._by_parent.setdefault(parent, []).append((last, pattern))
        else:
            components = pattern.split(b"/")
            self._general.setdefault(len(components), []).append((components, pattern))

    def matching(self, path, depth):
        """The pattern that matches `path` itself (of `depth` components)."""
        if path in self._literal:
            return path
        parent, _, name = path.rpartition(b"/")
        for last, pattern in self._by_parent.get(parent, ()):
            if component_matches(last, name):
                return pattern
        candidates = self._general.get(depth, ())
        if candidates:
            components = path.split(b"/")
            for wanted, pattern in candidates:
                if all(component_matches(p, c) for p, c in zip(wanted, components)):
                    return pattern
        return None


def catching_patterns(entries, patterns):
    """For each entry, the pattern that leaves it out by matching it or an
    ancestor, or None for an entry pack sees. Parents come before their
    entries."""
    caught = [None] * len(entries)
    for index, entry in enumerate(entries):
        inherited = caught[entry.parent] if entry.parent >= 0 else None
        caught[index] = inherited if inherited is not None else patterns.matching(entry.path, entry.depth)
    return caught
