#!/usr/bin/env python3
"""Opens CLIENTS /camera.mjpg streams on 127.0.0.1:PORT at once, reads them
for SECONDS and prints one JSON line: parts received (after a one-second
warm-up), and the delays from each picture's stamp (the producer's copy)
to the moment its part had arrived whole here, in milliseconds.

usage: mjpeg_clients.py PORT CLIENTS SECONDS
"""
import json
import selectors
import socket
import sys
import time


def main():
    port, clients, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    sel = selectors.DefaultSelector()
    buffers = {}
    for _ in range(clients):
        s = socket.create_connection(("127.0.0.1", port))
        s.sendall(b"GET /camera.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ)
        buffers[s] = bytearray()
    start = time.time()
    counting_from = start + 1.0
    end = counting_from + seconds
    parts, delays, refused = 0, [], 0
    while time.time() < end:
        for key, _ in sel.select(timeout=0.2):
            s = key.fileobj
            data = s.recv(1 << 20)
            now = time.time()
            if not data:
                sel.unregister(s)
                continue
            buf = buffers[s]
            buf += data
            if buf.startswith(b"HTTP/1.1 503"):
                refused += 1
                sel.unregister(s)
                continue
            while True:  # every whole part in the buffer
                at = buf.find(b"Content-Length: ")
                head_end = buf.find(b"\r\n\r\n", at)
                if at < 0 or head_end < 0:
                    break
                length = int(buf[at + 16:buf.find(b"\r\n", at)])
                if len(buf) < head_end + 4 + length:
                    break
                head = bytes(buf[at:head_end])
                stamp = float(head.split(b"X-Stamp: ")[1].split(b"\r\n")[0])
                del buf[:head_end + 4 + length]
                if now >= counting_from:
                    parts += 1
                    delays.append((now - stamp) * 1000.0)
    for s in buffers:
        s.close()
    delays.sort()
    pick = lambda q: round(delays[min(len(delays) - 1, int(q * len(delays)))], 3) if delays else None
    print(json.dumps({"clients": clients, "seconds": seconds, "parts": parts, "refused": refused,
                      "median_ms": pick(0.5), "p90_ms": pick(0.9), "max_ms": pick(1.0)}))


if __name__ == "__main__":
    main()
