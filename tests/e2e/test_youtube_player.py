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
