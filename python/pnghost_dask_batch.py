#!/usr/bin/python3
# pnghost-dask-batch: `pnghost batch` over a Dask cluster, every input reported once, in input order.
# Decoding, converting and the report's fields are pnghost's; this driver shards, runs, retries
# what a worker could not do, gathers, and keeps beside the outputs what makes a run resumable.
"""Runs `pnghost batch --report -` on shards of a list of PNG paths as Dask tasks.

Reads paths from standard input, one a line, as `pnghost batch` does, and writes one JSON
line per input, in input order, as `pnghost batch --report` does. A shard that a worker could
not finish runs again on another worker; a worker that cannot run pnghost is named and given
no more shards. Each output takes its final name whole, after a record of it (size, checksum,
its report line) is written beside it, so a run cut short, its scheduler or its client lost,
counts every whole output once and --resume does only the rest. Exit status: 0, 1 when any
file failed, 2 bad usage, 130 interrupted.
"""

import argparse
import collections
import heapq
import json
import math
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import uuid
import zlib

TEMP_PREFIX = ".dask-batch-"
# In every output folder: one JSON line per output this driver made, written before the output
# takes its name, so that a whole output is known by its size and checksum and its report line.
RECORDS = ".pnghost-dask-batch"
PNG_END = b"\x00\x00\x00\x00IEND\xaeB`\x82"

# ---- What every part shares: names, report lines ----------------------------------------------


def output_stem(path):
    """The file name without its last extension, as pnghost names outputs."""
    name = path.rsplit("/", 1)[-1]
    if name in (".", ".."):
        return name
    dot = name.rfind(".")
    return name if dot <= 0 else name[:dot]


def join(folder, name):
    """folder/name as pnghost joins them."""
    if not folder:
        return name
    return folder + name if folder.endswith("/") else folder + "/" + name


def output_folder(path, out_dir):
    """Where pnghost puts the output of path: --out-dir, else beside the input."""
    if out_dir is not None:
        return out_dir
    return os.path.dirname(path)


def output_name(path, out_dir, extension):
    return join(output_folder(path, out_dir), output_stem(path)) + "." + extension


_NAME_ESCAPES = {"\n": "\\n", "\t": "\\t", "\r": "\\r"}


def _name_char(c):
    code = ord(c)
    if 0xDC80 <= code <= 0xDCFF:  # a byte that is not UTF-8 (surrogateescape)
        return "\\x%02X" % (code - 0xDC00)
    if c in _NAME_ESCAPES:
        return _NAME_ESCAPES[c]
    if code < 0x20 or code == 0x7F:
        return "\\x%02X" % code
    if 0x80 <= code <= 0x9F or 0x200B <= code <= 0x200F or code in (0x2028, 0x2029, 0xFEFF):
        return "\\u%04X" % code
    return c


def report_name(path):
    """The file name as pnghost's report shows it: one line of valid UTF-8 that still names
    the file, with control and invisible characters and each byte that is not UTF-8 escaped
    (\\n, \\xNN, \\u200B); quotes and backslashes as they are."""
    text = os.fsencode(path).decode("utf-8", "surrogateescape")
    return "".join(_name_char(c) for c in text)


def failed_line(path, reason):
    return {"file": report_name(path), "status": "failed", "width": 0, "height": 0, "rows": 0,
            "module_errors": 0, "ms": 0, "error": reason, "warnings": []}


def plain_utf8(path):
    try:
        os.fsencode(path).decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


# ---- Records: what each output was made from, beside it ---------------------------------------


def file_crc32(path):
    crc = 0
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            crc = zlib.crc32(block, crc)
    return crc


def describe_output(path):
    """What a record keeps of an output: enough to know it again, whole."""
    st = os.lstat(path)
    return {"size": st.st_size, "mtime_ns": st.st_mtime_ns, "crc32": file_crc32(path)}


def output_whole(path, record):
    """Whether path is the whole output record describes: a regular file of its size that ends
    as its format ends, its checksum checked unless it was not touched since."""
    try:
        st = os.lstat(path)
        if not stat.S_ISREG(st.st_mode) or st.st_size != record["size"]:
            return False
        if path.endswith(".png"):
            with open(path, "rb") as f:
                f.seek(max(0, st.st_size - len(PNG_END)))
                if f.read() != PNG_END:
                    return False
        return st.st_mtime_ns == record["mtime_ns"] or file_crc32(path) == record["crc32"]
    except (OSError, KeyError, TypeError):
        return False


def records_folder(cwd, folder):
    return os.path.join(cwd, folder or ".", RECORDS)


def read_records(where, prefix=""):
    """The latest record of each output name in a records folder (from its files whose names
    start with prefix); lines cut short by a killed writer are skipped."""
    found = {}
    try:
        names = sorted(n for n in os.listdir(where) if n.startswith(prefix) and
                       n.endswith(".jsonl"))
    except OSError:
        return found
    for name in names:
        try:
            with open(os.path.join(where, name), "rb") as f:
                data = f.read()
        except OSError:
            continue
        for text in data.split(b"\n"):
            try:
                record = json.loads(text)
                key = record["output"]
                if key not in found or record["time"] >= found[key]["time"]:
                    found[key] = record
            except (ValueError, KeyError, TypeError):
                pass
    return found


def compact_records(where, prefixes):
    """Merges records.jsonl and the files whose names start with one of prefixes into
    records.jsonl, one line per output name that is still there at its recorded size."""
    try:
        names = [n for n in os.listdir(where) if n.endswith(".jsonl") and n != "records.jsonl"
                 and any(n.startswith(p) for p in prefixes)]
    except OSError:
        return
    if not names:
        return
    merged = read_records(where, "records.jsonl")
    for name in names:
        for key, record in read_records(where, name).items():
            if key not in merged or record["time"] >= merged[key]["time"]:
                merged[key] = record
    folder = os.path.dirname(where)
    kept = []
    for key in sorted(merged):
        try:
            if os.lstat(os.path.join(folder, key)).st_size == merged[key]["size"]:
                kept.append(merged[key])
        except OSError:
            pass
    try:
        fd, temp = tempfile.mkstemp(prefix="records.", suffix=".tmp", dir=where)
        with os.fdopen(fd, "wb") as f:
            for record in kept:
                f.write(json.dumps(record, sort_keys=True).encode() + b"\n")
        os.replace(temp, os.path.join(where, "records.jsonl"))
        for name in names:
            os.unlink(os.path.join(where, name))
    except OSError:
        pass


