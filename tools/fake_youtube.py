#!/usr/bin/env python3
"""A stand-in for the YouTube sign-in provider, the Data API and oEmbed, for tests only.

serve ROOT: plain HTTP on 127.0.0.1 with a port the system picks. Prints one JSON
line {"port": N} once ready. Every request is appended to ROOT/requests.log as
"GET /path?query" or "POST /token grant_type=...". ROOT/script.json, read at each
request, chooses the behaviour (every key optional):
  "auth":       "approve" | "deny" | "markup" | "bad_state" | "silent"
  "token":      "ok" | "invalid_grant" | "no_refresh" | "html500" | "hang" | "not_json" | "mistyped"
  "refresh":    "ok" | "invalid_grant"
  "expires_in": seconds of every access token (3599)
  "client_id":  the client the token endpoint expects ("test-client")
  "api":        "ok" | "403" | "hang" | "html" | "mistyped" | "truncated" | "huge"
  "channel":    the channel title ("Kanał testowy")
  "related":    related lists given, 0 to 2 (2)
  "list_pages", "lists_per_page": the account's playlists (1, 3)
  "items":      videos of every playlist (3)
  "oembed":     "ok" | "404" | "hang" | "long"
The token endpoint checks the form's key order, the redirect address, the client
and the PKCE S256 challenge; the Data API checks the Bearer token it issued.
"""
import base64
import hashlib
import http.server
import json
import os
import sys
import threading
import time
import urllib.parse

AUTH_KEYS = ["client_id", "redirect_uri", "response_type", "scope", "code_challenge",
             "code_challenge_method", "state", "access_type", "prompt"]
CODE_KEYS = ["code", "client_id", "client_secret", "redirect_uri", "grant_type", "code_verifier"]
REFRESH_KEYS = ["client_id", "client_secret", "refresh_token", "grant_type"]


def video_id(i):
    return "vid%08d" % i


