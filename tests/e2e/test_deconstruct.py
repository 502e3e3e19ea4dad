"""Stem separation through the real program with the test add-on: install, analyse,
play from stems, mute, split and merge, and find the stems after a restart."""
import math
import os
import shutil
import struct
import subprocess
import time
import wave
from pathlib import Path

from harness import wait_until

RATE = 48000
SOURCE = Path(__file__).resolve().parents[2]


def addon_binary():
    import os
    build = Path(os.environ.get("QUELP_BUILD", SOURCE / "build"))
    return build / "quelp_test_stems"


def install_addon(desktop, mode="normal"):
    folder = desktop.data_dir / "plugins" / "deconstruct"
    folder.mkdir(parents=True, exist_ok=True)
    shutil.copy(SOURCE / "tools" / "stems_addon" / "plugin.json", folder / "plugin.json")
    shutil.copy(addon_binary(), folder / "quelp_test_stems")
    (folder / "mode").write_text(mode + "\n")
    return folder


def cache_dir(desktop):
    return desktop.home / ".cache" / "dev.norvane.quelp" / "deconstruct"


def addon_pids(desktop):
    """Live processes of the test add-on started on this desktop."""
    out = []
    for pid in desktop.leftover_pids():
        try:
            if not os.readlink(f"/proc/{pid}/exe").endswith("/quelp_test_stems"):
                continue
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(") ", 1)[1].startswith("Z"):
                    continue
        except OSError:
            continue
        out.append(pid)
    return out


def two_tones(path, seconds=10):
    """100 Hz and 6 kHz, each at -12 dBFS."""
    a = 10 ** (-12 / 20)
    tones = f"{a}*sin(2*PI*100*t)+{a}*sin(2*PI*6000*t)"
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"aevalsrc=exprs='{tones}|{tones}':s={RATE}:d={seconds}",
                    "-c:a", "pcm_s16le", str(path)], check=True, timeout=60)
    return path


def request(s, op, **args):
    ok, value = s.invoke("deconstruct", {"request": {"op": op, **args}})
    assert ok, value
    return value


def load(s, track):
    ok, view = s.invoke("playlist_add", {"paths": [str(track)]})
    assert ok, view
    index = next(i for i, e in enumerate(view["entries"]) if e["path"] == str(track))
    assert s.invoke("playlist_select", {"index": index})[0]
    ok, info = s.invoke("audio_load", {"path": str(track)})
    assert ok, info
    s.invoke("audio_pause")


