"""The options window on the real program: the asked tab, every panel, slider and
program control reaching state.json, the main panel redrawn at once, the language
switched in every open window, skins installed from ZIP packages through the real
file dialog and removed with two clicks, and the window hidden by Escape, its close
button and the window manager; screenshots in both languages."""
import io
import json
import os
import subprocess
import time
import zipfile
from pathlib import Path

import pytest

from harness import generate_tone, wait_until

RATE = 48000
MINIMISE = {"pl": "Minimalizuj", "en": "Minimise"}


def queue_files(desktop, entries, **state):
    desktop.config_dir.mkdir(parents=True, exist_ok=True)
    (desktop.config_dir / "state.json").write_text(json.dumps({"entries": entries, "current": 0, **state}))


def saved(desktop, key):
    try:
        return desktop.state().get(key)
    except (OSError, ValueError):
        return None


def open_options(s, tab=None):
    assert s.invoke("options_show", {"tab": tab} if tab else {}) == [True, None]
    s.switch_to_label("options")
    s.wait_for("return document.getElementById('app')?.dataset.ready === 'true'", timeout=20)
    if tab:
        s.wait_for(f"return document.querySelector('.sheet')?.dataset.sheet === {tab!r}", timeout=10)


def show_tab(s, tab):
    s.click(f".tab[data-tab={tab}]")
    s.wait_for(f"return document.querySelector('.sheet')?.dataset.sheet === {tab!r}", timeout=5)


def text_of(s, css):
    return s.execute("return document.querySelector(arguments[0])?.textContent.trim() ?? null", css)


def pick(group, value):
    return f".pick[data-pick={group}][data-value='{value}']"


def lit(s, group, value):
    return s.execute(f"return document.querySelector({pick(group, value)!r})?.classList.contains('on') ?? null")


def escape(s):
    s.keys([{"type": "key", "id": "k", "actions": [
        {"type": "keyDown", "value": "\ue00c"}, {"type": "keyUp", "value": "\ue00c"}]}])


def frames(s, n=2):
    for _ in range(n):
        s.execute_async("const done = arguments[0]; requestAnimationFrame(() => done(1));")


# (tab, group, value, state.json key, saved value, getter, its answer)
CONTROLS = [
    ("panel", "peaks", "false", "peaks", False, None, None),
    ("panel", "echo", "false", "echo", False, None, None),
    ("panel", "falloff", "0", "falloff", 0, None, None),
    ("panel", "visual", "2", "visual", 2, "visualiser_mode", 2),
    ("sliders", "grip", "150", "grip", 150, "slider_grip", 150),
    ("sliders", "round", "true", "round", True, "slider_round", True),
    ("program", "levelMatch", "true", "level_match", True, "level_match", True),
    ("program", "skipSilence", "false", "skip_silence", False, "skip_silence", False),
]


def bursts(path, seconds=21):
    """Noise for one second in every three: the panel's bars rise and fall, leaving trails.
    Each period ends on its noise, so no trailing silence is skipped and the rhythm
    holds across the end of a track played on repeat."""
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                    f"aevalsrc=exprs='(random(0)-0.5)*gte(mod(t\\,3)\\,2)':s={RATE}:d={seconds}",
                    "-ac", "2", "-c:a", "pcm_s16le", str(path)], check=True, timeout=60)
    return path


# Counts the panel canvas's pixels each 40 ms: fully lit ones, and the translucent
# echo and trail cells left in frames without a lit bar (the silences).
SAMPLER = """
const c = document.querySelector('.panel canvas');
const g = c.getContext('2d');
window.__marks = {trail: 0, lit: 0};
clearInterval(window.__sampler);
window.__sampler = setInterval(() => {
  const d = g.getImageData(0, 0, c.width, c.height).data;
  let trail = 0, lit = 0;
  for (let i = 3; i < d.length; i += 4) {
    if (d[i] >= 150 && d[i] <= 235 && d[i - 2] > 60) trail++;
    else if (d[i] === 255 && d[i - 2] > 100) lit++;  // not the dark unlit cells
  }
  window.__marks.lit += lit;
  if (lit === 0) window.__marks.trail += trail;
}, 40);
"""


