#!/usr/bin/env python3
"""The two ends of the install benchmark (bench/load/npm_install).

  npm_install.py serve PORT HOST COUNT DELAY_MS
      A registry of COUNT packages (bench-pkg-0 ...), each one version with a
      tarball of a few KiB and its real integrity. Every answer waits
      DELAY_MS first, as a registry across the internet does. Each request
      is written to standard output as it arrives ("GET PATH"), so the
      caller can count what reached the registry. It negotiates
      as the public registry: the abbreviated document for npm's install
      Accept, the full one otherwise, gzip when asked, an entity tag per
      form. Tarball links name http://HOST:PORT.

  npm_install.py install BASE COUNT [HOST=ADDR ...]
      Installs the COUNT packages the way npm does: 16 at a time, each the
      packument (install Accept, gzip) and then the tarball it links,
      checked against the packument's integrity, on kept-alive connections.
      HOST=ADDR sends requests for a link's HOST to ADDR instead (the direct
      run has no name service for the registry's name). Prints the wall
      time in seconds.
"""
import base64
import gzip
import hashlib
import http.client
import http.server
import json
import queue
import socketserver
import sys
import threading
import time
import urllib.parse

INSTALL_ACCEPT = "application/vnd.npm.install-v1+json; q=1.0, application/json; q=0.8, */*"
WORKERS = 16


def tarball(i):
    # Distinct, incompressible-ish bytes per package.
    seed = hashlib.sha256(b"bench-pkg-%d" % i).digest()
    out = bytearray()
    while len(out) < 4096 + (i % 7) * 1024:
        seed = hashlib.sha256(seed).digest()
        out += seed
    return bytes(out)


def serve(port, host, count, delay_ms):
    base = "http://%s:%d" % (host, port)
    log_lock = threading.Lock()
    docs, files = {}, {}
    for i in range(count):
        name = "bench-pkg-%d" % i
        body = tarball(i)
        path = "/%s/-/%s-1.0.0.tgz" % (name, name)
        files[path] = body
        integrity = "sha512-" + base64.b64encode(hashlib.sha512(body).digest()).decode()
        version = {"name": name, "version": "1.0.0", "description": "bench package %d" % i,
                   "readme": "x" * 2000, "dist": {"tarball": base + path, "integrity": integrity,
                                                    "shasum": hashlib.sha1(body).hexdigest()}}
        full = {"name": name, "dist-tags": {"latest": "1.0.0"}, "versions": {"1.0.0": version},
                "time": {"created": "2020-01-01T00:00:00.000Z", "modified": "2020-01-01T00:00:00.000Z",
                         "1.0.0": "2020-01-01T00:00:00.000Z"}}
        short_version = {k: version[k] for k in ("name", "version", "dist")}
        abbreviated = {"name": name, "modified": "2020-01-01T00:00:00.000Z", "dist-tags": {"latest": "1.0.0"},
                       "versions": {"1.0.0": short_version}}
        docs["/" + name] = (json.dumps(full).encode(), json.dumps(abbreviated).encode())

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"
        # The head and the body go out in two writes; with Nagle's algorithm
        # the body would wait for the client's delayed acknowledgement of the
        # head (40 ms on a kept-alive connection), which the public registry
        # never makes a client wait.
        disable_nagle_algorithm = True

        def log_message(self, *args):
            pass

        def do_GET(self):
            with log_lock:
                sys.stdout.write("GET %s\n" % self.path)
                sys.stdout.flush()
            time.sleep(delay_ms / 1000.0)
            path = urllib.parse.unquote(self.path)
            if path in files:
                return self.answer(files[path], "application/octet-stream", None)
            if path in docs:
                install = "application/vnd.npm.install-v1+json" in self.headers.get("Accept", "")
                body = docs[path][1 if install else 0]
                etag = '"%s"' % hashlib.sha1(body).hexdigest()[:20]
                if self.headers.get("If-None-Match") == etag:
                    self.send_response(304)
                    self.send_header("ETag", etag)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                ctype = "application/vnd.npm.install-v1+json" if install else "application/json"
                return self.answer(body, ctype, etag)
            self.answer(b'{"error":"Not found"}', "application/json", None, 404)

        def answer(self, body, ctype, etag, status=200):
            gz = "gzip" in self.headers.get("Accept-Encoding", "") and ctype.endswith("json")
            if gz:
                body = gzip.compress(body, 6)
            self.send_response(status)
            self.send_header("Content-Type", ctype)
            if gz:
                self.send_header("Content-Encoding", "gzip")
            if etag:
                self.send_header("ETag", etag)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

    class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
        daemon_threads = True
        request_queue_size = 256

    Server(("127.0.0.1", port), Handler).serve_forever()


class Connections:
    """One kept-alive connection per origin for a worker."""

    def __init__(self, redirects):
        self.redirects = redirects
        self.conns = {}

    def get(self, url, headers):
        u = urllib.parse.urlsplit(url)
        origin = u.netloc
        target = self.redirects.get(u.hostname, u.hostname) + ":" + str(u.port or 80)
        for attempt in range(2):
            conn = self.conns.get(origin)
            if conn is None:
                h, p = target.rsplit(":", 1)
                conn = self.conns[origin] = http.client.HTTPConnection(h, int(p), timeout=60)
            try:
                conn.request("GET", u.path or "/", headers=dict(headers, Host=origin))
                resp = conn.getresponse()
                body = resp.read()
                if resp.getheader("Content-Encoding") == "gzip":
                    body = gzip.decompress(body)
                return resp.status, body
            except (http.client.HTTPException, ConnectionError):
                conn.close()
                del self.conns[origin]
                if attempt:
                    raise
        raise RuntimeError("unreachable")


def install(base, count, redirects):
    names = queue.Queue()
    for i in range(count):
        names.put("bench-pkg-%d" % i)
    errors = []

    def worker():
        conns = Connections(redirects)
        while True:
            try:
                name = names.get_nowait()
            except queue.Empty:
                return
            try:
                status, body = conns.get(base + "/" + name, {"Accept": INSTALL_ACCEPT, "Accept-Encoding": "gzip"})
                if status != 200:
                    raise RuntimeError("packument %s: %d" % (name, status))
                dist = json.loads(body)["versions"]["1.0.0"]["dist"]
                status, tgz = conns.get(dist["tarball"], {"Accept": "*/*"})
                if status != 200:
                    raise RuntimeError("tarball %s: %d" % (name, status))
                want = dist["integrity"].split("-", 1)[1]
                if base64.b64encode(hashlib.sha512(tgz).digest()).decode() != want:
                    raise RuntimeError("tarball %s: integrity mismatch" % name)
            except Exception as e:  # noqa: BLE001 - reported and counted
                errors.append("%s: %s" % (name, e))

    start = time.monotonic()
    threads = [threading.Thread(target=worker) for _ in range(WORKERS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - start
    if errors:
        sys.stderr.write("%d failures, first: %s\n" % (len(errors), errors[0]))
        sys.exit(1)
    print("%.3f" % elapsed)


def main():
    if len(sys.argv) >= 6 and sys.argv[1] == "serve":
        serve(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5]))
    elif len(sys.argv) >= 4 and sys.argv[1] == "install":
        redirects = dict(a.split("=", 1) for a in sys.argv[4:])
        install(sys.argv[2].rstrip("/"), int(sys.argv[3]), redirects)
    else:
        sys.stderr.write(__doc__)
        sys.exit(2)


if __name__ == "__main__":
    main()
