#!/usr/bin/python3
"""pnghost info against pngcheck -v and exiftool: every chunk pngcheck lists (type, offset,
length) and every PNG field exiftool reports must have its counterpart in `info --json`.
Every document info --json and batch --report give (refused and failed files too, --strict
failures with their reason) is checked against the report's JSON Schema.
One pngcheck and one exiftool process for all files, so the check stays quick.
Usage: info_crosscheck_test.py SCHEMA PNGHOST FILE_OR_DIR...  (exit 77: a tool is missing)"""
import json, os, re, shutil, struct, subprocess, sys, tempfile, zlib

def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

def fixture(path):
    """The chunks no PngSuite file has: iCCP, sRGB, tIME, eXIf, oFFs, sCAL, pCAL; then
    bytes after IEND."""
    ihdr = struct.pack(">IIBBBBB", 2, 2, 8, 2, 0, 0, 0)
    exif = b"MM\x00\x2a\x00\x00\x00\x08\x00\x01\x01\x0e\x00\x02\x00\x00\x00\x04abc\x00\x00\x00\x00\x00"
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
           + chunk(b"iCCP", b"test profile\x00\x00" + zlib.compress(b"\x00" * 300))
           + chunk(b"sRGB", b"\x01")
           + chunk(b"tIME", struct.pack(">HBBBBB", 2026, 12, 31, 23, 59, 58))
           + chunk(b"eXIf", exif)
           + chunk(b"oFFs", struct.pack(">iiB", 10, -20, 0))
           + chunk(b"sCAL", b"\x01" + b"0.5\x000.25")
           + chunk(b"pCAL", b"temp\x00" + struct.pack(">iiBB", 0, 255, 0, 2) + b"K\x001.0\x002.0")
           + chunk(b"IDAT", zlib.compress(b"\x00" + b"\x00" * 6 + b"\x00" + b"\x00" * 6))
           + chunk(b"IEND", b"") + b"trailing")
    with open(path, "wb") as f:
        f.write(png)

def decoded(doc, kind):
    return [d for d in doc["png"]["decoded"] if d["type"] == kind]

def has(doc, kind, field=None, value=None):
    for d in decoded(doc, kind):
        if field is None or (field in d and (value is None or close(d[field], value))):
            return True
    return False

def close(a, b):
    if isinstance(a, (int, float)) and isinstance(b, (int, float)):
        return abs(a - b) < 1e-4
    return str(a) == str(b)

HOST = {"ImageWidth": "width", "ImageHeight": "height", "BitDepth": "bit_depth",
        "ColorType": "colour_type", "Compression": "compression", "Filter": "filter",
        "Interlace": "interlace"}
CHRM = {"WhitePointX": "white_x", "WhitePointY": "white_y", "RedX": "red_x", "RedY": "red_y",
        "GreenX": "green_x", "GreenY": "green_y", "BlueX": "blue_x", "BlueY": "blue_y"}
PRESENT = {"Palette": "PLTE", "Transparency": "tRNS", "PaletteHistogram": "hIST",
           "SuggestedPalette": "sPLT", "ICC_Profile": "iCCP"}

