"""state.json through the running program: settings changed from the page survive
closing the main window and SIGTERM, each exit writes the file once, a SIGKILL during
saves leaves a whole file, a broken file never stops start-up, a failed start-up
leaves the file as it was, and nothing at the temporary name can hold an exit."""
import ctypes
import json
import os
import random
import signal
import shutil
import stat
import struct
import subprocess
import time

import pytest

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
    # Sent from the page in one go: three driver round trips can outlast the delayed
    # save's second on a busy machine, and the burst would then rightly save twice.
    answers = s.execute_async("""
        const done = arguments[arguments.length - 1];
        Promise.all([
            window.quelp.invoke('language_set', {value: 'en'}),
            window.quelp.invoke('slider_grip_set', {value: 130}),
            window.quelp.invoke('set_playback_modes', {shuffle: true, repeat: true}),
        ]).then(done, e => done({error: String(e)}));
    """)
    assert answers == ["en", 130, None], answers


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
    path = desktop.config_dir / "state.json"
    broken = desktop.config_dir / "state.json.broken"
    for content in cases:
        path.write_bytes(content)
        broken.unlink(missing_ok=True)
        logged = len(desktop.log_text())
        s = desktop.driver()
        assert s.invoke("slider_grip") == [True, 100]
        assert broken.read_bytes() == content
        # This start's own warning, naming the file and where it went.
        wait_until(lambda: f"nie rozumiem {path}" in desktop.log_text()[logged:], timeout=10,
                   what="the warning of this start")
        assert f"stary plik w {broken}" in desktop.log_text()[logged:]
        pid = program_pid(desktop)
        quit_from_page(s)
        wait_gone(pid)
        s.close()
        # The exit save wrote a fresh, readable file.
        assert desktop.state()["grip"] == 100


def test_a_folder_at_the_state_files_name_is_set_aside_and_saves_work(desktop):
    path = desktop.config_dir / "state.json"
    (path / "kept").mkdir(parents=True)
    s = desktop.driver()
    pid = program_pid(desktop)
    assert s.invoke("slider_grip_set", {"value": 130}) == [True, 130]
    quit_from_page(s)
    wait_gone(pid)
    assert desktop.state()["grip"] == 130
    assert (desktop.config_dir / "state.json.broken" / "kept").is_dir()
    assert not (desktop.config_dir / "state.json.tmp").exists()


def test_a_state_file_that_is_a_link_stays_one(desktop):
    """A settings folder kept in a dotfiles repository: the saves write the file the
    link names, and the link stays."""
    dotfiles = desktop.home / "dotfiles"
    dotfiles.mkdir()
    target = dotfiles / "quelp-state.json"
    target.write_text(json.dumps({"grip": 120, "lang": "en"}))
    desktop.config_dir.mkdir(parents=True, exist_ok=True)
    link = desktop.config_dir / "state.json"
    link.symlink_to(os.path.relpath(target, desktop.config_dir))
    stored = os.readlink(link)
    s = desktop.driver()
    pid = program_pid(desktop)
    assert s.invoke("slider_grip") == [True, 120]
    assert s.invoke("slider_round_set", {"value": True}) == [True, True]
    wait_until(lambda: json.loads(target.read_text()).get("round") is True, timeout=10, what="the delayed save")
    quit_from_page(s)
    wait_gone(pid)
    assert link.is_symlink() and os.readlink(link) == stored
    state = json.loads(target.read_text())
    assert (state["grip"], state["lang"], state["round"]) == (120, "en", True)
    assert sorted(p.name for p in dotfiles.iterdir()) == ["quelp-state.json"]
    assert sorted(p.name for p in desktop.config_dir.iterdir() if p.name.startswith("state")) == ["state.json"]


