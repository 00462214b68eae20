"""A slow peer on 127.0.0.1: every connection it accepts gets the start of an
HTTP answer one byte every 0.3 s, so a client never sees its read stall and
never sees the answer end. Each accepted connection adds a line to
OUT/connections. The port is written to OUT/port once the server listens.

It stops by itself after --lifetime seconds (the test stops it sooner, by
its process id).
"""
import argparse
import os
import socket
import threading
import time

ANSWER = b"HTTP/1.1 207 Multi-Status\r\nContent-Type: application/xml\r\nX-Trickle: " + b"." * 4000


def trickle(conn, until):
    try:
        for byte in ANSWER:
            if time.monotonic() > until:
                break
            conn.sendall(bytes([byte]))
            time.sleep(0.3)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--out", required=True)
    p.add_argument("--lifetime", type=float, default=300.0)
    args = p.parse_args()
    until = time.monotonic() + args.lifetime

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(64)
    srv.settimeout(1.0)
    port_file = os.path.join(args.out, "port")
    with open(port_file + ".part", "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(port_file + ".part", port_file)

    while time.monotonic() < until:
        try:
            conn, _ = srv.accept()
        except socket.timeout:
            continue
        with open(os.path.join(args.out, "connections"), "a") as f:
            f.write("accepted\n")
        threading.Thread(target=trickle, args=(conn, until), daemon=True).start()


if __name__ == "__main__":
    main()