def marks_over(s, seconds):
    s.execute("window.__marks = {trail: 0, lit: 0}")
    time.sleep(seconds)
    return s.execute("return window.__marks")


def test_every_control_reaches_the_saved_state_and_the_main_panel_follows(desktop, tmp_path):
    desktop.set_alsa(f"file:S16_LE:{RATE}:2")
    track = bursts(tmp_path / "bursts.wav")
    # On repeat the one entry starts again at its end, so the bars outlast the test
    # however long a busy machine makes it.
    queue_files(desktop, [{"path": str(track), "title": "bursts", "duration": 21, "source": "local"}], repeat=True)
    s = desktop.driver()
    main = s.switch_to_label("main")
    s.execute("window.__restored = []; window.quelp.listen('settings:restored', p => window.__restored.push(p));")

    # The asked tab opens, and the page took the stored request. The window comes
    # before the first track: a web process started while a stream is open holds
    # the test's audio pipe, so the track could not end and start again.
    open_options(s, "visuals")
    options = s.switch_to_label("options")
    assert s.invoke("options_tab") == [True, None]
    assert lit(s, "visual", 0) is None  # another tab is shown
    # A tab asked for while the page runs arrives by the event and is taken too.
    s.invoke("options_show", {"tab": "panel"})
    s.wait_for("return document.querySelector('.sheet').dataset.sheet === 'panel'", timeout=5)
    assert s.invoke("options_tab") == [True, None]
    assert lit(s, "visual", 0) and lit(s, "peaks", "true") and lit(s, "falloff", 1)

    s.switch_to(main)
    s.click("[data-action=play]")
    wait_until(lambda: s.invoke("audio_state")[1].get("playing") is True, timeout=10, what="playback")
    s.wait_for("return document.querySelector('.panel canvas') !== null", timeout=10)
    s.execute(SAMPLER)
    wait_until(lambda: s.execute("return window.__marks.lit") > 0, timeout=10, what="bars on the panel")

    # The falloff speed reaches the main panel at once, long before any save: its
    # trails last a quarter as long at "Fast" as at "Slow". Peak marks (fully lit)
    # go first, so a silence shows no lit cell.
    s.switch_to(options)
    s.click(pick("peaks", "false"))
    s.click(pick("falloff", 0))
    s.switch_to(main)
    s.wait_for("return window.__restored.some(p => p.falloff === 0)", timeout=2)
    slow = marks_over(s, 6)
    s.switch_to(options)
    s.click(pick("falloff", 2))
    s.switch_to(main)
    s.wait_for("return window.__restored.some(p => p.falloff === 2)", timeout=2)
    fast = marks_over(s, 6)
    assert slow["lit"] > 0 and fast["lit"] > 0
    assert slow["trail"] > 2 * fast["trail"], (slow, fast)
    # Without the trails none are drawn at all.
    s.switch_to(options)
    s.click(pick("echo", "false"))
    s.switch_to(main)
    s.wait_for("return window.__restored.some(p => p.echo === false)", timeout=2)
    time.sleep(0.3)
    bare = marks_over(s, 4)
    assert bare["trail"] == 0 and bare["lit"] > 0, bare
    s.switch_to(options)
    wait_until(lambda: saved(desktop, "falloff") == 2, timeout=10, what="falloff 2 saved")
    s.click(pick("echo", "true"))
    s.click(pick("falloff", 1))

    for tab, group, value, key, stored, getter, answer in CONTROLS:
        show_tab(s, tab)
        s.click(pick(group, value))
        s.wait_for(f"return document.querySelector({pick(group, value)!r}).classList.contains('on')", timeout=5)
        wait_until(lambda: saved(desktop, key) == stored, timeout=10, what=f"{key} = {stored} in state.json")
        if getter:
            assert s.invoke(getter) == [True, answer]

    # The root carries the chosen grip and thumb for the preview slider.
    show_tab(s, "sliders")
    assert s.execute("return getComputedStyle(document.querySelector('.options-window')).getPropertyValue('--grip').trim()") == "1.5"
    assert s.execute("return document.querySelector('.options-window').dataset.thumb") == "round"
    assert s.execute("return document.querySelector('.preview [role=slider]').getAttribute('aria-valuenow')") == "50"
    # The preview slider moves and sends nothing.
    before = desktop.state()
    s.click(".preview [role=slider]")
    s.keys([{"type": "key", "id": "k", "actions": [
        {"type": "keyDown", "value": "\ue014"}, {"type": "keyUp", "value": "\ue014"}]}])
    time.sleep(1.5)
    assert desktop.state() == before

    # After a restart the page shows what was saved.
    s.switch_to(main)
    s.click("[data-action=pause]")
    s.close()
    s = desktop.driver()
    open_options(s, "panel")
    s.wait_for(f"return document.querySelector({pick('visual', 2)!r}).classList.contains('on')", timeout=10)
    for tab, group, value, *_ in CONTROLS:
        show_tab(s, tab)
        s.wait_for(f"return document.querySelector({pick(group, value)!r}).classList.contains('on')", timeout=10)


