"""The YouTube account through its commands, against the local fake provider
(tools/fake_youtube.py, plain HTTP on 127.0.0.1) and a fake browser registered as
the desktop's default for http and https that fetches the sign-in address with
curl: own client, sign-in, lists, pins, sign-out and a restart."""
import json
import re
import stat
from pathlib import Path

import pytest

from build_switch import needs_test_build
from harness import FakeService, wait_until

TOOL = Path(__file__).resolve().parents[2] / "tools" / "fake_youtube.py"


pytestmark = needs_test_build


class Provider(FakeService):
    def __init__(self, root: Path):
        super().__init__(TOOL, root, str(root))
        host = f"http://127.0.0.1:{self.info['port']}"
        self.host = host
        self.env = {"QUELP_TEST_YT_AUTH_HOST": host, "QUELP_TEST_YT_TOKEN_HOST": host,
                    "QUELP_TEST_YT_API_HOST": host, "QUELP_TEST_YT_VIDEO_HOST": host,
                    "QUELP_TEST_YT_CLIENT_ID": "", "QUELP_TEST_YT_CLIENT_SECRET": ""}



@pytest.fixture
def provider(tmp_path):
    p = Provider(tmp_path / "provider")
    yield p
    p.close()


def install_browser(desktop):
    apps = desktop.home / ".local/share/applications"
    apps.mkdir(parents=True, exist_ok=True)
    (apps / "quelp-test-browser.desktop").write_text(
        "[Desktop Entry]\nType=Application\nName=Test browser\n"
        "Exec=curl -s -L --max-time 20 -o /dev/null %u\n"
        "MimeType=x-scheme-handler/http;x-scheme-handler/https;\n")
    (desktop.home / ".config/mimeapps.list").write_text(
        "[Default Applications]\nx-scheme-handler/http=quelp-test-browser.desktop\n"
        "x-scheme-handler/https=quelp-test-browser.desktop\n")


def status(s):
    ok, value = s.invoke("youtube_status")
    assert ok, value
    return value


def settled(s):
    st = status(s)
    return st if not st["busy"] and not st["loading"] and not st["progress"]["active"] else None


def test_a_user_signs_in_pins_loads_signs_out_and_finds_it_after_a_restart(desktop, provider):
    install_browser(desktop)
    provider.script({"items": 3})
    s = desktop.driver(extra_env=provider.env)
    first = status(s)
    assert first["configured"] is False and first["connected"] is False
    ok, st = s.invoke("youtube_connect")
    assert ok and st["error"] == "program nie ma wbudowanego klienta — wpisz własny"
    assert not [r for r in provider.requests() if "oauth2" in r]

    ok, st = s.invoke("youtube_configure", {"clientId": " test-client ", "clientSecret": "s3cret"})
    assert ok and st["configured"] is True and st["error"] is None
    ok, st = s.invoke("youtube_connect")
    assert ok and st["busy"] is True and st["progress"]["stage"] == "login"
    st = wait_until(lambda: settled(s), timeout=60, what="the sign-in")
    assert st["connected"] is True and st["error"] is None, st
    assert st["channel"] == "Kanał testowy"
    assert [l["title"] for l in st["lists"]][:2] == ["Polubione filmy", "Przesłane filmy"]

    # Pins need no account; a video goes straight into the queue.
    s.invoke("youtube_pin", {"url": "https://www.youtube.com/playlist?list=PLpinnedlist1"})
    wait_until(lambda: settled(s), timeout=30, what="the pin")
    s.invoke("youtube_pin", {"url": "https://youtu.be/abcdefghijk"})
    wait_until(lambda: settled(s), timeout=30, what="the video")
    ok, queue = s.invoke("playlist_view")
    assert ok and [e["title"] for e in queue["entries"]] == ["Tytuł z oEmbed"]

    # A list becomes the queue.
    ok, st = s.invoke("youtube_load", {"list": st["lists"][2]["id"]})
    st = wait_until(lambda: settled(s), timeout=30, what="the load")
    assert st["loaded"] == "PLlist000_000" and st["error"] is None
    ok, queue = s.invoke("playlist_view")
    assert [e["title"] for e in queue["entries"]] == ["Film 0", "Film 1", "Film 2"]
    assert all(e["source"] == "youtube" for e in queue["entries"])

    account = desktop.config_dir / "youtube.json"
    assert stat.S_IMODE(account.stat().st_mode) == 0o600
    saved = json.loads(account.read_text())
    assert list(saved) == ["client_id", "client_secret", "refresh_token", "channel", "lists", "pinned"]
    assert saved["client_id"] == "test-client" and saved["refresh_token"] == "rt-1"

    ok, st = s.invoke("youtube_disconnect")
    assert ok and st["connected"] is False and st["lists"] == [] and st["loaded"] is None
    assert [p["id"] for p in st["pinned"]] == ["PLpinnedlist1"]
    s.close()

    # After a restart: signed out, own client and the pinned list kept.
    s = desktop.driver(extra_env=provider.env)
    st = status(s)
    assert st["configured"] is True and st["connected"] is False
    assert [p["title"] for p in st["pinned"]] == ["Tytuł z oEmbed"]
    # Secrets never reach the log.
    log = desktop.log_file.read_text() if desktop.log_file.exists() else ""
    assert "s3cret" not in log and "rt-1" not in log
    assert not re.search(r"\b(at|code)-[0-9]", log)
