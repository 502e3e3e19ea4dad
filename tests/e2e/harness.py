"""The end-to-end harness: a private desktop (Xvfb, a session bus, openbox), a throwaway
home and XDG folders, an ALSA configuration of the test's own, and the real `quelp`
binary, driven through WebKitWebDriver or started directly."""
import contextlib
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

from webdriver import WAIT_SCALE, Session

# Made absolute here: some tests start the program from a folder of their own.
QUELP = str(Path(os.environ.get("QUELP_BIN") or Path(__file__).resolve().parents[2] / "build" / "quelp").resolve())

# Noise every WebKit process prints on a headless machine.
_NOISE = ("portal", "pw.conf", "dbus-daemon", "RealtimeKit", "atspi", "SpiRegistry", "fd limit",
          "max threads", "Gtk-WARNING", "libEGL", "MESA")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def listens_on(pid, port):
    """Whether process `pid` itself holds a listening TCP socket on `port`. A port
    found free can be taken by another test before our server binds it; a connection
    to it then reaches that other server, which may never answer."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with contextlib.suppress(OSError), open(table) as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    inodes.add(f"socket:[{fields[9]}]")
    if not inodes:
        return False
    with contextlib.suppress(OSError):
        for fd in os.listdir(f"/proc/{pid}/fd"):
            with contextlib.suppress(OSError):
                if os.readlink(f"/proc/{pid}/fd/{fd}") in inodes:
                    return True
    return False


def wait_unchanged(read, quiet, timeout=20, what="condition"):
    """Waits until `read()` has answered the same for `quiet` seconds; answers that."""
    last = {"value": object(), "since": time.monotonic()}

    def settled():
        value = read()
        if value != last["value"]:
            last.update(value=value, since=time.monotonic())
        return time.monotonic() - last["since"] >= quiet

    wait_until(settled, timeout=timeout, what=what)
    return last["value"]


def descendants(pid):
    """The pids of the processes below `pid`, children first."""
    parents = {}
    for p in Path("/proc").iterdir():
        if p.name.isdigit():
            with contextlib.suppress(OSError, ValueError, IndexError):
                parents.setdefault(int((p / "stat").read_text().rsplit(")", 1)[1].split()[1]), []).append(int(p.name))
    out, todo = [], [pid]
    while todo:
        for child in parents.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def wait_until(predicate, timeout=10.0, interval=0.05, what="condition"):
    end = time.monotonic() + timeout * WAIT_SCALE
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > end:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(interval)


class Desktop:
    """Everything one test needs; `close()` ends all of it."""

    def __init__(self, root: Path, alsa: str = "null", screen: str = "1280x800"):
        """`screen`: the size of the X screen, "WIDTHxHEIGHT"."""
        self.root = Path(root)
        self.screen = screen
        self.home = self.root / "home"
        for d in ("home", "home/.config", "home/.local/share", "home/.cache", "run", "audio"):
            (self.root / d).mkdir(parents=True, exist_ok=True)
        os.chmod(self.root / "run", 0o700)
        self.audio_out = self.root / "audio" / "out.raw"
        self.audio_in = self.root / "audio" / "in.raw"
        self._procs = []
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_DATA_HOME": str(self.home / ".local/share"),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            "XDG_RUNTIME_DIR": str(self.root / "run"),
            "LANG": "C.UTF-8",
            "NO_AT_BRIDGE": "1",
        }
        self.set_alsa(alsa)
        self._start_x()
        self._start_bus()
        self._start_wm()

    # ---- the desktop ----
    def _start_x(self):
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", f"{self.screen}x24", "-nolisten", "tcp", "-noreset"],
            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            raise RuntimeError("Xvfb did not start")
        self.env["DISPLAY"] = f":{number}"
        self._procs.append(self.xvfb)

    def _start_bus(self):
        bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=1"],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=self.env, text=True)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        self._procs.append(bus)

    def _start_wm(self):
        wm = subprocess.Popen(["openbox", "--sm-disable"], env=self.env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._procs.append(wm)
        wait_until(lambda: self.run(["wmctrl", "-m"]).returncode == 0, what="the window manager")

    def set_alsa(self, kind: str):
        """null: discards the sound; file: raw samples appended to `audio_out` (S16_LE, 48 kHz, stereo
        through plug) and the visualiser's loopback capture reading `audio_in`; none: no default
        device at all."""
        conf = self.root / "alsa.conf"
        if kind == "null":
            text = "pcm.!default { type null }\nctl.!default { type hw card 0 }\n"
        elif kind.startswith("file"):
            # "file" or "file:FORMAT:RATE:CHANNELS" for the on-disk format. Every track opens a
            # stream of its own and the file plugin starts its file afresh on each (it has no
            # append mode: without truncation it writes over the start), so the samples go
            # through an appending pipe. A web process started while a stream is open
            # inherits that pipe, and closing the stream then waits for it: open the windows
            # a test needs before its first track.
            parts = kind.split(":")
            fmt, rate, ch = (parts[1:4] if len(parts) == 4 else ("S16_LE", "48000", "2"))
            text = (f'pcm.quelp_file {{ type file slave.pcm "null" file "|cat >> \'{self.audio_out}\'" '
                    f'format "raw" }}\n'
                    f'pcm.!default {{ type plug slave {{ pcm "quelp_file" format {fmt} rate {rate} channels {ch} }} }}\n'
                    f'pcm.quelp_loopback {{ type plug slave {{ pcm {{ type file slave.pcm "null" file "/dev/null" '
                    f'infile "{self.audio_in}" format "raw" }} format {fmt} rate {rate} channels {ch} }} }}\n')
        elif kind == "none":
            text = "pcm.!default { type hw card 7 device 0 }\n"
        else:
            raise ValueError(kind)
        conf.write_text(text)
        self.env["ALSA_CONFIG_PATH"] = f"/usr/share/alsa/alsa.conf:{conf}"

    def run(self, args, **kw):
        return subprocess.run(args, env=self.env, capture_output=True, text=True, timeout=kw.pop("timeout", 30), **kw)

    # ---- files of the program ----
    @property
    def config_dir(self):
        return self.home / ".config" / "dev.norvane.quelp"

    @property
    def data_dir(self):
        return self.home / ".local/share" / "dev.norvane.quelp"

    @property
    def log_file(self):
        return self.data_dir / "logs" / "quelp.log"

    def log_text(self):
        try:
            return self.log_file.read_text(errors="replace")
        except FileNotFoundError:
            return ""

    def state(self):
        return json.loads((self.config_dir / "state.json").read_text())

    # ---- the program ----
    def spawn(self, *args, cwd=None, extra_env=None):
        """Starts quelp directly (single instance over this desktop's bus)."""
        env = dict(self.env, **(extra_env or {}))
        out = open(self.root / f"quelp-{len(self._procs)}.log", "w")
        p = subprocess.Popen([QUELP, *args], env=env, cwd=cwd or str(self.root), stdout=out, stderr=subprocess.STDOUT)
        self._procs.append(p)
        return p

    def driver(self, *args, extra_env=None, binary=None) -> Session:
        """Starts WebKitWebDriver and the program under automation; answers the session.
        `binary`: what WebKitWebDriver starts instead of the program (a wrapper that
        ends by running it with the arguments it was given)."""
        env = dict(self.env, **(extra_env or {}))
        log = self.root / "webdriver.log"
        for attempt in range(5):
            port = free_port()
            wd = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=env, stdout=open(log, "w"),
                                  stderr=subprocess.STDOUT)
            self._procs.append(wd)
            # Up when it listens itself; gone when the port was taken meanwhile.
            wait_until(lambda: wd.poll() is not None or listens_on(wd.pid, port), what="WebKitWebDriver")
            if wd.poll() is not None:
                continue
            # A start on a busy machine (twice as many tests as cores) can take well over
            # the few seconds it takes alone; these limits only end a start that hangs.
            s = self._session(wd, port, str(binary or QUELP), ["--automation", *args], log)
            if s is not None:
                break
        else:
            raise RuntimeError("WebKitWebDriver could not start a session: " + log.read_text(errors="replace"))
        self._sessions = getattr(self, "_sessions", []) + [s]
        s.wait_for("return document.getElementById('app')?.dataset.ready === 'true'", timeout=90)
        return s

    # Two WebKitWebDrivers of parallel tests can choose one inspector port. The
    # program that comes second cannot open it, and its driver then talks to the
    # first one's program, which refuses the session its own driver asks for. Both
    # starts are given up and made again.
    _CROSSED = ("Failed to start remote inspector server", "already has an active automation session")

    def _session(self, wd, port, binary, args, log):
        """The session, or None when its program and another test's met on one
        inspector port (see above). That WebKitWebDriver and what it started end."""
        result = {}

        def create():
            try:
                result["session"] = Session(port, binary, args, timeout=120)
            except Exception as e:  # noqa: BLE001 - handed to the caller below
                result["error"] = e

        def crossed():
            text = log.read_text(errors="replace")
            return any(m in text for m in self._CROSSED)

        def own_program_inspected():
            # The program this driver started holds the inspector port it was given.
            for pid in descendants(wd.pid):
                with contextlib.suppress(OSError):
                    if Path(os.readlink(f"/proc/{pid}/exe")).name != Path(QUELP).name:
                        continue
                    env = Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
                    given = [e.rsplit(b":", 1)[-1] for e in env if e.startswith(b"WEBKIT_INSPECTOR_SERVER=")]
                    if given and given[0].isdigit() and listens_on(pid, int(given[0])):
                        return True
            return False

        t = threading.Thread(target=create, daemon=True)
        t.start()
        while t.is_alive() and not crossed():
            t.join(0.2)
        if not crossed() and "error" in result:
            raise result["error"]
        # A session can be made in the other test's program before ours, started on
        # a busy machine, finds its port taken.
        if not crossed() and "session" in result:
            wait_until(lambda: crossed() or own_program_inspected(), timeout=60, what="the program's inspector")
        if crossed():
            for pid in descendants(wd.pid) + [wd.pid]:
                with contextlib.suppress(ProcessLookupError):
                    os.kill(pid, signal.SIGKILL)
            wd.wait()
            t.join(30)
            return None
        return result["session"]

    def windows(self, name):
        """X window ids whose title is exactly `name`."""
        r = self.run(["xdotool", "search", "--onlyvisible", "--name", f"^{name}$"])
        return r.stdout.split()

    def close_window(self, name):
        """Asks the window manager to close the window, as the user would."""
        return self.run(["wmctrl", "-c", name]).returncode == 0

    def close(self):
        for s in getattr(self, "_sessions", []):
            s.close()
        for p in reversed(self._procs):
            if p.poll() is None:
                with contextlib.suppress(ProcessLookupError):
                    p.send_signal(signal.SIGTERM)
                try:
                    p.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        # What outlived its parent (a web process of a player that was killed) still
        # carries this desktop's private runtime folder in its environment: end those by
        # pid, and nothing of another desktop.
        for pid in self.leftover_pids():
            with contextlib.suppress(ProcessLookupError, PermissionError):
                os.kill(pid, signal.SIGKILL)

    def started_pids(self):
        """The pids of the processes this desktop started itself (the X server, the bus,
        the window manager, WebKitWebDriver, players spawned directly)."""
        return {p.pid for p in self._procs}

    def leftover_pids(self):
        """Live processes started on this desktop, found by its own runtime folder."""
        mark = b"XDG_RUNTIME_DIR=" + str(self.root / "run").encode()
        out = []
        for p in Path("/proc").iterdir():
            if p.name.isdigit() and int(p.name) != os.getpid():
                try:
                    environ = (p / "environ").read_bytes()
                except OSError:
                    continue
                if mark in environ.split(b"\0"):
                    out.append(int(p.name))
        return out


