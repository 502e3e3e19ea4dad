#!/usr/bin/env python3
"""A stand-in for the maker's catalogue server, for tests only.

serve:   HTTPS on 127.0.0.1 with a port the system picks and a certificate made
         for this run. Files come from ROOT/www (URL path = file path below it).
         Prints one JSON line {"port": N, "ca": "<certificate file>"} once ready.
         Every request is appended to ROOT/requests.log as "GET /path".
         ROOT/script.json, read at each request, changes the reply of a path:
           {"/files/quelp/plugins/x.json": {"status": 404}}
           {"...": {"content_length": 99999}}   a lying header (body as it is)
           {"...": {"truncate": 100}}           true length announced, 100 bytes sent
           {"...": {"stall": true}}             headers, then nothing until the client goes
           {"...": {"delay": 2.5}}              the reply, after that many seconds
           {"...": {"redirect": "https://..."}} a 302 to that address
keygen:  makes an Ed25519 key ROOT/key.pem and prints its public key (base64).
publish: signs a package with ROOT/key.pem and writes it and its catalogue file
         under ROOT/www/files/quelp/plugins/.
"""
import argparse
import base64
import hashlib
import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time

PLUGINS = "files/quelp/plugins"


def make_cert(root):
    cert, key = os.path.join(root, "cert.pem"), os.path.join(root, "cert-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1",
                    "-addext", "subjectAltName=IP:127.0.0.1"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def serve(root):
    log_lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        def log_message(self, *args):
            pass

        def do_GET(self):
            with log_lock, open(os.path.join(root, "requests.log"), "a") as log:
                log.write("GET %s\n" % self.path)
            script = {}
            try:
                with open(os.path.join(root, "script.json")) as f:
                    script = json.load(f)
            except (OSError, ValueError):
                pass
            rule = script.get(self.path, {})
            time.sleep(rule.get("delay", 0))
            if "redirect" in rule:
                self.send_response(302)
                self.send_header("Location", rule["redirect"])
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            path = os.path.normpath(os.path.join(root, "www", self.path.split("?")[0].lstrip("/")))
            if not path.startswith(os.path.join(root, "www") + os.sep) or not os.path.isfile(path):
                status, body = 404, b"not found"
            else:
                status = 200
                with open(path, "rb") as f:
                    body = f.read()
            status = rule.get("status", status)
            self.send_response(status)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(rule.get("content_length", len(body))))
            self.end_headers()
            if rule.get("stall"):
                end = time.time() + 300
                while time.time() < end:
                    time.sleep(0.2)
                return
            if "truncate" in rule:
                body = body[: rule["truncate"]]
            try:
                self.wfile.write(body)
            except OSError:
                pass

    cert, key = make_cert(root)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(json.dumps({"port": server.server_address[1], "ca": cert}), flush=True)
    server.serve_forever()


def keygen(root):
    key = os.path.join(root, "key.pem")
    subprocess.run(["openssl", "genpkey", "-algorithm", "ed25519", "-out", key], check=True,
                   stdout=subprocess.DEVNULL)
    der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"], check=True,
                         capture_output=True).stdout
    print(base64.b64encode(der[-32:]).decode())


def publish(root, plugin_id, package, file_name, platform):
    out = os.path.join(root, "www", PLUGINS)
    os.makedirs(out, exist_ok=True)
    target = os.path.join(out, file_name)
    with open(package, "rb") as src, open(target, "wb") as dst:
        data = src.read()
        dst.write(data)
    sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", os.path.join(root, "key.pem"), "-rawin",
                          "-in", target], check=True, capture_output=True).stdout
    index = {"id": plugin_id, "packages": {platform: {
        "file": file_name, "sha256": hashlib.sha256(data).hexdigest(),
        "signature": base64.b64encode(sig).decode()}}}
    with open(os.path.join(out, plugin_id + ".json"), "w") as f:
        json.dump(index, f)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("command", choices=["serve", "keygen", "publish"])
    p.add_argument("--root", required=True)
    p.add_argument("--id")
    p.add_argument("--package")
    p.add_argument("--file")
    p.add_argument("--platform", default="any")
    a = p.parse_args()
    root = os.path.abspath(a.root)
    os.makedirs(root, exist_ok=True)
    if a.command == "serve":
        serve(root)
    elif a.command == "keygen":
        keygen(root)
    else:
        publish(root, a.id, a.package, a.file or os.path.basename(a.package), a.platform)


if __name__ == "__main__":
    sys.exit(main())
