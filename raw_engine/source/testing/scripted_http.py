#!/usr/bin/python3
"""A small HTTP server for the HTTP source's tests: serves the files of one folder with
byte ranges and misbehaves on purpose when the path asks for it.

Usage: scripted_http.py DOCROOT
Binds 127.0.0.1 on a port the system picks and prints "PORT <n>" on its first line.

Paths are /<mode>/<file>; modes:
  ok        HEAD and ranged GET as a well-behaved server
  head404   HEAD answers 404, GET as ok
  nolength  HEAD and GET answers carry no Content-Length (the GET body ends at close)
  short     206 answers hold at most half the bytes asked for (Content-Range says so)
  truncated 206 answers promise the whole range but the connection ends half way
  ignore    every GET answers 200 with the whole file, ranges ignored
  loop      every request is redirected to itself
  hop<N>    redirected N times before it is served as ok (hop3/file, hop2/file, ...)
  auth      needs Basic auth user "alice" password "s3cret"
  toftp     redirected to an ftp:// address
  badrange  206 answers name another start in Content-Range than the one asked for
  elsewhere redirected to the same server under the name "localhost", mode auth
/__stats answers "<GET count> <HEAD count>" and /__reset sets both to 0.
"""
import base64
import os
import re
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DOCROOT = os.path.abspath(sys.argv[1])
LOCK = threading.Lock()
COUNTS = {"GET": 0, "HEAD": 0}
RANGE_RE = re.compile(r"^bytes=(\d+)-(\d*)$")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _plain(self, code, text, extra=None):
        body = text.encode()
        self.send_response(code)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _split(self):
        parts = self.path.split("?")[0].lstrip("/").split("/", 1)
        if len(parts) != 2 or "/" in parts[1] or parts[1] in ("", ".", ".."):
            return None, None
        return parts[0], os.path.join(DOCROOT, parts[1])

    def do_HEAD(self):
        self._serve()

    def do_GET(self):
        self._serve()

    def _serve(self):
        if self.path == "/__stats":
            with LOCK:
                return self._plain(200, "%d %d" % (COUNTS["GET"], COUNTS["HEAD"]))
        if self.path == "/__reset":
            with LOCK:
                COUNTS["GET"] = COUNTS["HEAD"] = 0
            return self._plain(200, "ok")
        with LOCK:
            COUNTS[self.command] += 1
        mode, path = self._split()
        if mode is None or not os.path.isfile(path):
            return self._plain(404, "not found")
        name = os.path.basename(path)
        if mode == "loop":
            return self._plain(302, "again", {"Location": self.path})
        if mode == "elsewhere":
            target = "http://localhost:%d/auth/%s" % (self.server.server_address[1], name)
            return self._plain(302, "elsewhere", {"Location": target})
        if mode == "toftp":
            return self._plain(302, "elsewhere", {"Location": "ftp://127.0.0.1/" + name})
        m = re.match(r"^hop(\d+)$", mode)
        if m:
            n = int(m.group(1))
            target = "/ok/" + name if n <= 1 else "/hop%d/%s" % (n - 1, name)
            return self._plain(302, "hop", {"Location": target})
        if mode == "auth":
            want = "Basic " + base64.b64encode(b"alice:s3cret").decode()
            if self.headers.get("Authorization") != want:
                return self._plain(401, "who", {"WWW-Authenticate": 'Basic realm="t"'})
        if mode == "head404" and self.command == "HEAD":
            return self._plain(404, "no head")
        size = os.path.getsize(path)
        if self.command == "HEAD":
            self.send_response(200)
            if mode != "nolength":
                self.send_header("Content-Length", str(size))
            else:
                self.send_header("Connection", "close")
            self.send_header("Accept-Ranges", "bytes")
            self.end_headers()
            if mode == "nolength":
                self.close_connection = True
            return
        with open(path, "rb") as f:
            data = f.read()
        rng = self.headers.get("Range")
        m = RANGE_RE.match(rng or "")
        if mode == "ignore" or not m:
            return self._body(200, data, None, mode)
        start = int(m.group(1))
        end = int(m.group(2)) if m.group(2) else size - 1
        if start >= size:
            return self._plain(416, "out of range", {"Content-Range": "bytes */%d" % size})
        end = min(end, size - 1)
        chunk = data[start:end + 1]
        if mode == "short":
            chunk = chunk[: max(1, len(chunk) // 2)]
            end = start + len(chunk) - 1
        shown = start + 512 if mode == "badrange" else start
        crange = "bytes %d-%d/%d" % (shown, shown + len(chunk) - 1, size)
        return self._body(206, chunk, crange, mode)

    def _body(self, code, chunk, crange, mode):
        self.send_response(code)
        self.send_header("Content-Type", "application/octet-stream")
        if crange:
            self.send_header("Content-Range", crange)
        if mode == "nolength":
            self.send_header("Connection", "close")
        else:
            self.send_header("Content-Length", str(len(chunk)))
        self.end_headers()
        if mode == "truncated":
            self.wfile.write(chunk[: len(chunk) // 2])
            self.wfile.flush()
            self.close_connection = True
            return
        try:
            self.wfile.write(chunk)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True
        if mode == "nolength":
            self.close_connection = True


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
