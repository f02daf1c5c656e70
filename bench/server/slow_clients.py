"""Holds 1,000 connections that send one byte of a request head a second (reconnecting when the
server closes one) while 100 ordinary requests are timed; prints their latency and the server's
memory.

    python3 slow_clients.py <host> <port> <path> <server-pid>
"""
import http.client
import socket
import sys
import threading
import time

host, port, path, pid = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
SLOW = 1000
HEAD = f"GET /services HTTP/1.1\r\nHost: {host}\r\n".encode() + b"X-Slow: " + b"a" * 100000


def connect():
    s = socket.create_connection((host, port))
    s.setblocking(False)
    return [s, 0]


stop = threading.Event()
stats = {"reconnects": 0}
conns = [connect() for _ in range(SLOW)]


def trickle():
    while not stop.is_set():
        for c in conns:
            try:
                c[0].send(HEAD[c[1]:c[1] + 1])
                c[1] += 1
                # A closed connection shows when its end is readable.
                if c[0].recv(1, socket.MSG_PEEK) == b"":
                    raise ConnectionError
            except BlockingIOError:
                pass
            except OSError:
                c[0].close()
                c[:] = connect()
                stats["reconnects"] += 1
        stop.wait(1.0)


def memory():
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmHWM", "VmRSS"):
                fields[key] = int(value.split()[0]) / 1024
    return fields


thread = threading.Thread(target=trickle)
thread.start()
time.sleep(2)  # every slow connection has been accepted and has sent a few bytes
latencies = []
failures = 0
for i in range(100):
    start = time.monotonic()
    try:
        c = http.client.HTTPConnection(host, port, timeout=10)
        c.request("GET", path)
        r = c.getresponse()
        body = r.read()
        if r.status != 200 or len(body) == 0:
            failures += 1
        c.close()
    except OSError:
        failures += 1
    latencies.append((time.monotonic() - start) * 1000)
    time.sleep(0.05)
during = memory()
stop.set()
thread.join()
latencies.sort()
open_now = sum(1 for c in conns if c[0].fileno() >= 0)
print(f"slow connections held: {open_now}, reconnected after the server closed them: "
      f"{stats['reconnects']}")
print(f"100 requests: p50 {latencies[49]:.2f} ms, p99 {latencies[98]:.2f} ms, "
      f"max {latencies[99]:.2f} ms, failed {failures}")
print(f"server memory: peak (VmHWM) {during['VmHWM']:.1f} MiB, now (VmRSS) {during['VmRSS']:.1f} MiB")
for c in conns:
    c[0].close()
