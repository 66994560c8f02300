#!/usr/bin/python3
"""pnghost view in a real browser: headless Chromium, driven by Selenium, loads the grid and
each fixture's page, waits for OpenSeadragon to draw every tile of the view from the IIIF
service, and checks that its canvas holds the image as libpng decodes it (--libpng-rgba,
independent of ours): every fixture as the page fits it, the large one also at 1:1 (panned),
1/4 and 1/16, where each screen pixel must be the area average of the 4 x 4 or 16 x 16 image
pixels under it. It checks that the panel shows the file's text chunks and XMP properties, and
that the page broke no rule of its Content-Security-Policy and fetched nothing from elsewhere.
Screenshots go to --screenshots. Exit 77 (skipped) when no browser is installed.

Run with Debian's own /usr/bin/python3: its python3-selenium and python3-png are the ones
scripts/setup.sh installs."""

import argparse
import base64
import json
import math
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib

SKIP = 77

try:
    import png  # pypng
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError as e:
    print("skipped: %s (scripts/setup.sh installs python3-selenium, python3-png)" % e)
    sys.exit(SKIP)


def find(*names):
    for n in names:
        path = shutil.which(n) or (n if os.path.exists(n) else None)
        if path:
            return path
    return None


# ---- fixtures ---------------------------------------------------------------------------

def chunk(kind, data):
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def write_large_png(path, width, height):
    """An RGB image larger than its overview, so that 1:1 needs full-resolution tiles; each
    row is filtered with Up, so a tile read from a wrong position shows."""
    rows = bytearray()
    prev = bytes(width * 3)
    for y in range(height):
        row = bytes(((x * 7 + y * 3) ^ (x * y >> 5)) & 0xFF for x in range(width * 3))
        rows += b"\x02" + bytes((a - b) & 0xFF for a, b in zip(row, prev))
        prev = row
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"tEXt", b"Title\x00A generated test image"))
        f.write(chunk(b"IDAT", zlib.compress(bytes(rows), 6)))
        f.write(chunk(b"IEND", b""))


def decode_rgba(libpng_rgba, path):
    """(width, height, rows of RGBA bytes) as libpng decodes the file."""
    out = subprocess.run([libpng_rgba, path], check=True, stdout=subprocess.PIPE).stdout
    head, _, pixels = out.partition(b"\n")
    width, height = map(int, head.split())
    assert len(pixels) == width * height * 4, path
    return width, height, [pixels[4 * width * y:4 * width * (y + 1)] for y in range(height)]


def text_chunks(path):
    """(keyword, text) of every tEXt, zTXt and iTXt chunk, decoded here."""
    out = []
    for kind, data in png.Reader(filename=path).chunks():
        if kind == b"tEXt":
            k, _, t = data.partition(b"\x00")
            out.append((k.decode("latin-1"), t.decode("latin-1")))
        elif kind == b"zTXt":
            k, _, rest = data.partition(b"\x00")
            out.append((k.decode("latin-1"), zlib.decompress(rest[1:]).decode("latin-1")))
        elif kind == b"iTXt":
            k, _, rest = data.partition(b"\x00")
            if k == b"XML:com.adobe.xmp":
                continue  # the XMP packet: shown as its properties
            compressed, rest = rest[0], rest[2:]
            _, _, rest = rest.partition(b"\x00")  # language
            _, _, text = rest.partition(b"\x00")  # translated keyword
            if compressed:
                text = zlib.decompress(text)
            out.append((k.decode("latin-1"), text.decode("utf-8")))
    return out


# ---- the server -------------------------------------------------------------------------

def start_server(pnghost, files):
    proc = subprocess.Popen([pnghost, "view", *files, "--port", "0"], stdout=subprocess.PIPE)
    url = proc.stdout.readline().decode().strip()
    if not url.startswith("http://127.0.0.1:"):
        proc.kill()
        raise SystemExit("the server printed %r first" % url)
    return proc, url


