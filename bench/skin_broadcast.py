#!/usr/bin/env python3
"""How long a skin switch takes to reach five open windows when the skin carries
twelve 4 MiB images, against the same windows receiving one event string of the
same size, in the same run:

  - skin_set: from the invoke until "skin:changed" has reached every window;
  - baseline: an event with one string payload of the skin message's size, from the
    emit until every window has it.
Also printed: the time until every page has applied and drawn the skin.

The skin message is serialised once per broadcast, so the goal is a ratio of at
most 1.5. Runs on a private Xvfb desktop (the end-to-end harness).

  python3 bench/skin_broadcast.py [rounds]      (default 5; after building build/quelp)
"""
import json
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from harness import Desktop  # noqa: E402

IMAGE = 4 * 1024 * 1024
WINDOWS = ["w1", "w2", "w3", "w4"]  # and the main window


def setup_skins(desktop):
    for name in ("a", "b"):
        d = desktop.config_dir / "skins" / name
        d.mkdir(parents=True, exist_ok=True)
        slots = ["backdrop", "backdrop-main", "screen", "playlist", "frame", "thumb", "corner-top",
                 "corner-bottom", "logo", "titlebar-left", "titlebar-right", "title-side"]
        images = {}
        for i, slot in enumerate(slots):
            (d / f"{slot}.png").write_bytes(bytes([i + ord(name)]) * IMAGE)
            images[slot] = f"{slot}.png"
        (d / "skin.json").write_text(json.dumps({"name": name, "tokens": {"accent": "#ff0000"}, "images": images}))


def wait_all(s, handles, script):
    for h in handles:
        s.switch_to(h)
        s.wait_for(script, timeout=120, interval=0.01)


def main():
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 5
    root = Path(tempfile.mkdtemp(prefix="quelp-bench-skin-"))
    desktop = Desktop(root)
    try:
        setup_skins(desktop)
        s = desktop.driver()
        main_handle = s.cmd("GET", "/window")
        handles = [main_handle]
        for label in WINDOWS:
            assert s.invoke("plugin:window|create", {"label": label})[0]
            handles.append(s.switch_to_label(label))
            s.wait_for("return document.getElementById('app')?.dataset.ready === 'true'", timeout=30)
        for h in handles:
            s.switch_to(h)
            s.execute("window.__skin = 0; window.__blob = 0;"
                      "window.quelp.listen('skin:changed', () => { window.__skin = Date.now(); });"
                      "window.quelp.listen('bench:blob', () => { window.__blob = Date.now(); });")
        s.switch_to(main_handle)
        ok, skin = s.invoke("skin_set", {"id": "disk:a"}, timeout=120)
        assert ok, skin
        size = len(json.dumps(skin))
        wait_all(s, handles, "return document.documentElement.dataset.skin === 'disk:a'")

        def last_arrival(flag, t0):
            """Milliseconds from t0 until the last window had the event (each page's clock)."""
            worst = 0
            for h in handles:
                s.switch_to(h)
                s.wait_for(f"return window.{flag} >= {t0}", timeout=120, interval=0.01)
                worst = max(worst, s.execute(f"return window.{flag}") - t0)
            return worst

        delivered, applied, base = [], [], []
        for r in range(rounds):
            target = "disk:b" if r % 2 == 0 else "disk:a"
            s.switch_to(main_handle)
            start = time.monotonic()
            t0 = s.execute("const t = Date.now(); window.quelp.invoke('skin_set', {id: arguments[0]}).catch(() => {});"
                           "return t;", target)
            delivered.append(last_arrival("__skin", t0))
            wait_all(s, handles, f"return document.documentElement.dataset.skin === '{target}'")
            applied.append((time.monotonic() - start) * 1000)

            s.switch_to(main_handle)
            t0 = s.execute("const t = Date.now(); window.quelp.emit('bench:blob', 'x'.repeat(arguments[0]));"
                           "return t;", size - 2 + r)
            base.append(last_arrival("__blob", t0))
        med = statistics.median
        print(f"skin message: {size / 2**20:.1f} MiB to {len(handles)} windows")
        print(f"skin_set, in every window: median {med(delivered):.0f} ms  ({', '.join(f'{x:.0f}' for x in delivered)})")
        print(f"one string of that size, in every window: median {med(base):.0f} ms  "
              f"({', '.join(f'{x:.0f}' for x in base)})")
        print(f"ratio {med(delivered) / med(base):.2f} (goal <= 1.5)")
        print(f"skin_set until every page has applied and drawn it: median {med(applied):.0f} ms "
              f"(the web view's own work on the images, for information)")
    finally:
        desktop.close()


if __name__ == "__main__":
    main()
