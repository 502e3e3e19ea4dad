"""Add-ons installed from install links, against a local fake catalogue (HTTPS on
127.0.0.1, certificate and Ed25519 key made per run): first starts under
automation, later links as second starts handed to the running player."""
import io
import json
import os
import stat
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from build_switch import needs_test_build
from harness import FakeService, noise_free, wait_until

TOOL = Path(__file__).resolve().parents[2] / "tools" / "fake_catalogue.py"


DISABLED = "instalacja dodatków jest wyłączona w tej kompilacji (brak adresu katalogu lub klucza podpisu)"


class Catalogue(FakeService):
    def __init__(self, root: Path):
        root.mkdir(parents=True, exist_ok=True)
        self.key = subprocess.run([sys.executable, str(TOOL), "keygen", "--root", str(root)], check=True,
                                  capture_output=True, text=True).stdout.strip()
        super().__init__(TOOL, root, "--root", str(root))
        info = self.info
        self.origin = f"https://127.0.0.1:{info['port']}"
        self.env = {"QUELP_TEST_CATALOGUE_ORIGIN": self.origin, "QUELP_TEST_PLUGIN_PUBKEY": self.key,
                    "QUELP_TEST_CA_FILE": info["ca"]}
        self.dir = root / "www/files/quelp/plugins"

    def publish(self, plugin_id, package: bytes, platform="any", file=None):
        file = file or f"{plugin_id}.zip"
        src = self.root / "upload.zip"
        src.write_bytes(package)
        subprocess.run([sys.executable, str(TOOL), "publish", "--root", str(self.root), "--id", plugin_id,
                        "--package", str(src), "--file", file, "--platform", platform], check=True)



@pytest.fixture
def catalogue(tmp_path):
    c = Catalogue(tmp_path / "catalogue")
    yield c
    c.close()


