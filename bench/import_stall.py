#!/usr/bin/env python3
"""How long the windows stop answering while folders are imported into the queue, and
how long the playlist window takes to filter the queue that came in.

A folder of 5,000 tiny WAV files (one file hard-linked under many names) is added
from the main page, then four such folders at once (20,000 files; one request
collects at most 5,000). The playlist window is open beside the main window (unless
--alone), so both pages take in every "playlist:changed". Through each import:

  - WebDriver: every 20 ms a tiny script run in the main page, through the player's
    GUI thread and the page's web process (what a click or a redraw waits for);
  - command: in each page, a cheap command invoked every 20 ms and answered by the
    player, timed in the page from the moment its timer was due (timer lateness
    included);
  - in each page a 5 ms timer shows how long the page's own thread was busy at a
    stretch (taking in the events and drawing), apart from the player's GUI thread;
  - in each page, the time from an event's arrival until its handlers and the
    reactive updates they caused have run (parse included; layout and paint not).

A stall is the longest time one ping or one tick of the timer took; the goal is
under 100 ms. The import runs until both pages have seen the whole queue. Then the
playlist window's filter gets a text typed one key at a time (and then emptied in
one step): each key is timed from the input to the frame after it, goal under 50 ms.

Runs on a private Xvfb desktop (the end-to-end harness); other load on the machine
shows in the figures.

  python3 bench/import_stall.py [files ...] [--alone]   (default 5000 20000; after building build/quelp)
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
FILTER_TEXT = "utwór 1999"

# Started in each page before the import; the page keeps its record in window.__stall.
RECORD = """
const [total, ping] = arguments;
const s = window.__stall = {size: 0, events: 0, handled: [], lags: [], gaps: [], done: false, error: null,
                            biggest: 0, t0: performance.now()};
let last = performance.now();
const timer = setInterval(() => { const now = performance.now(); s.gaps.push(now - last); last = now; }, 5);
// Around the shell's own listener on the document: before it (capture on the
// window) and after it (on the document, added later), once the microtasks it
// queued (the page's updates) ran.
let arrived = 0;
window.addEventListener('quelp:event', (ev) => {
  arrived = performance.now();
  s.biggest = Math.max(s.biggest, String(ev.detail).length);
}, true);
document.addEventListener('quelp:event', () => {
  const t = arrived;
  queueMicrotask(() => s.handled.push(performance.now() - t));
});
window.quelp.listen('playlist:changed', v => { s.size = v.entries.length; s.events++; });
(async () => {
  while (s.size < total && !s.error) {
    const due = performance.now() + ping;
    await new Promise(r => setTimeout(r, ping));
    await window.quelp.invoke('audio_extensions');
    s.lags.push(performance.now() - due);
  }
  clearInterval(timer);
  s.seconds = (performance.now() - s.t0) / 1000;
  s.done = true;
})().catch(e => { s.error = String(e); s.done = true; });
return true;
"""

IMPORT = """
const folders = arguments[0];
Promise.all(folders.map(f => window.quelp.invoke('playlist_add', {paths: [f]})))
    .catch(e => { window.__stall.error = String(e); window.__stall.done = true; });
return true;
"""

COLLECT = ("const s = window.__stall; return {size: s.size, events: s.events, lags: s.lags, gaps: s.gaps,"
           " handled: s.handled, biggest: s.biggest, seconds: s.seconds, error: s.error};")

# Types the text into the filter one key at a time, then empties it; each step timed
# from the input to the first timer after the next frame.
FILTER = """
const [text, done] = arguments;
const input = document.querySelector('input.search');
const frame = () => new Promise(r => requestAnimationFrame(() => setTimeout(r, 0)));
const step = async (value) => {
  await frame();
  const t0 = performance.now();
  input.value = value;
  input.dispatchEvent(new Event('input', {bubbles: true}));
  await frame();
  return [performance.now() - t0, document.querySelectorAll('.row').length];
};
(async () => {
  const keys = [];
  for (let i = 1; i <= text.length; i++) keys.push(await step(text.slice(0, i)));
  const cleared = await step('');
  done({keys, cleared});
})().catch(e => done({error: String(e)}));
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