def get_json(url):
    with urllib.request.urlopen(url) as r:
        return json.load(r)


# ---- the browser ------------------------------------------------------------------------

def make_driver(profile):
    chromium = find("chromium", "/usr/bin/chromium")
    driver_path = find("chromedriver", "/usr/bin/chromedriver")
    if not chromium or not driver_path:
        print("skipped: chromium and chromium-driver are not installed")
        sys.exit(SKIP)
    options = webdriver.ChromeOptions()
    options.binary_location = chromium
    for flag in ["--headless", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--user-data-dir=" + profile, "--window-size=1400,900",
                 "--force-color-profile=srgb"]:
        options.add_argument(flag)
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium refuses to run as root otherwise
    return webdriver.Chrome(service=Service(executable_path=driver_path), options=options)


def wait_for(driver, script, what, timeout=120):
    """Polls a JavaScript expression until it is truthy (a hang guard, not a timing)."""
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = driver.execute_script("return " + script)
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


READ_CANVAS = """
const [x, y, w, h] = arguments;
const c = viewer.osd.drawer.canvas;
const data = c.getContext("2d").getImageData(x, y, w, h).data;
let s = "";
for (let i = 0; i < data.length; i += 8192)
  s += String.fromCharCode.apply(null, data.subarray(i, i + 8192));
return btoa(s);
"""

# The drawn view: canvas size, the image point at the canvas's top left, screen pixels per
# image pixel.
VIEW = """
const o = viewer.osd, p = o.viewport.viewerElementToImageCoordinates(new OpenSeadragon.Point(0, 0));
return [o.drawer.canvas.width, o.drawer.canvas.height, p.x, p.y, viewer.imageZoom(),
        o.drawer.canvas.width / o.container.clientWidth];
"""


def show(driver, scale, cx, cy):
    """The view at `scale` screen pixels per image pixel around image point (cx, cy), moved so
    that image pixels (at 1/n, squares of n x n) start on screen pixels."""
    cw, ch = driver.execute_script("return [viewer.osd.container.clientWidth, "
                                   "viewer.osd.container.clientHeight]")
    step = 1 / scale if scale < 1 else 1
    x0 = round((cx - cw / 2 / scale) / step) * step
    y0 = round((cy - ch / 2 / scale) / step) * step
    driver.execute_script("viewer.show(arguments[0], arguments[1], arguments[2])",
                          scale, x0 + cw / 2 / scale, y0 + ch / 2 / scale)


def expected_pixel(rows, x0, y0, n):
    """The n x n square of image pixels at (x0, y0) averaged as the viewer's pyramid does:
    alpha-weighted colour, plain alpha."""
    a = n_px = 0
    ca = [0, 0, 0]
    for y in range(y0, y0 + n):
        row = rows[y]
        for x in range(4 * x0, 4 * (x0 + n), 4):
            al = row[x + 3]
            a += al
            ca[0] += row[x] * al
            ca[1] += row[x + 1] * al
            ca[2] += row[x + 2] * al
            n_px += 1
    if a == 0:
        return (0, 0, 0, 0)
    return tuple(round(c / a) for c in ca) + (round(a / n_px),)