def serve(root):
    lock = threading.Lock()
    codes = {}
    tokens = set()
    counter = [0]

    def script():
        try:
            with open(os.path.join(root, "script.json")) as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def log(line):
        with lock, open(os.path.join(root, "requests.log"), "a") as f:
            f.write(line + "\n")

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # Headers and body go out in separate writes: without this, a client that
        # keeps the connection waits for the delayed acknowledgement every time.
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def reply(self, status, body, ctype="application/json", headers=()):
            data = body if isinstance(body, bytes) else (
                body.encode() if isinstance(body, str) else json.dumps(body).encode())
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(data)))
            for k, v in headers:
                self.send_header(k, v)
            self.end_headers()
            self.wfile.write(data)

        def hang(self):
            time.sleep(120)

        def do_GET(self):
            log("GET %s" % self.path)
            s = script()
            url = urllib.parse.urlsplit(self.path)
            query = urllib.parse.parse_qsl(url.query, keep_blank_values=True)
            q = dict(query)
            if url.path == "/o/oauth2/v2/auth":
                return self.auth(s, query, q)
            if url.path == "/oembed":
                mode = s.get("oembed", "ok")
                if mode == "hang":
                    return self.hang()
                if mode == "404":
                    return self.reply(404, "Not Found", "text/plain")
                title = "T" * 100 if mode == "long" else "Tytuł z oEmbed"
                return self.reply(200, {"title": title, "type": "video"})
            if url.path.startswith("/youtube/v3/"):
                return self.api(s, url.path[len("/youtube/v3/"):], q)
            self.reply(404, "Not Found", "text/plain")

        def auth(self, s, query, q):
            if [k for k, _ in query] != AUTH_KEYS or q.get("code_challenge_method") != "S256":
                return self.reply(400, "bad authorization request", "text/plain")
            mode = s.get("auth", "approve")
            if mode == "silent":
                return self.reply(200, "<p>waiting</p>", "text/html")
            redirect, state = q["redirect_uri"], q["state"]
            if mode == "deny":
                target = redirect + "?error=access_denied&state=" + urllib.parse.quote(state)
            elif mode == "markup":
                target = redirect + "?error=" + urllib.parse.quote("<b>zły</b>") + "&state=" + urllib.parse.quote(state)
            else:
                with lock:
                    counter[0] += 1
                    code = "code-%d" % counter[0]
                    codes[code] = (q["code_challenge"], redirect, q["client_id"])
                if mode == "bad_state":
                    state = state[:-1] + ("A" if state[-1] != "A" else "B")
                target = redirect + "?code=" + code + "&state=" + urllib.parse.quote(state) + "&scope=x"
            self.reply(302, "", "text/plain", [("Location", target)])

        def do_POST(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(length).decode("utf-8", "replace")
            form = urllib.parse.parse_qsl(body, keep_blank_values=True)
            f = dict(form)
            log("POST %s grant_type=%s" % (self.path, f.get("grant_type", "")))
            s = script()
            if self.path != "/token":
                return self.reply(404, "Not Found", "text/plain")
            if self.headers.get("Content-Type") != "application/x-www-form-urlencoded":
                return self.reply(400, {"error": "invalid_request", "error_description": "content type"})
            mode = s.get("token", "ok")
            if mode == "hang":
                return self.hang()
            if mode == "html500":
                return self.reply(500, "<html><body>Server Error</body></html>", "text/html")
            client = s.get("client_id", "test-client")
            keys = [k for k, _ in form]
            grant = f.get("grant_type")
            if grant == "authorization_code":
                if keys != CODE_KEYS:
                    return self.reply(400, {"error": "invalid_request", "error_description": "form order"})
                with lock:
                    known = codes.pop(f["code"], None)
                if not known:
                    return self.reply(400, {"error": "invalid_grant", "error_description": "unknown code"})
                challenge, redirect, asked_client = known
                digest = base64.urlsafe_b64encode(hashlib.sha256(f["code_verifier"].encode()).digest()).rstrip(b"=")
                if digest.decode() != challenge:
                    return self.reply(400, {"error": "invalid_grant", "error_description": "PKCE verification failed"})
                if f["redirect_uri"] != redirect:
                    return self.reply(400, {"error": "redirect_uri_mismatch"})
                if f["client_id"] != client or asked_client != client:
                    return self.reply(401, {"error": "invalid_client"})
                if mode == "invalid_grant":
                    return self.reply(400, {"error": "invalid_grant", "error_description": "Bad Request"})
            elif grant == "refresh_token":
                if keys != REFRESH_KEYS:
                    return self.reply(400, {"error": "invalid_request", "error_description": "form order"})
                if s.get("refresh", "ok") == "invalid_grant" or not f["refresh_token"].startswith("rt-"):
                    return self.reply(400, {"error": "invalid_grant",
                                            "error_description": "Token has been expired or revoked."})
                if f["client_id"] != client:
                    return self.reply(401, {"error": "invalid_client"})
            else:
                return self.reply(400, {"error": "unsupported_grant_type"})
            if mode == "not_json":
                return self.reply(200, "<html>ok</html>", "text/html")
            with lock:
                counter[0] += 1
                access = "at-%d" % counter[0]
                tokens.add(access)
            answer = {"access_token": access, "expires_in": s.get("expires_in", 3599), "token_type": "Bearer"}
            if mode == "mistyped":
                answer = {"access_token": 12, "refresh_token": ["x"]}
            elif grant == "authorization_code" and mode != "no_refresh":
                answer["refresh_token"] = "rt-1"
            self.reply(200, answer)

        def api(self, s, name, q):
            auth = self.headers.get("Authorization", "")
            with lock:
                ok = auth.startswith("Bearer ") and auth[7:] in tokens
            if not ok:
                return self.reply(401, {"error": {"code": 401, "message": "Invalid Credentials"}})
            mode = s.get("api", "ok")
            if mode == "hang":
                return self.hang()
            if mode == "403":
                return self.reply(403, {"error": {"code": 403, "message": "quotaExceeded"}})
            if mode == "html":
                return self.reply(200, "<html>not json</html>", "text/html")
            if mode == "mistyped":
                return self.reply(200, {"items": {"id": 5}, "nextPageToken": 7, "pageInfo": {"totalResults": -3}})
            if mode == "truncated":
                self.send_response(200)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", "1000")
                self.end_headers()
                self.wfile.write(b'{"items": [')
                self.close_connection = True
                return
            if mode == "huge":
                return self.reply(200, '{"items": [], "pad": "' + "x" * (5 << 20) + '"}')
            page = int(q.get("pageToken", "p0")[1:])
            if name == "channels" and q.get("part") == "snippet":
                return self.reply(200, {"items": [{"snippet": {"title": s.get("channel", "Kanał testowy")}}]})
            if name == "channels":
                related = {}
                if s.get("related", 2) >= 1:
                    related["likes"] = "LLlikedlist01"
                if s.get("related", 2) >= 2:
                    related["uploads"] = "UUuploads0001"
                return self.reply(200, {"items": [{"contentDetails": {"relatedPlaylists": related}}]})
            if name == "playlists":
                pages, per = s.get("list_pages", 1), s.get("lists_per_page", 3)
                items = [{"id": "PLlist%03d_%03d" % (page, i), "snippet": {"title": "Lista %d.%d" % (page, i)},
                          "contentDetails": {"itemCount": i}} for i in range(per)]
                out = {"items": items, "pageInfo": {"totalResults": pages * per}}
                if page + 1 < pages:
                    out["nextPageToken"] = "p%d" % (page + 1)
                return self.reply(200, out)
            if name in ("playlistItems", "videos") and "id" not in q:
                total = s.get("items", 3)
                first = page * 50
                count = max(0, min(50, total - first))
                if name == "playlistItems":
                    items = [{"snippet": {"title": "Film %d" % i, "videoOwnerChannelTitle": "Autor"},
                              "contentDetails": {"videoId": video_id(i)}} for i in range(first, first + count)]
                else:
                    items = [{"id": video_id(i), "snippet": {"title": "Polubiony %d" % i, "channelTitle": "A"},
                              "contentDetails": {"duration": "PT%dS" % (i + 1)}} for i in range(first, first + count)]
                out = {"items": items, "pageInfo": {"totalResults": total}}
                if first + count < total:
                    out["nextPageToken"] = "p%d" % (page + 1)
                return self.reply(200, out)
            if name == "videos":
                ids = q["id"].split(",")
                items = [{"id": v, "contentDetails": {"duration": "PT%dS" % (int(v[3:]) + 1)}}
                         for v in ids if v.startswith("vid")]
                return self.reply(200, {"items": items})
            self.reply(404, {"error": {"code": 404}})

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True
        allow_reuse_address = True

    server = Server(("127.0.0.1", 0), Handler)
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    server.serve_forever()


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] != "serve":
        sys.exit("usage: fake_youtube.py serve ROOT")
    serve(sys.argv[2])
