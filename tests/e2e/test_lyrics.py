"""The lyrics window on the real program: a sidecar .lrc follows playback line by
line, a click seeks, a track change shows the new lyrics (one of them from a
local fake LRCLIB), Escape hides the window; a failed lookup, its retry, plain
lyrics and the status texts; quick skipping asks LRCLIB only for the track the
user stays on; screenshots in both languages."""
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


@pytest.fixture
def lrclib(tmp_path):
    """The fake service: `script(rules)`, `arrivals()` (the tracks asked for, as they
    arrived) and `env` for the program."""
    root = tmp_path / "lrclib"
    root.mkdir()
    proc, port = start_fake_lrclib(root)

    class Fake:
        env = {"QUELP_TEST_LRCLIB_ORIGIN": f"http://127.0.0.1:{port}"}

        @staticmethod
        def script(rules):
            (root / "script.json").write_text(json.dumps(rules))

        @staticmethod
        def arrivals():
            log = root / "arrivals.log"
            return [json.loads(l)["track"] for l in log.read_text().splitlines()] if log.exists() else []

    yield Fake
    proc.terminate()
    proc.wait()


def synced(*lines):
    return {"status": 200, "body": json.dumps(
        {"instrumental": False, "syncedLyrics": "".join(f"[00:{i:02d}.10]{t}\n" for i, t in enumerate(lines))})}


def tagged(path, artist, title, album="Płyta", seconds=30):
    """A short FLAC with tags, and its queue entry titled as the tags name it."""
    extra = ["-metadata", f"artist={artist}", "-metadata", f"title={title}"]
    if album:
        extra += ["-metadata", f"album={album}"]
    generate_tone(path, seconds=seconds, freq=440, rate=RATE, extra=extra)
    return {"path": str(path), "title": f"{artist} — {title}", "duration": seconds, "source": "local"}


def queue_files(desktop, entries, current=0):
    desktop.config_dir.mkdir(parents=True, exist_ok=True)
    (desktop.config_dir / "state.json").write_text(json.dumps({"entries": entries, "current": current}))


def entry(path, duration):
    return {"path": str(path), "title": Path(path).stem, "duration": duration, "source": "local"}


def open_lyrics(s):
    assert s.invoke("lyrics_toggle") == [True, True]
    s.switch_to_label("lyrics")
    s.wait_for("return document.getElementById('app')?.dataset.window === 'lyrics'")


# What the window shows, read in one go so the parts belong to one moment.
VIEW = """
const q = (css) => document.querySelector(css);
const text = (css) => q(css)?.textContent.trim() ?? null;
return {loading: !!q('.sheet .loading'), failed: text('.sheet .failed'), status: text('.sheet .status'),
        retry: !!q('.sheet .retry'), title: text('.track .title'), artist: text('.track .artist'),
        footer: text('.footer .kind'), lines: [...document.querySelectorAll('.line .text')].map(e => e.textContent),
        times: document.querySelectorAll('.line .time').length,
        clickable: document.querySelectorAll('.line.clickable').length};
"""


def view(s):
    return s.execute(VIEW)


def wait_view(s, check, what, timeout=15):
    seen = []

    def ok():
        v = view(s)
        seen[:] = [v]
        return v if check(v) else None
    try:
        return wait_until(ok, timeout=timeout, interval=0.05, what=what)
    except TimeoutError:
        raise AssertionError(f"{what}: the window shows {seen[-1] if seen else None}")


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
        assert s.invoke("lyrics_visible") == [True, True]
        s.keys([{"type": "key", "id": "k", "actions": [
            {"type": "keyDown", "value": "\ue00c"}, {"type": "keyUp", "value": "\ue00c"}]}])
        s.switch_to(main)
        wait_until(lambda: s.invoke("lyrics_visible") == [True, False], timeout=5, what="the window to hide")
        wait_until(lambda: desktop.state().get("lyrics", {}).get("visible") is False, timeout=10,
                   what="state.json to say the lyrics window is hidden")
    finally:
        server.terminate()
        server.wait()


