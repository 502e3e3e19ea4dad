"""YouTube playback through the screen window's embedded player, against a stub of
the IFrame Player API (tools/fake_tube.py on 127.0.0.1, every player call logged),
and the video-site window against a fake video site over HTTPS whose certificate
this test makes; only test builds trust it."""
import json
import os
import subprocess
import time
from pathlib import Path

import pytest

from build_switch import needs_test_build
from harness import FakeService, wait_unchanged, wait_until
from webdriver import ELEMENT

TOOL = Path(__file__).resolve().parents[2] / "tools" / "fake_tube.py"


pytestmark = needs_test_build


def make_certificate(folder: Path):
    folder.mkdir(parents=True, exist_ok=True)
    cert, key = folder / "site.pem", folder / "site.key"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out", str(cert),
                    "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, capture_output=True)
    return cert, key


class Tube(FakeService):
    def __init__(self, root: Path):
        cert, key = make_certificate(root / "tls")
        super().__init__(TOOL, root, str(root), str(cert), str(key))
        http = f"http://127.0.0.1:{self.info['port']}"
        self.site = f"https://127.0.0.1:{self.info['site_port']}"
        self.env = {"QUELP_TEST_YT_IFRAME_HOST": http, "QUELP_TEST_YT_VIDEO_HOST": http,
                    "QUELP_TEST_YT_WATCH_HOST": self.site, "QUELP_TEST_YT_SITE_DOMAIN": "127.0.0.1",
                    "QUELP_TEST_YT_NAVIGATION": "127.0.0.1", "QUELP_TEST_YT_SITE_CERT": str(cert)}

    def calls(self, name=None):
        """The stub's calls in the order the page made them (they may reach the fake out of order)."""
        out = []
        for line in self.requests():
            if line.startswith("CALL "):
                _, seq, n, args = line.split(" ", 3)
                if name is None or n == name:
                    out.append((int(seq), n, json.loads(args) if args else []))
        return [(n, a) for _, n, a in sorted(out, key=lambda c: c[0])]

    def events(self, kind):
        return [l.split(" ", 2)[2] for l in self.requests() if l.startswith(f"EVENT {kind} ")]


@pytest.fixture
def tube(tmp_path):
    t = Tube(tmp_path / "tube")
    yield t
    t.close()


def install_browser(desktop):
    """A default browser for http and https that only writes down what it was given."""
    seen = desktop.root / "browser.log"
    script = desktop.root / "browser.sh"
    script.write_text(f"#!/bin/sh\necho \"$1\" >> '{seen}'\n")
    script.chmod(0o755)
    apps = desktop.home / ".local/share/applications"
    apps.mkdir(parents=True, exist_ok=True)
    (apps / "quelp-test-browser.desktop").write_text(
        f"[Desktop Entry]\nType=Application\nName=Test browser\nExec={script} %u\n"
        "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    (desktop.home / ".config/mimeapps.list").write_text(
        "[Default Applications]\nx-scheme-handler/http=quelp-test-browser.desktop\n"
        "x-scheme-handler/https=quelp-test-browser.desktop\n")
    return seen


def queue_videos(s, ids, list_id="PLtest"):
    ok, err = s.invoke("youtube_adopt", {"list": list_id, "tracks": [{"id": i, "title": f"Film {i}"} for i in ids]})
    assert ok, err


def play(s, index):
    ok, err = s.invoke("playlist_select", {"index": index})
    assert ok, err


def current(s):
    ok, view = s.invoke("playlist_view")
    assert ok, view
    return view.get("current")


