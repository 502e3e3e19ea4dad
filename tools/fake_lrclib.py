#!/usr/bin/env python3
"""A stand-in for the LRCLIB lyrics service, for tests only.

Plain HTTP on 127.0.0.1 with a port the system picks; prints one JSON line
{"port": N} once ready. Serves GET /api/get.

Every request is appended to ROOT/requests.log as one JSON line:
  {"path": "/api/get?...", "query": "<raw query>", "ua": "<User-Agent>",
   "arrived": <monotonic s>, "done": <monotonic s after the reply was sent>}
(monotonic: the system's CLOCK_MONOTONIC, which the tests read too), and, as soon
as it arrives, to ROOT/arrivals.log as {"track": "<raw track_name>", "arrived": <s>}
(for tests that act while a reply is still held back).

ROOT/script.json, read at each request, gives the reply by the raw value of
track_name (URL-encoded as sent), or "*" for any other:
  {"Song": {"status": 200, "body": "{...}", "headers": {"Retry-After": "7"},
            "delay": 0.5,          seconds before the reply
            "stall": true,         headers, then nothing until the client goes
            "silent": true,        no reply at all until the client goes
            "content_length": N,   a lying Content-Length (body as it is)
            "no_length": true}}    no Content-Length: the body ends with the connection
  "body_repeat": [text, count]     a body of text repeated count times
Without a rule the reply is 404.
"""
import argparse
import http.server
import json
import os
import sys
import threading
import time


def serve(root):
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def do_GET(self):
            arrived = time.monotonic()
            query = self.path.split("?", 1)[1] if "?" in self.path else ""
            script = {}
            try:
                with open(os.path.join(root, "script.json")) as f:
                    script = json.load(f)
            except (OSError, ValueError):
                pass
            track = ""
            for part in query.split("&"):
                if part.startswith("track_name="):
                    track = part[len("track_name="):]
            with log_lock, open(os.path.join(root, "arrivals.log"), "a") as log:
                log.write(json.dumps({"track": track, "arrived": arrived}) + "\n")
            rule = script.get(track, script.get("*", {"status": 404, "body": '{"message":"not found"}'}))
            try:
                self.reply(rule)
            except (BrokenPipeError, ConnectionResetError):
                pass
            record = {"path": self.path, "query": query, "ua": self.headers.get("User-Agent", ""),
                      "arrived": arrived, "done": time.monotonic()}
            with log_lock, open(os.path.join(root, "requests.log"), "a") as log:
                log.write(json.dumps(record) + "\n")

        def wait_for_client(self):
            self.connection.settimeout(60)
            try:
                while self.connection.recv(1024):
                    pass
            except OSError:
                pass

        def reply(self, rule):
            time.sleep(rule.get("delay", 0))
            if rule.get("silent"):
                self.wait_for_client()
                return
            if "body_repeat" in rule:
                text, count = rule["body_repeat"]
                body = (text * count).encode()
            else:
                body = rule.get("body", "").encode()
            self.send_response(rule.get("status", 200))
            self.send_header("Content-Type", "application/json")
            for k, v in rule.get("headers", {}).items():
                self.send_header(k, v)
            if rule.get("no_length"):
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(rule.get("content_length", len(body))))
            self.end_headers()
            if rule.get("stall"):
                self.wfile.flush()
                self.wait_for_client()
                return
            self.wfile.write(body)
            self.wfile.flush()

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    server.serve_forever()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", required=True)
    args = ap.parse_args()
    os.makedirs(args.root, exist_ok=True)
    serve(args.root)


if __name__ == "__main__":
    sys.exit(main())
