#!/usr/bin/env python3
"""HEAD requests per second over keep-alive connections, pipelined.

wrk and ab -k wait for a body after a HEAD reply that carries a length; this
client counts a reply at the blank line that ends its headers.
Usage: head_load.py HOST PORT PATH SECONDS [HEADER...]   (CONNS=16, DEPTH=8)
"""
import os
import selectors
import socket
import sys
import time


def main():
    host, port, path, seconds = sys.argv[1], int(sys.argv[2]), sys.argv[3], float(sys.argv[4])
    extra = "".join(h + "\r\n" for h in sys.argv[5:])
    req = f"HEAD {path} HTTP/1.1\r\nHost: {host}:{port}\r\n{extra}\r\n".encode()
    conns, depth = int(os.environ.get("CONNS", 16)), int(os.environ.get("DEPTH", 8))
    sel = selectors.DefaultSelector()
    state = {}
    for _ in range(conns):
        s = socket.create_connection((host, port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(req * depth)
        s.setblocking(False)
        state[s] = b""
        sel.register(s, selectors.EVENT_READ)
    done = ok = 0
    end = time.monotonic() + seconds
    start = time.monotonic()
    while time.monotonic() < end:
        for key, _ in sel.select(timeout=1):
            s = key.fileobj
            data = s.recv(1 << 16)
            if not data:
                raise SystemExit("connection closed by the server")
            buf = state[s] + data
            cut = buf.rfind(b"\r\n\r\n")
            cut = cut + 4 if cut >= 0 else 0
            whole, state[s] = buf[:cut], buf[cut:]
            n = whole.count(b"\r\n\r\n")
            ok += whole.count(b"HTTP/1.1 200 ")
            done += n
            if n:
                s.sendall(req * n)
    took = time.monotonic() - start
    print(f"HEAD requests/s: {done / took:.0f}  ({done} in {took:.1f} s, {done - ok} not 200)")


if __name__ == "__main__":
    main()