def test_a_youtube_entry_plays_in_the_screen_window_and_steps_on_at_its_end(desktop, tube):
    tube.script({"duration": 60, "durations": {"vidAAAAAAA1": 2}})
    s = desktop.driver(extra_env=tube.env)
    queue_videos(s, ["vidAAAAAAA1", "vidBBBBBBB2", "vidCCCCCCC3"])
    play(s, 0)
    wait_until(lambda: tube.calls("loadVideoById"), timeout=30, what="the player loading the video")
    assert tube.calls("loadVideoById")[0][1] == ["vidAAAAAAA1"]
    # The volume went with the load, then play; the player page was made as the Part says.
    wait_until(lambda: tube.calls("playVideo"), timeout=10, what="play")
    vars_ = tube.calls("Player")[0][1][0]
    assert {k: vars_[k] for k in ("enablejsapi", "controls", "rel", "playsinline")} == \
        {"enablejsapi": 1, "controls": 1, "rel": 0, "playsinline": 1}
    assert vars_["origin"].startswith("http://127.0.0.1:")
    names = [n for n, _ in tube.calls()]
    assert names.index("loadVideoById") < names.index("setVolume") < names.index("playVideo")
    assert desktop.windows("EKRAN"), "the screen window is shown"

    # The main window's volume, past the top, reaches the player clamped.
    s.execute("window.quelp.emit('tube:command', {kind: 'volume', value: 1.4})")
    wait_until(lambda: ("setVolume", [100]) in tube.calls("setVolume"), what="setVolume(100)")

    # The end of the video steps the queue on to the next entry.
    wait_until(lambda: ("loadVideoById", ["vidBBBBBBB2"]) in tube.calls("loadVideoById"), timeout=20,
               what="the next entry at the end")
    # One end steps once: the entry after it stays queued.
    time.sleep(1.5)
    assert current(s) == 1
    assert ("loadVideoById", ["vidCCCCCCC3"]) not in tube.calls("loadVideoById")


def settled_calls(tube, quiet=1.5):
    """How many player calls there are once the start of playback has made its last
    (a busy machine spreads them out): none came for `quiet` seconds."""
    return wait_unchanged(lambda: len(tube.calls()), quiet, what="the player's calls to settle")


def test_bad_commands_and_forged_messages_change_nothing(desktop, tube):
    s = desktop.driver(extra_env=tube.env)
    queue_videos(s, ["vidAAAAAAA1"])
    play(s, 0)
    wait_until(lambda: tube.calls("playVideo"), timeout=30, what="play")
    before = settled_calls(tube)
    for payload in ["null", "'x'", "[]", "{}", "{kind: 5}", "{kind: 'load'}", "{kind: 'load', video: {}}",
                    "{kind: 'seek', seconds: 'far'}", "{kind: 'zap'}", "{kind: 'cover', path: 7}"]:
        s.execute(f"window.quelp.emit('tube:command', {payload})")
    # A message that claims to be the player page, sent by the screen page itself.
    s.switch_to_label("tube")
    s.execute("window.postMessage({source: 'quelp-youtube', kind: 'error', code: 150}, '*')")
    s.execute("window.postMessage({source: 'quelp-youtube', kind: 'playlist', list: 'x', ids: ['vidCCCCCCC3']}, '*')")
    time.sleep(1.5)
    calls = tube.calls()[before:]
    # Only the one well-formed seek (to 0) and the cover's stop (the screen page may
    # stop its player for a local track too) reached the player.
    assert {n for n, _ in calls} == {"seekTo", "stopVideo"}, calls
    assert [a for n, a in calls if n == "seekTo"] == [[0, True]]
    assert not desktop.windows("YouTube")
    assert "youtube_watch" not in desktop.log_text()


def lamp(s, action):
    return s.execute(f"return document.querySelector('[data-action={action}]').classList.contains('lit')")


def clock(s):
    return s.execute("return document.querySelector('.time').dataset.clock")


def hole_of(s):
    """Where the site's view lies in the video-site window, once its page is mounted."""
    return s.wait_for("const r = document.querySelector('.hole')?.getBoundingClientRect();"
                      "return r ? [r.left, r.top] : null", timeout=15)


def window_geometry(desktop, name):
    wid = wait_until(lambda: desktop.windows(name), timeout=20, what=f"the window {name}")[0]
    out = desktop.run(["xdotool", "getwindowgeometry", "--shell", wid]).stdout
    g = dict(l.split("=", 1) for l in out.split())
    return int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])


