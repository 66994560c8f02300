#!/usr/bin/env python3
"""The viewer under load, on loopback only: pnghost view over a noisy RGB image made here,
then (0) the first open (the file read once) against one `pnghost convert` of it to PAM,
(1) one kept-alive client, small answers and 256x256 tiles, (2) the same tile again, (3) 32
kept-alive clients asking for 256x256 tiles at random places, (4) N concurrent 256x256 tiles
at random places while M idle connections stay open, and the server's peak resident memory.
Each figure for every binary given, and the ratio of the first to the others (say the previous
build first). --cpus runs the server on those CPUs only (taskset), e.g. 0-7 for eight cores.

    bench/view_load.py build/pnghost [other/pnghost ...] [--side 12000] [--tiles 200] [--idle 200]
                       [--clients 32] [--cpus 0-7]
"""
import argparse
import json
import random
import socket
import subprocess
import sys
import tempfile
import threading
import time
import zlib
import struct
import os


def noisy_png(path, side):
    rnd = random.Random(1)
    base = bytes(rnd.getrandbits(8) for _ in range(side * 3 + 4096))
    chunks = []
    comp = zlib.compressobj(1)
    for y in range(side):
        off = (y * 97) % 4096  # every row differs: no tile is a copy of another
        chunks.append(comp.compress(b"\x01" + base[off:off + side * 3]))
    chunks.append(comp.flush())

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(
            ">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", b"".join(chunks)))
        f.write(chunk(b"IEND", b""))


def read_reply(sock, want_body=False):
    data = b""
    while b"\r\n\r\n" not in data:
        got = sock.recv(1 << 20)
        if not got:
            raise IOError("closed")
        data += got
    head, body = data.split(b"\r\n\r\n", 1)
    length = 0
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            length = int(line.split(b":")[1])
    while len(body) < length:
        got = sock.recv(1 << 20)
        if not got:
            raise IOError("closed")
        body += got
    return body if want_body else head.split(b"\r\n")[0]


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def convert_seconds(binary, image, cpus):
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.path.isdir("/dev/shm") else None) as d:
        spent = []
        for _ in range(3):
            t = time.time()
            subprocess.run(cpus + [binary, "convert", image, os.path.join(d, "full.pam"), "--force"],
                           check=True, stderr=subprocess.DEVNULL)
            spent.append(time.time() - t)
    return median(spent)


def measure(binary, image, side, tiles, idle, clients, cpus):
    cpus = ["taskset", "-c", cpus] if cpus else []
    out = {"convert to PAM s": convert_seconds(binary, image, cpus)}
    proc = subprocess.Popen(cpus + [binary, "view", image, "--port", "0"], stdout=subprocess.PIPE,
                            stderr=subprocess.DEVNULL, text=True)
    url = proc.stdout.readline().strip()
    port = int(url.split(":")[2].split("/")[0])
    host = b"Host: 127.0.0.1:%d\r\n" % port
    try:
        start = time.time()
        s = socket.create_connection(("127.0.0.1", port))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(b"GET /api/files HTTP/1.1\r\n" + host + b"\r\n")
        api = b"/api/files/%d" % json.loads(read_reply(s, want_body=True))[0]["id"]
        s.sendall(b"GET " + api + b"/thumbnail HTTP/1.1\r\n" + host + b"\r\n")
        read_reply(s)
        out["first open s"] = time.time() - start

        s.close()

        def timed(path, rounds):  # on a connection of its own, kept alive
            s = socket.create_connection(("127.0.0.1", port))
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            spent = []
            for _ in range(rounds):
                t = time.time()
                s.sendall(b"GET " + path(len(spent)) + b" HTTP/1.1\r\n" + host + b"\r\n")
                read_reply(s)
                spent.append(time.time() - t)
            s.close()
            return median(spent) * 1000

        rnd = random.Random(2)
        spots = [(rnd.randrange(side - 256), rnd.randrange(side - 256)) for _ in range(40)]
        out["kept-alive /api/files ms"] = timed(lambda i: b"/api/files", 40)
        out["kept-alive new 256 tile ms"] = timed(
            lambda i: api + b"/tile?x=%d&y=%d&w=256&h=256" % spots[i], 40)
        out["same tile again ms"] = timed(lambda i: api + b"/tile?x=0&y=0&w=256&h=256", 40)

        per_client = 30
        made = [0]

        def client(i):
            r = random.Random(500 + i)
            c = socket.create_connection(("127.0.0.1", port))
            c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for _ in range(per_client):
                x, y = r.randrange(side - 256), r.randrange(side - 256)
                c.sendall(b"GET " + api + b"/tile?x=%d&y=%d&w=256&h=256 HTTP/1.1\r\n" % (x, y) +
                          host + b"\r\n")
                if read_reply(c).startswith(b"HTTP/1.1 200"):
                    made[0] += 1
            c.close()

        t0 = time.time()
        threads = [threading.Thread(target=client, args=(i,)) for i in range(clients)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        out["%d clients tiles/s" % clients] = made[0] / (time.time() - t0)

        idlers = [socket.create_connection(("127.0.0.1", port)) for _ in range(idle)]
        latencies, failed = [], [0]

        def one(i):
            r = random.Random(1000 + i)
            x, y = r.randrange(side - 256), r.randrange(side - 256)
            t = time.time()
            try:
                c = socket.create_connection(("127.0.0.1", port), timeout=120)
                c.sendall(b"GET " + api + b"/tile?x=%d&y=%d&w=256&h=256 HTTP/1.1\r\n" % (x, y) +
                          host + b"Connection: close\r\n\r\n")
                if not read_reply(c).startswith(b"HTTP/1.1 200"):
                    failed[0] += 1
                c.close()
            except (IOError, OSError):
                failed[0] += 1
            latencies.append(time.time() - t)

        t0 = time.time()
        threads = [threading.Thread(target=one, args=(i,)) for i in range(tiles)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        wall = time.time() - t0
        latencies.sort()
        out["concurrent tiles/s"] = tiles / wall
        out["concurrent p50 ms"] = latencies[len(latencies) // 2] * 1000
        out["concurrent p99 ms"] = latencies[min(len(latencies) - 1, int(len(latencies) * 0.99))] * 1000
        out["concurrent failed"] = failed[0]
        for c in idlers:
            c.close()
        with open("/proc/%d/status" % proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    out["peak resident MiB"] = int(line.split()[1]) / 1024
    finally:
        proc.terminate()
        proc.wait()
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("binaries", nargs="+")
    p.add_argument("--side", type=int, default=12000)
    p.add_argument("--tiles", type=int, default=200)
    p.add_argument("--idle", type=int, default=200)
    p.add_argument("--clients", type=int, default=32)
    p.add_argument("--cpus", default="")
    a = p.parse_args()
    with tempfile.TemporaryDirectory() as d:
        image = os.path.join(d, "noisy.png")
        noisy_png(image, a.side)
        results = [measure(b, image, a.side, a.tiles, a.idle, a.clients, a.cpus)
                   for b in a.binaries]
    print("%d x %d noisy RGB, %d concurrent tiles with %d idle connections%s" %
          (a.side, a.side, a.tiles, a.idle, ", server on CPUs " + a.cpus if a.cpus else ""))
    for key in results[0]:
        row = "%-28s" % key + "".join("%12.2f" % r[key] for r in results)
        if len(results) > 1 and results[1][key]:
            row += "   first/second %.2f" % (results[0][key] / results[1][key])
        print(row)
    return 0


if __name__ == "__main__":
    sys.exit(main())
