"""Finding the player a benchmark started under automation and its processes, and
what they cost, for the whole-process benchmarks."""
import os
import time
from pathlib import Path

TICK = os.sysconf("SC_CLK_TCK")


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


def ticks(pids):
    """User and system clock ticks used so far by `pids`; gone processes count 0."""
    total = 0
    for pid in pids:
        try:
            text = (Path("/proc") / str(pid) / "stat").read_text()
            fields = text[text.rindex(")") + 2:].split()
            total += int(fields[11]) + int(fields[12])
        except (OSError, ValueError, IndexError):
            pass
    return total


def sample(root, seconds, settle=3.0):
    """Per cent of one core used by `root` and every process below it over `seconds`,
    after `settle` seconds of letting the last change die down."""
    time.sleep(settle)
    pids = tree(root)
    c0, t0 = ticks(pids), time.monotonic()
    time.sleep(seconds)
    wall = time.monotonic() - t0
    return 100.0 * (ticks(pids) - c0) / TICK / wall


def clear_of_main(s, label):
    """Moves the window beside the main window: one it covers is not painted at all."""
    from harness import wait_until  # the benchmarks put the end-to-end harness on the path

    ok, main = s.invoke("plugin:window|outer_rect", {"label": "main"})
    assert ok, main
    x = main["x"] + main["width"] + 16
    assert s.invoke("plugin:window|set_position", {"label": label, "x": x, "y": main["y"]})[0]
    wait_until(lambda: s.invoke("plugin:window|outer_position", {"label": label})[1]["x"] >= x - 2, timeout=5,
               what=f"the {label} window beside the main window")