def test_english_reaches_every_open_window_and_screenshots(desktop):
    s = desktop.driver()
    main = s.switch_to_label("main")
    assert s.invoke("playlist_toggle")[0]
    playlist = s.switch_to_label("playlist")
    s.wait_for("return document.getElementById('app')?.dataset.ready === 'true'", timeout=20)
    open_options(s, "program")
    options = s.switch_to_label("options")
    shots = Path(os.environ.get("QUELP_BUILD", desktop.root)) / "screenshots"
    shots.mkdir(parents=True, exist_ok=True)

    assert text_of(s, ".tab[data-tab=panel]") == "Panel w odtwarzaczu"
    assert lit(s, "lang", "pl")
    frames(s)
    s.screenshot(desktop.root / "first.png")  # a session's first snapshot can show an older frame
    s.screenshot(shots / "options-program-pl.png")
    show_tab(s, "panel")
    frames(s)
    s.screenshot(shots / "options-pl.png")

    show_tab(s, "program")
    s.click(pick("lang", "en"))
    s.wait_for("return document.querySelector('.tab[data-tab=panel]').textContent.trim() === 'Player display'",
               timeout=5)
    assert lit(s, "lang", "en")
    for handle in (main, playlist, options):
        s.switch_to(handle)
        s.wait_for(f"return document.querySelector('.titlebar .control')?.title === {MINIMISE['en']!r}", timeout=5)
    wait_until(lambda: saved(desktop, "lang") == "en", timeout=10, what="the language saved")

    s.switch_to(options)
    assert [text_of(s, f".tab[data-tab={t}]") for t in ("panel", "sliders", "skin", "visuals", "program", "addons")] == [
        "Player display", "Sliders", "Skin", "Visualisations", "Program", "Add-ons"]
    show_tab(s, "panel")
    frames(s)
    s.screenshot(shots / "options-en.png")
    show_tab(s, "sliders")
    frames(s)
    s.screenshot(shots / "options-sliders-en.png")
    show_tab(s, "skin")
    s.wait_for("return document.querySelectorAll('.skin').length >= 1", timeout=10)
    assert text_of(s, ".skin .skin-name") == "Classic"
    frames(s)
    s.screenshot(shots / "options-skin-en.png")
    show_tab(s, "visuals")
    s.wait_for("return document.querySelectorAll('.pick[data-pick=family]').length >= 3", timeout=10)
    frames(s)
    s.screenshot(shots / "options-visuals-en.png")

    show_tab(s, "program")
    s.click(pick("lang", "pl"))
    for handle in (main, playlist, options):
        s.switch_to(handle)
        s.wait_for(f"return document.querySelector('.titlebar .control')?.title === {MINIMISE['pl']!r}", timeout=5)


