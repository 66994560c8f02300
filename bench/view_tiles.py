#!/usr/bin/python3
"""pnghost view's cost of a tile against a full decode, and the server's peak memory.

Makes a 12000 x 12000 RGB image and a 20000-pixel-wide RGBA one, starts `pnghost view` on
them, reads each once (the first request), then fetches 512 x 256 tiles at random places
and, interleaved with them, times `pnghost convert` of the whole image to PAM on tmpfs.
Prints medians, the tile/decode ratio and the server's peak resident memory (VmHWM).

usage: bench/view_tiles.py [--build DIR] [--tiles N] [--rounds N] [--keep DIR]"""

import argparse
import os
import random
import statistics
import struct
import subprocess
import sys
import tempfile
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


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(root, "build"))
    parser.add_argument("--tiles", type=int, default=40)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--keep", help="folder to keep the generated images in")
    args = parser.parse_args()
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
    try:
        for index, (label, path, w, h, _) in enumerate(images):
            api = "%sapi/files/%d" % (url, index)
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


if __name__ == "__main__":
    main()