def collect(s, label):
    page = s.execute(COLLECT)
    if page["error"]:
        raise RuntimeError(f"{label}: {page['error']}")
    return page


def one_import(root, files, alone):
    (root / "music").mkdir()
    folders = make_folders(root / "music", files)
    d = Desktop(root / "desk")
    try:
        s = d.driver()
        main = s.switch_to_label("main")
        playlist = None
        if not alone:
            ok, visible = s.invoke("playlist_toggle")
            if not ok or not visible:
                raise RuntimeError(f"the playlist window did not open: {visible}")
            playlist = s.switch_to_label("playlist")
            s.wait_for("return document.getElementById('app')?.dataset.ready === 'true'", timeout=60)
            s.execute(RECORD, files, PING_MS)
            s.switch_to(main)
        s.execute(RECORD, files, PING_MS)
        s.execute(IMPORT, folders)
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
        pages = {"main": collect(s, "main")}
        filtered = None
        if playlist:
            s.switch_to(playlist)
            s.wait_for("return window.__stall.done", timeout=120)
            pages["playlist"] = collect(s, "playlist")
            filtered = s.execute_async(FILTER, FILTER_TEXT, timeout=120)
            if "error" in filtered:
                raise RuntimeError(f"filter: {filtered['error']}")
        return pages, driver_pings, filtered
    finally:
        d.close()


def describe(label, values_ms, unit="pings"):
    ms = sorted(values_ms)
    if not ms:
        return f"  {label:<30} none"
    p99 = ms[min(len(ms) - 1, int(len(ms) * 0.99))]
    return (f"  {label:<30} worst {ms[-1]:7.1f} ms   p99 {p99:6.1f} ms   median {statistics.median(ms):5.1f} ms"
            f"   ({len(ms)} {unit})")


def main():
    alone = "--alone" in sys.argv
    sizes = [int(a) for a in sys.argv[1:] if not a.startswith("--")] or [5000, 20000]
    print(f"window stalls during a folder import, pings every {PING_MS} ms, playlist window "
          f"{'closed' if alone else 'open'} ({os.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.1f} at start)")
    worst = {}
    worst_key = 0.0
    for files in sizes:
        with tempfile.TemporaryDirectory(prefix="quelp-bench-") as root:
            pages, driver, filtered = one_import(Path(root), files, alone)
        main_page = pages["main"]
        print(f"{files} files: {main_page['size']} queued in {main_page['seconds']:.1f} s "
              f"(load average {os.getloadavg()[0]:.1f})")
        print(describe("WebDriver script, main", [v * 1000 for v in driver]))
        worst["main"] = max([worst.get("main", 0.0), *(v * 1000 for v in driver)])
        for label, page in pages.items():
            print(f" {label} page: {page['events']} \"playlist:changed\" handled, the longest event text"
                  f" {page['biggest'] / 1e6:.2f} million characters")
            print(describe("command from the page", page["lags"]))
            print(describe("page's own 5 ms timer", page["gaps"], "ticks"))
            print(describe("event handled", page["handled"], "events"))
            worst[label] = max([worst.get(label, 0.0), *page["lags"], *page["gaps"]])
        if filtered:
            keys = [k[0] for k in filtered["keys"]]
            rows = [k[1] for k in filtered["keys"]]
            print(f" playlist filter, {len(keys)} keys of \"{FILTER_TEXT}\": "
                  + " ".join(f"{k:.0f}" for k in keys) + f" ms (rows built: {rows[0]} .. {rows[-1]});"
                  f" emptied in {filtered['cleared'][0]:.0f} ms")
            worst_key = max([worst_key, *keys, filtered["cleared"][0]])
    for label, ms in worst.items():
        print(f"worst stall, {label} page: {ms:.0f} ms (goal: under 100 ms)")
    if not alone:
        print(f"worst filter step: {worst_key:.0f} ms (goal: under 50 ms)")


if __name__ == "__main__":
    main()