def check_view(driver, ref, failures, label, tolerance=0):
    """Waits for every tile of the view, then compares the canvas with the image: at 1:1 or a
    whole enlargement each screen pixel with the image pixel under it (colours of partly
    transparent pixels within the rounding of the canvas's premultiplied storage, alpha
    exact); at 1/n each with the average of the n x n image pixels under it, within
    `tolerance`. Only screen pixels wholly over the image count."""
    width, height, rows = ref
    wait_for(driver, "viewer.idle()", "the tiles of " + label)
    cw, ch, ix, iy, scale, density = driver.execute_script(VIEW)
    if abs(density - 1) > 1e-9:
        failures.append("%s: the canvas has %s pixels per CSS pixel" % (label, density))
        return
    n = round(1 / scale) if scale < 1 else 1
    zoom = round(scale) if scale >= 1 else 1
    if abs(scale - (zoom if scale >= 1 else 1 / n)) > 1e-6:
        failures.append("%s: drawn at %s screen pixels per image pixel, not a whole ratio" %
                        (label, scale))
        return
    # Screen pixels px with image footprint [ix + px / scale, ix + (px + 1) / scale) inside.
    px0 = max(0, math.ceil(-ix * scale - 1e-6))
    py0 = max(0, math.ceil(-iy * scale - 1e-6))
    px1 = min(cw, math.floor((width - ix) * scale + 1e-6))
    py1 = min(ch, math.floor((height - iy) * scale + 1e-6))
    w, h = px1 - px0, py1 - py0
    if w <= 0 or h <= 0:
        failures.append("%s: nothing of the image on screen" % label)
        return
    got = base64.b64decode(driver.execute_script(READ_CANVAS, px0, py0, w, h))
    differ = worst = 0
    for j in range(h):
        for i in range(w):
            g = got[4 * (w * j + i):4 * (w * j + i) + 4]
            if n == 1:
                x = int(ix + (px0 + i + 0.5) / scale)
                y = int(iy + (py0 + j + 0.5) / scale)
                want = rows[y][4 * x:4 * x + 4]
                a = want[3]
                slack = tolerance + ((255 + a - 1) // a if 0 < a < 255 else 0)
                bad = abs(g[3] - a) > tolerance or (
                    a > 0 and any(abs(want[c] - g[c]) > slack for c in range(3)))
                error = max(abs(want[c] - g[c]) for c in range(4)) if a else abs(g[3])
            else:
                x = round(ix + (px0 + i) / scale)
                y = round(iy + (py0 + j) / scale)
                want = expected_pixel(rows, x, y, n)
                slack = tolerance + ((255 + want[3] - 1) // want[3] if 0 < want[3] < 255 else 0)
                error = max(abs(want[c] - g[c]) for c in range(4)) if want[3] else abs(g[3])
                bad = error > slack
            if bad:
                if differ < 3:
                    print("  %s: screen (%d, %d), image (%d, %d): %s, want %s" %
                          (label, px0 + i, py0 + j, x, y, tuple(g), tuple(want)))
                differ += 1
            worst = max(worst, error)
    if differ:
        failures.append("%s: %d of %d screen pixels differ from the image (worst by %d)" %
                        (label, differ, w * h, worst))
    print("%s: %d x %d screen pixels at 1/%d x %d compared, %d differ, worst by %d" %
          (label, w, h, n, zoom, differ, worst))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pnghost", required=True)
    parser.add_argument("--screenshots", required=True)
    parser.add_argument("--libpng-rgba", required=True, help="the reference decoder")
    parser.add_argument("files", nargs="+", help="8-bit PNG fixtures")
    args = parser.parse_args()
    os.makedirs(args.screenshots, exist_ok=True)

    work = tempfile.mkdtemp(prefix="pnghost-view-browser-")
    large = os.path.join(work, "large-rgb.png")
    write_large_png(large, 2600, 1800)
    broken = os.path.join(work, "broken.png")
    with open(broken, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 9, 9, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", b"not zlib at all") + chunk(b"IEND", b""))
    fixtures = list(args.files) + [large, broken]

    server, url = start_server(args.pnghost, fixtures)
    profile = tempfile.mkdtemp(prefix="pnghost-view-chromium-")
    driver = None
    failures = []
    try:
        driver = make_driver(profile)
        files = get_json(url + "api/files")

        # The grid: a card per file, thumbnails for the good ones, the error for the broken.
        driver.get(url)
        wait_for(driver, "document.querySelectorAll('.card').length === %d" % len(files), "the cards")
        wait_for(driver, "[...document.querySelectorAll('.card img')].filter(i => i.complete && "
                         "i.naturalWidth > 0).length === %d" % (len(files) - 1), "the thumbnails")
        wait_for(driver, "document.querySelector('.card.broken .error')", "the broken file's error")
        driver.save_screenshot(os.path.join(args.screenshots, "grid.png"))

        for index, f in enumerate(files):  # listed in the order given; ids follow names
            path = fixtures[index]
            name = os.path.basename(path)
            driver.get(url + "view/%d" % f["id"])
            if path == broken:
                wait_for(driver, "viewer.state.error", "the error of " + name)
                driver.save_screenshot(os.path.join(args.screenshots, "view-broken.png"))
                continue
            wait_for(driver, "viewer.state.ready", "the image view of " + name)
            ref = decode_rgba(args.libpng_rgba, path)
            if path == large:
                # Full resolution, then two levels of the pyramid (made from the rows, then
                # from the level below), each where its tiles' edges cross the screen.
                for scale, cx, cy, what in [(1, 1300, 900, "1:1, panned"), (1 / 4, 1500, 1000, "1/4"),
                                            (1 / 16, 1300, 900, "1/16")]:
                    show(driver, scale, cx, cy)
                    check_view(driver, ref, failures, "%s (%s)" % (name, what), tolerance=2)
                    driver.save_screenshot(os.path.join(args.screenshots, "view-%s-%d.png" %
                                                        (name[:-4], round(1 / scale))))
                driver.execute_script("viewer.fit()")
                wait_for(driver, "viewer.idle()", "the tiles of " + name)
            else:
                # As the page fits it: enlarged by a whole factor, pixels unsmoothed.
                check_view(driver, ref, failures, name)

            panel = driver.find_element(By.ID, "tab-details").text
            for keyword, text in text_chunks(path):
                first = text.splitlines()[0] if text else ""
                if keyword not in panel or first not in panel:
                    failures.append("%s: the panel does not show the text chunk %r" % (name, keyword))
            xmp = get_json(url + "api/files/%d/info" % f["id"])["section"]["xmp"].get("properties", [])
            for p in xmp:
                if p["name"] not in panel or p["value"].splitlines()[0] not in panel:
                    failures.append("%s: the panel does not show the XMP property %r" % (name, p["name"]))
            print("%s: %d text chunks, %d XMP properties in the panel" %
                  (name, len(text_chunks(path)), len(xmp)))
            driver.save_screenshot(os.path.join(args.screenshots, "view-%s.png" % name[:-4]))

        # The trace tab of the first fixture.
        driver.get(url + "view/%d" % files[0]["id"])
        wait_for(driver, "viewer.state.ready", "the first view")
        driver.find_element(By.CSS_SELECTOR, ".tabs button[data-tab=trace]").click()
        wait_for(driver, "document.getElementById('trace').textContent.includes('VwStreamSection')",
                 "the trace")
        driver.save_screenshot(os.path.join(args.screenshots, "trace.png"))

        # Nothing broke the page's Content-Security-Policy; nothing came from another origin.
        for entry in driver.get_log("browser"):
            message = entry.get("message", "")
            if "Content Security Policy" in message or entry.get("source") == "security":
                failures.append("the browser reports: " + message)
        fetched = driver.execute_script(
            "return performance.getEntriesByType('resource').map(e => e.name)")
        elsewhere = [u for u in fetched if not u.startswith(url)]
        if elsewhere:
            failures.append("the page fetched from elsewhere: %s" % elsewhere[:3])
    finally:
        if driver:
            driver.quit()
        server.send_signal(signal.SIGINT)
        try:
            code = server.wait(60)
        except subprocess.TimeoutExpired:
            server.kill()
            code = "hung"
        if code != 0:
            failures.append("the server did not end cleanly on SIGINT: %s" % code)
        shutil.rmtree(profile, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)

    print("screenshots in", args.screenshots)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