def test_a_failed_lookup_names_its_track_and_a_retry_brings_plain_lyrics(desktop, tmp_path, lrclib):
    first = tagged(tmp_path / "first.flac", "Zespół", "Pierwsza")
    second = tagged(tmp_path / "second.flac", "Zespół", "Druga")
    # The service answers the second track with a page that is not JSON at first.
    lrclib.script({"Pierwsza": synced("Pierwszy wers", "dalej"),
                   "Druga": {"status": 200, "body": "<html>przerwa techniczna</html>"}})
    queue_files(desktop, [first, second])
    s = desktop.driver(extra_env=lrclib.env)
    open_lyrics(s)
    wait_view(s, lambda v: v["lines"][:1] == ["Pierwszy wers"], "the first track's lyrics")

    assert s.invoke("playlist_select", {"index": 1})[0]
    v = wait_view(s, lambda v: v["failed"] is not None, "the failure view")
    assert v["failed"] == "Nie udało się pobrać tekstu."
    # The Part's text with a short reason; the JSON reader's own words stay in the log.
    assert v["status"] == "nie rozumiem odpowiedzi LRCLIB: odpowiedź nie jest poprawnym JSON-em"
    assert v["retry"]
    # The header and footer name the track that failed, not the one shown before.
    assert (v["title"], v["artist"], v["footer"]) == ("Zespół — Druga", "", "LRCLIB")
    shots = Path(os.environ.get("QUELP_BUILD", tmp_path)) / "screenshots"
    shots.mkdir(parents=True, exist_ok=True)
    s.screenshot(tmp_path / "first.png")  # a session's first snapshot can show an older frame
    s.screenshot(shots / "lyrics-failed-pl.png")

    # The retry waits for a slow answer: while it loads, the window still names this track.
    lrclib.script({"Druga": {"status": 200, "delay": 5, "body": json.dumps(
        {"instrumental": False, "plainLyrics": "Zwykły wers\nDrugi wers"})}})
    s.click(".retry")
    v = wait_view(s, lambda v: v["loading"], "the loading view")
    assert (v["title"], v["footer"], v["failed"]) == ("Zespół — Druga", "LRCLIB", None)
    # Plain lyrics: no times, nothing to click, the footer says so.
    v = wait_view(s, lambda v: v["lines"] == ["Zwykły wers", "Drugi wers"], "the plain lyrics", timeout=20)
    assert (v["times"], v["clickable"]) == (0, 0)
    assert (v["title"], v["artist"]) == ("Druga", "Zespół")
    assert v["footer"] == "Tekst bez znaczników czasu · Źródło: LRCLIB"
    assert s.invoke("language_set", {"value": "en"}) == [True, "en"]
    wait_view(s, lambda v: v["footer"] == "Lyrics without timestamps · Source: LRCLIB", "the English footer")
    s.screenshot(shots / "lyrics-plain-en.png")
    assert "[json.exception" in desktop.log_text()


def test_each_status_has_its_text_and_the_footer_names_the_service(desktop, tmp_path, lrclib):
    entries = [tagged(tmp_path / "gone.flac", "Zespół", "Nieznana"),
               tagged(tmp_path / "inst.flac", "Zespół", "Bez słów"),
               tagged(tmp_path / "noalbum.flac", "Zespół", "Bez płyty", album=""),
               {"path": "https://www.youtube.com/watch?v=abcdefghijk", "title": "Film z sieci", "duration": 60,
                "source": "youtube"}]
    lrclib.script({"Bez%20s%C5%82%C3%B3w": {"status": 200, "body": json.dumps({"instrumental": True})}})
    queue_files(desktop, entries, current=3)
    s = desktop.driver(extra_env=lrclib.env)
    open_lyrics(s)
    cases = [
        (3, "Teksty dla YouTube nie są jeszcze obsługiwane.", "Film z sieci"),
        (0, "Nie znaleziono tekstu dla tego utworu.", "Nieznana"),
        (1, "Utwór został oznaczony jako instrumentalny.", "Bez słów"),
        (2, "Uzupełnij wykonawcę, tytuł i album w znacznikach pliku.", "Bez płyty"),
    ]
    for index, text, title in cases:
        if index != 3:
            assert s.invoke("playlist_select", {"index": index})[0]
        v = wait_view(s, lambda v: v["status"] == text and not v["loading"], f"the status of entry {index}")
        assert (v["title"], v["footer"], v["lines"]) == (title, "LRCLIB", [])
    # An emptied queue: nothing to show.
    assert s.invoke("playlist_clear")[0]
    v = wait_view(s, lambda v: v["status"] == "Wybierz lokalny utwór z listy odtwarzania.", "the empty queue's text")
    assert (v["title"], v["footer"]) == ("Quelp", "LRCLIB")
    # Only the two complete local tracks were asked for.
    assert sorted(lrclib.arrivals()) == ["Bez%20s%C5%82%C3%B3w", "Nieznana"]


def test_skipping_through_ten_tracks_asks_lrclib_only_for_the_last(desktop, tmp_path, lrclib):
    entries = [tagged(tmp_path / f"t{i}.flac", "Zespół", f"Song{i}") for i in range(10)]
    rules = {f"Song{i}": synced(f"Tekst {i}") for i in range(10)}
    rules["Song0"]["delay"] = 6  # the first answer is slow: the skips queue up behind it
    lrclib.script(rules)
    queue_files(desktop, entries)
    s = desktop.driver(extra_env=lrclib.env)
    main = s.switch_to_label("main")
    open_lyrics(s)
    wait_until(lambda: lrclib.arrivals() == ["Song0"], timeout=15, what="the first track's request")
    s.switch_to(main)
    # Nine quick presses of "next", as fast as the page can send them.
    assert s.execute_async("const done = arguments[0]; (async () => {"
                           " for (let i = 0; i < 9; i++) await window.quelp.invoke('playlist_next');"
                           " })().then(() => done(true), (e) => done(String(e)));") is True
    assert s.invoke("playlist_view")[1]["current"] == 9
    s.switch_to_label("lyrics")
    v = wait_view(s, lambda v: v["lines"] == ["Tekst 9"], "the last track's lyrics", timeout=20)
    assert v["title"] == "Song9"
    assert lrclib.arrivals() == ["Song0", "Song9"]
