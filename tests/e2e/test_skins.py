"""Skins in the real program: a skin applied to every open window and removed again,
a token that would fetch an address, and skins installed from links handed over by
second starts, against the local fake catalogue (HTTPS on 127.0.0.1)."""
import hashlib
import io
import json
import os
import socket
import struct
import subprocess
import threading
import time
import zipfile
import zlib
from pathlib import Path

import pytest

from build_switch import needs_test_build
from harness import FakeService, noise_free, wait_until
from webdriver import WAIT_SCALE
from pixels import read_png

TOOL = Path(__file__).resolve().parents[2] / "tools" / "fake_catalogue.py"


UNTRUSTED = "paczka nie pochodzi z zaufanego katalogu skórek"
REFUSED = "odrzucono instalację skórki ze strony: "


class Catalogue(FakeService):
    def __init__(self, root: Path):
        super().__init__(TOOL, root, "--root", str(root))
        info = self.info
        self.origin = f"https://127.0.0.1:{info['port']}"
        self.env = {"QUELP_TEST_CATALOGUE_ORIGIN": self.origin, "QUELP_TEST_CA_FILE": info["ca"]}
        self.dir = root / "www/files/quelp/skins"
        self.dir.mkdir(parents=True, exist_ok=True)

    def put(self, name, data: bytes):
        (self.dir / name).write_bytes(data)
        return f"{self.origin}/files/quelp/skins/{name}"



@pytest.fixture
def catalogue(tmp_path):
    c = Catalogue(tmp_path / "catalogue")
    yield c
    c.close()


def zip_bytes(entries):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in entries:
            z.writestr(name, data)
    return buf.getvalue()


def link(url, sha):
    from urllib.parse import quote
    return f"quelp://skin/install?url={quote(url, safe='')}&sha256={sha}"


def skins_dir(desktop):
    return desktop.config_dir / "skins"


def put_skin(desktop, folder, doc):
    d = skins_dir(desktop) / folder
    d.mkdir(parents=True, exist_ok=True)
    (d / "skin.json").write_text(json.dumps(doc))


def saved_skin(desktop):
    try:
        return desktop.state().get("skin")
    except (OSError, ValueError):
        return None


def screenshot(s):
    return read_png(s.screenshot_png())


def titlebar_pixel(s):
    """A pixel of the title bar's fill, just inside its top edge, half-way across."""
    s.execute_async("const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(1)));")
    r = s.execute("const r = document.querySelector('.titlebar').getBoundingClientRect();"
                  "return [r.left + r.width / 2, r.top + 2];")
    img = screenshot(s)
    return tuple(img.crop(int(r[0]), int(r[1]), 1, 1).rows[0][0][:3])


def is_red(px):
    return px[0] > 200 and px[1] < 60 and px[2] < 60


def open_window(s, label, command, args=None):
    """Shows a secondary window through the command a user's click sends, and switches to it."""
    ok, value = s.invoke(command, args)
    assert ok, value
    handle = s.switch_to_label(label, timeout=20)
    s.wait_for("return document.getElementById('app')?.dataset.ready === 'true'", timeout=20)
    return handle


def test_a_skin_reaches_every_window_and_its_removal_restores_the_classic_look(desktop):
    # Glass tokens win over the ordinary ones, on Linux too.
    put_skin(desktop, "czerwona", {"name": "Czerwona", "tokens": {"titlebar-fill": "#0000ff"},
                                   "glass": {"tokens": {"titlebar-fill": "#ff0000"}}})
    s = desktop.driver()
    main = s.cmd("GET", "/window")
    classic_main = titlebar_pixel(s)
    playlist = open_window(s, "playlist", "playlist_toggle")
    classic_playlist = titlebar_pixel(s)
    assert not is_red(classic_main) and not is_red(classic_playlist)

    s.switch_to(main)
    ok, skin = s.invoke("skin_set", {"id": "disk:czerwona"})
    assert ok, skin
    for handle in (main, playlist):
        s.switch_to(handle)
        s.wait_for("return document.documentElement.dataset.skin === 'disk:czerwona'", timeout=10)
        wait_until(lambda: is_red(titlebar_pixel(s)), timeout=10, what="a red title bar")
    wait_until(lambda: saved_skin(desktop) == "disk:czerwona", timeout=10, what="the saved skin")

    s.switch_to(main)
    assert s.invoke("skin_remove", {"id": "disk:czerwona"}) == [True, None]
    for handle, classic in ((main, classic_main), (playlist, classic_playlist)):
        s.switch_to(handle)
        s.wait_for("return document.documentElement.dataset.skin === 'builtin:classic'", timeout=10)
        assert s.execute("return document.documentElement.style.length") == 0
        wait_until(lambda: titlebar_pixel(s) == classic, timeout=10, what="the classic title bar")
    wait_until(lambda: saved_skin(desktop) == "builtin:classic", timeout=10, what="the classic skin saved")
    assert not (skins_dir(desktop) / "czerwona").exists()