# ---- The task: one shard on a worker ----------------------------------------------------------


def _die_with_parent():
    """For the child: killed when the thread that started it goes (the worker dying)."""
    import ctypes

    prctl = ctypes.CDLL(None, use_errno=True).prctl
    pr_set_pdeathsig = 1

    def preexec():
        prctl(pr_set_pdeathsig, signal.SIGKILL)

    return preexec


def _why_unreported(returncode, stderr):
    last = ""
    for text in reversed(stderr):
        if text.strip():
            last = text.strip()
            break
    if returncode < 0:
        try:
            name = signal.Signals(-returncode).name
        except ValueError:
            name = "signal %d" % -returncode
        return "pnghost was killed by %s before reporting this file" % name
    if returncode == 2:
        return "pnghost refused its arguments: " + (last or "exit status 2")
    return "pnghost exited with status %d without reporting this file%s" % (
        returncode, ": " + last if last else "")


def _file_lines(stderr, items):
    """pnghost's lines about files, as (path, text), and its other lines as (None, text),
    without its summary and progress lines, which the driver makes for the whole run."""
    prefixes = sorted({"pnghost: " + path + ": ": path for _, path, _ in items}.items(),
                      key=lambda p: -len(p[0]))
    kept = []
    for text in stderr:
        for prefix, path in prefixes:
            if text.startswith(prefix):
                kept.append((path, text))
                break
        else:
            if text.strip() and not text.startswith("pnghost: batch: "):
                kept.append((None, text))
    return kept


def _run_pnghost(job, items, out_dir):
    """One pnghost batch over items [(index, path, final)]: its report lines matched to items,
    the items it did not report, why, and how it ended: "started" (it ran and exited),
    "cannot start", or "killed"; with its lines about files."""
    # One level of threads: a pnghost's inflate threads are its own jobs, not every CPU.
    args = [job["pnghost"], "batch", "--report", "-", "--jobs", str(job["jobs"]),
            "--threads", str(job["jobs"])] + job["args"]
    if job["format"]:
        args += ["--format", job["format"]]
    if out_dir is not None:
        args += ["--out-dir", out_dir]
    listing = b"".join(os.fsencode(path) + b"\n" for _, path, _ in items)
    try:
        done = subprocess.run(args, input=listing, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, cwd=job["cwd"],
                              preexec_fn=_die_with_parent())
    except OSError as e:
        why = "cannot run %s: %s" % (report_name(job["pnghost"]), e.strerror or e)
        return [], list(items), why, "cannot start", []
    stderr = [os.fsdecode(t) for t in done.stderr.split(b"\n")]
    lines = []
    for text in done.stdout.splitlines():
        try:
            lines.append(json.loads(text))
        except ValueError:
            pass  # a line cut short by a crash: its file counts as unreported
    waiting = collections.defaultdict(collections.deque)
    for item in items:
        waiting[report_name(item[1])].append(item)
    matched, unmatched = [], []
    for line in lines:
        queue = waiting.get(line.get("file"))
        if queue:
            matched.append((queue.popleft(), line))
        else:
            unmatched.append(line)
    left = [item for queue in waiting.values() for item in queue]
    left.sort(key=lambda item: item[0])
    if len(left) == 1 and len(unmatched) == 1:
        # a name that is not UTF-8 runs alone: its one line is its own, however pnghost
        # replaced the bytes it could not show
        matched.append((left.pop(), unmatched[0]))
    why = _why_unreported(done.returncode, stderr) if left else None
    if done.returncode < 0:
        ended = "killed"
    elif not matched and done.returncode in (126, 127):
        # the shell or the loader found no pnghost to run (a wrapper on a worker whose PATH
        # lacks it, a missing library)
        ended = "cannot start"
    else:
        ended = "started"
    return matched, left, why, ended, _file_lines(stderr, items)


def _in_cwd(job, path):
    return os.path.join(job["cwd"], path)


def stop_marker(cwd, folder, run):
    """Its presence in an output folder stops a run's workers from putting outputs in place
    there: the driver that lost its scheduler has reported, or a resume has taken over."""
    return os.path.join(records_folder(cwd, folder), run + ".stopped")


class _Journal:
    """This attempt's records file in an output folder, opened on first use."""

    def __init__(self, job, folder):
        self.where = records_folder(job["cwd"], folder)
        self.name = "%s-%s.jsonl" % (job["run"], uuid.uuid4().hex[:12])
        self.stop = stop_marker(job["cwd"], folder, job["run"])
        self.file = None

    def write(self, record):
        if self.file is None:
            os.makedirs(self.where, exist_ok=True)
            self.file = open(os.path.join(self.where, self.name), "ab")
        self.file.write(json.dumps(record, sort_keys=True).encode() + b"\n")
        self.file.flush()

    def stopped(self):
        return os.path.exists(self.stop)

    def close(self):
        if self.file is not None:
            self.file.close()


