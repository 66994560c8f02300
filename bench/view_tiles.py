#!/usr/bin/python3
"""pnghost view's cost of a tile against a full decode, and the server's peak memory.

--part tiles: makes a 12000 x 12000 RGB image and a 20000-pixel-wide RGBA one, starts
`pnghost view` on them, reads each once (the first request), then fetches 512 x 256 tiles at
random places and, interleaved with them, times `pnghost convert` of the whole image to PAM on
tmpfs. Prints medians, the tile/decode ratio and the server's peak resident memory (VmHWM).

--part levels: a 12000 x 12000 noisy RGB image (every byte random) through IIIF: the first
read, then 256 x 256 tiles at every level of the pyramid one at a time (never the same tile
twice) against a full decode (`pnghost convert` to PAM on tmpfs, median of --rounds), then
--concurrent tiles at random levels and places all at once, each on its own connection
(latency percentiles, tiles/s), and the server's peak resident memory. Against what a user
would do instead, in the same run: `vips dzsave` of the same file (its time is the time to
the first viewable tile; its disk use), and a static file server of its tiles (Python's
ThreadingHTTPServer) under the same concurrent load.

usage: bench/view_tiles.py [--build DIR] [--part tiles|levels|all] [--tiles N] [--rounds N]
                           [--concurrent N] [--keep DIR]"""

import argparse
import functools
import http.client
import http.server
import json
import math
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import zlib


def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def make_png(path, width, height, channels):
    """Noise over a gradient, rows filtered with Sub: about 1:6 compressed, like a photo's
    flat parts and noisy parts mixed."""
    colour = {3: 2, 4: 6}[channels]
    ramp = bytes((x * 7) & 0xFF for x in range(width * channels))
    z = zlib.compressobj(1)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, colour, 0, 0, 0)))
        pending = b""
        for y in range(height):
            noise = os.urandom(width * channels // 4)
            row = b"\x01" + bytes(((b >> 4) + (y & 3)) & 0xFF for b in noise) + ramp[len(noise):]
            pending += z.compress(row)
            if len(pending) > 1 << 20:
                f.write(chunk(b"IDAT", pending))
                pending = b""
        f.write(chunk(b"IDAT", pending + z.flush()))
        f.write(chunk(b"IEND", b""))


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def fetch(url):
    start = time.perf_counter()
    with urllib.request.urlopen(url, timeout=600) as r:
        body = r.read()
    return time.perf_counter() - start, body


def tiles_part(args):
    pnghost = os.path.join(args.build, "pnghost")

    work = args.keep or tempfile.mkdtemp(prefix="pnghost-view-bench-")
    os.makedirs(work, exist_ok=True)
    images = [("12000 x 12000 RGB", os.path.join(work, "rgb-12000.png"), 12000, 12000, 3),
              ("20000 x 8000 RGBA", os.path.join(work, "rgba-20000.png"), 20000, 8000, 4)]
    for label, path, w, h, ch in images:
        if not os.path.exists(path):
            print("making %s ..." % label, file=sys.stderr)
            make_png(path, w, h, ch)

    server = subprocess.Popen([pnghost, "view", *[i[1] for i in images], "--port", "0"],
                              stdout=subprocess.PIPE)
    url = server.stdout.readline().decode().strip()
    out = tempfile.mkdtemp(prefix="pnghost-view-bench-out-", dir="/dev/shm")
    print("| image | file | first read (index) | convert to PAM, median | tile 512 x 256, median "
          "| tile, slowest | median tile / convert | slowest tile / convert |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|")
    rng = random.Random(13)
    ids = [f["id"] for f in json.loads(fetch(url + "api/files")[1])]  # in the order given
    try:
        for index, (label, path, w, h, _) in enumerate(images):
            api = "%sapi/files/%d" % (url, ids[index])
            first, _ = fetch(api + "/overview")
            tiles, converts = [], []
            for r in range(args.rounds):
                start = time.perf_counter()
                subprocess.run([pnghost, "convert", path, os.path.join(out, "full.pam"), "--force"],
                               check=True, stderr=subprocess.DEVNULL)
                converts.append(time.perf_counter() - start)
                for _ in range(args.tiles // args.rounds):
                    x, y = rng.randrange(0, w - 512), rng.randrange(0, h - 256)
                    seconds, body = fetch("%s/tile?x=%d&y=%d&w=512&h=256" % (api, x, y))
                    if not body.startswith(b"\x89PNG"):
                        raise SystemExit("not a PNG from " + api)
                    tiles.append(seconds)
            tile, convert = statistics.median(tiles), statistics.median(converts)
            print("| %s | %.0f MB | %.2f s | %.3f s | %.1f ms | %.1f ms | 1/%.0f | 1/%.0f |" %
                  (label, os.path.getsize(path) / 1e6, first, convert, tile * 1e3,
                   max(tiles) * 1e3, convert / tile, convert / max(tiles)))
        print()
        print("Server peak resident memory (VmHWM) after reading both and serving every tile: "
              "%.0f MiB." % (peak_rss_kib(server.pid) / 1024))
    finally:
        server.terminate()
        server.wait()
        for name in os.listdir(out):
            os.remove(os.path.join(out, name))
        os.rmdir(out)
        if not args.keep:
            for _, path, *_ in images:
                os.remove(path)
            os.rmdir(work)


def noisy_png(path, side):
    """Every byte random (rows are slices of one random run, filtered with Sub, so that no
    row equals another): the worst case for every decoder and for compression."""
    rnd = random.Random(1)
    base = bytes(rnd.getrandbits(8) for _ in range(side * 3 + 4096))
    z = zlib.compressobj(1)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)))
        pending = b""
        for y in range(side):
            off = (y * 97) % 4096
            pending += z.compress(b"\x01" + base[off:off + side * 3])
            if len(pending) > 1 << 22:
                f.write(chunk(b"IDAT", pending))
                pending = b""
        f.write(chunk(b"IDAT", pending + z.flush()))
        f.write(chunk(b"IEND", b""))


