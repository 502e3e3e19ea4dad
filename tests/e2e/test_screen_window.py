"""The screen window on the real program with a loud tone playing on the ALSA file
device: the visualisation draws, F and Esc switch the window manager's full screen
(with the bars hidden and the saved layout kept), a window-manager close hides the
window and saves at once, without WebGL a scene kind shows the logo paint and no
scene is offered, a kind whose pack is gone shows the logo with no versions; opened
while a local track plays it shows that track's cover; a player that could not be
fetched at start is fetched again on a later load, and a list read that failed with
it is not replayed then; with no track the stage shows the skin's backdrop, and so
it does again after a stop and once the queue is cleared, online and offline; pages
are told what the shell's own GL runs on; screenshots in both languages."""
import json
import os
import socket
import subprocess
import time
from pathlib import Path

import pytest

from build_switch import needs_test_build
from harness import FakeService, generate_tone, wait_unchanged, wait_until
from pixels import read_png

ROOT = Path(__file__).resolve().parents[2]
RATE = 48000
# Set by the shell under automation: the screen page gets no WebGL at all.
NO_WEBGL = {"QUELP_TEST_NO_WEBGL": "1"}
NO_API = "Nie mogę pobrać odtwarzacza YouTube — sprawdź połączenie."


def start(desktop, tmp_path, env=None, **state):
    """The program with two loud tones queued, the main window at (60, 60)."""
    desktop.set_alsa(f"file:S16_LE:{RATE}:2")
    music = tmp_path / "music"  # a folder without pictures: no cover art
    music.mkdir(exist_ok=True)
    a = generate_tone(music / "a.wav", seconds=60, freq=220, rate=RATE)
    b = generate_tone(music / "b.wav", seconds=60, freq=660, rate=RATE)
    entries = [{"path": str(p), "title": p.stem, "duration": 60, "source": "local"} for p in (a, b)]
    desktop.config_dir.mkdir(parents=True, exist_ok=True)
    (desktop.config_dir / "state.json").write_text(json.dumps(
        {"main": {"x": 60, "y": 60}, "entries": entries, "current": 0, **state}))
    return desktop.driver(extra_env=env)


def open_screen(s):
    assert s.invoke("tube_show", timeout=30) == [True, None]
    s.switch_to_label("tube")
    s.wait_for("return document.getElementById('app')?.dataset.ready === 'true'", timeout=15)


def play(s):
    s.switch_to_label("main")
    s.click("[data-action=play]")
    wait_until(lambda: s.invoke("visualisation_active")[1] is True, timeout=10, what="playback to be active")
    s.switch_to_label("tube")


def shown(s):
    return s.execute("return document.querySelector('.visual')?.dataset.shown ?? null")


def stage_stats(s, tmp_path, name):
    """Share of lit pixels and the mean colour of the stage in a screenshot."""
    rect = s.execute("const r = document.querySelector('.stage').getBoundingClientRect();"
                     "const k = window.devicePixelRatio;"
                     "return [r.left * k, r.top * k, r.width * k, r.height * k].map(Math.round)")
    path = tmp_path / f"{name}.png"
    s.screenshot(path)
    img = read_png(path.read_bytes()).crop(*rect)
    lit, total, sums = 0, 0, [0, 0, 0]
    for row in img.rows:
        for px in row:
            total += 1
            if max(px) > 40:
                lit += 1
            for i in range(3):
                sums[i] += px[i]
    return lit / max(1, total), [c / max(1, total) for c in sums]


def wid(desktop, title="EKRAN"):
    return wait_until(lambda: (desktop.windows(title) or [None])[0], timeout=10, what=f"the window {title}")


def net_state(desktop, window):
    return desktop.run(["xprop", "-id", window, "_NET_WM_STATE"]).stdout


def press(s, key):
    s.keys([{"type": "key", "id": "keyboard", "actions": [{"type": "keyDown", "value": key},
                                                          {"type": "keyUp", "value": key}]}])


