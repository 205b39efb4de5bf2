#!/usr/bin/env python3
"""Holds N idle keep-alive connections open against a server and prints its RSS.

usage: idle_connections.py HOST PORT N COOKIE PATH PID

Each connection makes one request (so it is a live keep-alive connection that has
served traffic) and then stays open and idle while the RSS of PID is read.
"""
import socket
import sys


def rss_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def one_request(sock, host, path, cookie):
    sock.sendall(f"GET {path} HTTP/1.1\r\nHost: {host}\r\nCookie: {cookie}\r\n\r\n".encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed before the answer")
        data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1])
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value.strip())
    while len(body) < length:
        chunk = sock.recv(65536)
        if not chunk:
            raise ConnectionError("closed inside the body")
        body += chunk
    return status


def main():
    host, port, n, cookie, path, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5], int(sys.argv[6])
    # Warm up: one request so the server's lazily built state exists before "before".
    with socket.create_connection((host, port)) as s:
        one_request(s, host, path, cookie)
    before = rss_kb(pid)
    socks, failed = [], 0
    for _ in range(n):
        try:
            s = socket.create_connection((host, port))
            if one_request(s, host, path, cookie) != 200:
                failed += 1
            socks.append(s)
        except OSError:
            failed += 1
    after = rss_kb(pid)
    # Every connection must still be open: a closed one reads as EOF at once.
    alive = 0
    for s in socks:
        s.setblocking(False)
        try:
            alive += 0 if s.recv(1) == b"" else 1
        except BlockingIOError:
            alive += 1
        except OSError:
            pass
    print(f"idle keep-alive connections: {alive} of {n} open ({failed} failed)")
    print(f"gateway RSS before: {before / 1024:.1f} MB")
    print(f"gateway RSS after:  {after / 1024:.1f} MB")
    print(f"cost: {(after - before) / 1024:.1f} MB in total, {(after - before) * 1024 / max(alive, 1):.0f} bytes per connection")
    for s in socks:
        s.close()


if __name__ == "__main__":
    main()