def skin_zip(path, name, colour="#ff0000"):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("skin.json", json.dumps({"name": name, "author": "Testy", "tokens": {"accent": colour}}))
    Path(path).write_bytes(buf.getvalue())
    return Path(path)


def choose_in_dialog(desktop, title, path):
    wid = wait_until(lambda: (desktop.windows(title) or [None])[0], timeout=15, what=f"the dialog {title}")
    desktop.run(["xdotool", "windowactivate", "--sync", wid])
    time.sleep(0.3)
    desktop.run(["xdotool", "key", "ctrl+l"])
    time.sleep(0.3)
    desktop.run(["xdotool", "type", "--delay", "20", str(path)])
    time.sleep(0.3)
    desktop.run(["xdotool", "key", "Return"])
    wait_until(lambda: not desktop.windows(title), timeout=10, what="the dialog to close")


def message(s):
    return s.execute("return document.querySelector('.result .message')?.textContent.trim() ?? ''")


def test_skins_install_from_the_dialog_apply_and_go_with_two_clicks(desktop, tmp_path):
    good = skin_zip(tmp_path / "czerwona.zip", "Czerwona")
    broken = tmp_path / "zepsuta.zip"
    broken.write_bytes(b"PK\x03\x04 to nie jest archiwum")
    s = desktop.driver()
    open_options(s, "skin")
    s.wait_for("return document.querySelectorAll('.skin').length === 1", timeout=10)
    assert text_of(s, ".skin .skin-name") == "Klasyczna"
    assert text_of(s, ".skin .skin-origin") == "wbudowana"
    assert s.execute("return document.querySelector('.skin .skin-pick').getAttribute('aria-pressed')") == "true"
    assert "Na razie jest tylko skórka klasyczna" in text_of(s, ".sheet")

    # From a ZIP package through the real file dialog.
    s.click("[data-install=zip]")
    choose_in_dialog(desktop, "Wybierz paczkę ze skórką", good)
    s.wait_for("return document.querySelector('.result .message')?.textContent.trim() === arguments[0]",
               "Zainstalowano skórkę „Czerwona”.", timeout=15)
    assert s.execute("return document.querySelector('.result').getAttribute('aria-live')") == "polite"
    assert not s.execute("return document.querySelector('.result .message').classList.contains('bad')")
    s.wait_for("return document.querySelectorAll('.skin').length === 2", timeout=10)
    assert (desktop.config_dir / "skins" / "czerwona" / "skin.json").exists()
    row = ".skin[data-skin-id='disk:czerwona']"
    assert text_of(s, f"{row} .skin-origin") == "Testy"
    assert "Na razie jest tylko skórka klasyczna" not in text_of(s, ".sheet")

    # A broken package: the error in the danger colour.
    s.click("[data-install=zip]")
    choose_in_dialog(desktop, "Wybierz paczkę ze skórką", broken)
    s.wait_for("return document.querySelector('.result .message.bad')?.textContent.startsWith('Nie udało się: ')",
               timeout=15)
    colour, danger = s.execute(
        "const m = document.querySelector('.result .message.bad');"
        "const probe = document.createElement('span'); probe.style.color = 'var(--danger)'; m.after(probe);"
        "const out = [getComputedStyle(m).color, getComputedStyle(probe).color]; probe.remove(); return out;")
    assert colour == danger and colour != s.execute("return getComputedStyle(document.querySelector('.sheet')).color")
    assert s.execute("return document.querySelectorAll('.skin').length") == 2

    # Choosing the skin applies it; the list marks it.
    s.click(f"{row} .skin-pick")
    s.wait_for("return document.documentElement.dataset.skin === 'disk:czerwona'", timeout=10)
    s.wait_for(f"return document.querySelector(\"{row} .skin-pick\").getAttribute('aria-pressed') === 'true'",
               timeout=5)
    wait_until(lambda: saved(desktop, "skin") == "disk:czerwona", timeout=10, what="the chosen skin saved")

    # Two clicks remove it; the classic skin takes over.
    s.click(f"{row} .remove")
    assert text_of(s, f"{row} .remove") == "Na pewno usunąć?"
    assert (desktop.config_dir / "skins" / "czerwona").exists()
    shots = Path(os.environ.get("QUELP_BUILD", tmp_path)) / "screenshots"
    shots.mkdir(parents=True, exist_ok=True)
    frames(s)
    s.screenshot(tmp_path / "first.png")
    s.screenshot(shots / "options-skin-asking-pl.png")
    s.click(f"{row} .remove")
    s.wait_for("return document.querySelector('.result .message')?.textContent.trim() === arguments[0]",
               "Usunięto skórkę „Czerwona”.", timeout=15)
    s.wait_for("return document.querySelectorAll('.skin').length === 1", timeout=10)
    s.wait_for("return document.documentElement.dataset.skin === 'builtin:classic'", timeout=10)
    assert not (desktop.config_dir / "skins" / "czerwona").exists()
    frames(s)
    s.screenshot(shots / "options-skin-pl.png")

    # A cancelled dialog changes nothing.
    s.click("[data-install=folder]")
    wid = wait_until(lambda: (desktop.windows("Wybierz katalog ze skórką") or [None])[0], timeout=15,
                     what="the folder dialog")
    desktop.run(["xdotool", "windowactivate", "--sync", wid])
    time.sleep(0.3)
    desktop.run(["xdotool", "key", "Escape"])
    wait_until(lambda: not desktop.windows("Wybierz katalog ze skórką"), timeout=10, what="the dialog to close")
    assert message(s) == "Usunięto skórkę „Czerwona”."
    assert not s.execute("return document.querySelector('[data-install=zip]').disabled")

    # A skin put into the folder while the window was hidden shows when it is shown again.
    escape(s)
    wait_until(lambda: not desktop.windows("OPCJE"), timeout=10, what="the window to hide")
    folder = desktop.config_dir / "skins" / "niebieska"
    folder.mkdir(parents=True)
    (folder / "skin.json").write_text(json.dumps({"name": "Niebieska"}))
    open_options(s)
    s.wait_for("return document.querySelectorAll('.skin').length === 2", timeout=10)
    assert text_of(s, ".skin[data-skin-id='disk:niebieska'] .skin-origin") == "z dysku"