def test_a_video_that_refuses_embedding_plays_in_the_youtube_window(desktop, tube):
    browser = install_browser(desktop)
    tube.script({"errors": {"vidBLOCKED1": 150}})
    s = desktop.driver(extra_env=tube.env)
    s.execute("window.__states = []; window.quelp.listen('tube:state', (p) => window.__states.push(p))")
    queue_videos(s, ["vidBLOCKED1", "vidAAAAAAA1"])
    play(s, 0)
    # The window is named after the site's page, without the report behind the marker.
    title = "Fake video vidBLOCKED1"
    window_geometry(desktop, title)
    wait_until(lambda: tube.events("play") or tube.requests(), what="the site")
    assert any(l.startswith("GET /watch?v=vidBLOCKED1") for l in tube.requests())
    s.switch_to_label("tube")
    assert s.text(".problem") == "Właściciel filmu nie zezwala na odtwarzanie poza YouTube — gra w oknie YouTube."
    s.switch_to_label("main")
    # The site's reports reach the main window as the player's state.
    wait_until(lambda: s.execute("return window.__states.some((p) => p.duration > 29)"), timeout=20,
               what="a report from the site")

    # Transport commands are carried out on the site's video.
    s.execute("window.quelp.emit('tube:command', {kind: 'seek', seconds: -5})")
    wait_until(lambda: "0" in tube.events("seeked"), what="seek to 0")
    s.execute("window.quelp.emit('tube:command', {kind: 'volume', value: 0.25})")
    wait_until(lambda: "0.25" in tube.events("volume"), what="volume 0.25")
    s.execute("window.quelp.emit('tube:command', {kind: 'volume', value: 1.7})")
    wait_until(lambda: tube.events("volume")[-1:] == ["1"], what="volume 1")

    # Links: off the list to the browser; files, our scheme and the off-list frame nowhere.
    s.switch_to_label("youtube-web")
    hole = hole_of(s)
    x, y, _, _ = window_geometry(desktop, title)
    for row in (1, 2):  # the file: and quelp: links
        desktop.run(["xdotool", "mousemove", str(x + int(hole[0]) + 30), str(y + int(hole[1]) + 20 + 40 * row),
                     "click", "1"])
    desktop.run(["xdotool", "mousemove", str(x + int(hole[0]) + 30), str(y + int(hole[1]) + 20), "click", "1"])
    wait_until(lambda: browser.exists() and browser.read_text().strip(), timeout=20, what="the browser")
    assert browser.read_text().split() == [f"https://localhost:{tube.info['site_port']}/elsewhere"]
    assert not any("/framed" in l for l in tube.requests())
    assert desktop.windows(title), "the site stays where it was"

    # Closing hides it and reports a stopped player.
    s.switch_to_label("main")
    s.execute("window.__states = []")
    assert desktop.close_window(title)
    wait_until(lambda: not desktop.windows(title), what="the window hidden")
    wait_until(lambda: s.execute(
        "return window.__states.some((p) => p.position === 0 && p.duration === 0 && !p.playing && !p.ended"
        " && p.error === null)"), what="the zero state")
    assert not lamp(s, "play")

    # Play brings the window back and the site plays: the lamp and the clock follow it.
    plays = len(tube.events("play"))
    s.click("[data-action=play]")
    wait_until(lambda: desktop.windows(title), timeout=20, what="the YouTube window back")
    wait_until(lambda: len(tube.events("play")) > plays, timeout=20, what="the site's video playing")
    wait_until(lambda: clock(s) >= "00:02", timeout=20, what="the clock to run")
    assert lamp(s, "play")
    s.click("[data-action=pause]")
    wait_until(lambda: tube.events("pause")[-1:] and float(tube.events("pause")[-1]) >= 2, what="the site paused")
    wait_until(lambda: not lamp(s, "play"), what="the play lamp off")

    # The next entry plays in the screen: the window goes, and its play does not bring it back.
    embedded = len(tube.calls("playVideo"))
    play(s, 1)
    wait_until(lambda: not desktop.windows(title), what="the window hidden for the next entry")
    wait_until(lambda: len(tube.calls("playVideo")) > embedded, timeout=20, what="the screen's player playing")
    time.sleep(1)
    assert not desktop.windows(title)


