"""The harness itself: each desktop measures and ends only its own player."""
import sys
import tempfile
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
from harness import QUELP, Desktop, free_port, listens_on, wait_until  # noqa: E402
from procs import player_pid, tree  # noqa: E402


def alive(pid):
    try:
        state = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state != "Z"


def test_two_desktops_find_and_end_only_their_own_player(desktop):
    with tempfile.TemporaryDirectory(prefix="quelp-e2e-other-") as other_root:
        other = Desktop(Path(other_root))
        try:
            desktop.driver()
            other.driver()
            mine, theirs = player_pid(QUELP, desktop), player_pid(QUELP, other)
            assert mine and theirs and mine != theirs
            mine_tree = tree(mine)
            assert len(mine_tree) > 1, "the player's web processes"
            assert set(mine_tree) <= set(desktop.leftover_pids())
            assert theirs not in desktop.leftover_pids()

            desktop.close()
            wait_until(lambda: not any(alive(p) for p in mine_tree), timeout=10,
                       what="this desktop's player and its web processes to end")
            assert alive(theirs) and all(alive(p) for p in tree(theirs))
            assert other.started_pids() and all(alive(p) for p in other.started_pids())
        finally:
            other.close()


# Carries every connection to the driver's chosen port on to the other player's.
PROXY = """
import socket, sys, threading
server = socket.create_server(("127.0.0.1", int(sys.argv[1])))
def pipe(a, b):
    try:
        while data := a.recv(65536):
            b.sendall(data)
    except OSError:
        pass
    for s in (a, b):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
while True:
    client, _ = server.accept()
    upstream = socket.create_connection(("127.0.0.1", int(sys.argv[2])))
    for a, b in ((client, upstream), (upstream, client)):
        threading.Thread(target=pipe, args=(a, b), daemon=True).start()
"""


def test_a_start_that_meets_another_players_inspector_port_is_made_again(desktop, tmp_path):
    """Two parallel tests' drivers can choose one inspector port: the driver of the
    player that comes second then talks to the first one's player, before the second
    player, started slowly, finds the port taken. Played here with a proxy."""
    with tempfile.TemporaryDirectory(prefix="quelp-e2e-other-") as other_root:
        other = Desktop(Path(other_root), screen="1024x700")
        try:
            port = free_port()
            first = other.spawn("--automation", extra_env={"WEBKIT_INSPECTOR_SERVER": f"127.0.0.1:{port}"})
            wait_until(lambda: listens_on(first.pid, port), timeout=60, what="the other player's inspector")
            proxy = tmp_path / "proxy.py"
            proxy.write_text(PROXY)
            wrapper = tmp_path / "slow-start"
            wrapper.write_text(
                "#!/bin/sh\n"
                f"if mkdir '{tmp_path / 'crossed'}' 2>/dev/null; then\n"
                f"  {sys.executable} '{proxy}' \"${{WEBKIT_INSPECTOR_SERVER##*:}}\" {port} &\n"
                "  sleep 3\n"
                f"  WEBKIT_INSPECTOR_SERVER=127.0.0.1:{port}; export WEBKIT_INSPECTOR_SERVER\n"
                "fi\n"
                f"exec '{QUELP}' \"$@\"\n")
            wrapper.chmod(0o755)
            s = desktop.driver(binary=wrapper)
            assert (tmp_path / "crossed").exists()
            assert s.execute("return [screen.width, screen.height]") == [1280, 800], "a session in the other player"
            assert "Failed to start remote inspector server" not in (desktop.root / "webdriver.log").read_text()
        finally:
            other.close()