class FakeService:
    """A fake outside service from tools/, started for one test: it prints one JSON
    line (its port and whatever else it made) once it listens, answers by the rules
    in `root`/script.json and logs each request to `root`/requests.log."""

    def __init__(self, tool, root: Path, *args):
        self.root = root
        root.mkdir(parents=True, exist_ok=True)
        self.proc = subprocess.Popen([sys.executable, str(tool), "serve", *args], stdout=subprocess.PIPE, text=True)
        self.info = json.loads(self.proc.stdout.readline())

    def script(self, rules):
        (self.root / "script.json").write_text(json.dumps(rules))

    def requests(self):
        log = self.root / "requests.log"
        return log.read_text().splitlines() if log.exists() else []

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)


# The build's helper programs (tests/drag_source).
BUILD = Path(os.environ.get("QUELP_BUILD") or Path(__file__).resolve().parents[2] / "build")


def window_geometry(desktop, wid):
    """The X window's position and size, as xdotool reads them."""
    out = desktop.run(["xdotool", "getwindowgeometry", "--shell", wid]).stdout
    v = dict(line.split("=", 1) for line in out.split())
    return int(v["X"]), int(v["Y"]), int(v["WIDTH"]), int(v["HEIGHT"])


def drag_source(desktop, uris):
    """Starts `tests/drag_source` offering `uris`; answers the point to press in it."""
    p = subprocess.Popen([str(BUILD / "tests" / "drag_source"), "40", "40", *uris], env=desktop.env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    desktop._procs.append(p)
    wid = wait_until(lambda: desktop.windows("drag-source"), what="the drag source")[0]
    wait_until(lambda: window_geometry(desktop, wid)[2] >= 100, what="the drag source's size")
    x, y, w, h = window_geometry(desktop, wid)
    return x + w // 2, y + h // 2


def drag(desktop, src, dst, *, back_to=None):
    """A real drag from `src` to `dst` (screen points), paced as a hand moves; with
    `back_to` it goes on to there before the button is let go."""
    desktop.run(["xdotool", "mousemove", str(src[0]), str(src[1])])
    time.sleep(0.2)
    desktop.run(["xdotool", "mousedown", "1"])
    time.sleep(0.2)
    steps = 25
    for i in range(1, steps + 1):
        x = src[0] + (dst[0] - src[0]) * i // steps
        y = src[1] + (dst[1] - src[1]) * i // steps
        desktop.run(["xdotool", "mousemove", str(x), str(y)])
        time.sleep(0.03)
    time.sleep(0.3)
    if back_to:
        for i in range(1, 11):
            x = dst[0] + (back_to[0] - dst[0]) * i // 10
            y = dst[1] + (back_to[1] - dst[1]) * i // 10
            desktop.run(["xdotool", "mousemove", str(x), str(y)])
            time.sleep(0.03)
        time.sleep(0.3)
    desktop.run(["xdotool", "mouseup", "1"])


def noise_free(text: str) -> str:
    return "\n".join(l for l in text.splitlines() if not any(n in l for n in _NOISE))


def generate_tone(path, seconds=2.0, freq=440, rate=48000, channels=2, codec=None, extra=()):
    """A sine fixture made by ffmpeg."""
    args = ["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
            f"sine=frequency={freq}:sample_rate={rate}:duration={seconds}", "-ac", str(channels)]
    if codec:
        args += ["-c:a", codec]
    args += list(extra) + [str(path)]
    subprocess.run(args, check=True, timeout=60)
    return Path(path)
