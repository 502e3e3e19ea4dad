"""The screen window's hang watchdog on a real desktop: a screen page whose script is
stuck in a busy loop stops its heartbeat and is destroyed 12 to 14 s after its last
beat, with the blocked list and events of the visualisation's state; a minimised
silent screen is left alone; a rebuilt screen works. Also the automation switch that
turns WebGL off in every view."""
import json
import time

import pytest

from harness import wait_until

BUSY = "setTimeout(() => { for (;;) {} }, 50); return true;"
RECORD = ("window.__got = [];"
          "for (const n of ['screen:kind', 'tube:hung'])"
          "  window.quelp.listen(n, p => window.__got.push([n, p]));")


def start(desktop, **state):
    desktop.config_dir.mkdir(parents=True, exist_ok=True)
    (desktop.config_dir / "state.json").write_text(json.dumps({"main": {"x": 100, "y": 100}, **state}))
    s = desktop.driver()
    main = s.handles()[0]
    s.execute(RECORD)
    return s, main


def open_screen(s, main):
    """Shows the screen window; answers its WebDriver handle, with `main` current again."""
    before = set(s.handles())
    assert s.invoke("tube_show", timeout=30) == [True, None]
    tube = wait_until(lambda: (set(s.handles()) - before or {None}).pop(), what="the screen window's handle")
    s.switch_to(tube)
    s.wait_for("return document.getElementById('app')?.dataset.window === 'tube'"
               " && document.getElementById('app').dataset.ready === 'true'", timeout=20)
    s.switch_to(main)
    return tube


def stall(s, main, tube):
    """Blocks the screen page's script thread; answers when it started."""
    s.switch_to(tube)
    assert s.execute(BUSY)
    started = time.monotonic()
    s.switch_to(main)  # never script the stuck page again
    return started


def blocked_file(desktop):
    return desktop.config_dir / "hung-visuals.json"


@pytest.mark.parametrize("vis", [True, False], ids=["vis-on", "vis-off"])
def test_a_stuck_screen_page_is_destroyed_and_can_be_opened_again(desktop, vis):
    s, main = start(desktop, screen="eclipse", vis=vis)
    tube = open_screen(s, main)
    started = stall(s, main, tube)
    wait_until(lambda: tube not in s.handles(), timeout=25, interval=0.1, what="the stuck screen to be destroyed")
    elapsed = time.monotonic() - started
    # The last beat came at most 1 s before the loop; checks run every 2 s.
    assert 11.0 <= elapsed <= 16.0, elapsed
    print(f"\nstuck screen destroyed {elapsed:.1f} s after its script stopped")

    assert s.invoke("tube_visible") == [True, False]
    assert "okno ekranu przestało odpowiadać — zamykam tylko to okno" in desktop.log_text()
    got = s.wait_for("return window.__got.some(([n]) => n === 'tube:hung') && window.__got")
    if vis:
        assert got == [["screen:kind", "random"], ["tube:hung", "eclipse"]]
        assert blocked_file(desktop).read_text() == '{"kinds":["eclipse"],"version":"0.9.0"}'
        assert s.invoke("screen_kind") == [True, "random"]
        assert s.invoke("screen_blocked") == [True, ["eclipse"]]
        assert s.invoke("screen_kind_set", {"value": "eclipse"}) == [True, "random"]
        wait_until(lambda: desktop.state().get("screen") == "random", what="the fallback kind saved")
    else:
        assert got == [["tube:hung", "eclipse"]]
        assert not blocked_file(desktop).exists()
        assert s.invoke("screen_kind") == [True, "eclipse"]

    # Built again from scratch, the screen page reports, runs and keeps beating.
    again = open_screen(s, main)
    assert again != tube
    assert s.invoke("tube_visible") == [True, True]
    if vis:
        time.sleep(16)  # longer than a hang takes to be noticed
        assert again in s.handles()
        s.switch_to(again)
        assert s.execute("return 1 + 1") == 2
        s.switch_to(main)
        assert s.execute("return window.__got.length") == 2
        assert desktop.log_text().count("przestało odpowiadać") == 1


def test_a_minimised_silent_screen_is_never_closed(desktop):
    s, main = start(desktop, screen="eclipse", vis=True)
    tube = open_screen(s, main)
    wid = wait_until(lambda: (desktop.windows("EKRAN") or [None])[0], what="the screen's X window")
    desktop.run(["xdotool", "windowminimize", wid])
    wait_until(lambda: "Iconic" in desktop.run(["xprop", "-id", wid, "WM_STATE"]).stdout,
               what="the screen window to iconify")
    stall(s, main, tube)
    time.sleep(20)
    assert tube in s.handles()
    assert s.invoke("tube_visible") == [True, True]
    assert s.execute("return window.__got") == []
    assert not blocked_file(desktop).exists()
    assert "przestało odpowiadać" not in desktop.log_text()


WEBGL = ("const c = document.createElement('canvas');"
         "return [!!c.getContext('webgl2'), !!document.createElement('canvas').getContext('webgl')];")


@pytest.mark.parametrize("off", [False, True], ids=["default", "switched-off"])
def test_the_automation_switch_turns_webgl_off_in_every_view(desktop, off):
    env = {"QUELP_TEST_NO_WEBGL": "1"} if off else {}
    s = desktop.driver(extra_env=env)
    main = s.handles()[0]
    assert s.execute(WEBGL) == [not off, not off]
    tube = open_screen(s, main)
    s.switch_to(tube)
    assert s.execute(WEBGL) == [not off, not off]