def check_exiftool_field(doc, key, value):
    group, _, name = key.partition(":")
    if group in ("System", "File", "Composite", "ExifTool") or key == "SourceFile":
        if key == "ExifTool:Warning" and "IEND" in str(value):
            return doc["png"]["bytes_after_iend"] > 0
        return True
    if group in ("IFD0", "ExifIFD", "IFD1", "GPS", "InteropIFD"):
        return has(doc, "eXIf", "bytes")
    if group == "ICC-header" or group.startswith("ICC"):
        return has(doc, "iCCP", "profile_bytes")
    if group.startswith("XMP"):
        return True  # the XMP packet is the module's report (section.xmp)
    if name in HOST:
        return close(doc["host"][HOST[name]], value)
    if name == "Gamma":  # exiftool gives the display exponent, 1 / the stored gamma
        return any(abs(d["gamma"] - value) < 1e-3 or abs(d["gamma"] * value - 1) < 1e-3
                   for d in decoded(doc, "gAMA") if "gamma" in d)
    if name in CHRM:
        return has(doc, "cHRM", CHRM[name], value)
    if name == "SRGBRendering":
        return has(doc, "sRGB", "rendering_intent", value)
    if name == "ProfileName":
        return has(doc, "iCCP", "profile_name", value)
    if name == "SignificantBits":
        for d in decoded(doc, "sBIT"):
            got = [d[k] for k in ("grey", "red", "green", "blue", "alpha") if k in d]
            if " ".join(map(str, got)) == str(value):
                return True
        return False
    if name == "BackgroundColor":
        for d in decoded(doc, "bKGD"):
            got = [d[k] for k in ("palette_index", "grey", "red", "green", "blue") if k in d]
            if " ".join(map(str, got)) == str(value):
                return True
        return False
    if name == "ModifyDate":
        want = re.sub(r"[^0-9]", "", str(value))[:14]
        return any(re.sub(r"[^0-9]", "", d["utc"]) == want for d in decoded(doc, "tIME"))
    if name in ("PixelsPerUnitX", "PixelsPerUnitY", "PixelUnits"):
        field = {"PixelsPerUnitX": "x", "PixelsPerUnitY": "y", "PixelUnits": "unit"}[name]
        return has(doc, "pHYs", field, value)
    if name in PRESENT:
        return has(doc, PRESENT[name])
    if name in ("ImageOffset", "ImageXOffset", "ImageYOffset", "OffsetX", "OffsetY", "OffsetUnit"):
        return has(doc, "oFFs", "unit_name")
    if name in ("SubjectScale", "SubjectUnits", "PixelCalibration", "ScaleUnits",
                "SubjectPixelWidth", "SubjectPixelHeight"):
        return has(doc, "sCAL", "unit_name") or has(doc, "pCAL", "name")
    if name.startswith("PixelCalibration") or name.startswith("Calibration"):
        return has(doc, "pCAL", "name")
    # Anything else in a PNG group is a text chunk's keyword (a "-lang" suffix for iTXt).
    if group.startswith("PNG"):
        base = name.split("-")[0].lower()
        keywords = [re.sub(r"[^a-z0-9]", "", d["keyword"].lower())
                    for t in ("tEXt", "zTXt", "iTXt") for d in decoded(doc, t)]
        return base in keywords
    return False

def parse_pngcheck(text):
    files, current = {}, None
    for line in text.splitlines():
        m = re.match(r"File: (.*) \(\d+ bytes\)$", line)
        if m:
            current = files.setdefault(m.group(1), [])
            continue
        m = re.match(r"\s+chunk (\S{4}) at offset 0x([0-9a-f]+), length (\d+)", line)
        if m and current is not None:
            current.append((m.group(1), int(m.group(2), 16), int(m.group(3))))
    return files

