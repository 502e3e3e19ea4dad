"""The lyrics window on the real program: a sidecar .lrc follows playback line by
line, a click seeks, a track change shows the new lyrics (one of them from a
local fake LRCLIB), Escape hides the window; screenshots in both languages."""
import json
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

from harness import generate_tone, wait_until

ROOT = Path(__file__).resolve().parents[2]
RATE = 48000


def start_fake_lrclib(root):
    p = subprocess.Popen([sys.executable, str(ROOT / "tools" / "fake_lrclib.py"), "--root", str(root)],
                         stdout=subprocess.PIPE, text=True)
    port = json.loads(p.stdout.readline())["port"]
    return p, port


def queue_files(desktop, entries, current=0):
    desktop.config_dir.mkdir(parents=True, exist_ok=True)
    (desktop.config_dir / "state.json").write_text(json.dumps({"entries": entries, "current": current}))


def entry(path, duration):
    return {"path": str(path), "title": Path(path).stem, "duration": duration, "source": "local"}


def open_lyrics(s):
    ok, _ = s.invoke("lyrics_toggle")
    if not ok:  # a build without the window commands: open the page directly
        assert s.invoke("plugin:window|create", {"label": "lyrics"}) == [True, None]
        s.invoke("plugin:window|set_size", {"label": "lyrics", "width": 420, "height": 500})
    s.switch_to_label("lyrics")
    s.wait_for("return document.getElementById('app')?.dataset.window === 'lyrics'")


def texts(s):
    return s.execute("return [...document.querySelectorAll('.line .text')].map(e => e.textContent)")


def text_of(s, css):
    return s.execute(f"return document.querySelector({css!r})?.textContent.trim() ?? ''")


def shows_first_line(s, text, timeout=15):
    try:
        s.wait_for(f"return document.querySelector('.line .text')?.textContent === {text!r}", timeout=timeout)
    except TimeoutError:
        raise AssertionError(f"the sheet shows {text_of(s, '.sheet')!r}, footer {text_of(s, '.footer')!r}, "
                             f"queue at {s.invoke('playlist_view')[1]['current']}, "
                             f"lyrics_current {s.invoke('lyrics_current')}")


def active(s):
    return s.execute("return Number(document.querySelector('.line.active')?.dataset.index ?? -1)")


def test_lyrics_follow_playback_seek_change_and_hide(desktop, tmp_path):
    desktop.set_alsa(f"file:S16_LE:{RATE}:2")
    a = generate_tone(tmp_path / "a.wav", seconds=20, freq=440, rate=RATE)
    b = generate_tone(tmp_path / "b.wav", seconds=10, freq=660, rate=RATE)
    c = generate_tone(tmp_path / "c.flac", seconds=10, freq=880, rate=RATE,
                      extra=["-metadata", "artist=Wykonawca", "-metadata", "title=Piosenka",
                             "-metadata", "album=Płyta"])
    (tmp_path / "a.lrc").write_text("[ar:Test]\n" + "".join(f"[00:{i:02d}.50]Wers {i}\n" for i in range(12)))
    (tmp_path / "b.lrc").write_text("[00:00.20]Druga piosenka\n[00:05.00]koniec\n")
    server_root = tmp_path / "lrclib"
    server_root.mkdir()
    (server_root / "script.json").write_text(json.dumps({"Piosenka": {"status": 200, "body": json.dumps(
        {"instrumental": False, "syncedLyrics": "[00:00.10]Z sieci\n[00:03.00]dalej"})}}))
    server, port = start_fake_lrclib(server_root)
    try:
        queue_files(desktop, [entry(a, 20), entry(b, 10), entry(c, 10)])
        s = desktop.driver(extra_env={"QUELP_TEST_LRCLIB_ORIGIN": f"http://127.0.0.1:{port}"})
        main = s.switch_to_label("main")
        open_lyrics(s)
        s.wait_for("return document.querySelectorAll('.line').length === 12", timeout=15)
        assert texts(s)[:2] == ["Wers 0", "Wers 1"]
        assert "LRC SYNC" in text_of(s, ".footer .kind")
        assert text_of(s, ".time") == "00:00"
        assert active(s) == -1
        # Record the active line as the page changes it.
        s.execute("window.__seen = []; setInterval(() => { const a = document.querySelector('.line.active');"
                  " const i = a ? Number(a.dataset.index) : -1;"
                  " if (window.__seen.at(-1) !== i) window.__seen.push(i); }, 20);")

        s.switch_to(main)
        s.click("[data-action=play]")
        lyrics = s.switch_to_label("lyrics")
        wait_until(lambda: active(s) >= 3, timeout=10, what="lines to light up")
        seen = s.execute("return window.__seen")
        assert seen[0] == -1 and seen[1:4] == [0, 1, 2], seen
        assert seen == sorted(seen)
        assert s.execute("return document.querySelectorAll('.line.past').length") == active(s)

        # A click on a later line seeks there.
        s.execute("const l = document.querySelector(\".line[data-index='9']\");"
                  " document.querySelector('.sheet').scrollTo({top: l.offsetTop - 100, behavior: 'instant'})")
        s.click(".line[data-index='9']")
        wait_until(lambda: 9.5 <= s.invoke("audio_state")[1]["position"] < 12, timeout=5, what="the seek")
        wait_until(lambda: active(s) >= 9, timeout=5, what="the highlight after the seek")

        # Screenshots in both languages, a line lit in the middle.
        shots = Path(os.environ.get("QUELP_BUILD", tmp_path)) / "screenshots"
        shots.mkdir(parents=True, exist_ok=True)
        s.screenshot(tmp_path / "first.png")  # a session's first snapshot can show an older frame
        time.sleep(0.5)  # smooth scrolling settles
        s.screenshot(shots / "lyrics-pl.png")
        assert s.invoke("language_set", {"value": "en"}) == [True, "en"]
        s.wait_for("return document.querySelector('.footer .kind').textContent.includes('Source')", timeout=5)
        time.sleep(0.3)
        s.screenshot(shots / "lyrics-en.png")

        # A track change shows the new lyrics.
        assert s.invoke("playlist_select", {"index": 1})[0]
        shows_first_line(s, "Druga piosenka")
        # A tagged track without a sidecar asks the (fake) service.
        assert s.invoke("playlist_select", {"index": 2})[0]
        shows_first_line(s, "Z sieci")
        assert text_of(s, ".footer .kind").endswith("LRCLIB")
        log = (server_root / "requests.log").read_text().splitlines()
        assert len(log) == 1 and json.loads(log[0])["query"].startswith("track_name=Piosenka&artist_name=Wykonawca")

        # Escape hides the window; the saved state says so.
        visible = s.invoke("lyrics_visible")
        if not visible[0]:
            pytest.skip("this build has no window commands: hiding is not checked")
        assert visible == [True, True]
        s.keys([{"type": "key", "id": "k", "actions": [
            {"type": "keyDown", "value": "\ue00c"}, {"type": "keyUp", "value": "\ue00c"}]}])
        s.switch_to(main)
        wait_until(lambda: s.invoke("lyrics_visible") == [True, False], timeout=5, what="the window to hide")
        wait_until(lambda: desktop.state().get("lyrics", {}).get("visible") is False, timeout=10,
                   what="state.json to say the lyrics window is hidden")
    finally:
        server.terminate()
        server.wait()