# Per tab: its name, how many lines the name takes, whether it shows whole, and
# the tab's height.
TAB_BOXES = """
return [...document.querySelectorAll('.tab')].map(tab => {
  const name = tab.querySelector('.tab-name');
  const range = document.createRange();
  range.selectNodeContents(name);
  return [name.textContent.trim(), range.getClientRects().length, name.scrollWidth <= name.clientWidth,
          Math.round(tab.getBoundingClientRect().height)];
});
"""


def test_tab_names_and_skin_rows_read_whole_in_both_languages(desktop):
    long_name = "Skórka o bardzo długiej nazwie, która nie mieści się w jednym wierszu listy skórek"
    for folder, name in (("czerwona", "Czerwona"), ("czerwona-2", "Czerwona"), ("dluga", long_name)):
        d = desktop.config_dir / "skins" / folder
        d.mkdir(parents=True)
        (d / "skin.json").write_text(json.dumps({"name": name, "author": "Testy"}))
    s = desktop.driver()
    open_options(s, "skin")
    shots = Path(os.environ.get("QUELP_BUILD", desktop.root)) / "screenshots"
    shots.mkdir(parents=True, exist_ok=True)
    for lang, panel in (("pl", "Panel w odtwarzaczu"), ("en", "Player display")):
        if lang == "en":
            show_tab(s, "program")
            s.click(pick("lang", "en"))
            s.wait_for("return document.querySelector('.tab[data-tab=panel]').textContent.trim() === arguments[0]",
                       panel, timeout=5)
            show_tab(s, "skin")
        s.wait_for("return document.querySelectorAll('.skin').length === 4", timeout=10)
        frames(s)
        tabs = s.execute(TAB_BOXES)
        assert tabs[0][0] == panel
        assert [(name, lines, whole) for name, lines, whole, _ in tabs] == [
            (name, 1, True) for name, *_ in tabs], tabs
        assert len({height for *_, height in tabs}) == 1, tabs

        rows = dict(s.execute("return [...document.querySelectorAll('.skin')].map(li => "
                              "[li.dataset.skinId, li.querySelector('.skin-pick').innerText.trim()])"))
        assert rows["disk:czerwona"] != rows["disk:czerwona-2"], rows
        assert "czerwona-2" in rows["disk:czerwona-2"]
        assert "czerwona-2" not in rows["disk:dluga"]
        cut = s.execute("const name = document.querySelector(\"[data-skin-id='disk:dluga'] .skin-name\");"
                        "return [name.scrollWidth > name.clientWidth, name.title];")
        assert cut == [True, long_name]
        s.screenshot(desktop.root / "first.png")
        s.screenshot(shots / f"options-skin-rows-{lang}.png")