def test_links_for_a_new_tab_stay_on_the_site_or_go_to_the_browser(desktop, tube):
    browser = install_browser(desktop)
    tube.script({"errors": {"vidBLOCKED1": 150}})
    s = desktop.driver(extra_env=tube.env)
    queue_videos(s, ["vidBLOCKED1"])
    play(s, 0)
    title = "Fake video vidBLOCKED1"
    x, y, _, _ = window_geometry(desktop, title)
    s.switch_to_label("youtube-web")
    hole = hole_of(s)

    def click_row(row):
        desktop.run(["xdotool", "mousemove", str(x + int(hole[0]) + 30), str(y + int(hole[1]) + 20 + 40 * row),
                     "click", "1"])

    # Off the list: the browser, as for a plain link. The site's view is laid over the
    # hole after the page reports it; a click that a busy machine lets come first is
    # given again.
    def browser_opened():
        if browser.exists() and browser.read_text().strip():
            return True
        click_row(4)
        return False
    wait_until(browser_opened, timeout=30, interval=5, what="the browser")
    elsewhere = {f"https://localhost:{tube.info['site_port']}/elsewhere-tab"}
    assert set(browser.read_text().split()) == elsewhere
    # On the list: the same view goes there.
    click_row(3)
    wait_until(lambda: desktop.windows("Fake video vidNEWTAB01"), timeout=20, what="the new tab's page here")
    assert any(l.startswith("GET /watch?v=vidNEWTAB01") for l in tube.requests())
    assert set(browser.read_text().split()) == elsewhere


def test_a_link_for_a_new_tab_in_the_screen_player_goes_to_the_browser(desktop, tube):
    browser = install_browser(desktop)
    tube.script({"duration": 60, "watch_link": True})
    s = desktop.driver(extra_env=tube.env)
    queue_videos(s, ["vidAAAAAAA1"])
    play(s, 0)
    wait_until(lambda: tube.calls("playVideo"), timeout=30, what="play")
    s.switch_to_label("tube")
    s.cmd("POST", "/frame", {"id": {ELEMENT: s.find(".player-host iframe")}})
    s.wait_for("return !!document.getElementById('watch-on-site')")
    # A script's request for a new window is no click: it goes nowhere.
    s.execute("window.open(arguments[0], '_blank')", f"http://127.0.0.1:{tube.info['port']}/opened-by-script")
    s.click("#watch-on-site")
    wait_until(lambda: browser.exists() and browser.read_text().strip(), timeout=20, what="the browser")
    assert browser.read_text().split() == [f"http://127.0.0.1:{tube.info['port']}/watch-on-site"]
    assert not any("/opened-by-script" in l or "/watch-on-site" in l for l in tube.requests())