def record(desktop, s, seconds=1.6):
    """The left channel of what the device got while playing `seconds` from the start."""
    start = desktop.audio_out.stat().st_size if desktop.audio_out.exists() else 0
    assert s.invoke("audio_seek", {"seconds": 0.0})[0]
    assert s.invoke("audio_play")[0]
    time.sleep(seconds)
    s.invoke("audio_pause")
    time.sleep(0.3)
    raw = desktop.audio_out.read_bytes()[start:]
    raw = raw[: len(raw) // 4 * 4]
    return struct.unpack(f"<{len(raw) // 2}h", raw)[0::2]


def source_period(path):
    """One 10 ms period of the fixture's left channel (both tones repeat every 480 frames)."""
    with wave.open(str(path)) as w:
        raw = w.readframes(480)
    return struct.unpack("<960h", raw)[0::2]


def sounding_runs(left, min_len=960):
    """The stretches between the device's silent gaps (32 or more zero samples)."""
    runs, start, zeros = [], None, 0
    for i, v in enumerate(left):
        if v == 0:
            zeros += 1
            if zeros == 32 and start is not None:
                if i - 31 - start >= min_len:
                    runs.append((start, i - 31))
                start = None
        else:
            zeros = 0
            if start is None:
                start = i
    if start is not None and len(left) - start >= min_len:
        runs.append((start, len(left)))
    return runs


def worst_difference(period, left, run):
    """How far a stretch of the recording lies from the fixture, at its best phase."""
    a, b = run
    best = None
    for off in range(480):
        if all(abs(left[a + k] - period[(off + k) % 480]) <= 3 for k in range(32)):
            worst = max(abs(left[a + k] - period[(off + k) % 480]) for k in range(b - a))
            best = worst if best is None else min(best, worst)
    return best


def level_db(left, freq, run):
    """Level of one tone over a whole number of its periods within the stretch."""
    a, b = run
    n = (b - a) // 480 * 480
    re = im = 0.0
    for k in range(n):
        w = 2 * math.pi * freq * k / RATE
        re += left[a + k] * math.cos(w)
        im += left[a + k] * math.sin(w)
    return 20 * math.log10(max(1e-9, 2 * math.hypot(re, im) / n / 32768))


def wait_job(s):
    return wait_until(lambda: (j := request(s, "status")["job"]) and not j["running"] and j,
                      timeout=60, what="the job's end")


def test_analyse_play_from_stems_mute_split_merge_and_restart(desktop, tmp_path):
    desktop.set_alsa("file")
    install_addon(desktop)
    track = two_tones(tmp_path / "tones.wav")
    s = desktop.driver()
    # The capabilities arrive from the add-on in the background.
    status = wait_until(lambda: (st := request(s, "status"))["supported"] and st, timeout=20,
                        what="the add-on's capabilities")
    assert status["plugin"] == {"version": "0.1.0"}
    # The window comes and goes from the Windows menu's request.
    request(s, "toggle")
    wait_until(lambda: request(s, "status")["window_visible"], timeout=20, what="the stem window")
    request(s, "toggle")
    wait_until(lambda: not request(s, "status")["window_visible"], timeout=20, what="the stem window hidden")
    load(s, track)
    period = source_period(track)
    whole = list(period) * 10
    assert abs(level_db(whole, 100, (0, 4800)) + 12) < 0.1 and abs(level_db(whole, 6000, (0, 4800)) + 12) < 0.1
    plain = record(desktop, s)
    runs = sounding_runs(plain)
    assert runs and all(worst_difference(period, plain, r) == 0 for r in runs)

    request(s, "analyze")
    job = wait_job(s)
    assert job["phase"] == "done", job
    status = request(s, "status")
    assert status["mix"]["using"] is True, status
    assert [st["id"] for st in status["mix"]["stems"]] == ["bass", "vocals", "other"]
    assert not list(cache_dir(desktop).glob(".input-*"))

    # Every stem at 100%: the track's own sound, to 2 LSB (the crossfade mixes two
    # signals that both lie this close).
    stems = record(desktop, s)
    runs = sounding_runs(stems)
    assert runs
    worst = [worst_difference(period, stems, r) for r in runs]
    assert all(w is not None and w <= 2 for w in worst), worst

    # Muting bass takes 100 Hz away and leaves 6 kHz, once the change is heard.
    request(s, "set_stem", id="bass", muted=True)
    muted = record(desktop, s)
    after = int(RATE * 0.6)
    late = [(max(a, after), b) for a, b in sounding_runs(muted) if b - max(a, after) >= 1920]
    assert late, sounding_runs(muted)
    for r in late:
        assert level_db(muted, 100, r) < -12 - 30, level_db(muted, 100, r)
        assert abs(level_db(muted, 6000, r) + 12) < 1, level_db(muted, 6000, r)

    # Split and merge keep the settings.
    request(s, "set_stem", id="other", level=0.5)
    request(s, "split", id="bass")
    assert wait_job(s)["phase"] == "done"
    stems_now = request(s, "status")["mix"]["stems"]
    assert [(x["id"], x["muted"]) for x in stems_now[:2]] == [("bass.layer-1", True), ("bass.layer-2", True)]
    assert stems_now[3]["level"] == 0.5
    request(s, "merge", id="bass")
    assert wait_job(s)["phase"] == "done"
    stems_now = request(s, "status")["mix"]["stems"]
    assert [(x["id"], x["muted"], x["level"]) for x in stems_now] == [
        ("bass", True, 1.0), ("vocals", False, 1.0), ("other", False, 0.5)]

    # The window lists the stems; its mute button reaches the mix.
    request(s, "show")
    main = s.switch_to_label("main")
    s.switch_to_label("deconstruct")
    s.wait_for("return document.querySelectorAll('.stem').length === 3", timeout=20)
    assert "Bas · niskie" in s.execute("return document.querySelector('.stem .name').textContent")
    s.execute("document.querySelector('.stem button[title=\"Wycisz\"]').click()")
    s.switch_to(main)
    wait_until(lambda: request(s, "status")["mix"]["stems"][0]["muted"] is False, timeout=10, what="unmute")
    request(s, "hide")

    # After a restart the stems are found again.
    s.close()
    s = desktop.driver()
    load(s, track)
    # Found once the add-on has told its engine (the key depends on it).
    wait_until(lambda: request(s, "status")["track"]["analysis"] is not None, timeout=20,
               what="the cached analysis")
    assert request(s, "use_stems", on=True)["mix"]["using"] is True


def test_new_stems_that_cannot_be_opened_give_the_track_back_its_own_sound(desktop, tmp_path):
    desktop.set_alsa("file")
    folder = install_addon(desktop)
    track = two_tones(tmp_path / "tones.wav")
    s = desktop.driver()
    load(s, track)
    for op, args in (("analyze", {}), ("split", {"id": "bass"})):
        (folder / "mode").write_text("normal\n")
        request(s, "analyze")
        assert wait_job(s)["phase"] == "done"
        # Every stem muted: what plays is the silent mix.
        for stem in request(s, "status")["mix"]["stems"]:
            request(s, "set_stem", id=stem["id"], muted=True)
        # The add-on reports success, but one of its new stem files is short.
        (folder / "mode").write_text("short-stem\n")
        request(s, op, **args)
        job = wait_job(s)
        assert job["phase"] == "error" and job["error"].startswith("nie mogę włączyć ścieżek: "), job
        assert request(s, "status")["mix"] is None
        # The window, the state and the sound agree: no mix, the track's own sound.
        plain = record(desktop, s)
        after = int(RATE * 0.3)
        late = [(max(a, after), b) for a, b in sounding_runs(plain) if b - max(a, after) >= 1920]
        assert late, (op, sounding_runs(plain))
        for r in late:
            assert abs(level_db(plain, 100, r) + 12) < 1 and abs(level_db(plain, 6000, r) + 12) < 1, op
        assert request(s, "use_stems", on=False)["mix"] is None


def test_quitting_during_an_analysis_ends_the_add_on_and_a_start_removes_stale_hand_offs(desktop, tmp_path):
    from test_state import program_pid, quit_from_page, wait_gone
    install_addon(desktop, mode="stall")
    track = two_tones(tmp_path / "tones.wav", seconds=2)
    s = desktop.driver()
    pid = program_pid(desktop)
    load(s, track)
    request(s, "analyze")
    wait_until(lambda: request(s, "status")["job"]["phase"] == "separate", timeout=60, what="the add-on at work")
    assert addon_pids(desktop) and list(cache_dir(desktop).glob(".input-*"))
    quit_from_page(s)
    wait_gone(pid, timeout=60)
    wait_until(lambda: not addon_pids(desktop), timeout=20, what="the add-on's end")
    # What a player that could not clean up (killed, crashed) left goes at the next start.
    stale = cache_dir(desktop) / ".input-00000000000000aa.f32"
    stale.write_bytes(bytes(8))
    s = desktop.driver()
    wait_until(lambda: not list(cache_dir(desktop).glob(".input-*")), timeout=20, what="the hand-off files' removal")
    assert request(s, "status")["job"] is None


def noted_pid(path):
    text = path.read_text() if path.exists() else ""
    return int(text) if text.endswith("\n") else None


def test_a_killed_player_takes_its_add_on_along_and_the_next_start_ends_what_it_left(desktop, tmp_path):
    import signal
    from test_state import program_pid, wait_gone
    folder = install_addon(desktop, mode="stall-child")
    track = two_tones(tmp_path / "tones.wav", seconds=2)
    s = desktop.driver()
    pid = program_pid(desktop)
    load(s, track)
    request(s, "analyze")
    wait_until(lambda: request(s, "status")["job"]["phase"] == "separate", timeout=60, what="the add-on at work")
    addon = wait_until(lambda: noted_pid(folder / "addon-pid"), timeout=20, what="the add-on's pid")
    helper = wait_until(lambda: noted_pid(folder / "child-pid"), timeout=20, what="its helper's pid")
    os.kill(pid, signal.SIGKILL)
    wait_gone(pid, timeout=60)
    s.close()
    wait_gone(addon, timeout=20)
    # The helper it left in its group goes at the next start.
    desktop.driver()
    wait_gone(helper, timeout=30)


def dead_player_mark():
    """The mark ("pid-start") of a stand-in for a player that ran and died."""
    p = subprocess.Popen(["sleep", "60"])
    start = Path(f"/proc/{p.pid}/stat").read_text().rsplit(") ", 1)[1].split()[19]
    p.kill()
    p.wait()
    return f"{p.pid}-{start}"


def running(pid):
    try:
        return not Path(f"/proc/{pid}/stat").read_text().rsplit(") ", 1)[1].startswith("Z")
    except (FileNotFoundError, ProcessLookupError):
        return False


def test_a_start_that_carries_a_dead_players_mark_ends_what_it_left_and_nothing_above_the_player(desktop, tmp_path):
    import shlex
    from harness import QUELP
    mark = dead_player_mark()
    boot = Path("/proc/sys/kernel/random/boot_id").read_text().strip()
    # What that player left: a helper in a session and group of its own, which its note lists.
    left = subprocess.Popen(["sleep", "600"], env=dict(desktop.env, QUELP_ADDON_OF=mark), start_new_session=True)
    note = cache_dir(desktop) / f".addons-{mark}"
    note.parent.mkdir(parents=True, exist_ok=True)
    note.write_text(f"{boot}\n{left.pid}\n")
    # The new player carries that mark itself, and so do WebKitWebDriver and the shell
    # that starts the player, which leads a session and group of its own; the note
    # lists that group too.
    shell_pid = tmp_path / "shell-pid"
    wrapper = tmp_path / "shell"
    wrapper.write_text(
        "#!/bin/sh\n"
        'if [ -z "$LEADS" ]; then export LEADS=1; exec setsid -w "$0" "$@"; fi\n'
        f"echo $$ >> {shlex.quote(str(note))}\n"
        f"echo $$ > {shlex.quote(str(shell_pid))}\n"
        f'{shlex.quote(QUELP)} "$@"\n')
    wrapper.chmod(0o755)
    s = desktop.driver(binary=wrapper, extra_env={"QUELP_ADDON_OF": mark})
    wait_until(lambda: left.poll() is not None, timeout=30, what="the end of what the dead player left")
    assert not note.exists()
    assert running(int(shell_pid.read_text()))
    assert s.invoke("audio_state")[0]


def test_notes_that_are_no_small_regular_file_neither_stop_nor_hold_up_a_start(desktop):
    import stat
    folder = cache_dir(desktop)
    folder.mkdir(parents=True, exist_ok=True)
    # Pids past the largest the kernel gives: of no player that could still run.
    folder_note, fifo_note, device_note = (folder / f".addons-{pid}-1" for pid in (4194305, 4194306, 4194307))
    folder_note.mkdir()
    os.mkfifo(fifo_note)
    device_note.symlink_to("/dev/zero")
    s = desktop.driver()
    for note in (folder_note, fifo_note, device_note):
        wait_until(lambda: f"nie mogę odczytać {note}: " in desktop.log_text(), timeout=30, what=f"the warning on {note}")
    assert folder_note.is_dir() and stat.S_ISFIFO(os.lstat(fifo_note).st_mode) and device_note.is_symlink()
    assert s.invoke("audio_state")[0]