def _run_group(job, group, result):
    """Items that share an output folder (or inspection). Outputs that pnghost is not to find
    in place are written into a temporary folder of this attempt and moved into place whole,
    each after its record; inputs whose outputs share a name are done together or not at all."""
    items = group["items"]
    staged = job["format"] and not group["direct"]
    temp = journal = None
    out_dir = job["out_dir"]
    folder = group["folder"]
    if staged:
        try:
            os.makedirs(_in_cwd(job, folder or "."), exist_ok=True)
            temp = tempfile.mkdtemp(prefix=TEMP_PREFIX + job["run"] + "-",
                                    dir=_in_cwd(job, folder or "."))
        except OSError as e:
            reason = "%s: cannot create the output folder (%s)" % (report_name(folder or "."),
                                                                  e.strerror)
            result["lines"] += [(index, failed_line(path, reason)) for index, path, _ in items]
            result["reported"] = True
            return
        out_dir = join(folder, os.path.basename(temp))
        journal = _Journal(job, folder)
    try:
        matched, left, why, ended, stderr = _run_pnghost(job, items, out_dir)
        result["reported"] |= bool(matched)
        result["ended"].add(ended)
        if why is not None:
            result["why"] = why
        if staged:
            # pnghost names the outputs in its folder: the report names them as they will be
            staged_prefix, final_prefix = out_dir + "/", join(folder, "")
            fix = lambda text: text.replace(staged_prefix, final_prefix)
            stderr = [(path, fix(text)) for path, text in stderr]
            units = collections.OrderedDict()
            for item, line in matched:
                if "error" in line:
                    line["error"] = fix(line["error"])
                units.setdefault(item[2], []).append((item, line))
            for item in left:
                units.setdefault(item[2], []).append((item, None))
            matched, left = [], []
            for final, members in units.items():
                members.sort(key=lambda m: m[0][0])
                if any(line is None for _, line in members):
                    left += [item for item, _ in members]
                    continue
                _put_in_place(job, out_dir, final, members, stderr, journal)
                matched += members
        left.sort(key=lambda item: item[0])
        unreported = {path for _, path, _ in left}
        result["lines"] += [(item[0], line) for item, line in matched]
        result["left"] += [item[0] for item in left]
        # (a run that reported no file says why in the reason its files carry)
        result["stderr"] += [(path, text) for path, text in stderr
                             if path not in unreported and (matched or path is not None)]
        if not staged and left and why.startswith("pnghost was killed"):
            # pnghost's own temporaries beside outputs it was writing when it died
            for _, _, final in left:
                if final is None:
                    continue
                where = os.path.dirname(_in_cwd(job, final)) or "."
                base = os.path.basename(final) + ".pnghost-"
                try:
                    for name in os.listdir(where):
                        if name.startswith(base):
                            os.unlink(os.path.join(where, name))
                except OSError:
                    pass
    finally:
        if journal is not None:
            journal.close()
        if temp is not None:
            shutil.rmtree(temp, ignore_errors=True)


def _put_in_place(job, out_dir, final, members, stderr, journal):
    """Moves the one output of members (inputs whose outputs share the name final) into place,
    its record written first; a move that fails fails the file that made the output."""
    made = [(item, line) for item, line in members if "output" in line]
    if not made:
        return
    item, line = made[0]
    staged = _in_cwd(job, output_name(item[1], out_dir, job["format"]))
    line["output"] = report_name(final)
    paths = {p for (_, p, _), _ in members}
    try:
        record = describe_output(staged)
        record.update({"output": os.path.basename(final), "inputs": [m[0][1] for m in members],
                       "signature": job["signature"], "lines": [m[1] for m in members],
                       "stderr": [text for path, text in stderr if path in paths],
                       "time": time.time()})
        journal.write(record)
        if journal.stopped():
            raise OSError(0, "the run was stopped")
        os.replace(staged, _in_cwd(job, final))
    except OSError as e:
        del line["output"]
        line["status"] = "failed"
        line["error"] = "%s: cannot put the output file in place: %s" % (report_name(final),
                                                                         e.strerror)


def _one_pnghost_at_a_time():
    """A lock of this worker process: with --jobs above 1, pnghost's threads are the one level
    of threading, so the worker's threads take turns."""
    from distributed import get_worker

    try:
        holder = get_worker().__dict__
    except ValueError:
        holder = globals()
    return holder.setdefault("_pnghost_dask_batch_lock", threading.Lock())


def run_shard(job):
    """The Dask task: every item of the shard reported or left unreported, with the worker it
    ran on, how its pnghost runs ended and their lines about the files."""
    from distributed import get_worker

    result = {"lines": [], "left": [], "why": None, "reported": False, "ended": set(),
              "stderr": [], "worker": None}
    try:
        result["worker"] = get_worker().address
    except ValueError:
        pass
    lock = _one_pnghost_at_a_time() if job["jobs"] > 1 else None
    if lock is not None:
        lock.acquire()
    try:
        for group in job["groups"]:
            _run_group(job, group, result)
    finally:
        if lock is not None:
            lock.release()
    result["lines"].sort(key=lambda pair: pair[0])
    return result


# ---- The driver: plan, shard, submit, retry, gather -------------------------------------------


class Plan:
    """Every input with its size and, when converting, its output and what is there now."""

    def __init__(self, paths, options):
        self.paths = paths
        self.sizes = []
        self.finals = []
        self.existing = []
        for path in paths:
            try:
                st = os.stat(path)
                self.sizes.append(st.st_size if os.path.isfile(path) else 0)
            except OSError:
                self.sizes.append(0)
            if options.format:
                final = output_name(path, options.out_dir, options.format)
                self.finals.append(final)
                self.existing.append(os.path.lexists(final))
            else:
                self.finals.append(None)
                self.existing.append(False)

    def replaceable(self, i):
        """An output there before the run that a staged output may replace as pnghost --force
        would: a regular file (anything else is left to pnghost, which tells what it is)."""
        try:
            return stat.S_ISREG(os.lstat(self.finals[i]).st_mode)
        except OSError:
            return False

    def listing_order(self, i):
        """Sort key: the heaviest units first, each in input order."""
        if getattr(self, "_order", None) is None:
            self._order = {}
            for unit in self.units():
                weight = sum(self.sizes[j] for j in unit)
                for j in unit:
                    self._order[j] = (-weight, unit[0], j)
        return self._order[i]

    def units(self):
        """Inputs that must meet in one pnghost run, lists of indices in input order: those
        whose outputs have one name (pnghost tells the clash), else each input alone."""
        if getattr(self, "_units", None) is None:
            if not self.finals or self.finals[0] is None:
                self._units = [[i] for i in range(len(self.paths))]
            else:
                by_output = {}
                for i, final in enumerate(self.finals):
                    folder, name = os.path.split(final)
                    key = os.path.join(os.path.realpath(folder or "."), name)
                    by_output.setdefault(key, []).append(i)
                self._units = sorted(by_output.values(), key=lambda unit: unit[0])
        return self._units


