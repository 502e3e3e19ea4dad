#!/usr/bin/env python3
"""Frame time of one scroll step in the playlist window with 10,000 entries against
100 (goal: within 1.5x). Each step moves the list by a few rows and waits for the
second animation frame after it, so the time covers building the new rows, layout
and paint. Runs on a private Xvfb desktop (the end-to-end harness).

  python3 bench/playlist_scroll.py [steps]      (default 300; after building build/quelp)
"""
import json
import statistics
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from harness import Desktop  # noqa: E402
from test_playlist_window import open_window  # noqa: E402

STEP_SCRIPT = """
const [steps, done] = [arguments[0], arguments[arguments.length - 1]];
const list = document.querySelector('.list');
const frame = () => new Promise((r) => requestAnimationFrame(r));
(async () => {
  const times = [];
  let down = true;
  for (let i = 0; i < steps; i++) {
    const t0 = performance.now();
    const max = list.scrollHeight - list.clientHeight;
    if (list.scrollTop + 28 * 7 > max) down = false;
    if (list.scrollTop - 28 * 7 < 0) down = true;
    list.scrollTop += down ? 28 * 7 : -28 * 7;
    list.dispatchEvent(new Event('scroll'));
    await frame();
    await frame();
    times.push(performance.now() - t0);
  }
  done(times);
})();
"""


def measure(count, steps):
    root = Path(tempfile.mkdtemp(prefix="quelp-bench-scroll-"))
    d = Desktop(root)
    try:
        entries = [{"path": f"/muzyka/{i:05d} utwór.flac", "title": f"{i:05d} utwór numer {i}", "duration": 180 + i % 120,
                    "source": "local"} for i in range(count)]
        d.config_dir.mkdir(parents=True, exist_ok=True)
        (d.config_dir / "state.json").write_text(json.dumps({"entries": entries, "current": None}))
        s = d.driver()
        open_window(s, "playlist")
        s.wait_for("return document.querySelectorAll('.row').length > 0", timeout=60)
        s.execute_async(STEP_SCRIPT, 30, timeout=120)  # warm up
        times = s.execute_async(STEP_SCRIPT, steps, timeout=600)
        rows = s.execute("return document.querySelectorAll('.row').length")
        return statistics.median(times), statistics.quantiles(times, n=20)[18], rows
    finally:
        d.close()


def main():
    steps = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    results = {n: measure(n, steps) for n in (100, 10000)}
    for n, (median, p95, rows) in results.items():
        print(f"{n:6d} entries: median {median:6.2f} ms, p95 {p95:6.2f} ms per step, {rows} rows built")
    ratio = results[10000][0] / results[100][0]
    print(f"10,000 / 100: {ratio:.2f}x (goal within 1.5x)")


if __name__ == "__main__":
    main()