def zip_bytes(entries):
    """entries: (name, bytes) or (name, bytes, unix mode)."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for e in entries:
            info = zipfile.ZipInfo(e[0])
            info.compress_type = zipfile.ZIP_DEFLATED
            if len(e) > 2:
                info.create_system = 3
                info.external_attr = e[2] << 16
            z.writestr(info, e[1])
    return buf.getvalue()


def manifest(plugin_id, kind="visuals", platform="any", version="1.0", name=None, executable=None):
    m = {"id": plugin_id, "name": name or plugin_id.capitalize(), "version": version, "api": 1,
         "platform": platform, "kind": kind}
    if executable:
        m["executable"] = executable
    return json.dumps(m).encode()


def visual_pack(plugin_id, version="1.0", name=None, extra=()):
    doc = {"id": plugin_id, "name": {"pl": name or plugin_id}, "presets": [{"key": f"{plugin_id}-ring", "paint": "ring"}]}
    return zip_bytes([("plugin.json", manifest(plugin_id, version=version, name=name)),
                      ("visuals.json", json.dumps(doc).encode()), *extra])


def link(plugin_id):
    return f"quelp://plugin/install?id={plugin_id}"


def plugins_dir(desktop):
    return desktop.data_dir / "plugins"


def listing(desktop):
    root = plugins_dir(desktop)
    return sorted(str(p.relative_to(root)) for p in root.rglob("*")) if root.exists() else None


def second_start(desktop, *links):
    r = subprocess.run([os.environ.get("QUELP_BIN", "quelp"), *links], env=desktop.env, capture_output=True,
                       text=True, timeout=30)
    assert r.returncode == 0, noise_free(r.stdout + r.stderr)


def refusals(desktop):
    return desktop.log_text().count("odrzucono instalację dodatku ze strony: ")


def start_primary(desktop, catalogue):
    p = desktop.spawn(extra_env=catalogue.env)
    wait_until(lambda: desktop.windows("Quelp"), timeout=20, what="the main window")
    return p


@needs_test_build
def test_a_visual_pack_link_shows_the_notice_and_the_pack(desktop, catalogue):
    catalogue.publish("fale", visual_pack("fale", name="Fale"))
    # The catalogue answers at once, so the pack is mostly in before the main page
    # listens: the notice must come all the same.
    s = desktop.driver(link("fale"), extra_env=catalogue.env)
    s.wait_for("return document.querySelector('.notice')?.textContent === 'ZAINSTALOWANO: Fale'", timeout=20)
    ok, packs = s.invoke("visual_packs")
    assert ok and [p["id"] for p in packs] == ["fale"] and packs[0]["version"] == "1.0"
    assert s.invoke("plugin_remove", {"id": "fale"}) == [True, None]
    assert s.invoke("visual_packs") == [True, []]
    assert listing(desktop) == []


@needs_test_build
def test_second_starts_install_a_program_and_a_newer_version(desktop, catalogue):
    first = start_primary(desktop, catalogue)
    program = lambda v: zip_bytes([("plugin.json", manifest("stems", "program", "linux-x86_64", v, executable="bin/run")),
                                   ("bin/run", b"#!/bin/sh\necho " + v.encode() + b"\n", 0o100644)])
    catalogue.publish("stems", program("1.0"), platform="linux-x86_64", file="stems-1.0.zip")
    second_start(desktop, link("stems"))
    run = plugins_dir(desktop) / "stems/bin/run"
    wait_until(run.exists, timeout=30, what="the installed program")
    assert stat.S_IMODE(run.stat().st_mode) == 0o755

    catalogue.publish("stems", program("1.1"), platform="linux-x86_64", file="stems-1.1.zip")
    second_start(desktop, link("stems"))
    plugin_json = plugins_dir(desktop) / "stems/plugin.json"
    wait_until(lambda: plugin_json.exists() and json.loads(plugin_json.read_text())["version"] == "1.1",
               timeout=30, what="version 1.1")
    # The old version is set aside before the new one is renamed in, and removed after.
    wait_until(lambda: not [p for p in os.listdir(plugins_dir(desktop)) if p.startswith(".")], timeout=30,
               what="the old version's folder to go")
    assert listing(desktop) == ["stems", "stems/bin", "stems/bin/run", "stems/plugin.json"]
    assert refusals(desktop) == 0
    first.terminate()
    assert first.wait(timeout=15) == 0


@needs_test_build
def test_a_batch_with_a_bad_middle_link_installs_the_other_two(desktop, catalogue):
    first = start_primary(desktop, catalogue)
    catalogue.publish("one", visual_pack("one"))
    catalogue.publish("three", visual_pack("three"))
    second_start(desktop, link("one"), link("Two"), link("three"))
    wait_until(lambda: (plugins_dir(desktop) / "three/visuals.json").exists(), timeout=30, what="the third pack")
    assert (plugins_dir(desktop) / "one/visuals.json").exists()
    assert refusals(desktop) == 1
    assert "odrzucono instalację dodatku ze strony: nieprawidłowa nazwa dodatku" in desktop.log_text()
    first.terminate()
    assert first.wait(timeout=15) == 0


@needs_test_build
def test_refusals_leave_the_add_ons_folder_as_it_was(desktop, catalogue):
    first = start_primary(desktop, catalogue)
    catalogue.publish("keep", visual_pack("keep"))
    second_start(desktop, link("keep"))
    wait_until(lambda: (plugins_dir(desktop) / "keep/visuals.json").exists(), timeout=30, what="the first pack")
    before = listing(desktop)
    zeros = 167772160
    doc = lambda pid: json.dumps({"id": pid, "presets": []}).encode()
    pack = lambda pid, *extra: zip_bytes([("plugin.json", manifest(pid)), ("visuals.json", doc(pid)), *extra])
    # Zeros that bring the whole package to exactly the unpacked limit.
    fill = lambda pid: bytes(zeros - len(manifest(pid)) - len(doc(pid)))
    index_of = lambda pid: (catalogue.dir / f"{pid}.json").read_text()
    cases = [
        ("many", lambda: catalogue.publish("many", pack("many", *[(f"f{i}", b"x") for i in range(63)])),
         "paczka dodatku ma za dużo plików"),
        ("huge", lambda: catalogue.publish("huge", pack("huge", ("zeros", fill("huge") + b"\0"))),
         "dodatek po rozpakowaniu jest za duży"),
        ("link", lambda: catalogue.publish("link", pack("link", ("x", b"/etc/passwd", 0o120777))),
         "paczka dodatku zawiera dowiązanie"),
        ("evil", lambda: catalogue.publish("evil", pack("evil", ("../evil", b"x"))),
         "paczka dodatku zawiera niebezpieczną ścieżkę"),
        ("abs", lambda: catalogue.publish("abs", pack("abs", ("/etc/x", b"x"))),
         "paczka dodatku zawiera niebezpieczną ścieżkę"),
        ("big-index", lambda: (catalogue.publish("big-index", pack("big-index")),
                               (catalogue.dir / "big-index.json").write_text(
                                   index_of("big-index").ljust(65537))), "plik dodatku jest za duży"),
        ("by-header", lambda: (catalogue.publish("by-header", pack("by-header")),
                               catalogue.script({"/files/quelp/plugins/by-header.json": {"content_length": 65537}})),
         "plik dodatku jest za duży"),
        ("absent", lambda: None, "nie mogę pobrać dodatku: "),
    ]
    for pid, arrange, message in cases:
        arrange()
        n = refusals(desktop)
        second_start(desktop, link(pid))
        wait_until(lambda: refusals(desktop) > n, timeout=60, what=f"the refusal of {pid}")
        assert "odrzucono instalację dodatku ze strony: " + message in desktop.log_text(), pid
        assert listing(desktop) == before, pid
    assert not (desktop.data_dir / "evil").exists()

    # The boundaries themselves install: 64 entries, 160 MiB unpacked, a 65536-byte index.
    catalogue.script({})
    catalogue.publish("sixty-four", pack("sixty-four", *[(f"f{i}", b"x") for i in range(62)]))
    catalogue.publish("full", pack("full", ("zeros", fill("full"))))
    catalogue.publish("exact-index", pack("exact-index"))
    (catalogue.dir / "exact-index.json").write_text(index_of("exact-index").ljust(65536))
    second_start(desktop, link("sixty-four"), link("full"), link("exact-index"))
    for pid in ("sixty-four", "full", "exact-index"):
        wait_until(lambda: (plugins_dir(desktop) / pid / "plugin.json").exists(), timeout=60, what=pid)
    assert not [p for p in os.listdir(plugins_dir(desktop)) if p.startswith(".")]

    # A stalled server: quitting during the download still exits 0.
    catalogue.publish("slow", pack("slow"))
    catalogue.script({"/files/quelp/plugins/slow.zip": {"stall": True}})
    second_start(desktop, link("slow"))
    wait_until(lambda: "GET /files/quelp/plugins/slow.zip" in catalogue.requests(), timeout=30, what="the stall")
    first.terminate()
    assert first.wait(timeout=15) == 0


def test_without_build_settings_nothing_is_requested(desktop, catalogue):
    catalogue.publish("fale", visual_pack("fale"))
    p = desktop.spawn(link("fale"))
    wait_until(lambda: DISABLED in desktop.log_text(), timeout=30, what="the refusal")
    assert catalogue.requests() == []
    assert listing(desktop) is None
    p.terminate()
    assert p.wait(timeout=15) == 0