@pytest.mark.parametrize("link, scripts", [
    ("/left-the-page", []),
    # First buttons that set the whole window's location when the user clicks them,
    # then a link whose address redirects.
    ("/redirect?to=/left-after-redirect",
     ["about:blank", "data:text/html,gone", "blob", "javascript:'gone'", "about:srcdoc"]),
])
def test_a_link_in_the_screen_player_for_the_whole_window_goes_to_the_browser(desktop, tube, link, scripts):
    browser = install_browser(desktop)
    tube.script({"duration": 60, "top_link": link, "top_scripts": scripts})
    s = desktop.driver(extra_env=tube.env)
    queue_videos(s, ["vidAAAAAAA1"])
    play(s, 0)
    wait_until(lambda: tube.calls("playVideo"), timeout=30, what="play")
    s.switch_to_label("tube")
    s.execute("window.__same_page = true; window.__heard = 0;"
              " window.quelp.listen('test:probe', () => window.__heard++)")

    def same_page():
        s.cmd("POST", "/frame", {"id": None})
        return s.execute("return [location.origin, window.__same_page]") == ["app://localhost", True]

    for i, address in enumerate(scripts):
        # The frame is found anew each time: a page that went away took it along.
        s.cmd("POST", "/frame", {"id": {ELEMENT: s.find(".player-host iframe")}})
        s.wait_for(f"return !!document.getElementById('top-{i}')")
        s.click(f"#top-{i}")
        assert same_page(), address
    s.cmd("POST", "/frame", {"id": {ELEMENT: s.find(".player-host iframe")}})
    s.wait_for("return !!document.getElementById('leave-page')")
    s.click("#leave-page")
    # The browser gets the address the user clicked, wherever it led.
    wait_until(lambda: browser.exists() and browser.read_text().strip(), timeout=20, what="the browser")
    assert browser.read_text().split() == [f"http://127.0.0.1:{tube.info['port']}{link}"]
    # By now every earlier navigation was decided: the window keeps our page, which
    # still hears events and answers commands.
    assert same_page()
    s.switch_to_label("main")
    s.execute("window.quelp.emit('test:probe', {})")
    s.switch_to_label("tube")
    wait_until(lambda: s.execute("return window.__heard") == 1, timeout=5, what="the page to hear an event")
    assert s.invoke("tube_visible") == [True, True]
    assert desktop.windows("EKRAN"), "the screen window is still there"


def test_the_youtube_window_snaps_once_after_a_burst_of_moves(desktop, tube):
    tube.script({"errors": {"vidBLOCKED1": 150}})
    s = desktop.driver(extra_env=tube.env)
    queue_videos(s, ["vidBLOCKED1"])
    play(s, 0)
    title = "Fake video vidBLOCKED1"
    window_geometry(desktop, title)
    ok, main = s.invoke("plugin:window|outer_position", {"label": "main"})
    assert ok, main
    ok, size = s.invoke("plugin:window|outer_size", {"label": "main"})
    assert ok, size
    # Near the main window's right edge, twice 50 ms apart: one snap onto the edge.
    target_y = main["y"] + 200
    for dx in (40, 12):
        ok, err = s.invoke("plugin:window|set_position",
                           {"label": "youtube-web", "x": main["x"] + size["width"] + dx, "y": target_y})
        assert ok, err
        time.sleep(0.05)

    def snapped():
        ok, p = s.invoke("plugin:window|outer_position", {"label": "youtube-web"})
        return ok and p["x"] == main["x"] + size["width"]
    wait_until(snapped, timeout=10, what="the snap onto the main window")
    # Saved beside the main window (places are kept relative to it).
    wait_until(lambda: (desktop.state().get("youtube_web") or {}).get("dx") == size["width"],
               timeout=10, what="the saved place")

    # Another video plays in the screen again: the YouTube window goes away.
    s.execute("window.quelp.emit('tube:command', {kind: 'load', video: 'vidFINE0001', title: 'F'})")
    wait_until(lambda: not desktop.windows(title), what="the YouTube window hidden")
    ok, visible = s.invoke("plugin:window|is_visible", {"label": "youtube-web"})
    assert ok and visible is False


def open_youtube_tab(s):
    ok, err = s.invoke("library_toggle")
    assert ok, err
    s.switch_to_label("library")
    s.wait_for("return document.querySelectorAll('.tab').length === 2")
    s.execute("document.querySelectorAll('.tab')[1].click()")
    s.wait_for("return !!document.querySelector('.youtube-tab .account')")


def pin(s, list_id):
    ok, st = s.invoke("youtube_pin", {"url": f"https://www.youtube.com/playlist?list={list_id}"})
    assert ok, st
    wait_until(lambda: any(p["id"] == list_id for p in s.invoke("youtube_status")[1]["pinned"])
               and not s.invoke("youtube_status")[1]["progress"]["active"], what="the pinned list")


