#!/usr/bin/env python3
"""A registry that keeps nothing, for the floor of a push: it answers the
calls a push makes (blob HEAD 404, upload POST, PATCH, PUT, manifest PUT)
and reads every body into one reused buffer, so a push to it costs the
client alone. Not a registry: nothing can be pulled back.
Usage: registry_sink.py PORT
"""
import hashlib
import socket
import socketserver
import sys
import uuid


class Handler(socketserver.BaseRequestHandler):
    def setup(self):
        self.request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray(1 << 20)
        self.pending = b""

    def line(self):
        while b"\r\n" not in self.pending:
            data = self.request.recv(65536)
            if not data:
                return None
            self.pending += data
        line, _, self.pending = self.pending.partition(b"\r\n")
        return line.decode("latin-1")

    def body(self, headers, keep=False):
        kept = []
        if headers.get("transfer-encoding", "").lower() == "chunked":
            while True:
                size = int(self.line().split(";")[0], 16)
                kept.append(self.exactly(size, keep))
                self.line()
                if size == 0:
                    while self.line():
                        pass
                    return b"".join(kept)
        return self.exactly(int(headers.get("content-length", "0")), keep)

    def exactly(self, n, keep):
        kept = []
        take = min(n, len(self.pending))
        if keep:
            kept.append(self.pending[:take])
        self.pending = self.pending[take:]
        n -= take
        view = memoryview(self.buf)
        while n > 0:
            got = self.request.recv_into(view, min(n, len(self.buf)))
            if got == 0:
                raise ConnectionError("body cut short")
            if keep:
                kept.append(bytes(view[:got]))
            n -= got
        return b"".join(kept)

    def reply(self, status, headers=(), body=b"", head=False):
        text = {200: "OK", 201: "Created", 202: "Accepted", 404: "Not Found"}[status]
        head_only = head
        head = f"HTTP/1.1 {status} {text}\r\n" + "".join(f"{k}: {v}\r\n" for k, v in headers)
        head += f"Content-Length: {len(body)}\r\nDocker-Distribution-Api-Version: registry/2.0\r\n\r\n"
        self.request.sendall(head.encode() + (b"" if head_only else body))

    def handle(self):
        # A TLS hello (clients try HTTPS first): closed, so they fall back at once.
        first = self.request.recv(65536)
        if not first or first[0] == 0x16:
            return
        self.pending = first
        while True:
            start = self.line()
            if not start:
                return
            method, target, _ = start.split(" ", 2)
            headers = {}
            while True:
                h = self.line()
                if not h:
                    break
                k, _, v = h.partition(":")
                headers[k.strip().lower()] = v.strip()
            path = target.split("?")[0]
            data = self.body(headers, keep="/manifests/" in path)
            if path in ("/v2", "/v2/"):
                self.reply(200, [("Content-Type", "application/json")], b"{}")
            elif method == "POST" and path.endswith("/blobs/uploads/"):
                loc = path + str(uuid.uuid4())
                self.reply(202, [("Location", loc), ("Range", "0-0"), ("Docker-Upload-UUID", loc.rsplit("/", 1)[1])])
            elif method == "PATCH":
                self.reply(202, [("Location", path), ("Range", "0-%d" % max(len(data) - 1, 0))])
            elif method == "PUT" and "/blobs/uploads/" in path:
                digest = target.split("digest=", 1)[1].split("&")[0].replace("%3A", ":")
                name = path.split("/blobs/")[0]
                self.reply(201, [("Location", f"{name}/blobs/{digest}"), ("Docker-Content-Digest", digest)])
            elif method == "PUT" and "/manifests/" in path:
                digest = "sha256:" + hashlib.sha256(data).hexdigest()
                self.reply(201, [("Location", path), ("Docker-Content-Digest", digest)])
            else:
                self.reply(404, [("Content-Type", "application/json")], b'{"errors":[{"code":"BLOB_UNKNOWN"}]}',
                           method == "HEAD")
            if headers.get("connection", "").lower() == "close":
                return


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


Server(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
