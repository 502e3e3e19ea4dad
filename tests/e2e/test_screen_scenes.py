"""The screen's GPU renderer in the real web view (WebGL2 on whatever GL the machine
has; Mesa llvmpipe under Xvfb): the eclipse scene draws while a loud tone plays and
follows its looks, the bloom pass lights the surroundings of a bright canvas shape,
and the screen page shows the eclipse presets. On a software rasteriser the page
itself refuses the GPU passes (its paints draw on the 2D canvas, no scene is
offered); only a test switch lets it use one, as the tests of the scenes do.

The renderer tests inject a test-only build of the renderer (scene_probe/) into the
screen window, fed from the back end's real spectrum; the page tests drive the
screen page itself through its commands."""
import json
import os
import subprocess
import time
from pathlib import Path

import pytest

from harness import wait_until
from pixels import read_png

ROOT = Path(__file__).resolve().parents[2]
RATE = 48000
LOOKS = {0: "eclipse", 1: "eclipseEmber", 2: "eclipseIce"}
# Test-only: the screen page may draw its GPU passes on the software rasteriser.
SOFTWARE_GL = {"QUELP_TEST_SOFTWARE_GL": "1"}
NO_GPU = "wizualizacja 3D niedostępna: WebGL2 jest niedostępny albo działa tylko na procesorze"


@pytest.fixture(scope="module")
def probe_js(tmp_path_factory):
    out = tmp_path_factory.mktemp("probe")
    subprocess.run(["npx", "--no-install", "vite", "build", "--config", str(ROOT / "tests/e2e/scene_probe/vite.config.mjs")],
                   cwd=ROOT / "ui", env=dict(os.environ, QUELP_PROBE_OUT=str(out)), check=True, timeout=120)
    return (out / "probe.js").read_text()


def loud_tone(path, seconds=60):
    """Bass, mids and treble at once, near full scale, pulsing twice a second."""
    expr = ("(0.45*sin(2*PI*90*t)+0.3*sin(2*PI*700*t)+0.2*sin(2*PI*4000*t))"
            "*(0.55+0.45*abs(sin(2*PI*t)))")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"aevalsrc={expr}:s={RATE}:d={seconds}", "-ac", "2", str(path)], check=True, timeout=60)
    return Path(path)


def play(s, track):
    ok, info = s.invoke("audio_load", {"path": str(track)})
    assert ok, info
    assert s.invoke("audio_play") == [True, None]
    wait_until(lambda: max(s.invoke("audio_spectrum")[1]) > 0.05, timeout=10, what="a loud spectrum")


def open_screen(s):
    assert s.invoke("tube_show")[0]
    s.switch_to_label("tube")


def stats(png, box=None):
    """Mean brightness, the share of lit pixels and the mean of each channel."""
    image = read_png(png.read_bytes())
    if box:
        image = image.crop(*box)
    pixels = [px[:3] for row in image.rows for px in row]
    n = len(pixels)
    r = sum(p[0] for p in pixels) / n
    g = sum(p[1] for p in pixels) / n
    b = sum(p[2] for p in pixels) / n
    lit = sum(1 for p in pixels if max(p) > 24) / n
    return {"mean": (r + g + b) / 3, "lit": lit, "r": r, "g": g, "b": b}


def shots_dir(tmp_path):
    shots = Path(os.environ.get("QUELP_BUILD", tmp_path)) / "screenshots"
    shots.mkdir(parents=True, exist_ok=True)
    return shots


def inject(s, probe_js):
    s.execute(probe_js + "\nwindow.quelpSceneProbe = quelpSceneProbe; return true;")


def probe_state(s):
    return s.execute("const p = window.__probe; return p && {frames: p.frames, samples: p.samples,"
                     " errors: p.errors, quality: p.renderer.quality, current: p.renderer.current,"
                     " level: p.level, time: p.loop.time, renderer: p.renderer.renderer}")


