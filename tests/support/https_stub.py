"""An HTTPS server on 127.0.0.1 (Python standard library) that answers from
a table the test writes.

OUT/routes.json maps a path to a list of answers {"status", "body",
"delay"}; the n-th request of a path gets the n-th answer (the last one
repeats); a path not in the table answers 404. The table is read afresh on
every request. Every request is appended to OUT/requests.jsonl with its path
and headers. The port is written to OUT/port once the server listens.
"""
import argparse
import json
import os
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

counts = {}
lock = threading.Lock()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    args = p.parse_args()

    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_GET(self):
            with lock:
                with open(os.path.join(args.out, "requests.jsonl"), "a") as f:
                    f.write(json.dumps({"path": self.path, "headers": dict(self.headers.items())}) + "\n")
                n = counts.get(self.path, 0)
                counts[self.path] = n + 1
            try:
                with open(os.path.join(args.out, "routes.json")) as f:
                    routes = json.load(f)
            except OSError:
                routes = {}
            answers = routes.get(self.path) or [{"status": 404, "body": "not here"}]
            answer = answers[min(n, len(answers) - 1)]
            time.sleep(answer.get("delay", 0))
            body = answer.get("body", "").encode()
            try:
                self.send_response(answer.get("status", 200))
                self.send_header("Content-Type", answer.get("content_type", "application/json"))
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    with open(os.path.join(args.out, "port.part"), "w") as f:
        f.write(str(port))
    os.rename(os.path.join(args.out, "port.part"), os.path.join(args.out, "port"))
    server.serve_forever()


if __name__ == "__main__":
    main()