def test_the_logo_family_draws_while_the_music_plays(desktop, tmp_path):
    s = start(desktop, tmp_path, vis=True, screen="logo")
    open_screen(s)
    play(s)
    for key in ("logo", "logoWave", "logoTunnel"):
        assert s.invoke("screen_kind_set", {"value": key}) == [True, key]
        s.wait_for(f"return document.querySelector('.visual')?.dataset.shown === {key!r}", timeout=10)
        # Drawn from the samples as they come: a slow machine only takes longer.
        wait_until(lambda: stage_stats(s, tmp_path, key)[0] > 0.005, timeout=10, interval=0.3,
                   what=f"{key} to light the stage")


def test_full_screen_hides_the_bars_keeps_the_saved_layout_and_still_saves(desktop, tmp_path):
    s = start(desktop, tmp_path, vis=True, screen="logo")
    open_screen(s)
    window = wid(desktop)
    s.switch_to_label("main")
    # The layout saved for the screen window while it is not full screen.
    wait_until(lambda: (desktop.state().get("tube") or {}).get("visible") is True, timeout=10,
               what="the screen window's layout in state.json")
    layout = desktop.state()["tube"]
    s.switch_to_label("tube")
    assert s.execute("return !!document.querySelector('.titlebar') && !!document.querySelector('.bar')")

    press(s, "f")
    wait_until(lambda: "_NET_WM_STATE_FULLSCREEN" in net_state(desktop, window), timeout=10,
               what="the window manager's full screen")
    s.wait_for("return !document.querySelector('.titlebar') && !document.querySelector('.bar')", timeout=10)
    # F again changes nothing.
    press(s, "F")
    time.sleep(0.3)
    assert "_NET_WM_STATE_FULLSCREEN" in net_state(desktop, window)

    # A setting changed while full screen is saved; the screen's layout stays the old one.
    assert s.invoke("screen_crt_set", {"value": True}) == [True, True]
    wait_until(lambda: desktop.state().get("crt") is True, timeout=10, what="the setting saved in full screen")
    assert desktop.state()["tube"] == layout
    s.wait_for("return !!document.querySelector('.stage.crt .scanlines')", timeout=5)

    press(s, "\ue00c")  # Escape
    wait_until(lambda: "_NET_WM_STATE_FULLSCREEN" not in net_state(desktop, window), timeout=10,
               what="full screen to end")
    s.wait_for("return !!document.querySelector('.titlebar') && !!document.querySelector('.bar')", timeout=10)
    # Esc outside full screen does nothing.
    press(s, "\ue00c")
    time.sleep(0.3)
    assert "_NET_WM_STATE_FULLSCREEN" not in net_state(desktop, window)
    assert desktop.windows("EKRAN") == [window]


def test_a_window_manager_close_hides_the_window_and_saves_at_once(desktop, tmp_path):
    s = start(desktop, tmp_path)
    open_screen(s)
    window = wid(desktop)
    wait_until(lambda: (desktop.state().get("tube") or {}).get("visible") is True, timeout=10,
               what="the screen window saved as shown")
    assert desktop.close_window("EKRAN")
    wait_until(lambda: not desktop.windows("EKRAN"), timeout=10, what="the screen window to hide")
    # tube_hide saves at once: no wait for the delayed save.
    wait_until(lambda: desktop.state()["tube"]["visible"] is False, timeout=1.0, what="tube.visible false")
    s.switch_to_label("main")
    assert s.invoke("tube_visible") == [True, False]
    # Hidden, not destroyed: shown again it is the same window.
    open_screen(s)
    assert wid(desktop) == window


def menu_entries(s, button):
    s.click(button)
    s.wait_for("return document.querySelectorAll('.menu button').length > 0", timeout=5)
    entries = s.execute("return [...document.querySelectorAll('.menu button')].map(b =>"
                        " [b.textContent.trim(), b.classList.contains('lit')])")
    s.click(button)
    s.wait_for("return !document.querySelector('.menu')", timeout=5)
    return entries


