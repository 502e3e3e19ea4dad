"""The stem-separation window as a user sees it, after a real analysis by the test
add-on: the sliders of a stem list line up, lit buttons are readable, and stem
names from outside that every script object answers to are shown as themselves."""
import copy

from pixels import read_png, text_contrast
from test_deconstruct import install_addon, load, request, two_tones, wait_job


def boxes(s, css):
    return s.execute("return [...document.querySelectorAll(arguments[0])].map((e) => {"
                     "const r = e.getBoundingClientRect(); return [r.left, r.top, r.width, r.height]; })", css)


def shown_stems(s):
    return s.execute("return [...document.querySelectorAll('.stem .name')].map((e) => e.textContent)")


def test_stem_rows_line_up_lit_buttons_read_and_outside_names_stay_names(desktop, tmp_path):
    install_addon(desktop)
    track = two_tones(tmp_path / "tones.wav", seconds=4)
    s = desktop.driver()
    load(s, track)
    request(s, "analyze")
    assert wait_job(s)["phase"] == "done"
    # A split gives indented rows beside the top-level ones.
    request(s, "split", id="bass")
    assert wait_job(s)["phase"] == "done"
    request(s, "set_stem", id="vocals", solo=True)
    request(s, "show")
    s.switch_to_label("deconstruct")
    s.wait_for("return document.querySelectorAll('.stem').length === 4", timeout=20)
    assert shown_stems(s) == ["Warstwa bass.1 · niskie", "Warstwa bass.2 · niskie", "Wokal · średnie", "Reszta · wysokie"]

    # Every slider starts at the same x, whatever its label and its row's indent.
    lefts = [b[0] for b in boxes(s, ".stem .slider")]
    assert len(lefts) == 4 and max(lefts) - min(lefts) < 1, lefts
    names = [b[0] for b in boxes(s, ".stem .name")]
    assert names[0] > names[2], "the split rows are indented"

    # Lit buttons read well: ON of "play from stems", OFF of the automatic use, S of
    # the solo stem (a silenced row is dimmed as a whole, its buttons too).
    s.wait_for("return document.querySelectorAll('button.lit').length >= 3")
    lit = s.execute("return [...document.querySelectorAll('button.lit')].map((e) => {"
                    "const r = e.getBoundingClientRect(); return [e.textContent.trim(), r.left, r.top, r.width, r.height]; })")
    img = read_png(s.screenshot_png())
    seen = set()
    for text, x, y, w, h in lit:
        crop = img.crop(int(x) + 2, int(y) + 2, int(w) - 4, int(h) - 4)
        ratio = text_contrast(crop)
        if ratio < 4.5:
            crop.save_png(str(tmp_path / f"lit-{text}.png"), zoom=4)
        assert ratio >= 4.5, f"lit {text!r}: contrast {ratio:.2f}"
        seen.add(text)
    assert {"WŁ", "WYŁ", "S"} <= seen, seen

    # Kinds and ids named like members every object has.
    status = request(s, "status")
    hostile = copy.deepcopy(status)
    names_in = [("constructor", "constructor"), ("__proto__", "__proto__"), ("toString", "toString.2"),
                ("hasOwnProperty", "bass.valueOf")]
    hostile["mix"]["stems"] = [dict(stem, kind=kind, id=id_, hz=None, parent=None)
                               for stem, (kind, id_) in zip(status["mix"]["stems"], names_in)]
    s.execute("window.quelp.emit('deconstruct:changed', arguments[0])", hostile)
    s.wait_for("return document.querySelector('.stem .name')?.textContent === 'constructor'", timeout=10)
    assert shown_stems(s) == ["constructor", "__proto__", "toString 2", "Bas valueOf"]
    headers = s.execute("return [...document.querySelectorAll('.group > span:first-child')].map((e) => e.textContent)")
    assert headers == ["toString", "Bas"]
    assert "function" not in s.execute("return document.querySelector('.stems').textContent")
