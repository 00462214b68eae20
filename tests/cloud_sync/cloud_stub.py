"""A WebDAV-like server on 127.0.0.1 whose requests fail on purpose, for the
cloud upload tests. The first component of a request's path picks what it
does:

  ok/...              PUT stores the length it received, PROPFIND reports it
  chunk-refused/...   PUT reads 1 MiB of the body, answers 500 and hangs up
  chunk-stall/...     PUT never reads the body
  finish-refused/...  PUT reads the whole body, answers 507
  finish-stall/...    PUT reads the whole body, never answers
  stat-refused/...    PUT as ok, PROPFIND answers 500
  stat-stall/...      PUT as ok, PROPFIND never answers
  no-length/...       PUT as ok, PROPFIND reports no length
  wrong-length/...    PUT as ok, PROPFIND reports one byte more
  redirect/...        every request is sent to http://.../ok/...

MKCOL and DELETE always succeed. A path listed on a line of <dir>/present
holds an object before anything is uploaded: PROPFIND reports it with a
length of 7 until a PUT stores another. Every request is logged as
"METHOD path" to <dir>/requests.log before it is handled. Usage: cloud_stub.py <dir>; the port
is written to <dir>/port once the server listens.
"""

import http.server
import os
import socket
import sys
import threading
import time

STALL_SECONDS = 120
out_dir = sys.argv[1]
log_lock = threading.Lock()
lengths = {}


def log(line):
    with log_lock:
        with open(os.path.join(out_dir, "requests.log"), "a") as f:
            f.write(line + "\n")


def present():
    try:
        with open(os.path.join(out_dir, "present")) as f:
            return {line.strip() for line in f if line.strip()}
    except FileNotFoundError:
        return set()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def mode(self):
        parts = [p for p in self.path.split("/") if p]
        return parts[0] if parts else ""

    def answer(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def read_body(self, limit=None):
        left = int(self.headers.get("Content-Length", "0"))
        if limit is not None:
            left = min(left, limit)
        got = 0
        while left > 0:
            piece = self.rfile.read(min(left, 1 << 16))
            if not piece:
                break
            got += len(piece)
            left -= len(piece)
        return got

    def handle_any(self):
        log(f"{self.command} {self.path}")
        mode = self.mode()
        if mode == "redirect":
            target = self.path.replace("/redirect", "/ok", 1)
            port = self.server.server_address[1]
            self.read_body()
            self.answer(307, headers=[("Location", f"http://127.0.0.1:{port}{target}")])
            return
        if self.command == "PUT":
            self.put(mode)
        elif self.command == "PROPFIND":
            self.propfind(mode)
        else:
            self.read_body()
            self.answer(201 if self.command == "MKCOL" else 204)

    def put(self, mode):
        if mode == "chunk-stall":
            time.sleep(STALL_SECONDS)
            return
        if mode == "chunk-refused":
            self.read_body(limit=1 << 20)
            self.close_connection = True
            self.answer(500, headers=[("Connection", "close")])
            return
        got = self.read_body()
        if mode == "finish-stall":
            time.sleep(STALL_SECONDS)
            return
        if mode == "finish-refused":
            self.answer(507)
            return
        lengths[self.path] = got
        self.answer(201)

    def propfind(self, mode):
        self.read_body()
        if mode == "stat-stall":
            time.sleep(STALL_SECONDS)
            return
        if mode == "stat-refused":
            self.answer(500)
            return
        length = lengths.get(self.path)
        if length is None and self.path in present():
            length = 7
        if length is None:
            self.answer(404)
            return
        prop = ""
        if mode == "wrong-length":
            prop = f"<D:getcontentlength>{length + 1}</D:getcontentlength>"
        elif mode != "no-length":
            prop = f"<D:getcontentlength>{length}</D:getcontentlength>"
        body = (
            '<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:"><D:response>'
            f"<D:href>{self.path}</D:href><D:propstat><D:prop>{prop}</D:prop>"
            "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>"
        ).encode()
        self.answer(207, body, [("Content-Type", "application/xml; charset=utf-8")])

    do_PUT = do_PROPFIND = do_MKCOL = do_DELETE = do_GET = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def server_bind(self):
        # A small receive window, so a body that is not read stalls its
        # sender soon.
        self.socket.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 16)
        super().server_bind()


def main():
    server = Server(("127.0.0.1", 0), Handler)
    port_file = os.path.join(out_dir, "port")
    with open(port_file + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    os.replace(port_file + ".tmp", port_file)
    server.serve_forever()


if __name__ == "__main__":
    main()