def level_side(n, k):
    return (n + (1 << k) - 1) >> k


def iiif_tile(side, k, tx, ty):
    """The IIIF path of 256 x 256 tile (tx, ty) of level k (1/2^k) of a side x side image."""
    span = 256 << k
    x, y = tx * span, ty * span
    w, h = min(span, side - x), min(span, side - y)
    return "%d,%d,%d,%d/%d,%d/0/default.png" % (x, y, w, h, level_side(w, k), level_side(h, k))


def get(conn, path):
    start = time.perf_counter()
    conn.request("GET", path)
    r = conn.getresponse()
    body = r.read()
    if r.status != 200:
        raise SystemExit("%s: %d %s" % (path, r.status, body[:200]))
    return time.perf_counter() - start


def concurrently(host, port, paths):
    """Every path at once, each on a connection of its own: (latencies, wall time)."""
    latencies = [None] * len(paths)
    barrier = threading.Barrier(len(paths) + 1)

    def one(i):
        conn = http.client.HTTPConnection(host, port, timeout=600)
        conn.connect()
        barrier.wait()
        try:
            latencies[i] = get(conn, paths[i])
        finally:
            conn.close()

    threads = [threading.Thread(target=one, args=(i,)) for i in range(len(paths))]
    for t in threads:
        t.start()
    barrier.wait()
    start = time.perf_counter()
    for t in threads:
        t.join()
    wall = time.perf_counter() - start
    missing = sum(1 for v in latencies if v is None)
    if missing:
        raise SystemExit("%d of %d requests unanswered" % (missing, len(paths)))
    return sorted(latencies), wall


def percentile(sorted_values, p):
    return sorted_values[min(len(sorted_values) - 1, math.ceil(p / 100 * len(sorted_values)) - 1)]


def du_bytes(folder):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, files in os.walk(folder)
               for f in files)