def make_shards(plan, shard_files, shard_bytes, at_least, units=None):
    """Shards of at most shard_files inputs (a clash group may exceed it) and about
    shard_bytes each; the largest inputs go first, each to the lightest shard, so large files
    spread out. Each shard lists its inputs in input order."""
    units = plan.units() if units is None else units
    if not units:
        return []
    total = sum(plan.sizes[i] for unit in units for i in unit)
    count = max(1, math.ceil(sum(map(len, units)) / shard_files),
                math.ceil(total / shard_bytes) if shard_bytes else 1, min(len(units), at_least))
    count = min(count, len(units))
    heap = [(0, 0, s) for s in range(count)]
    shards = [[] for _ in range(count)]
    full = []
    weight = lambda unit: sum(plan.sizes[i] for i in unit)
    for unit in sorted(units, key=lambda u: (-weight(u), u[0])):
        while heap and heap[0][1] >= shard_files:
            full.append(heapq.heappop(heap))
        if not heap:
            heap = [(0, 0, len(shards))]
            shards.append([])
        size, files, s = heapq.heappop(heap)
        shards[s].extend(unit)
        heapq.heappush(heap, (size + weight(unit), files + len(unit), s))
    return [sorted(shard) for shard in shards if shard]


def shard_spec(plan, shard, options, common, run, cwd):
    """What the task needs: its items grouped by output folder and by whether pnghost is to
    find the output in place (one there before the run, kept unless --force: pnghost tells
    "already exists"). Each pnghost run lists the largest first, so that none is started last;
    inputs whose outputs are named alike stay together in input order (the first keeps the
    name)."""
    groups = collections.OrderedDict()
    loners = []
    for i in sorted(shard, key=plan.listing_order):
        path = plan.paths[i]
        item = (i, path, plan.finals[i])
        folder = output_folder(path, options.out_dir) if options.format else None
        direct = plan.existing[i] and not (options.force and plan.replaceable(i))
        if not plain_utf8(path):
            loners.append({"folder": folder, "direct": direct, "items": [item]})
            continue
        groups.setdefault((folder, direct), {"folder": folder, "direct": direct, "items": []})
        groups[(folder, direct)]["items"].append(item)
    return {"pnghost": options.pnghost, "args": common, "format": options.format,
            "out_dir": options.out_dir, "jobs": options.jobs, "run": run, "cwd": cwd,
            "signature": signature(options), "groups": list(groups.values()) + loners}


def signature(options):
    """What an output depends on besides its input: pnghost's options but --force."""
    return [options.format] + [a for a in pnghost_args(options) if a != "--force"]


def human_bytes(n):
    for unit in ("B", "KiB", "MiB", "GiB"):
        if n < 1024:
            return ("%.0f %s" if unit == "B" else "%.1f %s") % (n, unit)
        n /= 1024
    return "%.1f TiB" % n


