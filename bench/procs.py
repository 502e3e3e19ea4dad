"""Finding the player a benchmark started under automation and its processes, and
what they cost, for the whole-process benchmarks; and the player with one noise track
and the shown-against-hidden run that the window benchmarks share."""
import contextlib
import json
import os
import subprocess
import sys
import tempfile
import time
from collections import namedtuple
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


Player = namedtuple("Player", "desktop session main pid length")


@contextlib.contextmanager
def noise_player(binary, length, amplitude=0.4, beside=None):
    """A player on a private desktop whose playlist is one pink-noise track of `length`
    seconds, not yet playing: yields a Player (its desktop, WebDriver session, main
    window handle, pid and the track's length). `beside(track, length)` writes what the
    track needs next to it before the player starts."""
    from harness import Desktop

    with tempfile.TemporaryDirectory(prefix="quelp-bench-") as root:
        root = Path(root)
        track = root / "noise.flac"
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        f"anoisesrc=color=pink:sample_rate=44100:amplitude={amplitude}:duration={length}",
                        "-ac", "2", str(track)], check=True, timeout=120)
        if beside is not None:
            beside(track, length)
        d = Desktop(root / "desk")
        try:
            d.config_dir.mkdir(parents=True, exist_ok=True)
            (d.config_dir / "state.json").write_text(json.dumps(
                {"entries": [{"path": str(track), "title": "noise", "duration": length, "source": "local"}],
                 "current": 0}))
            s = d.driver()
            main = s.switch_to_label("main")
            yield Player(d, s, main, player_pid(binary, d), length)
        finally:
            d.close()


def play(player):
    """Starts the track from the main window and waits until it plays."""
    from harness import wait_until

    s = player.session
    s.switch_to(player.main)
    s.click("[data-action=play]")
    wait_until(lambda: s.invoke("audio_state")[1]["playing"], timeout=20, what="playback")


def window_cost(player, label, seconds, showing, on_show=None):
    """Samples the whole program with window `label` shown and hidden, alternating twice,
    and prints both and the difference; `showing` says what the shown window does and
    `on_show(player)` waits until it does it."""
    s = player.session
    results = {"shown": [], "hidden": []}
    for visible in (True, False, True, False):
        s.invoke("plugin:window|show" if visible else "plugin:window|hide", {"label": label})
        if visible and on_show is not None:
            on_show(player)
        results["shown" if visible else "hidden"].append(sample(player.pid, seconds))
    shown = sum(results["shown"]) / 2
    hidden = sum(results["hidden"]) / 2
    title = f"shown, {showing}:"
    print(f"{label} window CPU, whole program, over {seconds:.0f} s spans, per cent of one core"
          f" ({os.cpu_count()} cores)")
    print(f"  {title} {' '.join(f'{v:.1f}%' for v in results['shown'])}  mean {shown:.1f}%")
    print(f"  {'hidden:':<{len(title)}} {' '.join(f'{v:.1f}%' for v in results['hidden'])}  mean {hidden:.1f}%")
    print(f"  the window adds {shown - hidden:.1f}% of one core (goal: under 2%)")


WINDOW_STARTUP_SETTLE = 12.0  # WebKit keeps a core busy for a while after a page first loads


def window_cost_main(label, showing, open_window, beside=None, on_show=None):
    """A window's cost while a track plays, as a benchmark's whole run: the span in seconds
    from the command line (default 30), a track long enough for four spans, then
    `open_window(player)` opens the window and starts the track, the pages settle and
    window_cost samples and prints. `beside` is noise_player's, `on_show` window_cost's.

    The sound goes to an ALSA null device, paced to real time; the main window shows its
    visualiser in both phases."""
    from harness import QUELP

    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 30.0
    length = 4 * (seconds + 3.0) + WINDOW_STARTUP_SETTLE + 60
    with noise_player(QUELP, length, beside=beside) as player:
        open_window(player)
        time.sleep(WINDOW_STARTUP_SETTLE)
        window_cost(player, label, seconds, showing, on_show)