def levels_part(args):
    pnghost = os.path.join(args.build, "pnghost")
    side = 12000
    work = args.keep or tempfile.mkdtemp(prefix="pnghost-view-bench-")
    os.makedirs(work, exist_ok=True)
    path = os.path.join(work, "noisy-12000.png")
    if not os.path.exists(path):
        print("making the 12000 x 12000 noisy image ...", file=sys.stderr)
        noisy_png(path, side)
    out = tempfile.mkdtemp(prefix="pnghost-view-bench-out-", dir="/dev/shm")
    rng = random.Random(24)
    # 1/1 up to the level whose one tile is the whole image (1/64: 188 x 188).
    fit = next(k for k in range(32) if level_side(side, k) <= 256)
    levels = list(range(fit + 1))
    try:
        converts = []
        for _ in range(args.rounds):
            start = time.perf_counter()
            subprocess.run([pnghost, "convert", path, os.path.join(out, "full.pam"), "--force"],
                           check=True, stderr=subprocess.DEVNULL)
            converts.append(time.perf_counter() - start)
            os.remove(os.path.join(out, "full.pam"))
        convert = statistics.median(converts)

        started = time.perf_counter()
        server = subprocess.Popen([pnghost, "view", path, "--port", "0"], stdout=subprocess.PIPE)
        url = server.stdout.readline().decode().strip()
        host, port = url.split("/")[2].split(":")
        port = int(port)
        try:
            conn = http.client.HTTPConnection(host, port, timeout=600)
            conn.request("GET", "/api/files")
            base = "/iiif/3/%d/" % json.loads(conn.getresponse().read())[0]["id"]
            first_read = get(conn, base + "info.json")
            # What a viewer shows first: the whole image in one tile of the level that fits.
            first_tile = get(conn, base + iiif_tile(side, fit, 0, 0))
            to_first_tile = time.perf_counter() - started

            print("Full decode (`pnghost convert` to PAM on tmpfs), median of %d: %.3f s; "
                  "first read of the file (index, overview): %.2f s; from the server's start to "
                  "the first viewable tile: %.2f s." % (args.rounds, convert, first_read,
                                                        to_first_tile))
            print()
            print("| level | scale | tiles | 256² tile, median | slowest | slowest / full decode |")
            print("|---:|---:|---:|---:|---:|---:|")
            worst = 0
            seen = set()
            for k in levels:
                count = level_side(level_side(side, k), 8)  # tiles per side at this level
                times = []
                for _ in range(min(args.tiles, count * count)):
                    while True:
                        t = (rng.randrange(count), rng.randrange(count))
                        if (k, t) not in seen:
                            break
                    seen.add((k, t))
                    times.append(get(conn, base + iiif_tile(side, k, *t)))
                worst = max(worst, max(times))
                print("| %d | 1/%d | %d | %.1f ms | %.1f ms | 1/%.0f |" %
                      (k, 1 << k, len(times), statistics.median(times) * 1e3, max(times) * 1e3,
                       convert / max(times)))
            conn.close()
            print()
            print("Slowest tile of any level: %.1f ms, 1/%.0f of a full decode." %
                  (worst * 1e3, convert / worst))

            picks = []
            for _ in range(args.concurrent):
                k = rng.choice(levels)
                count = level_side(level_side(side, k), 8)
                picks.append((k, rng.randrange(count), rng.randrange(count)))
            ours, ours_wall = concurrently(host, port,
                                           [base + iiif_tile(side, *p) for p in picks])
            peak = peak_rss_kib(server.pid) / 1024
        finally:
            server.terminate()
            server.wait()

        # What a user would do instead: build the whole pyramid first (vips's defaults but for
        # the tile grid, which is ours: 256, no overlap), then serve its files.
        tiles_dir = os.path.join(out, "dz")
        start = time.perf_counter()
        subprocess.run(["vips", "dzsave", path, tiles_dir, "--tile-size", "256", "--overlap",
                        "0"], check=True)
        dzsave = time.perf_counter() - start
        dz_files = tiles_dir + "_files"
        disk = du_bytes(dz_files)
        count_files = sum(len(f) for _, _, f in os.walk(dz_files))
        deepest = max(int(d) for d in os.listdir(dz_files) if d.isdigit())  # full size

        class Quiet(http.server.SimpleHTTPRequestHandler):
            def log_message(self, *a):
                pass

        http.server.ThreadingHTTPServer.request_queue_size = 1024
        static = http.server.ThreadingHTTPServer(
            ("127.0.0.1", 0), functools.partial(Quiet, directory=dz_files))
        threading.Thread(target=static.serve_forever, daemon=True).start()
        try:
            theirs, theirs_wall = concurrently(
                "127.0.0.1", static.server_address[1],
                ["/%d/%d_%d.jpeg" % (deepest - k, tx, ty) for k, tx, ty in picks])
        finally:
            static.shutdown()
            static.server_close()

        print()
        print("| %d concurrent 256² tiles at random levels | p50 | p99 | slowest | tiles/s |" %
              args.concurrent)
        print("|---|---:|---:|---:|---:|")
        for label, lat, wall in [("pnghost view (IIIF, nothing made beforehand)", ours, ours_wall),
                                 ("vips dzsave's tiles from a static server", theirs, theirs_wall)]:
            print("| %s | %.0f ms | %.0f ms | %.0f ms | %.0f |" %
                  (label, percentile(lat, 50) * 1e3, percentile(lat, 99) * 1e3, lat[-1] * 1e3,
                   len(lat) / wall))
        print()
        print("Server peak resident memory (VmHWM) after all of it: %.0f MiB." % peak)
        print("vips dzsave (256 px, no overlap, JPEG): %.2f s before the first tile can be shown, "
              "%d files, %.0f MB on disk; pnghost view: %.2f s to the first tile, nothing on disk."
              % (dzsave, count_files, disk / 1e6, to_first_tile))
    finally:
        shutil.rmtree(out, ignore_errors=True)
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(root, "build"))
    parser.add_argument("--part", choices=["tiles", "levels", "all"], default="all")
    parser.add_argument("--tiles", type=int, default=40, help="tiles per image (per level)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--concurrent", type=int, default=200)
    parser.add_argument("--keep", help="folder to keep the generated images in")
    args = parser.parse_args()
    if args.part in ("tiles", "all"):
        tiles_part(args)
    if args.part in ("levels", "all"):
        if args.part == "all":
            print()
        levels_part(args)


if __name__ == "__main__":
    main()