def test_a_public_playlist_is_read_signed_out_in_waves_of_six(desktop, tube):
    ids = [f"vid{i:08d}" for i in range(13)]
    tube.script({"playlists": {"PLthirteen": ids}})
    s = desktop.driver(extra_env=tube.env)
    pin(s, "PLthirteen")
    pin(s, "PLnothing")
    s.execute("window.__progress = []; window.quelp.listen('youtube:changed', (st) => window.__progress.push(st.progress))")
    open_youtube_tab(s)
    s.execute("[...document.querySelectorAll('.row.pinned')].find((r) => r.textContent.includes('PLthirteen')).click()")
    s.switch_to_label("main")
    wait_until(lambda: len(s.invoke("playlist_view")[1].get("entries", [])) == 13, timeout=30, what="the 13 entries")
    progress = s.execute("return window.__progress")
    steps = [(p["stage"], p["done"], p["total"]) for p in progress if p["active"]]
    assert steps[0] == ("waiting", 0, 0)
    titles = [st for st in steps if st[0] == "titles"]
    assert [d for _, d, _ in titles] == [0, 6, 12, 13] and {t for _, _, t in titles} == {13}
    assert progress[-1]["active"] is False
    oembed = [l for l in tube.requests() if l.startswith("GET /oembed") and "youtu.be" in l]
    assert len(oembed) == 13
    entries = s.invoke("playlist_view")[1]["entries"]
    assert [e["title"] for e in entries] == [f"Tytuł {i}" for i in ids]
    assert tube.calls("cuePlaylist")[0][1] == [{"list": "PLthirteen", "listType": "playlist"}]

    # A list the player cannot read: after 40 polls, the screen says so.
    s.switch_to_label("library")
    s.execute("[...document.querySelectorAll('.row.pinned')].find((r) => r.textContent.includes('PLnothing')).click()")
    start = time.monotonic()
    s.switch_to_label("tube")
    s.wait_for("return document.querySelector('.problem')?.textContent === "
               "'Nie mogę odczytać tej playlisty — sprawdź, czy jest publiczna.'", timeout=30)
    assert time.monotonic() - start > 8
    s.switch_to_label("main")
    wait_until(lambda: not s.invoke("youtube_status")[1]["progress"]["active"], what="the progress finished")


@pytest.mark.parametrize("lang", ["pl", "en"])
def test_the_youtube_tab_signed_out_in_both_languages(desktop, tube, lang, tmp_path):
    s = desktop.driver(extra_env=dict(tube.env, QUELP_TEST_YT_CLIENT_ID="", QUELP_TEST_YT_CLIENT_SECRET=""))
    ok, err = s.invoke("language_set", {"value": lang})
    assert ok, err
    pin(s, "PLpinned1")
    open_youtube_tab(s)
    want = {"pl": ("Nie zalogowano", "Zaloguj się", "+ Dodaj playlistę"),
            "en": ("Not signed in", "Sign in", "+ Add playlist")}[lang]
    s.wait_for("return document.querySelector('.account .who').textContent === arguments[0]", want[0])
    assert s.text(".sign-in") == want[1]
    assert s.text(".add") == want[2]
    assert s.execute("return document.querySelector('.sign-in').disabled") is False
    s.screenshot(str(tmp_path / f"youtube-tab-{lang}.png"))
    # Not configured: sign-in opens the key form; the secret is a password field, empty after saving.
    s.click(".sign-in")
    s.wait_for("return !!document.querySelector('form.key')")
    assert s.execute("return document.querySelector('form.key input[type=password]') !== null")
    assert s.execute("return document.querySelector('form.key button[type=submit]').disabled") is True
    s.screenshot(str(tmp_path / f"youtube-key-{lang}.png"))
    s.keys([{"type": "key", "id": "k", "actions": [{"type": "keyDown", "value": "\ue00c"}, {"type": "keyUp", "value": "\ue00c"}]}])
    s.wait_for("return !document.querySelector('form.key')")
