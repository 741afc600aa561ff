#!/usr/bin/env python3
"""An MJPEG camera of its own for the peers benchmark, on 127.0.0.1.

    mjpeg_source.py [--port N] [--fps F] [--jitter-ms J] [--picture-bytes MIN-MAX]
                    [--writes one|two] [--counts PATH] [--seed N]

Unlike camera_simulator, which starts a clock of its own for each
connection, it keeps one schedule for every client, set by its own clock
and rate: picture k is due at start + k / F seconds, plus a random delay of
0 to J ms drawn anew for each picture (network jitter: the delays do not add
up, so the mean rate stays F). A rate slightly off the reader's (24.9 or
25.1 against a reader paced at 25) makes the pictures drift through the
reader's cycle as a real camera's do.

Each client gets the same pictures at the same moments: the HTTP reply's
head once, then for each picture a part head and the picture (by default in
two writes, the part head and then the picture, as many camera servers
send; --writes one sends them together). Pictures are the simulator's JPEG
pictures padded to random sizes with comment segments.

The path's query names the client ("/cameras/1?who=ffmpeg"); --counts keeps
a file with one "NAME PICTURES_SENT" line per client, rewritten after every
picture, so that a reader's count can be set against what it was sent.
Prints "listening on port N" once ready; ends on SIGTERM or SIGINT.
"""
import argparse
import os
import random
import signal
import socket
import threading
import time
import urllib.parse

BOUNDARY = "frame"
PICTURE_COUNT = 64  # distinct pictures, sent in turn
PICTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "camera_simulator", "pictures")


def com_segment(payload):
    return b"\xff\xfe" + (len(payload) + 2).to_bytes(2, "big") + payload


def make_pictures(rng, smallest, largest, bases):
    """Real JPEG pictures (ffmpeg reads their size from them) padded to
    random sizes with comment segments of random bytes without 0xFF, and
    lengths whose bytes are never 0xFF, so no marker hides in the padding."""
    no_ff = bytes(range(255)) + b"\xfe"
    pictures = []
    for k in range(PICTURE_COUNT):
        base = bases[k % len(bases)]
        picture = base[:2]
        left = rng.randint(smallest, largest) - len(base)
        while left >= 5:
            payload = min(left - 4, 60000)
            if left - 4 - payload in range(1, 5) or (payload + 2) & 0xFF == 0xFF:
                payload -= 5
            picture += com_segment(rng.randbytes(payload).translate(no_ff))
            left -= payload + 4
        pictures.append(picture + base[2:])
    return pictures


def load_bases(folder):
    bases = []
    for name in sorted(os.listdir(folder)):
        if name.endswith(".jpg"):
            with open(os.path.join(folder, name), "rb") as f:
                data = f.read()
            if data[:2] == b"\xff\xd8":
                bases.append(data)
    return bases


class Clients:
    """The connected clients, added by the accepting thread."""

    def __init__(self):
        self.lock = threading.Lock()
        self.live = []  # [socket, name, pictures sent]

    def add(self, sock, name):
        with self.lock:
            self.live.append([sock, name, 0])

    def snapshot(self):
        with self.lock:
            return list(self.live)

    def drop(self, entry):
        with self.lock:
            self.live.remove(entry)
        entry[0].close()


def read_request(sock):
    """The request's path, or None when the client went away first."""
    data = b""
    while b"\r\n\r\n" not in data and len(data) < 8192:
        got = sock.recv(4096)
        if not got:
            return None
        data += got
    parts = data.split(b"\r\n", 1)[0].split(b" ")
    return parts[1].decode("latin-1") if len(parts) >= 2 else ""


def accept_loop(listener, clients):
    head = ("HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace;boundary=%s\r\n"
            "Cache-Control: no-cache\r\n\r\n" % BOUNDARY).encode()
    while True:
        sock, _ = listener.accept()
        sock.settimeout(2.0)  # a client that stops reading is dropped, not waited for
        try:
            path = read_request(sock)
            if path is None:
                sock.close()
                continue
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(path).query)
            name = query.get("who", ["client%d" % len(clients.snapshot())])[0]
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            sock.sendall(head)
        except OSError:
            sock.close()
            continue
        clients.add(sock, name)


def write_counts(path, clients):
    if not path:
        return
    temporary = path + ".new"
    with open(temporary, "w") as f:
        for _, name, sent in clients.snapshot():
            f.write("%s %d\n" % (name, sent))
    os.replace(temporary, path)  # a reader sees the old file or the new one, whole


def main():
    parser = argparse.ArgumentParser(description="MJPEG camera with its own clock, for the peers benchmark")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--fps", type=float, default=25.0)
    parser.add_argument("--jitter-ms", type=float, default=0.0)
    parser.add_argument("--picture-bytes", default="8000-15000")
    parser.add_argument("--writes", choices=("one", "two"), default="two")
    parser.add_argument("--counts", default="")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--pictures", default=PICTURES, help="folder of .jpg pictures to pad (default: the simulator's)")
    args = parser.parse_args()
    smallest, largest = (int(n) for n in args.picture_bytes.split("-"))
    bases = [b for b in load_bases(args.pictures) if len(b) <= smallest]
    if not bases:
        parser.error(f"no .jpg picture of at most {smallest} bytes in {args.pictures}")
    if args.fps <= 0 or args.jitter_ms < 0 or not smallest <= largest <= 100000:
        parser.error("need --fps above 0, --jitter-ms at least 0 and --picture-bytes MIN-MAX with MIN <= MAX <= 100000")

    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    signal.signal(signal.SIGINT, lambda *_: os._exit(0))
    rng = random.Random(args.seed)
    pictures = make_pictures(rng, smallest, largest, bases)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(8)
    clients = Clients()
    threading.Thread(target=accept_loop, args=(listener, clients), daemon=True).start()
    print("listening on port %d" % listener.getsockname()[1], flush=True)

    period = 1.0 / args.fps
    start = time.monotonic()
    for k in range(1 << 62):
        due = start + (k + 1) * period + rng.uniform(0.0, args.jitter_ms / 1000.0)
        pause = due - time.monotonic()
        if pause > 0:
            time.sleep(pause)
        picture = pictures[k % PICTURE_COUNT]
        part_head = ("--%s\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n"
                     % (BOUNDARY, len(picture))).encode()
        writes = [part_head + picture + b"\r\n"] if args.writes == "one" else [part_head, picture + b"\r\n"]
        for entry in clients.snapshot():
            try:
                for data in writes:
                    entry[0].sendall(data)
                entry[2] += 1
            except OSError:
                clients.drop(entry)
        write_counts(args.counts, clients)


if __name__ == "__main__":
    main()
