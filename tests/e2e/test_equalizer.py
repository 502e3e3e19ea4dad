"""The equaliser window on the real engine: opened from the main window, presets,
ON, sliders and the band parameters, the slider grip, Escape, a restart; the sound
on the device at "Płasko" and "Pełny bas"; screenshots in both languages."""
import cmath
import math
import os
import struct
import time
from pathlib import Path

from harness import generate_tone, wait_until

ESCAPE, RIGHT = "\ue00c", "\ue014"

BASS = [8, 7, 6, 3, 1, -2, -4, -5, -6, -6]
ROCK = [5, 3, -4, -6, -2, 3, 6, 8, 8, 8]


def key_press(value):
    return [{"type": "key", "id": "k", "actions": [
        {"type": "keyDown", "value": value}, {"type": "keyUp", "value": value}]}]


def text(s, css):
    return s.execute("return document.querySelector(arguments[0]).textContent", css)


def eq_state(s):
    ok, view = s.invoke("eq_state")
    assert ok, view
    return view


def click_eq_button(s):
    s.execute("[...document.querySelectorAll('.window-button')].find(b => b.textContent.trim() === 'EQ').click()")


def eq_button_lit(s):
    return s.execute("return [...document.querySelectorAll('.window-button')]"
                     ".find(b => b.textContent.trim() === 'EQ').classList.contains('lit')")


def open_from_main(s):
    """The main window's EQ button shows the window; the session then drives its page."""
    s.switch_to_label("main")
    click_eq_button(s)
    wait_until(lambda: s.invoke("eq_visible") == [True, True], timeout=15, what="the equaliser window")
    s.wait_for("return document.querySelector('.window-button.lit') !== null", timeout=10)
    s.switch_to_label("equalizer")
    s.wait_for("return document.querySelectorAll('.band').length === 10", timeout=15)


def pick_preset(s, key):
    s.click(".preset")
    s.wait_for("return document.querySelector('.menu') !== null")
    s.click(f".menu [data-preset={key}]")
    s.wait_for("return document.querySelector('.menu') === null")


def gains_close(view, gains):
    return all(abs(a - b) < 1e-4 for a, b in zip(view["gains"], gains)) and len(view["gains"]) == len(gains)


