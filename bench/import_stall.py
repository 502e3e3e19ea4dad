#!/usr/bin/env python3
"""How long the window stops answering while folders are imported into the queue.

A folder of 5,000 tiny WAV files (one file hard-linked under many names) is added
from the main page, then four such folders at once (20,000 files; one request
collects at most 5,000). Through each import two pings run every 20 ms:

  - WebDriver: a tiny script run in the page, through the player's GUI thread and
    the page's web process (what a click or a redraw waits for);
  - command: a cheap command invoked from the page and answered by the player, timed
    in the page from the moment its timer was due (timer lateness included).

Beside them a 5 ms timer in the page shows how long the page's own thread was busy
at a stretch (handling the events), apart from the player's GUI thread.

A stall is the longest time one ping took; the goal is under 100 ms. The import
runs until the page has seen the whole queue. Runs on a private Xvfb desktop (the
end-to-end harness); other load on the machine shows in the figures.

  python3 bench/import_stall.py [files ...]      (default 5000 20000; after building build/quelp)
"""
import os
import statistics
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from harness import Desktop, generate_tone  # noqa: E402

PING_MS = 20
PER_REQUEST = 5000

# Started once per import; the page keeps its own record in window.__stall.
START = """
const [folders, total, ping] = arguments;
const s = window.__stall = {size: 0, events: 0, lags: [], gaps: [], done: false, error: null,
                            t0: performance.now()};
let last = performance.now();
const timer = setInterval(() => { const now = performance.now(); s.gaps.push(now - last); last = now; }, 5);
window.quelp.listen('playlist:changed', v => { s.size = v.entries.length; s.events++; });
const tick = async () => {
    while (s.size < total && !s.error) {
        const due = performance.now() + ping;
        await new Promise(r => setTimeout(r, ping));
        await window.quelp.invoke('audio_extensions');
        s.lags.push(performance.now() - due);
    }
    clearInterval(timer);
    s.seconds = (performance.now() - s.t0) / 1000;
    s.done = true;
};
Promise.all(folders.map(f => window.quelp.invoke('playlist_add', {paths: [f]})))
    .then(tick, e => { s.error = String(e); s.done = true; });
return true;
"""


def make_folders(root, files):
    seed = generate_tone(root / "seed.wav", seconds=0.05)
    folders = []
    for n in range((files + PER_REQUEST - 1) // PER_REQUEST):
        folder = root / f"folder{n}"
        folder.mkdir()
        for i in range(min(PER_REQUEST, files - n * PER_REQUEST)):
            os.link(seed, folder / f"{i // 100:02d} utwór {i:04d}.wav")
        folders.append(str(folder))
    return folders


def one_import(root, files):
    (root / "music").mkdir()
    folders = make_folders(root / "music", files)
    d = Desktop(root / "desk")
    try:
        s = d.driver()
        s.execute(START, folders, files, PING_MS)
        driver_pings = []
        stop = threading.Event()

        def ping():
            while not stop.is_set():
                t0 = time.monotonic()
                s.execute("return 1")
                driver_pings.append(time.monotonic() - t0)
                time.sleep(PING_MS / 1000)

        pinger = threading.Thread(target=ping)
        pinger.start()
        try:
            deadline = time.monotonic() + 600
            while not s.execute("return window.__stall.done"):
                if time.monotonic() > deadline:
                    raise TimeoutError("the import did not end")
                time.sleep(0.2)
        finally:
            stop.set()
            pinger.join()
        page = s.execute("const s = window.__stall; return {size: s.size, events: s.events, lags: s.lags,"
                         " gaps: s.gaps, seconds: s.seconds, error: s.error};")
        if page["error"]:
            raise RuntimeError(page["error"])
        return page, driver_pings
    finally:
        d.close()


def describe(label, values_s):
    ms = sorted(v * 1000 for v in values_s)
    if not ms:
        return f"  {label:<22} no pings"
    p99 = ms[min(len(ms) - 1, int(len(ms) * 0.99))]
    return (f"  {label:<22} worst {ms[-1]:7.1f} ms   p99 {p99:6.1f} ms   median {statistics.median(ms):5.1f} ms"
            f"   ({len(ms)} pings)")


def main():
    sizes = [int(a) for a in sys.argv[1:]] or [5000, 20000]
    print(f"window stalls during a folder import, pings every {PING_MS} ms ({os.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.1f} at start)")
    worst = 0.0
    for files in sizes:
        with tempfile.TemporaryDirectory(prefix="quelp-bench-") as root:
            page, driver = one_import(Path(root), files)
        print(f"{files} files: {page['size']} queued in {page['seconds']:.1f} s, "
              f"{page['events']} \"playlist:changed\" handled by the page")
        print(describe("WebDriver script", driver))
        print(describe("command from the page", [v / 1000 for v in page["lags"]]))
        print(describe("page's own 5 ms timer", [v / 1000 for v in page["gaps"]]))
        worst = max([worst, *driver, *(v / 1000 for v in page["lags"])])
    print(f"worst stall: {worst * 1000:.0f} ms (goal: under 100 ms)")


if __name__ == "__main__":
    main()
