"""A small WebDriver client (W3C protocol over HTTP) for WebKitWebDriver."""
import json
import os
import time
import urllib.error
import urllib.request

ELEMENT = "element-6066-11e4-a52e-4f735466cecf"

# Every wait for a condition gets this many times the limit its test names: the
# limits are what a quiet machine needs, and a busy one (twice as many tests as
# cores, or two cores for the whole suite) takes longer for the same result. A
# condition that never comes still fails, only later.
WAIT_SCALE = float(os.environ.get("QUELP_E2E_WAIT_SCALE", "3"))


class WebDriverError(RuntimeError):
    pass


class Session:
    def __init__(self, port, binary, args, timeout=30):
        self.base = f"http://127.0.0.1:{port}"
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": list(args)}}}}
        value = self._request("POST", "/session", caps, timeout=timeout)
        self.id = value["sessionId"]

    def _request(self, method, path, body=None, timeout=30):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as r:
                payload = json.loads(r.read() or b"null")
        except urllib.error.HTTPError as e:
            raise WebDriverError(f"{method} {path}: {e.code} {e.read().decode(errors='replace')}") from None
        return payload.get("value") if isinstance(payload, dict) else payload

    def cmd(self, method, path, body=None, timeout=30):
        return self._request(method, f"/session/{self.id}{path}", body, timeout)

    # ---- scripts ----
    def execute(self, script, *args):
        return self.cmd("POST", "/execute/sync", {"script": script, "args": list(args)})

    def execute_async(self, script, *args, timeout=30):
        """`script` gets the callback as its last argument, and `timeout` seconds to call it."""
        # The session's own script limit (30 s unless set) would end a longer script first.
        if getattr(self, "_script_limit", 30) != timeout:
            self.cmd("POST", "/timeouts", {"script": int(timeout * 1000)})
            self._script_limit = timeout
        return self.cmd("POST", "/execute/async", {"script": script, "args": list(args)}, timeout=timeout + 30)

    def invoke(self, command, args=None, timeout=30):
        """Calls a command through the page's shell API; returns (ok, value_or_error)."""
        return self.execute_async(
            "const [c, a, done] = arguments;"
            "window.quelp.invoke(c, a).then(v => done([true, v]), e => done([false, String(e)]));",
            command, args or {}, timeout=timeout)

    def wait_for(self, script, *args, timeout=10.0, interval=0.05):
        end = time.monotonic() + timeout * WAIT_SCALE
        while True:
            try:
                value = self.execute(script, *args)
            except WebDriverError as e:
                # A page still loading into a new window cannot answer yet.
                if "Could not parse script result" not in str(e):
                    raise
                value = None
            if value:
                return value
            if time.monotonic() > end:
                raise TimeoutError(f"timed out waiting for: {script}")
            time.sleep(interval)

    # ---- windows ----
    def handles(self):
        return self.cmd("GET", "/window/handles")

    def switch_to(self, handle):
        self.cmd("POST", "/window", {"handle": handle})

    def switch_to_label(self, label, timeout=10.0):
        end = time.monotonic() + timeout * WAIT_SCALE
        while True:
            for h in self.handles():
                self.switch_to(h)
                try:
                    if self.execute("return document.getElementById('app')?.dataset.window") == label:
                        return h
                except WebDriverError:
                    pass
            if time.monotonic() > end:
                raise TimeoutError(f"no window {label}")
            time.sleep(0.1)

    # Without accelerated compositing WebKit answers a snapshot only with the next
    # paint, which a still page never makes: a pixel of near-black flips every
    # frame for a moment so that one comes.
    _PAINT_SOON = """
      let e = document.getElementById('webdriver-paint-soon');
      if (!e) {
        e = document.createElement('div');
        e.id = 'webdriver-paint-soon';
        e.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;opacity:0.004;pointer-events:none;z-index:2147483647';
        document.documentElement.appendChild(e);
      }
      e.dataset.until = String(performance.now() + 3000);
      if (e.dataset.running === '1') return;
      e.dataset.running = '1';
      let odd = false;
      const tick = () => {
        if (performance.now() > Number(e.dataset.until)) { e.remove(); return; }
        odd = !odd;
        e.style.background = odd ? '#000' : '#010101';
        requestAnimationFrame(tick);
      };
      requestAnimationFrame(tick);
    """

    def screenshot_png(self):
        """The current window as PNG bytes."""
        import base64
        self.execute(self._PAINT_SOON)
        return base64.b64decode(self.cmd("GET", "/screenshot"))

    def screenshot(self, path):
        with open(path, "wb") as f:
            f.write(self.screenshot_png())

    def find(self, css):
        return self.cmd("POST", "/element", {"using": "css selector", "value": css})[ELEMENT]

    def click(self, css):
        self.cmd("POST", f"/element/{self.find(css)}/click", {})

    def text(self, css):
        return self.cmd("GET", f"/element/{self.find(css)}/text")

    def keys(self, actions):
        self.cmd("POST", "/actions", {"actions": actions})

    def close(self):
        try:
            self._request("DELETE", f"/session/{self.id}", timeout=10)
        except Exception:
            pass
