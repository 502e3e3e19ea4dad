"""The set-up and start scripts in tools/, run for real against a stand-in machine:
a folder of small programs first on PATH in place of dpkg-query, sudo, apt-get, node
and the player, so that nothing is installed or built."""
import os
import shutil
import subprocess
from pathlib import Path

import pytest

TOOLS = Path(__file__).resolve().parents[2] / "tools"
BASH = shutil.which("bash")


def script(path: Path, body: str):
    path.write_text("#!" + BASH + "\n" + body)
    path.chmod(0o755)


def test_run_keeps_the_callers_folder(tmp_path):
    # A checkout whose build step only checks in and whose player reports where it
    # started and what it was given.
    checkout = tmp_path / "checkout"
    (checkout / "tools").mkdir(parents=True)
    (checkout / "build").mkdir()
    shutil.copy(TOOLS / "run.sh", checkout / "tools" / "run.sh")
    script(checkout / "tools" / "build.sh", 'cd "$(dirname "$0")/.."\n')
    report = tmp_path / "report"
    script(checkout / "build" / "quelp", f'pwd > "{report}"\nprintf "%s\\n" "$@" >> "{report}"\n')
    music = tmp_path / "music dir"
    music.mkdir()
    (music / "song.mp3").write_bytes(b"")

    r = subprocess.run([BASH, str(checkout / "tools" / "run.sh"), "song.mp3", "sub/other.flac"],
                       cwd=music, capture_output=True, text=True, timeout=300)
    assert r.returncode == 0, r.stderr
    assert report.read_text().splitlines() == [str(music), "song.mp3", "sub/other.flac"]


def machine(tmp_path: Path, *, missing=(), uid=1000, sudo=None, node="20"):
    """A PATH holding only the programs set-up may call. sudo: None (absent),
    "password" (asks for one: -n fails, anything else waits on the terminal) or
    "ok" (runs nothing, records its arguments)."""
    bin_ = tmp_path / "bin"
    bin_.mkdir()
    log = tmp_path / "calls"
    for tool in ("grep", "cat"):
        os.symlink(shutil.which(tool), bin_ / tool)
    absent = " ".join(missing)
    script(bin_ / "dpkg-query",
           f'for p in {absent}; do [ "${{@: -1}}" = "$p" ] && {{ printf "unknown ok not-installed"; exit 1; }}; done\n'
           'printf "install ok installed"\n')
    script(bin_ / "id", f"echo {uid}\n")
    script(bin_ / "apt-get", f'echo "apt-get $*" >> "{log}"\n')
    if node is not None:
        script(bin_ / "node", f"echo {node}\n")
        script(bin_ / "npm", "exit 0\n")
    if sudo == "password":
        script(bin_ / "sudo", '[ "$1" = -n ] && { echo "sudo: a password is required" >&2; exit 1; }\n'
                              'read -r -p "[sudo] password: " answer\n')
    elif sudo == "ok":
        script(bin_ / "sudo", f'[ "$1" = -n ] && exit 0\necho "sudo $*" >> "{log}"\n')
    return {"PATH": str(bin_), "HOME": str(tmp_path)}, log


def run_setup(env):
    # A terminal-less run, as in CI: stdin is open and never answers. The limit only
    # ends a run that waits on it; a busy machine may take long over forty look-ups.
    return subprocess.run([BASH, str(TOOLS / "setup.sh")], env=env, stdin=subprocess.PIPE,
                          capture_output=True, text=True, timeout=300)


@pytest.mark.parametrize("sudo", [None, "password"])
def test_setup_without_root_names_what_is_missing(tmp_path, sudo):
    env, log = machine(tmp_path, missing=("xvfb", "sox"), sudo=sudo)
    r = run_setup(env)
    assert r.returncode != 0
    assert "missing: xvfb sox" in r.stderr
    assert "apt-get install -y xvfb sox" in r.stderr
    assert not log.exists()  # nothing was asked of apt-get or sudo


@pytest.mark.parametrize("uid,sudo,expected", [
    (0, None, ["apt-get update", "apt-get install -y sox"]),
    (1000, "ok", ["sudo apt-get update", "sudo apt-get install -y sox"]),
])
def test_setup_installs_as_root_or_through_sudo_without_a_password(tmp_path, uid, sudo, expected):
    env, log = machine(tmp_path, missing=("sox",), uid=uid, sudo=sudo)
    r = run_setup(env)
    assert r.returncode == 0, r.stderr
    assert log.read_text().splitlines() == expected


@pytest.mark.parametrize("node,extra", [
    ("20", []),
    ("18", []),
    ("16", ["nodejs", "npm"]),  # too old for the front end's tools
    (None, ["nodejs", "npm"]),
])
def test_setup_takes_debians_node_when_none_fits(tmp_path, node, extra):
    env, log = machine(tmp_path, uid=0, node=node)
    r = run_setup(env)
    assert r.returncode == 0, r.stderr
    if extra:
        assert log.read_text().splitlines()[-1] == "apt-get install -y " + " ".join(extra)
    else:
        assert not log.exists()
