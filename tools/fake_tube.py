#!/usr/bin/env python3
"""Stand-ins for the YouTube IFrame Player API, oEmbed and the video site, for tests only.

serve ROOT [CERT KEY]: plain HTTP on 127.0.0.1 (the IFrame API script at /iframe_api,
oEmbed at /oembed with CORS, /call where the stub logs each player call), and with a
certificate and key also HTTPS on 127.0.0.1 for the video site (/watch?v=ID).
Prints one JSON line {"port": N, "site_port": M} once both listen. Every request is
appended to ROOT/requests.log as "GET /path?query" ("CALL seq name [args]" for the
stub's calls, numbered in the order the page made them, and "EVENT kind value" for
the site page's video events).
ROOT/script.json, read at each request, chooses the behaviour (every key optional):
  "duration":  seconds every video lasts (3)
  "durations": {video id: seconds}
  "errors":    {video id: the error number the player reports on load}
  "playlists": {list id: [video ids]}; a list not named here never fills
  "oembed":    "ok" | "404" | "hang"
  "api_failures": the first N requests for /iframe_api answer 503 (the API cannot be fetched)
  "ad":        the site's #movie_player carries "ad-showing"
  "watch_link": the player shows a link to the video on the site (#watch-on-site, for a new tab)
  "top_link":  the player shows a link that would take the whole window to the site (#leave-page);
               a text names the path it goes to ("/left-the-page"; "/redirect?to=PATH" answers
               a redirect to PATH)
  "top_scripts": addresses the player offers buttons for (#top-0, #top-1, ...) that set the
               whole window's location to them when clicked; "blob" stands for an address
               of a page the player makes itself
"""
import http.server
import json
import os
import socketserver
import ssl
import struct
import sys
import threading
import time
import urllib.parse

STUB = r"""(() => {
  const SCRIPT = @SCRIPT@;
  const HOST = @HOST@;
  let seq = 0;
  // Each call goes out on a request of its own, so the number keeps their order.
  const log = (name, args) =>
    fetch(HOST + '/call?seq=' + (++seq) + '&name=' + encodeURIComponent(name) + '&args=' +
          encodeURIComponent(JSON.stringify(args)), { mode: 'no-cors' }).catch(() => {});
  function Player(element, options) {
    const ev = options.events || {};
    log('Player', [options.playerVars]);
    // Like the real player's link to the video on the site, which asks for a new tab.
    const box = typeof element === 'string' ? document.getElementById(element) : element;
    if (box && SCRIPT.watch_link) {
      const link = document.createElement('a');
      link.id = 'watch-on-site';
      link.target = '_blank';
      link.href = HOST + '/watch-on-site';
      link.textContent = 'Watch on the site';
      link.style.cssText = 'position:absolute;left:0;top:0;padding:8px;color:#fff';
      box.appendChild(link);
    }
    if (box && SCRIPT.top_link) {
      const link = document.createElement('a');
      link.id = 'leave-page';
      link.target = '_top';
      link.href = HOST + (typeof SCRIPT.top_link === 'string' ? SCRIPT.top_link : '/left-the-page');
      link.textContent = 'Leave';
      link.style.cssText = 'position:absolute;left:0;top:40px;padding:8px;color:#fff';
      box.appendChild(link);
    }
    (box ? SCRIPT.top_scripts || [] : []).forEach((address, i) => {
      const button = document.createElement('button');
      button.id = 'top-' + i;
      button.textContent = 'Away ' + i;
      button.style.cssText = 'position:absolute;left:0;top:' + (80 + 30 * i) + 'px';
      button.onclick = () => {
        top.location = address === 'blob'
          ? URL.createObjectURL(new Blob(['<p>made by the player</p>'], { type: 'text/html' }))
          : address;
      };
      box.appendChild(button);
    });
    let video = null, t = 0, since = null, volume = 100, playlist = null, endTimer = 0;
    const errorOf = (id) => (SCRIPT.errors || {})[id];
    const dur = () => (video ? ((SCRIPT.durations || {})[video] ?? SCRIPT.duration ?? 3) : 0);
    const now = () => (since === null ? t : Math.min(dur(), t + (Date.now() - since) / 1000));
    const state = (s) => ev.onStateChange && ev.onStateChange({ data: s, target: this });
    const run = () => {
      since = Date.now();
      state(1);
      clearTimeout(endTimer);
      endTimer = setTimeout(() => { t = dur(); since = null; state(0); }, Math.max(0, dur() - t) * 1000);
    };
    const halt = () => { t = now(); since = null; clearTimeout(endTimer); };
    this.loadVideoById = (id) => {
      log('loadVideoById', [id]);
      halt(); video = id; t = 0;
      if (errorOf(id) !== undefined) { setTimeout(() => ev.onError && ev.onError({ data: errorOf(id) }), 50); return; }
      run();
    };
    this.playVideo = () => {
      log('playVideo', []);
      if (!video || errorOf(video) !== undefined || since !== null) return;
      if (t >= dur()) t = 0;
      run();
    };
    this.pauseVideo = () => { log('pauseVideo', []); if (since !== null) { halt(); state(2); } };
    this.stopVideo = () => { log('stopVideo', []); halt(); t = 0; state(5); };
    this.seekTo = (s, allow) => {
      log('seekTo', [s, allow]);
      const playing = since !== null;
      halt(); t = Math.max(0, Math.min(dur(), s));
      if (playing) run();
    };
    this.setVolume = (v) => { log('setVolume', [v]); volume = v; };
    this.getVolume = () => volume;
    this.cuePlaylist = (o) => {
      log('cuePlaylist', [o]);
      playlist = null;
      const ids = (SCRIPT.playlists || {})[o && o.list];
      if (ids) setTimeout(() => { playlist = ids; }, 300);
    };
    this.getPlaylist = () => playlist;
    this.getCurrentTime = () => now();
    this.getDuration = () => dur();
    setTimeout(() => ev.onReady && ev.onReady({ target: this }), 100);
  }
  window.YT = { Player };
  setTimeout(() => window.onYouTubeIframeAPIReady && window.onYouTubeIframeAPIReady(), 0);
})();
"""