def test_escape_the_close_button_and_the_window_manager_hide_the_window(desktop):
    s = desktop.driver()
    open_options(s, "sliders")
    s.execute("window.__alive = 1")
    # The arrow keys step through the tabs.
    s.execute("document.querySelector('.tab.on').focus()")
    for key, tab in (("\ue015", "skin"), ("\ue013", "sliders"), ("\ue013", "panel"), ("\ue013", "addons"),
                     ("\ue015", "panel"), ("\ue015", "sliders")):
        s.keys([{"type": "key", "id": "k", "actions": [{"type": "keyDown", "value": key}, {"type": "keyUp", "value": key}]}])
        s.wait_for(f"return document.querySelector('.sheet').dataset.sheet === {tab!r}", timeout=5)
    assert s.execute("return document.activeElement.dataset.tab") == "sliders"
    wait_until(lambda: desktop.windows("OPCJE"), timeout=10, what="the options window")
    escape(s)
    wait_until(lambda: not desktop.windows("OPCJE"), timeout=10, what="Escape to hide the window")

    open_options(s)
    # The page kept its state while hidden.
    assert s.execute("return document.querySelector('.sheet').dataset.sheet") == "sliders"
    wait_until(lambda: desktop.windows("OPCJE"), timeout=10, what="the window shown again")
    # Through the page: WebDriver's own click waits on a window that goes away.
    s.execute("document.querySelector('.titlebar .control.close').click()")
    wait_until(lambda: not desktop.windows("OPCJE"), timeout=10, what="the close button to hide the window")

    open_options(s, "program")
    wait_until(lambda: desktop.windows("OPCJE"), timeout=10, what="the window shown again")
    assert desktop.close_window("OPCJE")
    wait_until(lambda: not desktop.windows("OPCJE"), timeout=10, what="the close request to hide the window")
    # Hidden, not closed: the same page comes back on the asked tab.
    open_options(s, "addons")
    assert s.execute("return window.__alive") == 1


def put_pack(desktop, pack_id, doc, version="1.0"):
    d = desktop.data_dir / "plugins" / pack_id
    d.mkdir(parents=True, exist_ok=True)
    (d / "plugin.json").write_text(json.dumps({"id": pack_id, "name": pack_id.capitalize(), "version": version,
                                               "api": 1, "platform": "any", "kind": "visuals"}))
    (d / "visuals.json").write_text(json.dumps({"id": pack_id, **doc}))
    return d