def test_without_webgl_a_scene_kind_shows_the_logo_paint_also_after_a_track_change(desktop, tmp_path):
    s = start(desktop, tmp_path, vis=True, screen="eclipse", env=NO_WEBGL)
    open_screen(s)
    s.wait_for("return document.querySelector('.visual')?.dataset.shown === 'logo'", timeout=10)
    assert s.execute("return document.querySelector('.visual').dataset.gpu") == "false"
    assert s.execute("return document.querySelector('.titlebar .title').textContent") == "Logo"
    # The menus offer only what can be shown, and the variant button names the logo it shows.
    assert s.execute("return document.querySelector('.variant-name').textContent") == "Podstawowe"
    kinds = [name for name, _ in menu_entries(s, ".kind")]
    assert "Logo" in kinds and not any(k.startswith("Zaćmienie") for k in kinds), kinds
    assert menu_entries(s, ".variant") == [["Podstawowe", True], ["Fala", False], ["Tunel", False]]
    play(s)
    # The next track (and the choice it makes) keeps showing the logo paint.
    s.switch_to_label("main")
    assert s.invoke("playlist_next")[0]
    s.click("[data-action=play]")
    s.switch_to_label("tube")
    time.sleep(1.0)
    assert shown(s) == "logo"
    assert s.invoke("screen_kind_set", {"value": "eclipseEmber"}) == [True, "eclipseEmber"]
    time.sleep(0.5)
    assert shown(s) == "logo"
    assert "wizualizacja 3D niedostępna" in desktop.log_text()
    lit, _ = stage_stats(s, tmp_path, "no-webgl")
    assert lit > 0.005, f"only {lit:.4%} of the stage is lit"


def test_a_kind_whose_pack_is_gone_shows_the_logo_and_offers_no_versions(desktop, tmp_path):
    s = start(desktop, tmp_path, vis=True, screen="neonRain")
    open_screen(s)
    s.wait_for("return document.querySelector('.visual')?.dataset.shown === 'logo'", timeout=10)
    assert s.execute("return document.querySelector('.titlebar .title').textContent") == "Logo"
    assert s.execute("return document.querySelector('.variant-name').textContent") == "Brak wersji"
    assert s.execute("return document.querySelector('.variant').disabled") is True
    # The saved kind stays the pack's, ready for when the pack comes back.
    assert s.invoke("screen_kind") == [True, "neonRain"]


def closed_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def test_pages_built_after_the_shells_gl_answer_are_told_what_it_runs_on(desktop):
    s = desktop.driver()
    main = s.switch_to_label("main")
    made = []

    def fresh_page_gpu():
        made.append(f"gl{len(made)}")
        assert s.invoke("plugin:window|create", {"label": made[-1]}) == [True, None]
        s.switch_to_label(made[-1])
        gpu = s.execute("return window.quelp.settings.gpu")
        s.switch_to(main)
        return gpu if "softwareGl" in gpu else None

    gpu = wait_until(fresh_page_gpu, timeout=30, what="a page told what the shell's own GL runs on")
    assert gpu["allowSoftwareGl"] is False
    # Without a render node the only GL is a rasteriser on the processor.
    if not gpu["renderNode"]:
        assert gpu["softwareGl"] is True


@needs_test_build
def test_opened_while_a_local_track_plays_it_shows_that_track_not_the_player(desktop, tmp_path):
    # Offline: the player page cannot fetch the player API.
    offline = {"QUELP_TEST_YT_IFRAME_HOST": f"http://127.0.0.1:{closed_port()}"}
    music = tmp_path / "music"
    music.mkdir()
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "color=c=0xff2020:s=64x64",
                    "-frames:v", "1", str(music / "cover.png")], check=True, timeout=60)
    s = start(desktop, tmp_path, env=offline)
    main = s.switch_to_label("main")
    s.execute("window.__tubeError = null;"
              " window.quelp.listen('tube:state', (p) => { if (p && p.error) window.__tubeError = p.error; });")
    s.click("[data-action=play]")
    wait_until(lambda: s.invoke("audio_state")[1].get("playing") is True, timeout=10, what="the local track to play")
    open_screen(s)
    tube = s.switch_to_label("tube")
    s.wait_for("return document.querySelector('.stage img.cover')?.src.startsWith('data:image/png') === true",
               timeout=15)
    # The player page has given up on the API by now, and says so only where a video would play.
    s.switch_to(main)
    wait_until(lambda: s.execute("return window.__tubeError") == NO_API, timeout=15,
               what="the player page to report the missing API")
    s.switch_to(tube)
    assert s.execute("return document.querySelector('.titlebar .title').textContent") == "a"
    assert s.execute("return document.querySelector('.player-host').classList.contains('away')")
    assert s.execute("return document.querySelector('.problem')") is None