SITE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Fake video @ID@</title>
<style>body{margin:0;background:#111;color:#eee;font:14px sans-serif}
a{display:block;height:40px;line-height:40px;padding:0 6px;color:#9cf}
#off{background:#234}</style></head>
<body>
<a id="off" href="https://localhost:@PORT@/elsewhere">off the list</a>
<a id="file" href="file:///etc/hostname">a file</a>
<a id="scheme" href="quelp://skin?x=1">our scheme</a>
<a id="tab-on" target="_blank" href="/watch?v=vidNEWTAB01">a new tab on the site</a>
<a id="tab-off" target="_blank" href="https://localhost:@PORT@/elsewhere-tab">a new tab elsewhere</a>
<div id="movie_player" class="@AD@"><video class="html5-main-video" src="/media.wav" preload="auto"></video></div>
<iframe src="@OFF_FRAME@" width="10" height="10"></iframe>
<script>
  const v = document.querySelector('video');
  const tell = (kind, value) => fetch('/event?kind=' + kind + '&value=' + encodeURIComponent(value)).catch(() => {});
  v.addEventListener('volumechange', () => tell('volume', v.volume));
  v.addEventListener('seeked', () => tell('seeked', v.currentTime));
  v.addEventListener('play', () => tell('play', v.currentTime));
  v.addEventListener('pause', () => tell('pause', v.currentTime));
</script>
</body></html>
"""


def silence_wav(seconds=30, rate=8000):
    data = b"\0\0" * (seconds * rate)
    return (b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " +
            struct.pack("<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) + b"data" + struct.pack("<I", len(data)) + data)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(root, cert=None, key=None):
    lock = threading.Lock()
    media = silence_wav()

    def script():
        try:
            with open(os.path.join(root, "script.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def log(line):
        with lock, open(os.path.join(root, "requests.log"), "a") as f:
            f.write(line + "\n")

    ports = {}
    api_requests = [0]

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def reply(self, status, body, ctype="application/json", headers=()):
            data = body if isinstance(body, bytes) else (
                body.encode() if isinstance(body, str) else json.dumps(body).encode())
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            self.send_header("Cache-Control", "no-store")
            for k, v in headers:
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(data)

        def do_GET(self):
            url = urllib.parse.urlsplit(self.path)
            q = dict(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
            s = script()
            if url.path == "/call":
                log("CALL %s %s %s" % (q.get("seq", "0"), q.get("name", ""), q.get("args", "")))
                return self.reply(204, b"", "text/plain")
            if url.path == "/event":
                log("EVENT %s %s" % (q.get("kind", ""), q.get("value", "")))
                return self.reply(204, b"", "text/plain")
            log("GET %s" % self.path)
            if url.path == "/iframe_api":
                with lock:
                    api_requests[0] += 1
                    failing = api_requests[0] <= s.get("api_failures", 0)
                if failing:
                    return self.reply(503, "Service Unavailable", "text/plain")
                js = STUB.replace("@SCRIPT@", json.dumps(s)).replace(
                    "@HOST@", json.dumps("http://127.0.0.1:%d" % ports["http"]))
                return self.reply(200, js, "text/javascript")
            if url.path == "/oembed":
                mode = s.get("oembed", "ok")
                if mode == "hang":
                    time.sleep(120)
                    return
                cors = [("Access-Control-Allow-Origin", "*")]
                if mode == "404":
                    return self.reply(404, "Not Found", "text/plain", cors)
                vid = q.get("url", "").rsplit("/", 1)[-1]
                return self.reply(200, {"title": "Tytuł %s" % vid, "type": "video"}, headers=cors)
            if url.path == "/watch":
                vid = "".join(c for c in q.get("v", "") if c.isalnum() or c in "-_")
                page = (SITE.replace("@ID@", vid).replace("@PORT@", str(ports.get("site", 0)))
                        .replace("@AD@", "ad-showing" if s.get("ad") else "")
                        .replace("@OFF_FRAME@", "http://127.0.0.1:%d/framed" % ports["http"]))
                return self.reply(200, page, "text/html; charset=utf-8")
            if url.path == "/media.wav":
                return self.reply(200, media, "audio/wav")
            if url.path == "/redirect":
                return self.reply(302, b"", "text/plain", [("Location", q.get("to", "/"))])
            self.reply(404, "Not Found", "text/plain")

    http_server = Server(("127.0.0.1", 0), Handler)
    ports["http"] = http_server.server_address[1]
    servers = [http_server]
    if cert:
        site = Server(("127.0.0.1", 0), Handler)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        site.socket = ctx.wrap_socket(site.socket, server_side=True)
        ports["site"] = site.server_address[1]
        servers.append(site)
    for s in servers[1:]:
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print(json.dumps({"port": ports["http"], "site_port": ports.get("site")}), flush=True)
    http_server.serve_forever()


if __name__ == "__main__":
    if len(sys.argv) >= 3 and sys.argv[1] == "serve":
        serve(sys.argv[2], *(sys.argv[3:5] if len(sys.argv) >= 5 else ()))
    else:
        sys.exit("usage: fake_tube.py serve ROOT [CERT KEY]")
