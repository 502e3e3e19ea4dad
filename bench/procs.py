"""Finding the player started under automation and its processes, for the
whole-process benchmarks."""
from pathlib import Path


def player_pid(binary):
    """The pid of `binary` started with --automation, or None."""
    for p in Path("/proc").iterdir():
        if p.name.isdigit():
            try:
                cmd = (p / "cmdline").read_bytes().split(b"\0")
            except OSError:
                continue
            if cmd and cmd[0].decode(errors="replace") == binary and b"--automation" in cmd:
                return int(p.name)
    return None
