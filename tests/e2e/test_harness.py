"""The harness itself: each desktop measures and ends only its own player."""
import tempfile
from pathlib import Path

import sys

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "bench"))
from harness import QUELP, Desktop, wait_until  # noqa: E402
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