def main():
    if len(sys.argv) < 4:
        print(__doc__)
        return 2
    try:
        import jsonschema
    except ImportError:
        jsonschema = None
    if not shutil.which("pngcheck") or not shutil.which("exiftool") or jsonschema is None:
        print("pngcheck, exiftool or python3-jsonschema missing: skipped")
        return 77
    with open(sys.argv[1]) as f:
        validator = jsonschema.Draft7Validator(json.load(f))
    def invalid(doc):
        return ["schema: %s at %s" % (e.message, "/".join(map(str, e.path)))
                for e in validator.iter_errors(doc)]
    pnghost, files = sys.argv[2], []
    for arg in sys.argv[3:]:
        if os.path.isdir(arg):
            files += sorted(os.path.join(arg, n) for n in os.listdir(arg) if n.endswith(".png"))
        elif os.path.exists(arg):
            files.append(arg)
    tmp = tempfile.mkdtemp()
    made = os.path.join(tmp, "fixture.png")
    fixture(made)
    files.append(made)

    checks = subprocess.run(["pngcheck", "-v"] + files, capture_output=True, text=True)
    listed = parse_pngcheck(checks.stdout)
    exif = json.loads(subprocess.run(["exiftool", "-j", "-a", "-G1", "-n"] + files,
                                     capture_output=True, text=True).stdout)
    by_file = {e["SourceFile"]: e for e in exif}
    passed = failed = 0
    for path in files:
        r = subprocess.run([pnghost, "info", "--json", path], capture_output=True, text=True)
        problems = []
        try:
            doc = json.loads(r.stdout)
        except ValueError:
            problems.append("no JSON document on stdout")
            doc = None
        if doc is not None:
            problems += invalid(doc)
            if (doc["status"] == "failed") != (r.returncode == 1):
                problems.append("status %s, exit %d" % (doc["status"], r.returncode))
            if r.returncode == 1 and r.stderr.count("\n") != 1:
                problems.append("not one line on stderr: %r" % r.stderr)
        if doc is not None and "png" in doc:
            ours = [(c["type"], c["offset"] + 4, c["length"]) for c in doc["png"]["chunks"]]
            for c in listed.get(path, []):
                if c not in ours:
                    problems.append("pngcheck lists %s at %d, length %d; info does not" % c)
            for key, value in by_file.get(path, {}).items():
                if not check_exiftool_field(doc, key, value):
                    problems.append("exiftool reports %s = %r; info has no match" % (key, value))
        if path == made and (doc is None or doc["png"]["bytes_after_iend"] != 8):
            problems.append("the 8 bytes after IEND are not reported")
        if problems:
            failed += 1
            print("FAIL %s:\n  %s" % (path, "\n  ".join(problems)))
        else:
            passed += 1
    # Inputs that are not PNG files, and a --strict failure: one document each, saying why.
    empty, text = os.path.join(tmp, "empty.png"), os.path.join(tmp, "notes.txt")
    open(empty, "wb").close()
    with open(text, "w") as f:
        f.write("not an image\n")
    # A --strict failure: an IEND whose CRC fails.
    crcbad = os.path.join(tmp, "crc.png")
    with open(made, "rb") as f:
        damaged = bytearray(f.read())
    damaged[damaged.rindex(b"IEND") + 4] ^= 0xFF
    with open(crcbad, "wb") as f:
        f.write(damaged)
    cases = [(["info", "--json", empty], "empty file"),
             (["info", "--json", text], "not a PNG file"),
             (["info", "--json", os.path.join(tmp, "missing.png")], "no such file"),
             (["info", "--json", "--strict", crcbad], "fails its CRC")]
    for args, reason in cases:
        r = subprocess.run([pnghost] + args, capture_output=True, text=True)
        try:
            doc = json.loads(r.stdout)
            problems = invalid(doc)
            if doc["status"] != "failed" or reason not in doc.get("error", ""):
                problems.append("status %s, error %r" % (doc["status"], doc.get("error")))
        except ValueError:
            problems = ["no JSON document on stdout"]
        if r.returncode != 1:
            problems.append("exit %d" % r.returncode)
        if problems:
            failed += 1
            print("FAIL %s:\n  %s" % (" ".join(args), "\n  ".join(problems)))
        else:
            passed += 1
    # batch: one line per input, each a document of the same schema.
    r = subprocess.run([pnghost, "batch", "--report", "-", "--jobs", "2"] + files + [empty, text],
                       capture_output=True, text=True)
    lines = r.stdout.splitlines()
    problems = [] if len(lines) == len(files) + 2 else ["%d lines for %d inputs" % (len(lines), len(files) + 2)]
    for line in lines:
        doc = json.loads(line)
        problems += ["%s: %s" % (doc.get("file"), p) for p in invalid(doc)]
    if problems:
        failed += 1
        print("FAIL batch --report:\n  %s" % "\n  ".join(problems))
    else:
        passed += 1
    shutil.rmtree(tmp)
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0

if __name__ == "__main__":
    sys.exit(main())
