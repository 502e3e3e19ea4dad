"""The library window's YouTube tab as a user works it, against the local fake
provider (tools/fake_youtube.py) and a fake browser that approves the consent:
own client through the key form, sign-in, the reload, opening a list into the
queue, pinning by link and unpinning."""
from pathlib import Path

import pytest

from harness import wait_until
from build_switch import needs_test_build
from test_youtube import Provider, install_browser, settled, status

pytestmark = needs_test_build


@pytest.fixture
def provider(tmp_path):
    p = Provider(tmp_path / "provider")
    yield p
    p.close()


def type_into(s, css, text):
    el = s.find(css)
    s.cmd("POST", f"/element/{el}/clear", {})
    s.cmd("POST", f"/element/{el}/value", {"text": text})


def rows(s):
    return s.execute("return [...document.querySelectorAll('.feed .row')].map((r) => r.textContent.trim())")


def test_a_user_signs_in_opens_pins_and_unpins_lists_in_the_tab(desktop, provider):
    install_browser(desktop)
    provider.script({"items": 3})
    s = desktop.driver(extra_env=provider.env)
    ok, err = s.invoke("library_toggle")
    assert ok, err
    s.switch_to_label("library")
    s.wait_for("return document.querySelectorAll('.tab').length === 2")
    s.execute("document.querySelectorAll('.tab')[1].click()")
    s.wait_for("return document.querySelector('.sign-in') && !document.querySelector('.sign-in').disabled")

    # No client of its own: sign-in asks for one; the secret goes away once saved.
    s.click(".sign-in")
    s.wait_for("return !!document.querySelector('form.key')")
    # This build has no client of its own: the hint does not claim one.
    assert s.text("form.key .hint") == ("Wpisz tu swój, jeśli wolisz iść przez własny projekt w Google Cloud "
                                       "(dane logowania → identyfikator OAuth typu Aplikacja komputerowa).")
    assert s.text("form.key .hint strong") == "Aplikacja komputerowa"
    type_into(s, "form.key input[type=text]", "test-client")
    type_into(s, "form.key input[type=password]", "s3cret")
    s.click("form.key button[type=submit]")
    s.wait_for("return document.querySelector('.account .who')?.textContent === 'Kanał testowy'", timeout=60)
    # The tab fetched the account's lists again once it saw the sign-in.
    wait_until(lambda: sum("/youtube/v3/playlists" in r for r in provider.requests()) >= 2, timeout=30,
               what="the reload")
    s.wait_for("return document.querySelectorAll('.feed .row').length >= 3", timeout=30)
    s.click(".key-open")
    s.wait_for("return !!document.querySelector('form.key')")
    assert s.execute("return document.querySelector('form.key input[type=password]').value") == ""
    assert s.execute("return document.querySelector('form.key input[type=text]').value") == "test-client"
    s.click("form.key button[type=button]")

    # Opening an account list makes it the queue and marks the row.
    s.execute("[...document.querySelectorAll('.feed .row')].find((r) => r.textContent.includes('Lista 0.2')).click()")
    s.wait_for("return document.querySelector('.feed .row.loaded')?.textContent.includes('Lista 0.2')", timeout=30)
    ok, queue = s.invoke("playlist_view")
    assert [e["title"] for e in queue["entries"]] == ["Film 0", "Film 1", "Film 2"]

    # Pinning by link through the sheet, and unpinning with the row's button.
    s.click(".bar .add")
    s.wait_for("return document.activeElement?.closest('.sheet.link') !== null")
    assert s.execute("return document.querySelector('.sheet.link button.primary').disabled") is True
    type_into(s, ".sheet.link input", "  https://www.youtube.com/playlist?list=PLpinnedlist1  ")
    s.click(".sheet.link button.primary")
    s.wait_for("return !document.querySelector('.sheet.link')")
    s.wait_for("return document.querySelectorAll('.feed .row.pinned').length === 1", timeout=30)
    assert [p["id"] for p in status(s)["pinned"]] == ["PLpinnedlist1"]
    s.click(".feed .row.pinned .unpin")
    s.wait_for("return document.querySelectorAll('.feed .row.pinned').length === 0")
    assert status(s)["pinned"] == []
    # Unpinning did not open the list.
    assert s.invoke("youtube_status")[1]["loaded"] == "PLlist000_002"


def playlist_fetches(provider):
    return sum("/youtube/v3/playlists" in r for r in provider.requests())


def show_tab(s, index):
    s.execute("document.querySelectorAll('.tab')[arguments[0]].click()", index)
    s.wait_for("return document.querySelectorAll('.tab')[arguments[0]].classList.contains('on')", index)


def test_switching_tabs_keeps_the_one_reload_and_what_was_typed(desktop, provider):
    install_browser(desktop)
    provider.script({"items": 3})
    # A build with a client of its own: signing in needs no key form.
    s = desktop.driver(extra_env=dict(provider.env, QUELP_TEST_YT_CLIENT_ID="test-client"))
    ok, err = s.invoke("library_toggle")
    assert ok, err
    s.switch_to_label("library")
    s.wait_for("return document.querySelectorAll('.tab').length === 2")
    show_tab(s, 1)
    s.wait_for("return document.querySelector('.sign-in') && !document.querySelector('.sign-in').disabled")
    s.click(".sign-in")
    s.wait_for("return document.querySelector('.account .who')?.textContent === 'Kanał testowy'", timeout=60)
    # Signed in with the tab open: one reload, on top of the sign-in's own fetch.
    wait_until(lambda: playlist_fetches(provider) >= 2 and settled(s), timeout=30, what="the reload")
    fetched = playlist_fetches(provider)

    for _ in range(3):
        show_tab(s, 0)
        show_tab(s, 1)
        s.wait_for("return document.querySelectorAll('.feed .row').length >= 3", timeout=30)
        # A reload asked for by the opening is under way by now; wait for its end.
        wait_until(lambda: settled(s), timeout=30, what="the account settled")
        assert playlist_fetches(provider) == fetched

    # The key form, with a client built in, says so; what is typed survives a tab switch.
    s.click(".key-open")
    s.wait_for("return !!document.querySelector('form.key')")
    assert s.text("form.key .hint").startswith("Niepotrzebne do zwykłego logowania — program ma wbudowanego klienta. ")
    assert s.text("form.key .hint strong") == "Aplikacja komputerowa"
    type_into(s, "form.key input[type=text]", "own-client")
    show_tab(s, 0)
    show_tab(s, 1)
    s.wait_for("return !!document.querySelector('form.key')")
    assert s.execute("return document.querySelector('form.key input[type=text]').value") == "own-client"
    assert playlist_fetches(provider) == fetched