def test_eclipse_draws_every_look_from_a_loud_tone(desktop, tmp_path, probe_js):
    desktop.set_alsa(f"file:S16_LE:{RATE}:2")
    track = loud_tone(tmp_path / "loud.wav")
    s = desktop.driver()
    open_screen(s)
    s.invoke("plugin:window|set_size", {"label": "tube", "width": 640, "height": 400})
    inject(s, probe_js)
    play(s, track)
    shots = shots_dir(tmp_path)
    figures, looks = {}, {}
    for look, key in LOOKS.items():
        s.execute("window.__probe?.stop(); document.querySelector('[data-probe]')?.remove();"
                  f"window.__probe = quelpSceneProbe.start({look}, window.quelp.invoke);")
        wait_until(lambda: (probe_state(s) or {}).get("current") == "eclipse", timeout=30, what="eclipse to compile")
        # Frames for a few seconds of playback, the spectrum flowing in.
        wait_until(lambda: probe_state(s)["time"] >= 4, timeout=60, what="four seconds of animation")
        state = probe_state(s)
        assert state["errors"] == [], state
        assert state["samples"] > 20 and state["level"] > 0.05, state
        s.screenshot(shots / f"screen-scene-{key}.png")
        looks[key] = stats(shots / f"screen-scene-{key}.png")
        # Frame rate over a further stretch, at the quality it settled at.
        begin = probe_state(s)
        t0 = time.monotonic()
        time.sleep(5)
        end = probe_state(s)
        figures[key] = {"fps": round((end["frames"] - begin["frames"]) / (time.monotonic() - t0), 1),
                        "quality": round(end["quality"], 3), "renderer": end["renderer"],
                        "size": s.execute("const c = document.querySelector('[data-probe]'); return [c.width, c.height]")}
    (shots / "screen-scenes.json").write_text(json.dumps({"figures": figures, "pixels": looks}, indent=1))
    print(json.dumps(figures))
    for key, st in looks.items():
        assert st["lit"] > 0.3 and st["mean"] > 20, (key, st)
    ember, ice = looks["eclipseEmber"], looks["eclipseIce"]
    assert ember["r"] - ember["b"] > ice["r"] - ice["b"] + 20, (ember, ice)
    assert ice["b"] > ice["r"], ice


def test_bloom_lights_around_a_bright_shape_only_with_glow(desktop, tmp_path, probe_js):
    s = desktop.driver()
    open_screen(s)
    inject(s, probe_js)
    # A white square in the middle of a black 2D canvas, posted with and without glow.
    result = s.execute("""
      const { SceneRenderer, SOFTWARE_GL } = quelpSceneProbe;
      const gpu = document.createElement('canvas');
      gpu.style.cssText = 'position:fixed;inset:0;width:100vw;height:100vh;z-index:99999';
      document.body.append(gpu);
      const paper = document.createElement('canvas');
      paper.width = 400; paper.height = 300;
      const g = paper.getContext('2d');
      g.fillStyle = '#000'; g.fillRect(0, 0, 400, 300);
      g.fillStyle = '#fff'; g.fillRect(180, 130, 40, 40);
      g.fillStyle = '#f00'; g.fillRect(0, 0, 400, 16);
      const errors = [];
      const r = new SceneRenderer(gpu, () => undefined, SOFTWARE_GL);
      r.onError = (m) => errors.push(m);
      const gl = gpu.getContext('webgl2');
      const at = (x, y) => { const px = new Uint8Array(4); gl.readPixels(x, y, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px); return Array.from(px); };
      const read = () => ({ centre: at(200, 150), near: at(200, 120), far: at(20, 20), top: at(200, 160) });
      r.post(paper, { glow: 1, punch: 0, seed: 1 });
      const glow = read();
      r.post(paper, { glow: 0, punch: 0, seed: 1 });
      const plain = read();
      // The canvas's top row is the screen's top row (GL counts rows from the bottom).
      plain.upper = at(200, 292);
      plain.lower = at(200, 8);
      // A small canvas keeps posting after a big one: the levels are rebuilt.
      paper.width = 64; paper.height = 48;
      g.fillStyle = '#fff'; g.fillRect(0, 0, 64, 48);
      r.post(paper, { glow: 1, punch: 0, seed: 2 });
      const small = at(32, 24);
      window.__post = r;
      return { glow, plain, small, errors, size: [gpu.width, gpu.height], error: gl.getError() };
    """)
    assert result["errors"] == [] and result["error"] == 0, result
    assert result["size"] == [64, 48]
    glow, plain = result["glow"], result["plain"]
    assert min(plain["centre"][:3]) > 200 and min(glow["centre"][:3]) > 200, result
    # 10 px outside the square: dark without glow, lit by the bloom with it.
    assert max(plain["near"][:3]) < 8, result
    assert min(glow["near"][:3]) > max(plain["near"][:3]) + 12, result
    assert max(glow["far"][:3]) < 8, result
    assert plain["upper"][0] > 150 and max(plain["upper"][1:3]) < 8, result
    assert max(plain["lower"][:3]) < 8, result
    assert min(result["small"][:3]) > 150, result