class Tube(FakeService):
    """The stand-in of the player API (tools/fake_tube.py), over plain HTTP only."""

    def __init__(self, root):
        super().__init__(ROOT / "tools" / "fake_tube.py", root, str(root))
        self.env = {"QUELP_TEST_YT_IFRAME_HOST": f"http://127.0.0.1:{self.info['port']}"}

    def api_requests(self):
        return [l for l in self.requests() if l.startswith("GET /iframe_api")]

    def calls(self, name):
        """The stub's calls of one name, in the order the page made them."""
        calls = []
        for line in self.requests():
            if line.startswith("CALL "):
                _, seq, n, args = line.split(" ", 3)
                if n == name:
                    calls.append((int(seq), json.loads(args) if args else []))
        return [args for _, args in sorted(calls)]

    def loads(self):
        calls = []
        for line in self.requests():
            if line.startswith("CALL "):
                _, seq, name, args = line.split(" ", 3)
                if name == "loadVideoById":
                    calls.append((int(seq), json.loads(args)[0]))
        return [video for _, video in sorted(calls)]


@needs_test_build
def test_a_player_api_that_failed_at_start_is_fetched_again_on_a_later_load(desktop, tmp_path):
    tube = Tube(tmp_path / "tube")
    try:
        tube.script({"api_failures": 2, "duration": 60})
        s = desktop.driver(extra_env=tube.env)
        main = s.switch_to_label("main")
        ok, err = s.invoke("youtube_adopt", {"list": "PLtest", "tracks": [
            {"id": v, "title": f"Film {v}"} for v in ("vidAAAAAAA1", "vidBBBBBBB2")]})
        assert ok, err
        open_screen(s)
        problem = "return document.querySelector('.problem')?.textContent ?? null"
        s.wait_for(f"{problem} === {NO_API!r}", timeout=15)

        # The first video: the page is loaded again, fails again, and the text stays.
        s.switch_to(main)
        assert s.invoke("playlist_select", {"index": 0})[0]
        wait_until(lambda: len(tube.api_requests()) == 2, timeout=15, what="the player fetched a second time")
        s.switch_to_label("tube")
        assert s.execute(problem) == NO_API
        assert tube.loads() == []

        # The second video: this time the API comes, and the player plays what was asked last.
        s.switch_to(main)
        assert s.invoke("playlist_select", {"index": 1})[0]
        wait_until(lambda: tube.loads()[-1:] == ["vidBBBBBBB2"], timeout=20, what="the second video to load")
        s.switch_to_label("tube")
        s.wait_for(f"{problem} === null", timeout=10)
        assert len(tube.api_requests()) == 3
    finally:
        tube.close()


@needs_test_build
def test_a_list_read_that_failed_with_the_player_is_not_replayed_once_a_player_loads(desktop, tmp_path):
    tube = Tube(tmp_path / "tube")
    try:
        tube.script({"api_failures": 2, "duration": 60, "playlists": {"PLold": ["vidOLD00001", "vidOLD00002"]}})
        desktop.set_alsa(f"file:S16_LE:{RATE}:2")
        local = generate_tone(tmp_path / "a.wav", seconds=60, freq=220, rate=RATE)
        entries = [{"path": str(local), "title": "a", "duration": 60, "source": "local"},
                   {"path": "https://www.youtube.com/watch?v=vidAAAAAAA1", "title": "Film", "duration": 0,
                    "source": "youtube"}]
        desktop.config_dir.mkdir(parents=True, exist_ok=True)
        # On the YouTube entry, which waits for the user: the screen shows the player.
        (desktop.config_dir / "state.json").write_text(json.dumps({"entries": entries, "current": 1}))
        s = desktop.driver(extra_env=tube.env)
        main = s.switch_to_label("main")
        open_screen(s)
        problem = "return document.querySelector('.problem')?.textContent ?? null"
        s.wait_for(f"return document.querySelector('.problem')?.textContent === {NO_API!r}", timeout=15)

        # Signed out, the user opens a list: the player page is loaded again, fails again,
        # the screen says so and the progress ends.
        s.switch_to(main)
        s.execute("window.quelp.invoke('youtube_progress', {active: true, stage: 'waiting', done: 0, total: 0})"
                  ".then(() => window.quelp.emit('tube:command', {kind: 'playlist', list: 'PLold', title: 'Stara'}))")
        wait_until(lambda: len(tube.api_requests()) == 2, timeout=15, what="the player fetched a second time")
        wait_until(lambda: not s.invoke("youtube_status")[1]["progress"]["active"], timeout=15,
                   what="the progress to end")
        s.switch_to_label("tube")
        assert s.execute(problem) == NO_API

        # Later the player loads for a video: it plays that video, and the queue stays.
        s.switch_to(main)
        assert s.invoke("playlist_select", {"index": 1})[0]
        wait_until(lambda: tube.calls("playVideo"), timeout=20, what="the video to play")
        wait_unchanged(lambda: len(tube.requests()), 1.5, what="the player's calls to settle")
        assert tube.loads() == ["vidAAAAAAA1"]
        assert tube.calls("cuePlaylist") == []
        view = s.invoke("playlist_view")[1]
        assert [e["title"] for e in view["entries"]] == ["a", "Film"]
    finally:
        tube.close()


