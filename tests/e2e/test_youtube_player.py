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

from harness import FakeService, wait_until

TOOL = Path(__file__).resolve().parents[2] / "tools" / "fake_tube.py"


def _test_build():
    build = os.environ.get("QUELP_BUILD") or str(Path(os.environ.get("QUELP_BIN", "quelp")).resolve().parent)
    cache = Path(build) / "CMakeCache.txt"
    return cache.exists() and "QUELP_TEST_CATALOGUE_ENV:BOOL=ON" in cache.read_text()


pytestmark = pytest.mark.skipif(not _test_build() and not os.environ.get("CI"),
                                reason="built without QUELP_TEST_CATALOGUE_ENV")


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
        out = []
        for line in self.requests():
            if line.startswith("CALL "):
                _, n, args = line.split(" ", 2)
                if name is None or n == name:
                    out.append((n, json.loads(args) if args else []))
        return out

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
    tube.script({"duration": 2})
    s = desktop.driver(extra_env=tube.env)
    queue_videos(s, ["vidAAAAAAA1", "vidBBBBBBB2"])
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
    assert current(s) == 1


def test_bad_commands_and_forged_messages_change_nothing(desktop, tube):
    s = desktop.driver(extra_env=tube.env)
    queue_videos(s, ["vidAAAAAAA1"])
    play(s, 0)
    wait_until(lambda: tube.calls("playVideo"), timeout=30, what="play")
    before = len(tube.calls())
    for payload in ["null", "'x'", "[]", "{}", "{kind: 5}", "{kind: 'load'}", "{kind: 'load', video: {}}",
                    "{kind: 'seek', seconds: 'far'}", "{kind: 'zap'}", "{kind: 'cover', path: 7}"]:
        s.execute(f"window.quelp.emit('tube:command', {payload})")
    # A message that claims to be the player page, sent by the screen page itself.
    s.switch_to_label("tube")
    s.execute("window.postMessage({source: 'quelp-youtube', kind: 'error', code: 150}, '*')")
    s.execute("window.postMessage({source: 'quelp-youtube', kind: 'playlist', list: 'x', ids: ['vidCCCCCCC3']}, '*')")
    time.sleep(1.5)
    calls = tube.calls()[before:]
    # Only the one well-formed seek (to 0) and the cover's stop reached the player.
    assert [n for n, _ in calls] in (["seekTo", "stopVideo"], ["stopVideo", "seekTo"]), calls
    assert not desktop.windows("YouTube")
    assert "youtube_watch" not in desktop.log_text()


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
    queue_videos(s, ["vidBLOCKED1"])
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
    hole = s.execute("const r = document.querySelector('.hole').getBoundingClientRect(); return [r.left, r.top]")
    x, y, _, _ = window_geometry(desktop, title)
    for row in (1, 2):  # the file: and quelp: links
        desktop.run(["xdotool", "mousemove", str(x + int(hole[0]) + 30), str(y + int(hole[1]) + 20 + 40 * row),
                     "click", "1"])
    desktop.run(["xdotool", "mousemove", str(x + int(hole[0]) + 30), str(y + int(hole[1]) + 20), "click", "1"])
    wait_until(lambda: browser.exists() and browser.read_text().strip(), timeout=20, what="the browser")
    assert browser.read_text().split() == [f"https://localhost:{tube.info['site_port']}/elsewhere"]
    assert not any("/framed" in l for l in tube.requests())
    assert desktop.windows(title), "the site stays where it was"

    # Closing hides it and reports a stopped player; later commands do not reach it.
    s.switch_to_label("main")
    s.execute("window.__states = []")
    assert desktop.close_window(title)
    wait_until(lambda: not desktop.windows(title), what="the window hidden")
    wait_until(lambda: s.execute(
        "return window.__states.some((p) => p.position === 0 && p.duration === 0 && !p.playing && !p.ended"
        " && p.error === null)"), what="the zero state")
    plays = len(tube.events("play"))
    s.execute("window.quelp.emit('tube:command', {kind: 'play'})")
    time.sleep(1.5)
    assert len(tube.events("play")) == plays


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