def human_time(seconds):
    s = int(seconds + 0.5)
    return "%d:%02d:%02d" % (s // 3600, s // 60 % 60, s % 60) if s >= 3600 else \
        "%d:%02d" % (s // 60, s % 60)


def plural(n, one, many=None):
    return "%d %s" % (n, one if n == 1 else (many or one + "s"))


class Progress:
    """A bar redrawn on a terminal; a plain line now and then otherwise."""

    def __init__(self, files, total_bytes):
        self.files, self.total = files, total_bytes
        self.done = self.bytes = self.failed = 0
        self.start = time.monotonic()
        self.terminal = sys.stderr.isatty()
        self.shown = False
        self.last_plain = self.start

    def line(self):
        elapsed = time.monotonic() - self.start
        rate = self.bytes / elapsed if elapsed > 0 else 0
        left = "0:00" if self.done == self.files else (
            human_time((self.total - self.bytes) / rate) if rate > 0 else "--:--")
        return "dask-batch: %d/%d files, %s of %s, %s/s, %s left, %d failed" % (
            self.done, self.files, human_bytes(self.bytes), human_bytes(self.total),
            human_bytes(rate), left, self.failed)

    def add(self, files, nbytes, failed):
        self.done += files
        self.bytes += nbytes
        self.failed += failed
        if self.terminal:
            width = 24
            filled = width * self.done // max(1, self.files)
            bar = "[" + "#" * filled + "." * (width - filled) + "] "
            sys.stderr.write("\r\033[K" + bar + self.line())
            sys.stderr.flush()
            self.shown = True
        elif time.monotonic() - self.last_plain >= 5 and self.done < self.files:
            sys.stderr.write(self.line() + "\n")
            self.last_plain = time.monotonic()

    def note(self, text):
        if self.shown:
            sys.stderr.write("\r\033[K")
        sys.stderr.flush()
        sys.stderr.buffer.write(text.encode("utf-8", "surrogateescape") + b"\n")
        sys.stderr.buffer.flush()

    def clear(self):
        if self.shown:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


class Report:
    """Report lines written in input order as soon as every earlier input has one; a report
    file appears under its name only when whole."""

    def __init__(self, name, count):
        self.lines = [None] * count
        self.next = 0
        self.name = name
        if name == "-":
            self.out, self.temp = sys.stdout.buffer, None
        elif os.path.exists(name) and not os.path.isfile(name):
            # /dev/null, a pipe: written to as it is, never replaced by a file
            self.out, self.temp = open(name, "wb"), None
        else:
            folder = os.path.dirname(name) or "."
            fd, self.temp = tempfile.mkstemp(prefix=partial_prefix(name), dir=folder)
            self.out = os.fdopen(fd, "wb")

    def put(self, index, line):
        if self.lines[index] is not None:
            raise RuntimeError("input %d reported twice" % index)
        self.lines[index] = line
        while self.next < len(self.lines) and self.lines[self.next] is not None:
            text = json.dumps(self.lines[self.next], sort_keys=True, separators=(",", ":"),
                              ensure_ascii=False)
            self.out.write(text.encode("utf-8", "replace") + b"\n")
            self.next += 1
        self.out.flush()

    def finish(self):
        if self.temp is not None:
            self.out.close()
            os.chmod(self.temp, 0o666 & ~_umask())
            os.replace(self.temp, self.name)

    def abandon(self):
        if self.temp is not None:
            self.out.close()
            os.unlink(self.temp)


def partial_prefix(report):
    """The name of a report being written starts so (a killed run's is removed by --resume)."""
    return "." + os.path.basename(report) + ".partial-"


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="pnghost-dask-batch", description=__doc__.split("\n\n")[0],
        epilog="Further pnghost options go after --; they are passed to every pnghost run.")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="the Dask scheduler to run on (tcp://host:8786)")
    where.add_argument("--local-workers", type=int, metavar="N",
                       help="a local cluster of N worker processes (default: one per 4 cores), "
                       "their threads as many as the cores")
    p.add_argument("--pnghost", metavar="PATH",
                   help="pnghost on the workers (default: build/pnghost of this tree, else "
                   "pnghost on each worker's PATH)")
    p.add_argument("--format", help="convert to FMT (png, pam, ppm, pgm); else inspect")
    p.add_argument("--out-dir", metavar="DIR", help="where converted files go (default: beside "
                   "each input)")
    p.add_argument("--force", action="store_true", help="replace existing outputs")
    p.add_argument("--resume", action="store_true",
                   help="take the whole outputs an earlier run of this driver made from the "
                   "same inputs with the same options as done, with their report lines, and "
                   "do the rest")
    for flag in ("--max-pixels", "--max-text", "--max-xmp", "--max-inflated",
                 "--inflate-cache"):
        p.add_argument(flag, metavar="N", help="pnghost's limit of that name")
    p.add_argument("--jobs", type=int, default=1, metavar="N",
                   help="threads per pnghost run (default 1: the workers' threads run shards "
                   "side by side); above 1, each worker runs one pnghost at a time")
    p.add_argument("--report", default="-", metavar="FILE",
                   help="the JSON-lines report (default: standard output)")
    p.add_argument("--shard-files", type=int, default=64, metavar="K",
                   help="at most K inputs per shard (default 64)")
    p.add_argument("--shard-bytes", default="256M", metavar="BYTES",
                   help="about this many input bytes per shard (default 256M; 0: no limit)")
    p.add_argument("--retries", type=int, default=2, metavar="N",
                   help="times a shard, or what it left unreported, runs again on another "
                   "worker before its files are reported failed (default 2); a shard whose "
                   "worker died runs again up to the scheduler's allowed-failures")
    extra = []
    if "--" in argv:
        argv, extra = argv[:argv.index("--")], argv[argv.index("--") + 1:]
    options = p.parse_args(argv)
    options.extra = extra
    if options.out_dir is not None and not options.format:
        p.error("--out-dir needs --format (what to convert to)")
    if options.format is not None and options.format not in ("png", "pam", "ppm", "pgm"):
        p.error("--format must be png, pam, ppm or pgm")
    if options.shard_files < 1:
        p.error("--shard-files must be at least 1")
    if options.jobs < 1:
        p.error("--jobs must be at least 1")
    if options.retries < 0:
        p.error("--retries must be at least 0")
    if options.local_workers is not None and options.local_workers < 1:
        p.error("--local-workers must be at least 1")
    options.shard_bytes = parse_size(p, options.shard_bytes)
    if options.pnghost is None:
        here = os.path.dirname(os.path.abspath(__file__))
        built = os.path.join(here, "..", "build", "pnghost")
        options.pnghost = os.path.normpath(built) if os.path.exists(built) else "pnghost"
    elif "/" in options.pnghost:
        options.pnghost = os.path.abspath(options.pnghost)
    return options


def parse_size(parser, text):
    scale = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    try:
        if text and text[-1].upper() in scale:
            return int(text[:-1]) * scale[text[-1].upper()]
        return int(text)
    except ValueError:
        parser.error("not a size: " + text)


def pnghost_args(options):
    args = ["--force"] if options.force else []
    for flag in ("max_pixels", "max_text", "max_xmp", "max_inflated", "inflate_cache"):
        value = getattr(options, flag)
        if value is not None:
            args += ["--" + flag.replace("_", "-"), value]
    return args + options.extra


def read_paths():
    """One path a line, as pnghost batch reads them: a trailing CR dropped, empty lines
    skipped. Bytes that are not UTF-8 pass through unchanged."""
    paths = []
    for raw in sys.stdin.buffer.read().split(b"\n"):
        if raw.endswith(b"\r"):
            raw = raw[:-1]
        if raw:
            paths.append(os.fsdecode(raw))
    return paths