@needs_test_build
def test_with_no_track_the_stage_shows_the_skins_backdrop_and_the_players_failure_over_it(desktop, tmp_path):
    from test_skins import quarters_png, settled_backdrop_problems
    folder = desktop.config_dir / "skins" / "tlo"
    folder.mkdir(parents=True)
    (folder / "skin.json").write_text(json.dumps({"name": "Tło", "images": {"backdrop": "tlo.png"}}))
    (folder / "tlo.png").write_bytes(quarters_png())
    # Offline, with an empty queue.
    s = desktop.driver(extra_env={"QUELP_TEST_YT_IFRAME_HOST": f"http://127.0.0.1:{closed_port()}"})
    assert s.invoke("skin_set", {"id": "disk:tlo"})[0]
    open_screen(s)
    s.wait_for("return document.documentElement.dataset.skin === 'disk:tlo'", timeout=10)
    s.wait_for(f"return document.querySelector('.problem')?.textContent === {NO_API!r}", timeout=15)
    img, problems = settled_backdrop_problems(s)
    if problems:
        img.save_png(str(tmp_path / "screen.png"))
    assert problems == []
    # The text stays, over the backdrop.
    assert s.text(".problem") == NO_API


def stage_backdrop_share(s):
    """Share of the stage's pixels in one of the backdrop's four colours."""
    from test_skins import QUARTERS
    k = s.execute("return window.devicePixelRatio")
    x, y, w, h = (round(v * k) for v in s.execute(
        "const r = document.querySelector('.stage').getBoundingClientRect(); return [r.left, r.top, r.width, r.height]"))
    img = read_png(s.screenshot_png())
    hits = total = 0
    for row in img.rows[y:y + h:3]:
        for px in row[x:x + w:3]:
            total += 1
            hits += any(all(abs(a - b) <= 40 for a, b in zip(px, colour)) for colour in QUARTERS)
    return hits / max(1, total)


def wait_stage(s, backdrop, what):
    """Waits until the stage shows the skin's backdrop (most of it) or the player over it (none)."""
    if backdrop:
        wait_until(lambda: stage_backdrop_share(s) > 0.6, timeout=15, what=what)
    else:
        wait_until(lambda: stage_backdrop_share(s) < 0.01, timeout=15, what=what)