def test_a_scene_that_does_not_compile_is_reported_once(desktop, tmp_path, probe_js):
    s = desktop.driver()
    open_screen(s)
    inject(s, probe_js)
    s.execute("""
      const { SceneRenderer, SOFTWARE_GL } = quelpSceneProbe;
      const gpu = document.createElement('canvas');
      document.body.append(gpu);
      const r = new SceneRenderer(gpu, (name) => name === 'bad'
        ? quelpSceneProbe.SCENE_PRELUDE + '\\nvoid main() { fragColor = vec3(1.0); }' : undefined, SOFTWARE_GL);
      window.__bad = { errors: [], ready: 0 };
      r.onError = (m) => window.__bad.errors.push(m);
      r.onReady = () => window.__bad.ready++;
      r.scene('bad', 0);
      window.__badRenderer = r;
    """)
    wait_until(lambda: s.execute("return window.__bad.errors.length") > 0, timeout=20, what="the compile error")
    time.sleep(0.5)
    bad = s.execute("return window.__bad")
    assert len(bad["errors"]) == 1 and bad["ready"] == 0, bad
    assert bad["errors"][0].startswith("shader „bad”: "), bad
    assert s.execute("return window.__badRenderer.current") is None


# ---- the screen page ----

def choose(s, key):
    ok, answer = s.invoke("screen_kind_set", {"value": key})
    if ok:
        assert answer == key
        assert s.invoke("screen_vis_set", {"value": True}) == [True, True]
        # Playback started by command, not by the main window's transport, which
        # would tell the windows itself.
        assert s.invoke("visualisation_active_set", {"value": True})[0]
    else:  # a build without the screen's commands: tell the page as they would
        assert "nie jest dostępne" in answer, answer
        s.execute("window.quelp.emit('screen:kind', arguments[0]); window.quelp.emit('screen:vis', true);"
                  " window.quelp.emit('visualisation:active', true);", key)


def gpu_canvas_box(s):
    return s.execute("const c = document.querySelector('canvas[aria-label=\"Wizualizacja dźwięku 3D\"]');"
                     " const st = c && getComputedStyle(c);"
                     " if (!c || st.display === 'none' || st.visibility === 'hidden' || c.offsetWidth < 10) return null;"
                     " const r = c.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]")


def test_the_screen_page_shows_the_eclipse_looks(desktop, tmp_path):
    desktop.set_alsa(f"file:S16_LE:{RATE}:2")
    track = loud_tone(tmp_path / "loud.wav")
    s = desktop.driver(extra_env=SOFTWARE_GL)
    open_screen(s)
    play(s, track)
    shots = shots_dir(tmp_path)
    # Drawn, and in the colours of the look: the screenshot is retaken until both
    # hold, since the scene compiles in the background.
    looks = {
        "eclipseEmber": lambda st: st["r"] - st["b"] > 30,
        "eclipseIce": lambda st: st["b"] > st["r"],
        "eclipse": lambda st: True,
    }
    seen = {}
    for key, colour in looks.items():
        choose(s, key)
        path = shots / f"screen-page-{key}.png"

        def shows():
            box = gpu_canvas_box(s)
            if not box:
                return False
            s.screenshot(path)
            seen[key] = stats(path, tuple(int(v) for v in box))
            return seen[key]["lit"] > 0.3 and seen[key]["mean"] > 20 and colour(seen[key])

        try:
            wait_until(shows, timeout=30, interval=0.3, what=f"{key} on the stage")
        except TimeoutError:
            raise AssertionError(f"{key}: {seen.get(key)}, GPU canvas {gpu_canvas_box(s)}")
    ember, ice = seen["eclipseEmber"], seen["eclipseIce"]
    assert ember["r"] - ember["b"] > ice["r"] - ice["b"] + 20, (ember, ice)


def test_on_a_software_renderer_the_page_paints_on_its_canvas_and_offers_no_scene(desktop, tmp_path):
    desktop.set_alsa(f"file:S16_LE:{RATE}:2")
    track = loud_tone(tmp_path / "loud.wav")
    s = desktop.driver()
    open_screen(s)
    play(s, track)
    choose(s, "logo")
    s.wait_for("return document.querySelector('.visual')?.dataset.shown === 'logo'", timeout=15)
    assert s.execute("return document.querySelector('.visual').dataset.gpu") == "false"
    assert gpu_canvas_box(s) is None
    assert NO_GPU in desktop.log_text()
    assert "wizualizacja 3D na karcie" not in desktop.log_text()
    # The logo paint draws on the 2D canvas, and the menus hold no scene.
    path = shots_dir(tmp_path) / "screen-page-no-gpu.png"

    box = tuple(int(v) for v in s.execute(
        "const r = document.querySelector('.stage').getBoundingClientRect(); return [r.left, r.top, r.width, r.height]"))

    def lit():
        s.screenshot(path)
        return stats(path, box)["lit"] > 0.005

    wait_until(lit, timeout=30, interval=0.3, what="the logo paint on the stage")
    s.click(".kind")
    kinds = s.execute("return [...document.querySelectorAll('.menu button')].map((b) => b.textContent.trim())")
    assert kinds and not any(k.startswith("Zaćmienie") for k in kinds), kinds