def guide_example(desktop):
    """The example skin of the guide the player wrote into the skins folder, as a user copies it."""
    guide = skins_dir(desktop) / "README.txt"
    wait_until(guide.exists, timeout=10, what="the guide")
    text = guide.read_text()
    start = text.index('    {\n      "name"')
    end = text.index("\n    }\n", start) + 6
    return json.loads("\n".join(line[4:] for line in text[start:end].splitlines()))


def green_pixels(s):
    """Pixels of the window plainly of the classic look's green hue, leaving out the
    built-in logo: a picture, which the example replaces with an image of its own."""
    logo = s.execute("const r = document.querySelector('.titlebar .mark img')?.getBoundingClientRect();"
                     "return r ? [r.left, r.top, r.right, r.bottom] : [0, 0, 0, 0];")
    left, top, right, bottom = (round(v) for v in logo)
    img = screenshot(s)
    green = sum(1 for y, row in enumerate(img.rows) for x, (r, g, b) in enumerate(row)
                if g > r + 40 and g > b + 40 and not (left <= x < right and top <= y < bottom))
    return green, img


def test_the_guides_example_skin_leaves_none_of_the_classic_green(desktop):
    s = desktop.driver()
    main = s.cmd("GET", "/window")
    put_skin(desktop, "przyklad", guide_example(desktop))
    # The options window's panel tab shows lit picks, buttons and the section menu.
    options = open_window(s, "options", "options_show", {"tab": "panel"})
    s.wait_for("return document.querySelector('.sheet')?.dataset.sheet === 'panel'", timeout=10)
    for handle in (main, options):
        s.switch_to(handle)
        wait_until(lambda: green_pixels(s)[0] > 1000, timeout=10, what="the classic green")

    ok, skin = s.invoke("skin_set", {"id": "disk:przyklad"})
    assert ok, skin
    for label, handle in (("main", main), ("options", options)):
        s.switch_to(handle)
        s.wait_for("return document.documentElement.dataset.skin === 'disk:przyklad'", timeout=10)
        end = time.monotonic() + 10 * WAIT_SCALE
        while True:
            green, img = green_pixels(s)
            if green == 0 or time.monotonic() > end:
                break
            time.sleep(0.2)
        if green:
            img.save_png(str(desktop.root / f"example-{label}.png"))
        assert green == 0, f"{green} green pixels left in the {label} window"


# The backdrop test's image: four colours that nothing of the classic look uses,
# one per quarter, so a crop tells whether it is centred, covering and single.
QUARTERS = ((255, 0, 255), (0, 0, 255), (255, 0, 0), (255, 255, 0))  # top left, top right, bottom left, bottom right


