#!/usr/bin/python3
"""pnghost view in a real browser: headless Chromium, driven by Selenium, loads the grid and
each fixture's page, waits for the image, and checks that the canvas holds the decoded image
(pypng's decode, independent of ours) and that the panel shows the file's text chunks and XMP
properties. Screenshots go to --screenshots. Exit 77 (skipped) when no browser is installed.

Run with Debian's own /usr/bin/python3: its python3-selenium and python3-png are the ones
scripts/setup.sh installs."""

import argparse
import base64
import json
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


def decode_rgba(path):
    """(width, height, rows of RGBA bytes) as pypng decodes the file (8-bit fixtures only)."""
    width, height, rows, info = png.Reader(filename=path).asRGBA8()
    return width, height, [bytes(r) for r in rows]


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
const c = document.getElementById("canvas");
const data = c.getContext("2d").getImageData(x, y, w, h).data;
let s = "";
for (let i = 0; i < data.length; i += 8192)
  s += String.fromCharCode.apply(null, data.subarray(i, i + 8192));
return btoa(s);
"""


def check_canvas(driver, ref, ix, iy, failures, label):
    """Shows the image at 1:1 from image point (ix, iy) and compares what the canvas holds
    with the reference. Colours of partly transparent pixels may differ by the rounding of
    the canvas's premultiplied storage; alpha never."""
    width, height, rows = ref
    driver.execute_script("viewer.setView(1, arguments[0], arguments[1])", ix, iy)
    wait_for(driver, "viewer.state.tilesPending === 0", "the tiles of " + label)
    left, top, cw, ch = driver.execute_script(
        "const s = viewer.state; return [s.left, s.top, "
        "document.getElementById('canvas').width, document.getElementById('canvas').height]")
    # The part of the image on screen.
    x0, y0 = max(0, -left), max(0, -top)
    w, h = min(width - x0, cw - max(0, left)), min(height - y0, ch - max(0, top))
    if w <= 0 or h <= 0:
        failures.append("%s: nothing of the image on screen" % label)
        return
    pixels = base64.b64decode(driver.execute_script(READ_CANVAS, max(0, left), max(0, top), w, h))
    differ = 0
    for j in range(h):
        want = rows[y0 + j][4 * x0:4 * (x0 + w)]
        got = pixels[4 * w * j:4 * w * (j + 1)]
        if want == got:
            continue
        for i in range(0, 4 * w, 4):
            a = want[i + 3]
            if got[i + 3] != a:
                differ += 1
            elif 0 < a < 255:
                slack = (255 + a - 1) // a
                if any(abs(want[i + c] - got[i + c]) > slack for c in range(3)):
                    differ += 1
            elif a == 255 and want[i:i + 3] != got[i:i + 3]:
                differ += 1
    if differ:
        failures.append("%s: %d of %d pixels differ from the decoded image" % (label, differ, w * h))
    print("%s: compared %d x %d pixels at (%d, %d), %d differ" % (label, w, h, x0, y0, differ))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--pnghost", required=True)
    parser.add_argument("--screenshots", required=True)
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

        for f in files:
            path = fixtures[f["id"]]
            name = os.path.basename(path)
            driver.get(url + "view/%d" % f["id"])
            if path == broken:
                wait_for(driver, "viewer.state.error", "the error of " + name)
                driver.save_screenshot(os.path.join(args.screenshots, "view-broken.png"))
                continue
            wait_for(driver, "viewer.state.ready", "the overview of " + name)
            ref = decode_rgba(path)
            check_canvas(driver, ref, 0, 0, failures, name)
            if path == large:
                check_canvas(driver, ref, 1300, 900, failures, name + " (panned)")
                # Back to the whole image for the screenshot, tiles drawn over the overview.
                driver.execute_script("viewer.fit()")
                driver.execute_script("viewer.setView(0.9, 600, 400)")
                wait_for(driver, "viewer.state.tilesPending === 0", "the tiles of " + name)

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
        driver.get(url + "view/0")
        wait_for(driver, "viewer.state.ready", "the first view")
        driver.find_element(By.CSS_SELECTOR, ".tabs button[data-tab=trace]").click()
        wait_for(driver, "document.getElementById('trace').textContent.includes('VwStreamSection')",
                 "the trace")
        driver.save_screenshot(os.path.join(args.screenshots, "trace.png"))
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