def test_visual_families_built_in_and_per_pack(desktop):
    folder = put_pack(desktop, "fale", {
        "name": {"pl": "Fale", "en": "Waves"},
        "presets": [{"key": "faleRing", "paint": "ring"}, {"key": "faleBars", "paint": "bars"}],
        "groups": [["faleRing", "faleBars"]],
        "names": {"pl": {"presets": {"faleRing": "Fale kołowe"}}},
    }, version="2.1")
    s = desktop.driver()
    open_options(s, "visuals")
    s.wait_for("return document.querySelector('.pack[data-pack=fale]') !== null", timeout=10)
    families = "return [...document.querySelectorAll(arguments[0])].map(e => e.textContent.trim())"
    assert s.execute(families, ".families:not(.pack .families) .pick") == ["Losowo", "Logo", "Zaćmienie"]
    assert text_of(s, ".pack .pack-name") == "Fale"
    assert text_of(s, ".pack .version") == "2.1"
    assert s.execute(families, ".pack .pick") == ["Fale kołowe"]
    frames(s)
    shots = Path(os.environ.get("QUELP_BUILD", desktop.root)) / "screenshots"
    shots.mkdir(parents=True, exist_ok=True)
    s.screenshot(desktop.root / "first.png")
    s.screenshot(shots / "options-visuals-pl.png")

    # A family that holds the current kind keeps it; another starts at its first key.
    assert s.invoke("screen_kind_set", {"value": "logoTunnel"}) == [True, "logoTunnel"]
    s.wait_for(f"return document.querySelector({pick('family', 'logo')!r}).classList.contains('on')", timeout=5)
    assert s.invoke("screen_vis") == [True, False]
    s.click(pick("family", "logo"))
    wait_until(lambda: s.invoke("screen_vis") == [True, True], timeout=5, what="the screen showing the visual")
    assert s.invoke("screen_kind") == [True, "logoTunnel"]
    s.click(pick("family", "faleRing"))
    s.wait_for(f"return document.querySelector({pick('family', 'faleRing')!r}).classList.contains('on')",
               timeout=5)
    assert s.invoke("screen_kind") == [True, "faleRing"]
    assert s.invoke("screen_vis") == [True, True]
    wait_until(lambda: saved(desktop, "screen") == "faleRing", timeout=10, what="the kind saved")

    # Removal asks nothing; the pack's families go with it.
    s.click(".pack[data-pack=fale] .remove")
    s.wait_for("return document.querySelector('.pack') === null", timeout=10)
    assert not folder.exists()
    assert s.execute(families, ".pick[data-pick=family]") == ["Losowo", "Logo", "Zaćmienie"]


def test_the_stem_separation_card_shows_the_add_on_and_uninstalls_it(desktop):
    from test_deconstruct import install_addon
    install_addon(desktop)
    s = desktop.driver()
    open_options(s, "addons")
    card = ".card[data-addon=deconstruct]"
    s.wait_for(f"return document.querySelector('{card} .version')?.textContent.trim() === 'Dodatek 0.1.0'",
               timeout=15)
    assert text_of(s, f"{card} .pack-name") == "Dekonstrukcja Quelp (beta)"
    assert text_of(s, f"{card} .hint").startswith("Automatyczne rozpoznawanie")
    frames(s)
    shots = Path(os.environ.get("QUELP_BUILD", desktop.root)) / "screenshots"
    shots.mkdir(parents=True, exist_ok=True)
    s.screenshot(desktop.root / "first.png")
    s.screenshot(shots / "options-addons-pl.png")

    s.click(f"{card} .remove")
    s.wait_for(f"return document.querySelector('{card} .remove') === null", timeout=15)
    assert text_of(s, f"{card} .hint").startswith("Nie zainstalowano")
    assert not (desktop.data_dir / "plugins" / "deconstruct").exists()