def test_a_state_file_that_links_to_a_device_or_fifo_is_left_alone(desktop):
    """A state.json linked to /dev/null (keep nothing) is never replaced: here a
    node made in the test's folder stands for the device (a FIFO where nodes
    cannot be made). The run's saves all fail, and say so once."""
    desktop.config_dir.mkdir(parents=True, exist_ok=True)
    node = desktop.root / "keep-nothing"
    try:
        os.mknod(node, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
    except PermissionError:
        os.mkfifo(node)
    before = os.lstat(node)
    link = desktop.config_dir / "state.json"
    link.symlink_to(node)
    s = desktop.driver()
    pid = program_pid(desktop)
    for grip in (110, 120, 130):
        assert s.invoke("slider_grip_set", {"value": grip}) == [True, grip]
        assert s.invoke("playlist_toggle")[0]  # a window command saves at once
    quit_from_page(s)
    wait_gone(pid)
    after = os.lstat(node)
    assert (after.st_ino, after.st_mode, after.st_rdev) == (before.st_ino, before.st_mode, before.st_rdev)
    assert link.is_symlink() and os.readlink(link) == str(node)
    assert not os.path.lexists(str(node) + ".tmp")
    assert not os.path.lexists(desktop.config_dir / "state.json.tmp")
    refusal = f"nie mogę zapisać {link}: to nie jest zwykły plik"
    assert desktop.log_text().count(refusal) == 1


def test_a_hundred_earlier_set_asides_do_not_stop_saves(desktop):
    """Earlier versions stopped setting aside at .broken.100 and then never saved
    again: the broken file now takes the next number, the ten newest set-asides
    stay, and the exit save writes."""
    desktop.config_dir.mkdir(parents=True, exist_ok=True)
    names = ["state.json.broken"] + [f"state.json.broken.{n}" for n in range(2, 101)]
    for name in names:
        (desktop.config_dir / name).write_text(name)
    path = desktop.config_dir / "state.json"
    path.write_bytes(b'{"grip": 300}')
    s = desktop.driver()
    pid = program_pid(desktop)
    assert (desktop.config_dir / "state.json.broken.101").read_bytes() == b'{"grip": 300}'
    assert s.invoke("slider_grip_set", {"value": 140}) == [True, 140]
    quit_from_page(s)
    wait_gone(pid)
    assert desktop.state()["grip"] == 140
    kept = sorted(p.name for p in desktop.config_dir.iterdir() if p.name.startswith("state.json.broken"))
    assert kept == sorted(["state.json.broken.101"] + [f"state.json.broken.{n}" for n in range(92, 101)])
    for name in kept:
        if name != "state.json.broken.101":  # the earlier ones stay as they were
            assert (desktop.config_dir / name).read_text() == name


def user_state_bytes():
    """A user's file as another version might have written it: any save would change it."""
    return json.dumps(big_state(40), separators=(",", ":")).encode()


def test_a_failed_start_up_leaves_the_state_file_as_it_was(desktop):
    desktop.config_dir.mkdir(parents=True, exist_ok=True)
    path = desktop.config_dir / "state.json"
    logs = desktop.data_dir / "logs"

    def plain_file(p):
        shutil.rmtree(p, ignore_errors=True)
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text("not a folder")

    cases = [
        ("the log folder is a file", lambda: plain_file(logs), {}, "Failed to setup app"),
        ("no display for the main window", lambda: None, {"DISPLAY": ":97"}, "cannot open display"),
    ]
    for name, breaks, env, why in cases:
        content = user_state_bytes()
        path.write_bytes(content)
        breaks()
        output = desktop.root / f"quelp-{len(desktop._procs)}.log"
        p = desktop.spawn(extra_env=env)
        try:
            code = p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            raise AssertionError(f"{name}: the program kept running")
        assert code != 0, name
        assert why in output.read_text(errors="replace"), name
        assert path.read_bytes() == content, name
        assert not (desktop.config_dir / "state.json.tmp").exists(), name
        assert not (desktop.config_dir / "state.json.broken").exists(), name
        if logs.is_file():
            logs.unlink()


def test_nothing_at_the_temporary_name_holds_the_exit_save(desktop):
    desktop.config_dir.mkdir(parents=True, exist_ok=True)
    path = desktop.config_dir / "state.json"
    tmp = desktop.config_dir / "state.json.tmp"
    precious = desktop.root / "precious.txt"

    def fifo():
        os.mkfifo(tmp)

    def link():
        precious.write_text("the link's target")
        os.symlink(precious, tmp)

    def folder():
        tmp.mkdir()

    def stale():
        tmp.write_text("{" * 100000)

    for name, make in [("fifo", fifo), ("link", link), ("empty folder", folder), ("stale file", stale)]:
        path.write_bytes(user_state_bytes())
        make()
        s = desktop.driver()
        pid = program_pid(desktop)
        assert s.invoke("language_set", {"value": "en"}) == [True, "en"]
        os.kill(pid, signal.SIGTERM)
        try:
            wait_gone(pid, timeout=5)
        except TimeoutError:
            raise AssertionError(f"{name}: the program did not end within 5 s")
        s.close()
        state = desktop.state()
        assert state["lang"] == "en", name
        assert len(state["entries"]) == 40, name
        assert path.is_file() and not path.is_symlink(), name
        assert not os.path.lexists(tmp), name
        if precious.exists():
            assert precious.read_text() == "the link's target", name


def test_a_full_disk_keeps_the_old_file_and_the_exit_goes_on(desktop):
    desktop.config_dir.mkdir(parents=True, exist_ok=True)
    if os.geteuid() != 0:
        pytest.skip("a small file system for the state needs root to mount")
    mounted = desktop.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", str(desktop.config_dir)])
    if mounted.returncode != 0:
        pytest.skip(f"cannot mount a small file system: {mounted.stderr.strip()}")
    try:
        path = desktop.config_dir / "state.json"
        content = user_state_bytes()
        path.write_bytes(content)
        s = desktop.driver()
        pid = program_pid(desktop)
        # Nothing left on the state's file system.
        fd = os.open(desktop.config_dir / "filler", os.O_WRONLY | os.O_CREAT, 0o600)
        try:
            while os.write(fd, b"\0" * 4096) > 0:
                pass
        except OSError:
            pass
        finally:
            os.close(fd)
        # A save of the start-up may have landed before the disk filled: what is on disk
        # now is the old file the failing saves must keep.
        before = path.read_bytes()
        json.loads(before)
        logged = len(desktop.log_text())
        assert s.invoke("language_set", {"value": "en"}) == [True, "en"]
        os.kill(pid, signal.SIGTERM)
        try:
            wait_gone(pid, timeout=5)
        except TimeoutError:
            raise AssertionError("the program did not end within 5 s")
        s.close()
        assert path.read_bytes() == before
        assert not os.path.lexists(desktop.config_dir / "state.json.tmp")
        assert f"nie mogę zapisać {path}" in desktop.log_text()[logged:]
    finally:
        desktop.run(["umount", "-l", str(desktop.config_dir)])