@needs_test_build
@pytest.mark.parametrize("online", [True, False], ids=["online", "offline"])
def test_the_stage_shows_the_backdrop_whenever_no_video_plays(desktop, tmp_path, online):
    from test_skins import quarters_png
    folder = desktop.config_dir / "skins" / "tlo"
    folder.mkdir(parents=True)
    (folder / "skin.json").write_text(json.dumps({"name": "Tło", "images": {"backdrop": "tlo.png"}}))
    (folder / "tlo.png").write_bytes(quarters_png())
    tube = Tube(tmp_path / "tube")
    try:
        tube.script({"duration": 600})
        env = tube.env if online else {"QUELP_TEST_YT_IFRAME_HOST": f"http://127.0.0.1:{closed_port()}"}
        s = desktop.driver(extra_env=env)
        main = s.switch_to_label("main")
        assert s.invoke("skin_set", {"id": "disk:tlo"})[0]
        ok, err = s.invoke("youtube_adopt", {"list": "PLtest", "tracks": [
            {"id": v, "title": f"Film {v}"} for v in ("vidAAAAAAA1", "vidBBBBBBB2")]})
        assert ok, err
        open_screen(s)
        s.wait_for("return document.documentElement.dataset.skin === 'disk:tlo'", timeout=10)
        wait_stage(s, True, "the backdrop before any video")

        s.switch_to(main)
        assert s.invoke("playlist_select", {"index": 0})[0]
        if online:
            wait_until(lambda: tube.calls("playVideo"), timeout=20, what="the video to play")
            s.switch_to_label("tube")
            wait_stage(s, False, "the player while the video plays")
            # Stop in the main window: the backdrop; play again: the player.
            s.switch_to(main)
            s.click("[data-action=stop]")
            s.switch_to_label("tube")
            wait_stage(s, True, "the backdrop after a stop")
            s.switch_to(main)
            s.click("[data-action=play]")
            wait_until(lambda: len(tube.calls("playVideo")) == 2, timeout=10, what="the video to play again")
            s.switch_to_label("tube")
            wait_stage(s, False, "the player once the video plays again")
        else:
            s.switch_to_label("tube")
            s.wait_for(f"return document.querySelector('.problem')?.textContent === {NO_API!r}", timeout=15)
            # No player: the load (its title shown) leaves the backdrop, with the reason over it.
            s.wait_for("return document.querySelector('.titlebar .title')?.textContent === 'Film vidAAAAAAA1'",
                       timeout=15)
            wait_stage(s, True, "the backdrop while no player can load the video")
            assert s.text(".problem") == NO_API

        # The queue cleared: its video stops and leaves the stage.
        s.switch_to(main)
        assert s.invoke("playlist_clear")[0]
        s.switch_to_label("tube")
        wait_stage(s, True, "the backdrop once the queue is cleared")
        if online:
            wait_until(lambda: tube.calls("stopVideo"), timeout=10, what="the player to stop")
    finally:
        tube.close()


def test_screenshots_in_both_languages(desktop, tmp_path):
    s = start(desktop, tmp_path, vis=True, screen="logoWave")
    open_screen(s)
    play(s)
    # What the back end announces after a change of kind.
    s.execute("window.quelp.emit('screen:kind', 'logoWave')")
    s.wait_for("return document.querySelector('.visual')?.dataset.shown === 'logoWave'", timeout=10)
    shots = Path(os.environ.get("QUELP_BUILD", tmp_path)) / "screenshots"
    shots.mkdir(parents=True, exist_ok=True)
    s.screenshot(tmp_path / "first.png")  # a session's first snapshot can show an older frame
    s.click(".variant")
    s.wait_for("return document.querySelectorAll('.menu button').length === 3", timeout=5)
    time.sleep(0.5)
    s.screenshot(shots / "screen-pl.png")
    assert s.execute("return document.querySelector('.menu button.lit').textContent.trim()") == "Fala"
    s.click(".kind")
    s.wait_for("return document.querySelector('.menu .more') !== null", timeout=5)
    s.switch_to_label("main")
    assert s.invoke("language_set", {"value": "en"}) == [True, "en"]
    s.switch_to_label("tube")
    s.wait_for("return document.querySelector('.menu .more')?.textContent.includes('More visualisations')", timeout=5)
    assert s.execute("return document.querySelector('.vis').textContent.trim()") == "Visualisation"
    time.sleep(0.5)
    s.screenshot(shots / "screen-en.png")
    # A cover-less local track with the visualisation off (as the main window announces a track).
    s.click(".vis")
    s.execute("window.quelp.emit('tube:command', {kind: 'cover', path: arguments[0], title: 'a'})",
              str(tmp_path / "music" / "a.wav"))
    s.wait_for("return document.querySelector('.no-cover')?.textContent === 'No cover art in the track folder'",
               timeout=5)
    s.screenshot(shots / "screen-cover-en.png")