def start_cluster(options):
    """A client on the given scheduler or on a local cluster of worker processes, whose
    threads together match the cores, each running a one-thread pnghost: no shard's last
    file keeps the threads of its run waiting."""
    import logging

    import dask
    from distributed import Client, LocalCluster

    # A fork server starts worker processes in about half the time of fresh interpreters,
    # without forking this process and its threads.
    dask.config.set({"distributed.worker.multiprocessing-method": "forkserver"})
    quiet = lambda: [logging.getLogger(name).setLevel(logging.CRITICAL)
                     for name in list(logging.root.manager.loggerDict)
                     if name.split(".")[0] in ("distributed", "tornado", "asyncio")]
    # what goes wrong is told once, by this driver: no log lines, no tracebacks
    quiet()
    if options.scheduler:
        client = Client(options.scheduler, timeout=10)
        quiet()
        return client, None
    cores = len(os.sched_getaffinity(0))
    workers = options.local_workers or max(1, cores // 4)
    per_worker = max(1, -(-cores // workers))
    # Ctrl-C on a terminal reaches the whole process group: the workers and their pnghost runs
    # ignore it (inherited from here) and are stopped by this process closing the cluster.
    previous = signal.signal(signal.SIGINT, signal.SIG_IGN)
    try:
        # (the scheduler's HTTP server always listens: on a free port, not 8787)
        cluster = LocalCluster(n_workers=workers, threads_per_worker=per_worker, processes=True,
                               dashboard_address="127.0.0.1:0", silence_logs=logging.CRITICAL,
                               local_directory=options.scratch)
    finally:
        signal.signal(signal.SIGINT, previous)
    return Client(cluster), cluster


def output_folders(plan, options):
    if not options.format:
        return []
    return sorted({output_folder(p, options.out_dir) or "." for p in plan.paths})


def temps_in(folders, prefix):
    """The temporary folders named so in the output folders (a dead worker's stay behind)."""
    found = []
    for folder in folders:
        try:
            names = os.listdir(folder)
        except OSError:
            continue
        found += [os.path.join(folder, n) for n in names if n.startswith(prefix)]
    return found


def stop_temps(folders, prefix):
    """Renames, then removes, the temporary folders: a worker still converting into one can
    then put nothing more in place, as its files are no longer where it left them."""
    for temp in temps_in(folders, prefix):
        gone = temp + "-stopped-" + uuid.uuid4().hex[:6]
        try:
            os.rename(temp, gone)
        except OSError:
            gone = temp
        shutil.rmtree(gone, ignore_errors=True)


_interrupted = []


def _interrupt(signum, frame):
    """Ctrl-C, SIGTERM: remembered as well as raised, since Python drops an exception raised
    while a garbage-collector callback runs (Dask installs one)."""
    _interrupted.append(signum)
    raise KeyboardInterrupt


class Shard:
    """Inputs run together, and what their earlier attempts showed."""

    def __init__(self, indices, attempts=0, failed_on=(), failed_whole_on=(), why=None):
        self.indices = indices
        self.attempts = attempts
        self.failed_on = set(failed_on)  # workers it has failed on
        self.failed_whole_on = dict(failed_whole_on)  # worker -> why pnghost reported nothing
        self.why = why


class Batch:
    """One run of the driver on a client: shards submitted a few more than the threads at a
    time, each to a worker that can run pnghost; what a worker could not do runs again on
    another; what no worker could do is reported failed with the reason."""

    def __init__(self, options, plan, report, progress, client, run):
        self.options, self.plan, self.report, self.progress = options, plan, report, progress
        self.client, self.run = client, run
        self.common = pnghost_args(options)
        self.queue = collections.deque()
        self.flying = {}  # future key -> (future, shard, the workers it may run on or None)
        self.blamed = {}  # worker address -> why it is given no shards
        self.workers = {}  # address -> {"name", "nthreads"}, as the scheduler last said
        self.workers_seen = set()
        self.counts = collections.Counter()
        self.shown = set()  # pnghost's lines about no file, shown once
        self.submitted = 0
        self.lost = None
        self.last_look = 0

    def look(self, force=False):
        """The workers as the scheduler sees them, asked at most once a second."""
        if not force and time.monotonic() - self.last_look < 1:
            return
        self.last_look = time.monotonic()
        try:
            info = self.client.scheduler_info()["workers"]
        except Exception:  # a lost scheduler: the futures tell
            return
        self.workers = {a: {"name": str(w.get("name", a)), "nthreads": w.get("nthreads", 1)}
                        for a, w in info.items()}
        self.workers_seen |= set(self.workers)

    def window(self):
        threads = sum(w["nthreads"] for a, w in self.workers.items() if a not in self.blamed)
        return max(2, 2 * threads)

    def worker_label(self, address):
        name = self.workers.get(address, {}).get("name")
        return address if name in (None, address) else "%s (%s)" % (name, address)

    def put(self, index, line, shown):
        """One input's report line; its failure shown unless pnghost's lines showed it."""
        self.report.put(index, line)
        status = line.get("status")
        self.counts[status] += 1
        if status == "failed" and not shown:
            self.progress.note("dask-batch: %s: %s" % (line["file"], line.get("error")))
        return status == "failed"

    def fail(self, indices, reason, quiet=False):
        failed = sum(self.put(i, failed_line(self.plan.paths[i], reason), quiet)
                     for i in indices)
        self.progress.add(len(indices), sum(self.plan.sizes[i] for i in indices), failed)

    def accept(self, unit, record):
        """A unit whose whole output a run made: its report lines and terminal lines then."""
        for text in record.get("stderr", []):
            self.progress.note(text)
        shown = "\n".join(record.get("stderr", []))
        failed = sum(self.put(i, line, line.get("error", "\0") in shown)
                     for i, line in zip(unit, record["lines"]))
        self.counts["accepted"] += len(unit)
        self.progress.add(len(unit), sum(self.plan.sizes[i] for i in unit), failed)

    def no_worker(self, shard):
        why = shard.why or next(iter(self.blamed.values()), "")
        self.fail(shard.indices, "%s (no worker of the cluster can run pnghost)" % why)

    def submit(self, shard):
        restrict = None
        if (self.blamed or shard.failed_on) and self.workers:
            good = [a for a in self.workers if a not in self.blamed]
            if not good:
                self.no_worker(shard)
                return
            restrict = [a for a in good if a not in shard.failed_on] or good
        job = shard_spec(self.plan, shard.indices, self.options, self.common, self.run,
                         os.getcwd())
        key = "dask-batch-%s-%d" % (self.run, self.submitted)
        self.submitted += 1
        future = self.client.submit(run_shard, job, key=key, workers=restrict,
                                    allow_other_workers=False, pure=False)
        self.flying[key] = (future, shard, restrict)

    def blame(self, address, why):
        if address is None or address in self.blamed:
            return
        self.blamed[address] = why
        self.progress.note("dask-batch: worker %s cannot run pnghost: %s; its shards go to "
                           "other workers" % (self.worker_label(address), why))

    def done(self, future, shard):
        from distributed import CancelledError

        try:
            result = future.result()
        except CancelledError:
            if self.client.status != "running":
                self.lost = "the connection to the scheduler was lost"
                self.queue.appendleft(shard)
                return
            result = {"why": "the shard was cancelled on the cluster"}
        except Exception as e:  # it raised, or its workers kept dying (KilledWorker)
            result = {"why": "the shard failed on the cluster: %s: %s" % (type(e).__name__, e)}
        if "lines" not in result:
            result.update(lines=[], left=shard.indices, reported=False, ended=set(), stderr=[],
                          worker=None)
        worker = result["worker"]
        if "cannot start" in result["ended"]:
            self.blame(worker, result["why"])
        if result["reported"]:
            # what failed whole elsewhere ran here: those workers cannot run pnghost
            for other, why in shard.failed_whole_on.items():
                if other != worker:
                    self.blame(other, why)
        about = collections.defaultdict(list)
        for path, text in result["stderr"]:
            if path is None:
                if text in self.shown:
                    continue
                self.shown.add(text)
            about[path].append(text)
            self.progress.note(text)
        failed = 0
        for index, line in result["lines"]:
            shown = any(line.get("error", "\0") in t for t in about[self.plan.paths[index]])
            failed += self.put(index, line, shown)
        indices = [i for i, _ in result["lines"]]
        self.progress.add(len(indices), sum(self.plan.sizes[i] for i in indices), failed)
        left = result["left"]
        if not left:
            return
        whole = dict(shard.failed_whole_on)
        if not result["reported"] and worker is not None and result["ended"] == {"started"}:
            whole[worker] = result["why"]  # (pnghost killed by a signal blames no worker)
        retry = Shard(left, shard.attempts + 1, shard.failed_on | ({worker} - {None}), whole,
                      result["why"])
        if retry.attempts > self.options.retries:
            self.fail(left, result["why"])
        else:
            self.queue.appendleft(retry)

    def go(self, shards):
        """Runs the shards until each input is reported or the scheduler is lost."""
        self.look(force=True)
        self.queue.extend(Shard(s) for s in shards)
        while (self.queue or self.flying) and self.lost is None:
            if _interrupted:
                raise KeyboardInterrupt
            self.look()
            while self.queue and len(self.flying) < self.window():
                self.submit(self.queue.popleft())
            finished = [key for key, (future, _, _) in self.flying.items() if future.done()]
            if not finished:
                self.held_for_none()
                time.sleep(0.02)
            for key in finished:
                future, shard, _ = self.flying.pop(key)
                if self.lost is None:
                    self.done(future, shard)
                else:
                    self.queue.appendleft(shard)
                future.release()
        self.stop_flying()

    def stop_flying(self):
        for future, shard, _ in self.flying.values():
            self.queue.append(shard)
        self.flying.clear()

    def held_for_none(self):
        """A shard held for workers that have all gone is given to those there now."""
        for key, (future, shard, restrict) in list(self.flying.items()):
            if restrict and not set(restrict) & set(self.workers) and not future.done():
                del self.flying[key]
                future.cancel()
                self.queue.appendleft(shard)

    def unreported(self):
        return sorted(i for s in self.queue for i in s.indices)


def stop_runs(folders, cwd, runs):
    """Marks the runs as stopped in every output folder, then removes their temporary folders:
    their workers put nothing more in place."""
    for folder in folders:
        for run in runs:
            try:
                os.makedirs(records_folder(cwd, folder), exist_ok=True)
                with open(stop_marker(cwd, folder, run), "wb"):
                    pass
            except OSError:
                pass
    for run in runs:
        stop_temps(folders, TEMP_PREFIX + run + "-")


def earlier_runs(folders, cwd):
    """The runs whose records are in the output folders, from their records files' names."""
    runs = set()
    for folder in folders:
        try:
            names = os.listdir(records_folder(cwd, folder))
        except OSError:
            continue
        runs |= {n.split("-", 1)[0] for n in names if n.endswith(".jsonl") and "-" in n}
    return runs


def accepted_units(plan, options, cwd, runs=None, left=None):
    """Units whose whole output a run of this driver made from the same inputs with the same
    options: unit (tuple) -> record; of the given runs only (all if None), of the units of the
    inputs in left only (all if None)."""
    wanted = signature(options)
    records = {}
    candidates = []
    units = plan.units() if left is None else \
        [u for u in plan.units() if all(i in left for i in u)]
    for unit in units:
        final = plan.finals[unit[0]]
        folder = os.path.dirname(final)
        if folder not in records:
            where = records_folder(cwd, folder)
            records[folder] = {}
            for prefix in [""] if runs is None else [r + "-" for r in runs]:
                records[folder].update(read_records(where, prefix))
        record = records[folder].get(os.path.basename(final))
        if record is None or record.get("signature") != wanted or \
                record.get("inputs") != [plan.paths[i] for i in unit] or \
                len(record.get("lines", ())) != len(unit):
            continue
        candidates.append((tuple(unit), os.path.join(cwd, final), record))
    from concurrent.futures import ThreadPoolExecutor

    with ThreadPoolExecutor(8) as pool:
        whole = list(pool.map(lambda c: output_whole(c[1], c[2]), candidates))
    return {unit: record for (unit, _, record), ok in zip(candidates, whole) if ok}


def reconcile(plan, options, batch, cwd, folders):
    """After a lost scheduler: each unreported unit whose whole output this run made (its
    record says so) is reported as pnghost reported it; the rest fail, to be done by
    --resume. Returns how many failed so."""
    left = set(batch.unreported())
    if options.format:
        stop_runs(folders, cwd, [batch.run])
        for unit, record in sorted(accepted_units(plan, options, cwd, [batch.run],
                                                  left).items()):
            batch.accept(list(unit), record)
            left -= set(unit)
    if left:
        # (the summary tells how many: not a line for each)
        batch.fail(sorted(left), "not done: %s before this file was reported (--resume "
                   "does it)" % batch.lost, quiet=True)
    return len(left)


def main(argv):
    options = parse_args(argv)
    paths = read_paths()
    if not paths:
        sys.stderr.write("dask-batch: no inputs (a list of paths on standard input)\n")
        return 1
    plan = Plan(paths, options)
    if options.format and options.out_dir is not None:
        try:
            os.makedirs(options.out_dir, exist_ok=True)
        except OSError as e:
            sys.stderr.write("dask-batch: %s: cannot create the output folder (%s)\n" %
                             (options.out_dir, e.strerror))
            return 1
    cwd = os.getcwd()
    folders = output_folders(plan, options)
    if options.resume and options.format:
        # a killed run's workers may still be converting: they put nothing more in place
        stop_runs(folders, cwd, earlier_runs(folders, cwd))
        stop_temps(folders, TEMP_PREFIX)
    if options.resume:
        # the report a killed run was writing
        if options.report != "-":
            for partial in temps_in([os.path.dirname(options.report) or "."],
                                    partial_prefix(options.report)):
                try:
                    os.unlink(partial)
                except OSError:
                    pass
    try:
        report = Report(options.report, len(paths))
    except OSError as e:
        sys.stderr.write("dask-batch: %s: cannot write the report (%s)\n" %
                         (options.report, e.strerror))
        return 1

    run = uuid.uuid4().hex[:12]
    # the local workers' scratch space, this run's own: runs side by side share no locks
    options.scratch = None if options.scheduler else tempfile.mkdtemp(prefix="dask-batch-")
    client = cluster = batch = None
    signal.signal(signal.SIGINT, _interrupt)
    signal.signal(signal.SIGTERM, _interrupt)
    try:
        try:
            client, cluster = start_cluster(options)
        except (OSError, ValueError) as e:  # no scheduler there, a bad address
            sys.stderr.write("dask-batch: cannot start or reach the cluster%s: %s\n" % (
                " at " + options.scheduler if options.scheduler else "", e))
            report.abandon()
            return 1
        progress = Progress(len(paths), sum(plan.sizes))
        batch = Batch(options, plan, report, progress, client, run)
        accepted = {}
        if options.format and (options.resume or (any(plan.existing) and not options.force)):
            accepted = accepted_units(plan, options, cwd)
        resumable = 0 if options.resume else sum(map(len, accepted))
        if options.resume:
            for unit, record in sorted(accepted.items()):
                batch.accept(list(unit), record)
        else:
            accepted = {}  # (pnghost tells each "already exists")
        units = [u for u in plan.units() if tuple(u) not in accepted]
        batch.look(force=True)
        threads = sum(w["nthreads"] for w in batch.workers.values()) or 1
        shards = make_shards(plan, options.shard_files, options.shard_bytes, 4 * threads,
                             units)
        # the heaviest shards first, so the run does not end waiting on one of them
        shards.sort(key=lambda s: -sum(plan.sizes[i] for i in s))
        try:
            batch.go(shards)
        except KeyboardInterrupt:
            raise
        except Exception as e:  # whatever else befalls the cluster ends the run the same way
            batch.lost = batch.lost or "the cluster failed (%s: %s)" % (type(e).__name__, e)
            batch.stop_flying()
        not_done = reconcile(plan, options, batch, cwd, folders) if batch.lost else 0
        progress.clear()
        if report.next != len(paths):
            raise RuntimeError("%d inputs were never reported" % (len(paths) - report.next))
        report.finish()
        elapsed = time.monotonic() - progress.start
        counts = batch.counts
        extra = ""
        if counts["accepted"]:
            extra += "; %s taken from an earlier run" % plural(counts["accepted"], "file")
        if batch.blamed:
            extra += "; %s could not run pnghost: %s" % (
                plural(len(batch.blamed), "worker"),
                ", ".join(batch.worker_label(a) for a in sorted(batch.blamed)))
        sys.stderr.write(
            "dask-batch: %s: %d ok, %d ended early, %d failed; %s in %.2f s (%s/s) in %s on "
            "%s%s\n" % (
                plural(len(paths), "file"), counts["ok"], counts["ended_early"],
                counts["failed"], human_bytes(progress.total), elapsed,
                human_bytes(progress.total / elapsed if elapsed > 0 else 0),
                plural(batch.submitted, "shard"), plural(len(batch.workers_seen), "worker"),
                extra))
        if batch.lost is not None:
            sys.stderr.write("dask-batch: %s; %s not done: run again with --resume to do %s\n"
                             % (batch.lost, plural(not_done, "file"),
                                "it" if not_done == 1 else "them"))
        if resumable:
            sys.stderr.write("dask-batch: the outputs of %s were made whole by an earlier run "
                             "with these options: --resume takes them as done\n"
                             % plural(resumable, "file"))
        if options.format:
            for folder in folders:
                where = records_folder(cwd, folder)
                compact_records(where, [run + "-"] + ([""] if options.resume else []))
                if options.resume:  # the earlier runs are done with, their markers too
                    for marker in temps_in([where], ""):
                        if marker.endswith(".stopped"):
                            try:
                                os.unlink(marker)
                            except OSError:
                                pass
        return 1 if counts["failed"] else 0
    except KeyboardInterrupt:
        sys.stderr.write("\ndask-batch: interrupted; no output is left half-written\n")
        report.abandon()
        return 130
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)  # a second Ctrl-C must not stop clean-up
        if client is not None:
            try:
                if batch is not None and client.status == "running":
                    client.cancel([f for f, _, _ in batch.flying.values()])
            except Exception:
                pass
            try:
                client.close(timeout=5)
            except Exception:
                pass
        if cluster is not None:
            try:
                cluster.close(timeout=10)
            except Exception:
                pass
        if options.scratch is not None:
            shutil.rmtree(options.scratch, ignore_errors=True)
        stop_temps(folders, TEMP_PREFIX + run + "-")


def entry():
    """The installed command's entry point."""
    try:
        import cloudpickle

        # the workers need not have this module: its tasks travel by value
        cloudpickle.register_pickle_by_value(sys.modules[__name__])
    except (ImportError, AttributeError):
        pass
    sys.exit(main(sys.argv[1:]))


if __name__ == "__main__":
    entry()