def quarters_png(width=64, height=40):
    def px(x, y):
        return QUARTERS[(x >= width // 2) + 2 * (y >= height // 2)]
    raw = b"".join(b"\0" + bytes(c for x in range(width) for c in px(x, y)) for y in range(height))
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def backdrop_problems(img, box, own_share=0.05):
    """What is wrong with the backdrop in the box of a window's main area: each quarter
    of the box (less a band along the centre lines) shows some of its own colour
    between what the window draws over it (the turntable's deck leaves 8 %), and
    none of the others'."""
    x, y, w, h = (round(v) for v in box)
    cx, cy, band = x + w // 2, y + h // 2, 6
    regions = [(x, y, cx - band, cy - band), (cx + band, y, x + w, cy - band),
               (x, cy + band, cx - band, y + h), (cx + band, cy + band, x + w, y + h)]
    problems = []
    for quarter, (left, top, right, bottom) in enumerate(regions):
        counts, total = [0] * 4, 0
        for row in img.rows[top:bottom:2]:
            for px in row[left:right:2]:
                total += 1
                for i, colour in enumerate(QUARTERS):
                    if all(abs(a - b) <= 40 for a, b in zip(px, colour)):
                        counts[i] += 1
        shares = [c / max(1, total) for c in counts]
        if shares[quarter] < own_share:
            problems.append(f"quarter {quarter}: {shares[quarter]:.0%} of its own colour")
        problems += [f"quarter {quarter}: {share:.1%} of quarter {i}'s colour" for i, share in enumerate(shares)
                     if i != quarter and share > 0.005]
    return problems


# Every secondary window, with what a user's click sends to show it.
SECONDARY = [("playlist", "playlist_toggle", None), ("library", "library_toggle", None),
             ("lyrics", "lyrics_toggle", None), ("equalizer", "eq_toggle", None),
             ("turntable", "turntable_toggle", None), ("tube", "tube_show", None),
             ("options", "options_show", {"tab": "panel"}), ("about", "show_about", None),
             ("deconstruct", "deconstruct", {"request": {"op": "show"}})]


def settled_backdrop_problems(s):
    """The picture of the page and what is wrong with its main area's backdrop, once
    the window has painted it (or after 15 s of trying)."""
    box = s.execute("const r = document.querySelector('#app > main').getBoundingClientRect();"
                    "return [r.left, r.top, r.width, r.height];")
    end = time.monotonic() + 15 * WAIT_SCALE
    while True:
        img = read_png(s.screenshot_png())
        problems = backdrop_problems(img, box)
        if not problems or time.monotonic() > end:
            return img, problems
        time.sleep(0.2)


def test_the_backdrop_fills_the_main_area_of_every_secondary_window(desktop, tmp_path):
    folder = skins_dir(desktop) / "tlo"
    folder.mkdir(parents=True)
    (folder / "skin.json").write_text(json.dumps({"name": "Tło", "images": {"backdrop": "tlo.png"}}))
    (folder / "tlo.png").write_bytes(quarters_png())
    s = desktop.driver()
    main = s.cmd("GET", "/window")
    assert s.invoke("skin_set", {"id": "disk:tlo"})[0]
    failures = {}
    for label, command, args in SECONDARY:
        s.switch_to(main)
        open_window(s, label, command, args)
        if label == "tube":
            # A local track without a cover, as the main window announces it: the stage
            # is then free (the YouTube player's frame is a picture of its own).
            s.execute("window.quelp.emit('tube:command', arguments[0])",
                      {"kind": "cover", "path": str(tmp_path / "utwor.flac"), "title": "Utwór"})
        s.wait_for("return document.documentElement.dataset.skin === 'disk:tlo'", timeout=10)
        img, problems = settled_backdrop_problems(s)
        if problems:
            img.save_png(str(tmp_path / f"{label}.png"))
            failures[label] = problems
    assert failures == {}


def test_an_image_set_token_fetches_nothing(desktop):
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    listener.settimeout(0.2)
    port = listener.getsockname()[1]
    hits = []
    stop = threading.Event()

    def accept():
        while not stop.is_set():
            try:
                conn, _ = listener.accept()
                hits.append(conn.recv(200))
                conn.close()
            except socket.timeout:
                pass

    t = threading.Thread(target=accept, daemon=True)
    t.start()
    try:
        addr = f"http://127.0.0.1:{port}/x.png"
        fetching = {"window-fill": f'image-set("{addr}" 1x)', "titlebar-fill": f'-webkit-image-set("{addr}" 1x)',
                    "accent": "#ff0000"}
        put_skin(desktop, "pobierajaca", {"name": "Pobierająca", "tokens": fetching})
        s = desktop.driver()
        ok, skin = s.invoke("skin_set", {"id": "disk:pobierajaca"})
        assert ok and skin["tokens"] == {"accent": "#ff0000"}
        # Straight to the pages, past the back end's filter: the page refuses it too.
        s.execute("window.quelp.emit('skin:changed', arguments[0])",
                  {"id": "disk:wprost", "name": "x", "tokens": fetching, "images": {}, "glass": fetching})
        s.wait_for("return document.documentElement.dataset.skin === 'disk:wprost'", timeout=10)
        assert s.execute("return document.documentElement.style.getPropertyValue('--window-fill')") == ""
        assert s.execute("return document.documentElement.style.getPropertyValue('--accent')") == "#ff0000"
        # Give the web view a few frames to fetch, were it going to.
        for _ in range(20):
            s.execute_async("const done = arguments[0]; requestAnimationFrame(() => done(1));")
        time.sleep(1)
        assert hits == []
    finally:
        stop.set()
        t.join(timeout=5)
        listener.close()


def second_start(desktop, *links):
    r = subprocess.run([os.environ.get("QUELP_BIN", "quelp"), *links], env=desktop.env, capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 0, noise_free(r.stdout + r.stderr)


def refusals(desktop):
    return desktop.log_text().count(REFUSED)


def start_primary(desktop, catalogue):
    p = desktop.spawn(extra_env=catalogue.env)
    wait_until(lambda: desktop.windows("Quelp"), timeout=20, what="the main window")
    return p


def folders(desktop):
    d = skins_dir(desktop)
    return sorted(p.name for p in d.iterdir()) if d.exists() else []


@needs_test_build
def test_link_installs_become_active_and_refusals_change_nothing(desktop, catalogue):
    first = start_primary(desktop, catalogue)
    package = zip_bytes([("zielona/skin.json", json.dumps({"name": "Zielona", "tokens": {"accent": "#00ff00"}})),
                         ("zielona/tlo.png", b"\x89PNG")])
    url = catalogue.put("zielona.zip", package)
    sha = hashlib.sha256(package).hexdigest().upper()
    second_start(desktop, link(url, sha))
    wait_until(lambda: saved_skin(desktop) == "disk:zielona", timeout=30, what="the first install")
    second_start(desktop, link(url, sha))
    wait_until(lambda: saved_skin(desktop) == "disk:zielona-2", timeout=30, what="the second install")
    assert refusals(desktop) == 0
    before = folders(desktop)

    n = refusals(desktop)
    second_start(desktop, link(url, "0" * 64))
    wait_until(lambda: refusals(desktop) > n, timeout=30, what="the digest refusal")
    assert REFUSED + "suma kontrolna pobranej skórki się nie zgadza" in desktop.log_text()

    requested = len(catalogue.requests())
    bad = [url.replace("https://", "http://"), url.replace("/skins/", "/skin/"), url + "?x=1",
           url.replace("127.0.0.1", "localhost"), url.replace(".zip", ".ZIP"),
           f"{catalogue.origin}/files/quelp/skins/../plugins/x.zip"]
    for address in bad:
        n = refusals(desktop)
        second_start(desktop, link(address, sha))
        wait_until(lambda: refusals(desktop) > n, timeout=30, what=f"the refusal of {address}")
        assert desktop.log_text().count(REFUSED + UNTRUSTED) >= 1
    assert len(catalogue.requests()) == requested
    assert folders(desktop) == before
    assert saved_skin(desktop) == "disk:zielona-2"
    assert not [p for p in folders(desktop) if p.startswith(".")]

    # A stalled download ends in the download error; the player stays responsive
    # and quits cleanly while another one hangs.
    catalogue.script({"/files/quelp/skins/zielona.zip": {"stall": True}})
    n = refusals(desktop)
    second_start(desktop, link(url, sha))
    wait_until(lambda: refusals(desktop) > n, timeout=60, what="the time-out")
    assert REFUSED + "nie mogę pobrać skórki: " in desktop.log_text()
    second_start(desktop, link(url, sha))
    wait_until(lambda: catalogue.requests().count("GET /files/quelp/skins/zielona.zip") >= 4, timeout=30,
               what="the second stall")
    first.terminate()
    assert first.wait(timeout=15) == 0
    assert folders(desktop) == before


def test_without_a_catalogue_origin_links_are_refused_before_any_request(desktop, catalogue):
    package = zip_bytes([("skin.json", json.dumps({"name": "Nic"}))])
    url = catalogue.put("nic.zip", package)
    p = desktop.spawn(link(url, hashlib.sha256(package).hexdigest()))
    wait_until(lambda: REFUSED + UNTRUSTED in desktop.log_text(), timeout=30, what="the refusal")
    assert catalogue.requests() == []
    assert not (skins_dir(desktop) / "nic").exists()
    p.terminate()
    assert p.wait(timeout=15) == 0
