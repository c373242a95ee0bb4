"""Links that lead above the archive's root (the member root's parent), as
pack resolves them: lexically, from the link's directory, through the links
it keeps."""

MAX_LINK_HOPS = 4096


def parent_of(path):
    return path.rpartition(b"/")[0]


def leads_out(link, links):
    """Does `link` lead above the root? A link met again while its own
    target is being followed is a loop, which pack accepts. Also returns the
    other links followed on the way."""
    node = parent_of(link)
    pending = [(None, link)] + [(part, None) for part in reversed(links[link].split(b"/"))]
    active = {link}
    via = []
    hops = 0
    while pending:
        part, ended = pending.pop()
        if ended is not None:
            active.discard(ended)
        elif part in (b"", b"."):
            continue
        elif part == b"..":
            if not node:
                return True, via
            node = parent_of(node)
        else:
            node = node + b"/" + part if node else part
            target = links.get(node)
            if target is None:
                continue
            if node in active:
                return False, via
            hops += 1
            if hops > MAX_LINK_HOPS:
                return True, via
            active.add(node)
            via.append(node)
            pending.append((None, node))
            pending.extend((piece, None) for piece in reversed(target.split(b"/")))
            node = parent_of(node)
    return False, via


def escaping_links(links):
    """The links of `links` (path -> target) that lead above the root. One
    whose way out passes through another escaping link may stay inside once
    that one is left out, so only those that escape through no other are
    returned (or, should there be none, all)."""
    escaping = {}
    for link in sorted(links):
        out, via = leads_out(link, links)
        if out:
            escaping[link] = via
    direct = [link for link, via in escaping.items() if not any(other in escaping for other in via)]
    return direct or list(escaping)
