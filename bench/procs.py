"""Finding the player a benchmark started under automation and its processes, for the
whole-process benchmarks."""
from pathlib import Path


def _stat(pid):
    """(command name, parent pid) of one process, or None when it is gone."""
    try:
        text = (Path("/proc") / str(pid) / "stat").read_text()
    except OSError:
        return None
    try:
        return text[text.index("(") + 1:text.rindex(")")], int(text[text.rindex(")") + 2:].split()[1])
    except (ValueError, IndexError):
        return None


def _descends_from(pid, roots):
    seen = set()
    while pid > 1 and pid not in seen:
        if pid in roots:
            return True
        seen.add(pid)
        st = _stat(pid)
        if st is None:
            return False
        pid = st[1]
    return False


def player_pid(binary, desktop):
    """The pid of `binary` started with --automation by one of `desktop`'s processes
    (its WebKitWebDriver), or None. Players of other desktops on the machine are not
    ours to measure."""
    roots = desktop.started_pids()
    for p in Path("/proc").iterdir():
        if p.name.isdigit():
            try:
                cmd = (p / "cmdline").read_bytes().split(b"\0")
            except OSError:
                continue
            if (cmd and cmd[0].decode(errors="replace") == binary and b"--automation" in cmd
                    and _descends_from(int(p.name), roots)):
                return int(p.name)
    return None


def tree(pid):
    """`pid` and every process below it."""
    children = {}
    for p in Path("/proc").iterdir():
        if p.name.isdigit():
            st = _stat(int(p.name))
            if st is not None:
                children.setdefault(st[1], []).append(int(p.name))
    out, todo = [], [pid]
    while todo:
        q = todo.pop()
        out.append(q)
        todo.extend(children.get(q, []))
    return out
