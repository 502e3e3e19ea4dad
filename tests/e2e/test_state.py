"""state.json through the running program: settings changed from the page survive
closing the main window and SIGTERM, each exit writes the file once, a SIGKILL during
saves leaves a whole file, and a broken file never stops start-up."""
import ctypes
import json
import os
import random
import signal
import struct
import time

from harness import wait_until
from webdriver import WebDriverError

IN_MOVED_TO = 0x00000080
_libc = ctypes.CDLL("libc.so.6", use_errno=True)


class Renames:
    """Counts the atomic replacements of state.json (a rename onto it) in a folder."""

    def __init__(self, folder):
        self.fd = _libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
        assert self.fd >= 0
        assert _libc.inotify_add_watch(self.fd, str(folder).encode(), IN_MOVED_TO) >= 0
        self.count = 0

    def poll(self):
        while True:
            try:
                data = os.read(self.fd, 65536)
            except BlockingIOError:
                return self.count
            offset = 0
            while offset < len(data):
                _wd, _mask, _cookie, size = struct.unpack_from("iIII", data, offset)
                name = data[offset + 16: offset + 16 + size].rstrip(b"\0")
                if name == b"state.json":
                    self.count += 1
                offset += 16 + size

    def close(self):
        os.close(self.fd)


def program_pid(desktop):
    ids = wait_until(lambda: desktop.windows("Quelp"), timeout=20, what="the main window")
    r = desktop.run(["xdotool", "getwindowpid", ids[0]])
    return int(r.stdout.strip())


def change_three_settings(s):
    assert s.invoke("language_set", {"value": "en"}) == [True, "en"]
    assert s.invoke("slider_grip_set", {"value": 130}) == [True, 130]
    assert s.invoke("set_playback_modes", {"shuffle": True, "repeat": True}) == [True, None]


def quit_from_page(s):
    """Sends `quit` without waiting: the program may end before the driver answers."""
    try:
        s.execute("window.quelp.invoke('quit'); return true")
    except WebDriverError:
        pass


def wait_gone(pid, timeout=15):
    def gone():
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        # A zombie has exited too: its parent (the driver) reaps it later, maybe right now.
        try:
            with open(f"/proc/{pid}/stat") as f:
                return f.read().split(") ")[1].startswith("Z")
        except (FileNotFoundError, ProcessLookupError):
            return True
    wait_until(gone, timeout=timeout, what="the program to end")


def exits_once_with_the_settings(desktop, end):
    s = desktop.driver()
    pid = program_pid(desktop)
    renames = Renames(desktop.config_dir)
    change_three_settings(s)
    # The delayed save of the burst writes once, about a second later.
    wait_until(lambda: renames.poll() >= 1, timeout=5, what="the delayed save")
    time.sleep(1.5)
    assert renames.poll() == 1
    end(pid)
    wait_gone(pid)
    # The exit path wrote exactly once more.
    assert renames.poll() == 2
    renames.close()
    state = desktop.state()
    assert (state["lang"], state["grip"], state["shuffle"], state["repeat"]) == ("en", 130, True, True)
    assert not (desktop.config_dir / "state.json.tmp").exists()
    return state


def test_closing_the_main_window_saves_the_settings_once(desktop):
    exits_once_with_the_settings(desktop, lambda pid: desktop.close_window("Quelp"))
    # The next start brings them back.
    s = desktop.driver()
    ok, snap = s.invoke("settings_snapshot")
    assert ok and (snap["lang"], snap["grip"], snap["shuffle"], snap["repeat"]) == ("en", 130, True, True)
    assert s.invoke("playback_modes") == [True, {"shuffle": True, "repeat": True}]


def test_sigterm_saves_the_settings_once(desktop):
    exits_once_with_the_settings(desktop, lambda pid: os.kill(pid, signal.SIGTERM))


def test_quit_saves_once_and_ends(desktop):
    s = desktop.driver()
    pid = program_pid(desktop)
    renames = Renames(desktop.config_dir)
    assert s.invoke("slider_round_set", {"value": True}) == [True, True]
    # Quit while the delayed save is still pending: one write, and the timer writes nothing more.
    quit_from_page(s)
    wait_gone(pid)
    assert renames.poll() == 1
    renames.close()
    assert desktop.state()["round"] is True


def big_state(entries):
    queue = [{"path": f"/muzyka/album {i // 12}/{i % 12 + 1:02d} utwór {i}.flac",
              "title": f"Wykonawca {i // 40} – utwór {i}", "duration": 180.25 + i % 300, "source": "local"}
             for i in range(entries)]
    return {"entries": queue, "current": 7, "grip": 100, "lang": "pl"}


def test_sigkill_during_saves_leaves_the_old_or_the_new_file(desktop):
    (desktop.config_dir).mkdir(parents=True, exist_ok=True)
    path = desktop.config_dir / "state.json"
    path.write_text(json.dumps(big_state(20000)))
    rng = random.Random(7)
    grips = []
    for round_no in range(3):
        s = desktop.driver()
        pid = program_pid(desktop)
        renames = Renames(desktop.config_dir)
        # A chain of saves: each change schedules one a second later.
        for i in range(4):
            grip = 101 + round_no * 10 + i
            assert s.invoke("slider_grip_set", {"value": grip}) == [True, grip]
            grips.append(grip)
            wait_until(lambda: renames.poll() > i, timeout=10, what="a save")
        # One more change, then the kill lands somewhere around its save.
        last = 140 + round_no
        assert s.invoke("slider_grip_set", {"value": last}) == [True, last]
        grips.append(last)
        time.sleep(0.9 + rng.random() * 0.3)
        os.kill(pid, signal.SIGKILL)
        wait_gone(pid)
        renames.close()
        s.close()
        # A whole file: one of the written states, the queue complete.
        state = json.loads(path.read_text())
        assert state["grip"] in grips
        assert len(state["entries"]) == 20000
        assert state["current"] == 7
        assert not (desktop.config_dir / "state.json.broken").exists()


def test_a_broken_file_is_set_aside_and_start_up_goes_on(desktop):
    desktop.config_dir.mkdir(parents=True, exist_ok=True)
    cases = [
        b"\x89PNG\r\n\x1a\n\x00\x00\xff\xfe binary",
        b"[" * 200000,
        b'{"grip": 300}',
        b'{"volume": 1.0, "volume": 0.5}',
    ]
    for content in cases:
        (desktop.config_dir / "state.json").write_bytes(content)
        s = desktop.driver()
        assert s.invoke("slider_grip") == [True, 100]
        assert (desktop.config_dir / "state.json.broken").read_bytes() == content
        assert "nie rozumiem" in desktop.log_text()
        pid = program_pid(desktop)
        quit_from_page(s)
        wait_gone(pid)
        s.close()
        # The exit save wrote a fresh, readable file.
        assert desktop.state()["grip"] == 100