def drag(s, css, index, to_y):
    """Presses the centre of the index-th element of css and moves to to_y (offset from the centre)."""
    el = s.execute("return document.querySelectorAll(arguments[0])[arguments[1]]", css, index)
    s.keys([{"type": "pointer", "id": "m", "parameters": {"pointerType": "mouse"}, "actions": [
        {"type": "pointerMove", "origin": el, "x": 0, "y": 0},
        {"type": "pointerDown", "button": 0},
        {"type": "pointerMove", "origin": el, "x": 0, "y": to_y // 2, "duration": 50},
        {"type": "pointerMove", "origin": el, "x": 0, "y": to_y, "duration": 50},
        {"type": "pointerUp", "button": 0}]}])


def test_open_preset_on_sliders_parameters_grip_escape_and_restart(desktop, tmp_path):
    s = desktop.driver()
    open_from_main(s)
    view = eq_state(s)
    assert view["on"] is False and gains_close(view, [0] * 10)
    assert text(s, ".preset .name") == "Płasko"
    assert s.execute("return document.querySelector('.power').classList.contains('lit')") is False

    # A preset from the menu: the engine holds its gains, the picker and readout name it.
    pick_preset(s, "rock")
    wait_until(lambda: gains_close(eq_state(s), ROCK), timeout=10, what="Rock in the engine")
    assert text(s, ".preset .name") == "Rock"
    assert text(s, ".readout") == "Rock"
    # The readout clears itself.
    s.wait_for("return document.querySelector('.readout').textContent === ''", timeout=5)

    # ON flips the engine and lights the button.
    s.click(".power")
    wait_until(lambda: eq_state(s)["on"] is True, timeout=10, what="the equaliser on")
    assert s.execute("const b = document.querySelector('.power');"
                     "return b.classList.contains('lit') && b.classList.contains('emits-light')")
    # The curve panel takes the ON button's light.
    s.wait_for("return !!document.querySelector('.graph').style.getPropertyValue('--light-layers')")

    # A band dragged to the top of its track: +12 dB, the picker says "własna".
    height = s.execute("return document.querySelector('.band .slider').getBoundingClientRect().height")
    drag(s, ".band .slider", 0, -int(height))
    wait_until(lambda: abs(eq_state(s)["gains"][0] - 12) < 1e-4, timeout=10, what="band 1 at +12 dB")
    assert text(s, ".preset .name") == "własna"
    # The preamp dragged a quarter down: -6 dB.
    drag(s, ".preamp .slider", 0, int(height / 4))
    wait_until(lambda: abs(eq_state(s)["preamp"] + 6) < 0.6, timeout=10, what="the preamp lowered")

    # Retune band 4 with the keys, then reset it.
    s.execute("document.querySelectorAll('.band .label')[3].click()")
    s.wait_for("return document.querySelector('.which .number').textContent === '4'")
    freq, q = s.execute("return [...document.querySelectorAll('.params .slider')]")
    s.cmd("POST", f"/element/{list(freq.values())[0]}/click", {})
    s.keys(key_press(RIGHT))
    s.cmd("POST", f"/element/{list(q.values())[0]}/click", {})
    s.keys(key_press(RIGHT))
    retuned = wait_until(lambda: (v := eq_state(s))["bands"][3] != 600 and v["qualities"][3] != view["qualities"][3] and v,
                         timeout=10, what="band 4 retuned")
    assert retuned["bands"][3] > 600
    s.click(".reset")
    wait_until(lambda: (v := eq_state(s))["bands"][3] == 600 and abs(v["qualities"][3] - view["qualities"][3]) < 1e-6,
               timeout=10, what="band 4 back at its defaults")
    assert text(s, ".readout") == "Przywrócono fabryczne Hz i Q wybranego pasma"

    # The slider grip follows its setting without reopening the window.
    assert s.invoke("slider_grip_set", {"value": 150}) == [True, 150]
    s.wait_for("return document.querySelector('main').style.getPropertyValue('--grip') === '1.5'")
    assert s.invoke("slider_round_set", {"value": True})[0]
    s.wait_for("return document.querySelector('main').dataset.thumb === 'round'")

    # Escape closes an open menu first, then the window; the EQ button goes dark.
    s.click(".preset")
    s.wait_for("return document.querySelector('.menu') !== null")
    s.keys(key_press(ESCAPE))
    s.wait_for("return document.querySelector('.menu') === null")
    assert s.invoke("eq_visible") == [True, True]
    s.keys(key_press(ESCAPE))
    wait_until(lambda: s.invoke("eq_visible") == [True, False], timeout=10, what="the window hidden")
    s.switch_to_label("main")
    s.wait_for("return document.querySelector('.window-button.lit') === null", timeout=10)

    # Everything as left after a restart.
    left = eq_state(s)
    wait_until(lambda: desktop.state().get("eq_on") is True and abs(desktop.state()["eq_bands"][0] - 12) < 1e-4,
               timeout=10, what="the saved equaliser")
    s.close()
    desktop._sessions.remove(s)
    s = desktop.driver()
    wait_until(lambda: s.invoke("eq_state")[1] is not None, timeout=10, what="the restored state")
    again = eq_state(s)
    for key in ("on", "preamp", "gains", "bands", "qualities"):
        assert again[key] == left[key], key
    open_from_main(s)
    assert s.execute("return document.querySelector('.power').classList.contains('lit')")
    assert text(s, ".preset .name") == "własna"
    assert s.execute("return document.querySelector('main').style.getPropertyValue('--grip')") == "1.5"


def test_a_clicked_button_gives_its_focus_back(desktop):
    s = desktop.driver()
    open_from_main(s)
    s.click(".power")
    wait_until(lambda: eq_state(s)["on"] is True, timeout=10, what="the equaliser on")
    focused = s.execute("return document.activeElement?.className ?? ''")
    s.keys(key_press(" "))  # a Space that pressed ON again would switch it off
    s.keys(key_press(ESCAPE))
    s.switch_to_label("main")
    # The hide reaches the back end after whatever the Space set off.
    wait_until(lambda: s.invoke("eq_visible") == [True, False], timeout=10, what="Escape to hide the window")
    assert eq_state(s)["on"] is True, f"Space pressed the clicked button again (focus on {focused!r})"


def peaking_response(freq, fs, bands, qualities, gains):
    """|H| at freq of the ten peaking filters (the engine's cookbook formulas), in dB."""
    z1 = cmath.exp(-2j * math.pi * freq / fs)
    total = 1.0
    for f, q, g in zip(bands, qualities, gains):
        if f >= 0.45 * fs:
            continue
        a = 10 ** (g / 40)
        w = 2 * math.pi * f / fs
        alpha = math.sin(w) / (2 * q)
        a0 = 1 + alpha / a
        b0, b1, b2 = (1 + alpha * a) / a0, -2 * math.cos(w) / a0, (1 - alpha * a) / a0
        a1, a2 = -2 * math.cos(w) / a0, (1 - alpha / a) / a0
        total *= abs((b0 + b1 * z1 + b2 * z1 * z1) / (1 + a1 * z1 + a2 * z1 * z1))
    return 20 * math.log10(total)


def play_once(desktop, s, track):
    """Plays the track to its end; answers its left channel as it reached the device, and the stream rate."""
    start = desktop.audio_out.stat().st_size if desktop.audio_out.exists() else 0
    assert s.invoke("audio_load", {"path": str(track)})[0]
    assert s.invoke("audio_play") == [True, None]
    rate = wait_until(lambda: (st := s.invoke("audio_state")[1])["playing"] and st["sample_rate"], timeout=10,
                      what="playback")
    wait_until(lambda: s.invoke("audio_state")[1]["finished"], timeout=15, what="the end")
    time.sleep(0.3)
    raw = desktop.audio_out.read_bytes()[start:]
    frames = len(raw) // 4
    left = struct.unpack(f"<{frames * 2}h", raw[: frames * 4])[0::2]
    sounding = [i for i, v in enumerate(left) if v != 0]
    return list(left[sounding[0]: sounding[-1] + 1]), rate


def rms(samples):
    return math.sqrt(sum(v * v for v in samples) / len(samples))


def test_flat_is_bit_exact_and_full_bass_lifts_100_hz_by_the_filters_response(desktop, tmp_path):
    desktop.set_alsa("file")
    # A quiet 100 Hz sine (ffmpeg's 1/8 of full scale, then -12 dB): room for the boost.
    track = generate_tone(tmp_path / "sine100.wav", seconds=2.0, freq=100, rate=48000,
                          extra=("-af", "volume=-12dB"))
    s = desktop.driver()
    # The window first: a web process started while the file device's pipe is open
    # inherits it, and closing that stream then waits for the pipe's reader forever.
    open_from_main(s)
    off, rate = play_once(desktop, s, track)
    assert rms(off) > 300

    pick_preset(s, "flat")
    s.click(".power")
    wait_until(lambda: eq_state(s)["on"] is True, timeout=10, what="the equaliser on")
    flat, _ = play_once(desktop, s, track)
    assert flat == off, "the equaliser on at flat changed the sound"

    pick_preset(s, "bass")
    view = wait_until(lambda: gains_close(v := eq_state(s), BASS) and v, timeout=10, what="Pełny bas in the engine")
    assert text(s, ".preset .name") == "Pełny bas"
    bass, rate_bass = play_once(desktop, s, track)
    assert rate_bass == rate
    # The steady part only: the filters settle and the tone's edges are left out.
    edge = int(0.3 * rate)
    lift = 20 * math.log10(rms(bass[edge:-edge]) / rms(off[edge:-edge]))
    expected = peaking_response(100, rate, view["bands"], view["qualities"], view["gains"])
    print(f"100 Hz at {rate} Hz: lifted {lift:.3f} dB, filters give {expected:.3f} dB")
    assert abs(lift - expected) <= 0.3, (lift, expected)
    assert expected > 5  # the boost is real, not a rounding of nothing


def test_screenshots_in_both_languages(desktop, tmp_path):
    shots = Path(os.environ.get("QUELP_BUILD", tmp_path)) / "screenshots"
    shots.mkdir(parents=True, exist_ok=True)
    s = desktop.driver()
    open_from_main(s)
    pick_preset(s, "rock")
    s.click(".power")
    s.execute("document.querySelectorAll('.band .label')[6].click()")
    wait_until(lambda: eq_state(s)["on"] is True, timeout=10, what="the equaliser on")
    s.screenshot(tmp_path / "first.png")  # a session's first snapshot can show an older frame
    time.sleep(0.3)
    s.screenshot(shots / "equalizer-pl.png")
    assert s.invoke("language_set", {"value": "en"}) == [True, "en"]
    s.wait_for("return document.querySelector('.preset .name').textContent === 'Rock'")
    s.wait_for("return document.querySelector('.which .caption').textContent === 'Band'")
    s.click(".preset")
    s.wait_for("return document.querySelector('.menu') !== null")
    time.sleep(0.3)
    s.screenshot(shots / "equalizer-en-menu.png")
    s.keys(key_press(ESCAPE))
    s.wait_for("return document.querySelector('.menu') === null")
    time.sleep(0.3)
    s.screenshot(shots / "equalizer-en.png")
    assert text(s, ".titlebar .title") == "EQUALISER"
