#!/usr/bin/python3
# The Dask driver (pnghost_dask_batch.py) against plain `pnghost batch`: the same report and outputs over 2,000+
# inputs, a worker killed mid-shard, shards failing whole, an interrupted run.
"""Run by CTest with PNGHOST, PNGSUITE_DIR, DASK_BATCH and, where the bench images are there,
BENCH_DIR in the environment."""

import collections
import json
import logging
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import psutil
from distributed import Client, LocalCluster

PNGHOST = os.environ.get("PNGHOST", "")
PNGSUITE = os.environ.get("PNGSUITE_DIR", "")
BENCH = os.environ.get("BENCH_DIR", "")
SCRIPT = os.environ.get("DASK_BATCH", "")
COPIES = 12  # of every PngSuite file; with the rest, over 2,000 inputs
RECORDS = ".pnghost-dask-batch"  # the driver's records beside its outputs

root = None  # the fixture: inputs, list, plain runs' reports and outputs


def start(args, listing):
    """The driver reading the list file listing (in root)."""
    with open(os.path.join(root, listing), "rb") as stdin:
        return subprocess.Popen(args, stdin=stdin, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, cwd=root)


def run_list(args, listing, cwd, **kw):
    return subprocess.run(args, input=listing, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          cwd=cwd, **kw)


def slurp(path):
    with open(path, "rb") as f:
        return f.read()


def put(path, data):
    with open(path, "wb") as f:
        f.write(data)


def broken_files(folder, sources):
    """Damaged PNGs made from good ones: cut at several points, bytes flipped in the image
    data, empty, not a PNG at all."""
    made = []
    for n, src in enumerate(sources):
        data = slurp(src)
        for cut in (8, 20, 40, len(data) // 2, len(data) - 13):
            name = os.path.join(folder, "cut%d-%d.png" % (n, cut))
            put(name, data[:cut])
            made.append(name)
        flipped = bytearray(data)
        for at in range(60, len(flipped) - 20, 97):
            flipped[at] ^= 0x5A
        name = os.path.join(folder, "flip%d.png" % n)
        put(name, bytes(flipped))
        made.append(name)
    for name, data in (("empty.png", b""), ("text.png", b"hello, not an image\n")):
        put(os.path.join(folder, name), data)
        made.append(os.path.join(folder, name))
    return made


def setUpModule():
    global root
    root = tempfile.mkdtemp(prefix="dask-batch-test-")
    suite = sorted(os.path.join(PNGSUITE, n) for n in os.listdir(PNGSUITE) if n.endswith(".png"))
    bench = sorted(os.path.join(BENCH, n) for n in os.listdir(BENCH)
                   if n.endswith(".png")) if BENCH and os.path.isdir(BENCH) else []
    inputs = os.path.join(root, "in")
    os.makedirs(os.path.join(inputs, "a"))
    os.makedirs(os.path.join(inputs, "b"))
    paths = []
    for k in range(COPIES):
        for src in suite:
            name = os.path.join("in", "s%d-%s" % (k, os.path.basename(src)))
            os.symlink(src, os.path.join(root, name))
            paths.append(name)
    for src in bench:
        name = os.path.join("in", "b-" + os.path.basename(src))
        shutil.copyfile(src, os.path.join(root, name))
        paths.append(name)
    paths += [os.path.relpath(p, root) for p in broken_files(inputs, suite[::20])]
    # Names that meet in the output folder: one input twice, one stem in two folders.
    for sub in ("a", "b"):
        os.symlink(suite[3], os.path.join(inputs, sub, "same.png"))
        paths.append(os.path.join("in", sub, "same.png"))
    paths.append(paths[5])
    # Names that are not plain ASCII, one not even UTF-8; a folder named like a PNG; a path
    # that does not exist.
    os.symlink(suite[7], os.path.join(inputs, "\u00e9t\u00e9-\U0001F600.png"))
    paths.append(os.path.join("in", "\u00e9t\u00e9-\U0001F600.png"))
    odd = os.fsdecode(b"in/caf\xe9.png")
    os.symlink(suite[8], os.path.join(root, odd))
    paths.append(odd)
    os.makedirs(os.path.join(inputs, "folder.png"))
    paths += [os.path.join("in", "folder.png"), os.path.join("in", "missing.png")]
    # Spread the large and the broken ones through the list.
    paths = [paths[(i * 7919) % len(paths)] for i in range(len(paths))]
    assert len(set(paths)) == len(paths) - 1 and len(paths) >= 2000
    put(os.path.join(root, "list.txt"), b"".join(os.fsencode(p) + b"\n" for p in paths))
    # A quarter of the copies with every other input but the large ones: for the clusters of
    # separate processes, where what counts is how a run ends, not how long it takes.
    small = [p for p in paths if not re.match(r"in/s([3-9]|1[01])-", p) and
             not (p.startswith("in/b-") and os.path.getsize(os.path.join(root, p)) > 65536)]
    put(os.path.join(root, "small.txt"), b"".join(os.fsencode(p) + b"\n" for p in small))

    for mode, (extra, listing) in MODES.items():
        out = os.path.join(root, "plain-" + mode)
        pre_existing(out, extra, listing_paths(listing))
        done = run_list([PNGHOST, "batch", "--report", "plain-%s.jsonl" % mode] +
                        [a.replace("OUT", "plain-" + mode) for a in extra],
                        slurp(os.path.join(root, listing)), root)
        assert done.returncode == 1, done.stderr.decode()
        plain_terminal[mode] = file_lines(done.stderr, "plain-" + mode)


# Inspection; conversion into one folder, some outputs there already; the same of fewer inputs.
PNG = ["--format", "png", "--out-dir", "OUT"]
MODES = {"inspect": ([], "list.txt"), "png": (PNG, "list.txt"), "small": (PNG, "small.txt")}


def pre_existing(out, extra, paths):
    """Outputs there before the run, which both runs must keep and report."""
    if "--out-dir" not in extra:
        return
    os.makedirs(out, exist_ok=True)
    for p in paths[10:13]:
        stem = os.path.splitext(os.path.basename(p))[0]
        put(os.path.join(out, stem + ".png"), b"kept")


plain_terminal = {}  # mode -> pnghost batch's lines about files on the terminal


def file_lines(stderr, out):
    """pnghost's lines about files on stderr (not its summary and progress lines), the output
    folder named OUT."""
    text = stderr.decode("utf-8", "surrogateescape")
    return collections.Counter(line.replace(out + "/", "OUT/") for line in text.splitlines()
                               if line.startswith("pnghost: ") and
                               not line.startswith("pnghost: batch: "))


def tearDownModule():
    if root is not None:
        shutil.rmtree(root, ignore_errors=True)


def report_lines(name):
    with open(os.path.join(root, name), encoding="utf-8") as f:
        return [json.loads(line) for line in f]


def comparable(line, out):
    line = dict(line)
    line.pop("ms")
    for key in ("output", "error"):
        if key in line:
            line[key] = line[key].replace(out + "/", "OUT/")
    return line


def shown(path):
    """path as pnghost names it in a report: each byte that is not UTF-8 as \\xNN (the test's
    names have no control characters)."""
    text = os.fsencode(path).decode("utf-8", "backslashreplace")
    return re.sub(r"\\x([0-9a-f]{2})", lambda m: "\\x" + m.group(1).upper(), text)


def listing_paths(listing="list.txt"):
    raw = slurp(os.path.join(root, listing))
    return [os.fsdecode(p) for p in raw.split(b"\n") if p]


def tree(folder):
    """Every file under folder with its bytes, but the driver's records of its outputs."""
    found = {}
    for parent, dirs, files in os.walk(os.path.join(root, folder)):
        if parent == os.path.join(root, folder) and RECORDS in dirs:
            dirs.remove(RECORDS)
        for name in dirs + files:
            path = os.path.join(parent, name)
            rel = os.path.relpath(path, os.path.join(root, folder))
            found[rel] = None if os.path.isdir(path) else slurp(path)
    return found


def cut_short(mode):
    """Outputs of images whose data ended early, by the plain run. Rows the module delivers from
    damaged image data can carry bytes of the image its instance decoded before, so these depend
    on which files shared a thread; they must still be whole PNG files."""
    return {os.path.basename(l["output"]) for l in report_lines("plain-%s.jsonl" % mode)
            if l["status"] == "ended_early"}


class Check(unittest.TestCase):
    def setUp(self):
        self.started = time.monotonic()

    def tearDown(self):
        # how long each took, for a slow run on a busy machine
        sys.stderr.write("%s: %.1f s\n" % (self.id(), time.monotonic() - self.started))

    def assert_whole_outputs(self, got, expected, mode):
        """Every file in got is one of the plain run's, byte for byte, or a whole PNG file."""
        early = cut_short(mode)
        self.assertTrue(early)
        for name, data in got.items():
            self.assertIn(name, expected)
            if name in early:
                self.assertTrue(data.endswith(b"IEND\xaeB`\x82"), name)
            else:
                self.assertTrue(data == expected[name], name)

    def assert_same_as_plain(self, mode, report, out):
        """report (in input order, one line per input) says what plain pnghost batch said of
        every file, and out holds the same files byte for byte."""
        lines = report_lines(report)
        paths = listing_paths(MODES[mode][1])
        self.assertEqual(len(lines), len(paths))
        # Plain pnghost batch reports in input order: the driver names each file as it does.
        plain_names = [line["file"] for line in report_lines("plain-%s.jsonl" % mode)]
        self.assertEqual([line["file"] for line in lines], plain_names)
        plain = collections.defaultdict(list)
        for line in report_lines("plain-%s.jsonl" % mode):
            plain[line["file"]].append(comparable(line, "plain-" + mode))
        ours = collections.defaultdict(list)
        for line in lines:
            ours[line["file"]].append(comparable(line, out))
        for name in plain:
            key = lambda d: json.dumps(d, sort_keys=True)
            self.assertEqual(sorted(ours[name], key=key), sorted(plain[name], key=key), name)
        self.assertEqual(set(ours), set(plain))
        if "--out-dir" in MODES[mode][0]:
            expected, got = tree("plain-" + mode), tree(out)
            self.assertEqual(sorted(got), sorted(expected))
            self.assert_whole_outputs(got, expected, mode)


def driver_module():
    import importlib.util

    loader_spec = importlib.util.spec_from_file_location("dask_batch", SCRIPT)
    module = importlib.util.module_from_spec(loader_spec)
    loader_spec.loader.exec_module(module)
    return module


class Sharding(unittest.TestCase):
    """Shards hold every input once, in input order, at most K each, large files apart."""

    def test_large_files_spread_and_every_input_once(self):
        m = driver_module()
        # (sizes, shard_files, shard_bytes, at_least, how many shards)
        cases = [([10**6] * 4 + [10] * 100, 30, 0, 4, 4),
                 ([10] * 50 + [10**6] * 3 + [10] * 50, 1000, 10**6, 1, 4),
                 ([5] * 7, 2, 0, 1, 4),
                 ([0] * 9, 100, 0, 20, 9)]
        for sizes, files, nbytes, at_least, count in cases:
            with self.subTest(sizes=len(sizes), files=files, at_least=at_least):
                plan = m.Plan.__new__(m.Plan)
                plan.paths = ["f%d.png" % i for i in range(len(sizes))]
                plan.sizes, plan.finals = sizes, [None] * len(sizes)
                shards = m.make_shards(plan, files, nbytes, at_least)
                self.assertEqual(len(shards), count)
                self.assertEqual(sorted(i for s in shards for i in s), list(range(len(sizes))))
                for shard in shards:
                    self.assertEqual(shard, sorted(shard))
                    self.assertLessEqual(len(shard), files)
                large = [sum(sizes[i] >= 10**6 for i in s) for s in shards]
                self.assertLessEqual(max(large), 1 + (sum(large) - 1) // len(shards))

    def test_outputs_named_alike_share_a_shard(self):
        m = driver_module()
        plan = m.Plan.__new__(m.Plan)
        plan.paths = ["a/x.png", "b/y.png", "c/x.png", "d/z.png", "a/x.png"]
        plan.sizes = [1] * 5
        plan.finals = [m.output_name(p, "out", "png") for p in plan.paths]
        shards = m.make_shards(plan, 1, 0, 5)
        self.assertIn([0, 2, 4], shards)
        self.assertEqual(sorted(i for s in shards for i in s), list(range(5)))


class Records(unittest.TestCase):
    """An output counts as done only if it is the whole file its record describes."""

    def test_only_the_recorded_whole_output_counts(self):
        m = driver_module()
        folder = tempfile.mkdtemp(dir=root)
        png = slurp(os.path.join(PNGSUITE, "basn2c08.png"))
        name = os.path.join(folder, "x.png")

        def changed(data, touch=True):
            def make():
                put(name, data)
                if not touch:
                    os.utime(name, ns=(record["mtime_ns"], record["mtime_ns"]))
            return make

        flipped = bytearray(png)
        flipped[len(png) // 2] ^= 1
        # (what becomes of the recorded output, counted as done)
        cases = [("untouched", lambda: None, True),
                 ("copied: other time, same bytes", changed(png), True),
                 ("cut short", changed(png[:-12]), False),
                 ("grown", changed(png + b"\0"), False),
                 ("no IEND at its end, same size", changed(png[:-12] + b"\0" * 12, False),
                  False),
                 ("other bytes, same size and time (taken as untouched)",
                  changed(bytes(flipped), False), True),
                 ("other bytes, same size", changed(bytes(flipped)), False),
                 ("gone", lambda: os.unlink(name), False),
                 ("a folder now", lambda: (os.unlink(name), os.mkdir(name)), False)]
        for label, change, counts in cases:
            with self.subTest(case=label):
                if os.path.isdir(name):
                    os.rmdir(name)
                put(name, png)
                os.utime(name, ns=(10**18, 10**18))
                record = m.describe_output(name)
                change()
                self.assertEqual(m.output_whole(name, record), counts)


class SameAsPlainBatch(Check):
    def test_local_cluster_matches_plain_batch(self):
        for mode in ("inspect", "png"):
            extra = MODES[mode][0]
            with self.subTest(mode=mode):
                out = "dask-" + mode
                pre_existing(os.path.join(root, out), extra, listing_paths())
                args = [SCRIPT, "--local-workers", "4", "--pnghost", PNGHOST, "--shard-files",
                        "40", "--report", out + ".jsonl"] + [a.replace("OUT", out) for a in extra]
                done = run_list(args, slurp(os.path.join(root, "list.txt")), root)
                self.assertEqual(done.returncode, 1, done.stderr.decode())
                self.assert_same_as_plain(mode, out + ".jsonl", out)
                self.assertEqual(file_lines(done.stderr, out), plain_terminal[mode])


class OnSharedCluster(Check):
    """A cluster of 4 worker processes, made by the test so that it can kill one."""

    @classmethod
    def setUpClass(cls):
        cls.cluster = LocalCluster(n_workers=4, threads_per_worker=1, processes=True,
                                   dashboard_address="127.0.0.1:0", silence_logs=logging.CRITICAL,
                                   local_directory=os.path.join(root, "workers"))
        cls.client = Client(cls.cluster)

    @classmethod
    def tearDownClass(cls):
        cls.client.close()
        cls.cluster.close()

    def driver(self, out, extra=(), listing=None):
        args = [SCRIPT, "--scheduler", self.cluster.scheduler_address, "--jobs", "2",
                "--shard-files", "25", "--format", "png", "--out-dir", out, "--report",
                out + ".jsonl"] + list(extra)
        return start(args, listing or "list.txt")

    def test_worker_killed_mid_shard_loses_and_repeats_nothing(self):
        out = "dask-killed"
        pre_existing(os.path.join(root, out), PNG, listing_paths())
        proc = self.driver(out, ["--pnghost", PNGHOST])
        victim = child = None
        deadline = time.monotonic() + 120
        while victim is None and proc.poll() is None and time.monotonic() < deadline:
            for pid in self.client.run(os.getpid).values():
                try:
                    kids = [k for k in psutil.Process(pid).children() if k.name() == "pnghost"]
                except psutil.Error:
                    continue
                if kids:
                    victim, child = pid, kids[0]
                    os.kill(victim, signal.SIGKILL)
                    break
            time.sleep(0.005)
        _, stderr = proc.communicate(timeout=300)
        self.assertIsNotNone(victim, "the run ended before a worker could be killed")
        self.assertEqual(proc.returncode, 1, stderr.decode())
        # The dead worker's pnghost went with it, and every file came out once and whole.
        self.assertFalse(child.is_running() and child.status() != psutil.STATUS_ZOMBIE)
        self.assert_same_as_plain("png", out + ".jsonl", out)

    def test_shard_failing_whole_fails_each_of_its_files_with_the_reason(self):
        bin_dir = os.path.join(root, "bin")
        os.makedirs(bin_dir, exist_ok=True)
        scripts = {"crash": "#!/bin/sh\nkill -SEGV $$\n",
                   "exits": "#!/bin/sh\necho 'pnghost: out of luck' >&2\nexit 3\n",
                   "usage": "#!/bin/sh\necho 'pnghost: unknown option' >&2\nexit 2\n"}
        for name, text in scripts.items():
            with open(os.path.join(bin_dir, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(bin_dir, name), 0o755)
        cases = [("missing", os.path.join(bin_dir, "none"), "cannot run "),
                 ("crash", os.path.join(bin_dir, "crash"),
                  "pnghost was killed by SIGSEGV before reporting this file"),
                 ("exits", os.path.join(bin_dir, "exits"),
                  "pnghost exited with status 3 without reporting this file: "
                  "pnghost: out of luck"),
                 ("usage", os.path.join(bin_dir, "usage"),
                  "pnghost refused its arguments: pnghost: unknown option")]
        paths = listing_paths()[:60]
        put(os.path.join(root, "short.txt"), b"".join(os.fsencode(p) + b"\n" for p in paths))
        for name, pnghost, reason in cases:
            with self.subTest(case=name):
                out = "dask-" + name
                proc = self.driver(out, ["--pnghost", pnghost], "short.txt")
                _, stderr = proc.communicate(timeout=120)
                self.assertEqual(proc.returncode, 1, stderr.decode())
                lines = report_lines(out + ".jsonl")
                self.assertEqual([l["file"] for l in lines],
                                 [shown(p) for p in paths])
                for line in lines:
                    self.assertEqual(line["status"], "failed")
                    self.assertIn(reason, line["error"])
                self.assertEqual(tree(out), {})

    def test_interrupted_run_leaves_only_whole_outputs(self):
        out = "dask-interrupted"
        pre_existing(os.path.join(root, out), PNG, listing_paths())
        args = [SCRIPT, "--local-workers", "2", "--pnghost", PNGHOST, "--jobs", "1",
                "--shard-files", "10", "--format", "png", "--out-dir", out, "--report",
                out + ".jsonl"]
        proc = start(args, "list.txt")
        deadline = time.monotonic() + 120
        while proc.poll() is None and time.monotonic() < deadline:
            if sum(n.endswith(".png") for n in os.listdir(os.path.join(root, out))) > 3:
                break
            time.sleep(0.005)
        proc.send_signal(signal.SIGINT)
        _, stderr = proc.communicate(timeout=120)
        self.assertEqual(proc.returncode, 130, stderr.decode())
        self.assertFalse(os.path.exists(os.path.join(root, out + ".jsonl")))
        got, expected = tree(out), tree("plain-png")
        self.assertTrue(0 < len(got) < len(expected), len(got))
        self.assert_whole_outputs(got, expected, "png")


def die_with_test():
    """For a cluster's process: killed if the test dies without closing it."""
    import ctypes

    ctypes.CDLL(None).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


class Loopback:
    """A Dask cluster as on many machines, on 127.0.0.1: a scheduler and workers, each a
    process of its own started as an administrator would (dask scheduler, dask worker)."""

    def __init__(self, name, workers):
        """workers: [(name, threads, environment changes)]."""
        self.folder = os.path.join(root, name)
        os.makedirs(self.folder, exist_ok=True)
        info = os.path.join(self.folder, "scheduler.json")
        if os.path.exists(info):
            os.unlink(info)
        self.scheduler = self.spawn("dask_scheduler", ["--host", "127.0.0.1", "--port", "0",
                                                       "--scheduler-file", info], {})
        self.workers = {}
        try:
            deadline = time.monotonic() + 60
            self.address = None
            while self.address is None:
                try:
                    with open(info) as f:
                        self.address = json.load(f)["address"]
                except (OSError, ValueError):  # not there yet, or being written
                    if time.monotonic() > deadline or self.scheduler.poll() is not None:
                        raise
                    time.sleep(0.02)
            for worker, threads, env in workers:
                self.workers[worker] = self.spawn("dask_worker", [
                    self.address, "--name", worker, "--nthreads", str(threads), "--no-nanny",
                    "--local-directory", os.path.join(self.folder, worker)], env)
            with Client(self.address, timeout=60) as client:
                client.wait_for_workers(len(workers), timeout=60)
        except BaseException:
            self.close()
            raise

    def spawn(self, command, args, env):
        environment = dict(os.environ)
        environment.update(env)
        return subprocess.Popen([sys.executable, "-m", "distributed.cli." + command,
                                 "--no-dashboard"] + args, env=environment,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                cwd=self.folder, preexec_fn=die_with_test)

    def close(self):
        for proc in list(self.workers.values()) + [self.scheduler]:
            if proc.poll() is None:
                proc.kill()
            proc.wait()


def script(folder, name, text):
    path = os.path.join(root, folder, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    return path


class LoopbackRun(Check):
    def driver(self, cluster, out, extra=(), listing="small.txt", resume=False):
        """The driver converting listing into out with the report out.jsonl, started."""
        if not resume:
            pre_existing(os.path.join(root, out), PNG, listing_paths(listing))
        args = [SCRIPT, "--scheduler", cluster.address, "--shard-files", "25", "--format",
                "png", "--out-dir", out, "--report", out + ".jsonl"] + list(extra)
        return start(args + (["--resume"] if resume else []), listing)

    def finish(self, proc, code=1):
        _, stderr = proc.communicate(timeout=300)
        self.assertEqual(proc.returncode, code, stderr.decode())
        self.assertNotIn(b"Traceback", stderr)
        return stderr

    def wait_for_outputs(self, proc, out, count):
        """Until out holds count outputs of the run (besides the three kept ones)."""
        deadline = time.monotonic() + 120
        while proc.poll() is None and time.monotonic() < deadline:
            if sum(n.endswith(".png") for n in os.listdir(os.path.join(root, out))) >= count + 3:
                return
            time.sleep(0.005)
        self.fail("the run ended before %d outputs were there" % count)

    def slow(self):
        """pnghost that takes a while to start: the runs last long enough to be cut short."""
        return script("bin", "slow", '#!/bin/sh\nsleep 0.2\nexec "%s" "$@"\n' % PNGHOST)

    def assert_resumed(self, cluster, out):
        """--resume gives the report of a run never cut short, then again the same."""
        self.finish(self.driver(cluster, out, ["--pnghost", PNGHOST], resume=True))
        self.assert_same_as_plain("small", out + ".jsonl", out)
        first, outputs = report_lines(out + ".jsonl"), tree(out)
        stamps = {n: os.stat(os.path.join(root, out, n)).st_mtime_ns for n in outputs}
        self.finish(self.driver(cluster, out, ["--pnghost", PNGHOST], resume=True))
        for again, line in zip(report_lines(out + ".jsonl"), first):
            if "output" not in line:  # (a file that failed is done again)
                again.pop("ms")
                line.pop("ms")
            self.assertEqual(again, line)
        self.assertEqual(tree(out), outputs)
        redone = {n for n in outputs if os.stat(os.path.join(root, out, n)).st_mtime_ns !=
                  stamps[n]}
        self.assertEqual(redone, set())
        left = [n for n in os.listdir(root) if n.startswith("." + out + ".jsonl.")]
        self.assertEqual(left, [])
        # the records of every run merged into one file, the earlier runs' markers gone
        self.assertEqual(os.listdir(os.path.join(root, out, RECORDS)), ["records.jsonl"])


class OnLoopback(LoopbackRun):
    """Three workers, two with pnghost on their PATH, one without it."""

    @classmethod
    def setUpClass(cls):
        bin_dir = os.path.join(root, "bin-on-path")
        os.makedirs(bin_dir, exist_ok=True)
        os.symlink(PNGHOST, os.path.join(bin_dir, "pnghost"))
        bare = "/usr/bin:/bin"
        cls.cluster = Loopback("cluster-nopath", [
            ("has-1", 2, {"PATH": bin_dir + ":" + bare}),
            ("lacks", 2, {"PATH": bare}),
            ("has-2", 2, {"PATH": bin_dir + ":" + bare})])

    @classmethod
    def tearDownClass(cls):
        cls.cluster.close()

    def test_is_named_left_out_and_its_shards_done_elsewhere(self):
        # pnghost on PATH: it cannot be started; a wrapper: the shell finds none (127); a
        # wrapper that says so and exits 1 without reporting a file, which the worker is
        # blamed for once another ran what it could not
        cases = [("path", "pnghost"),
                 ("wrapper", script("bin", "wrapper", '#!/bin/sh\nexec pnghost "$@"\n')),
                 ("says-so", script("bin", "says-so", "#!/bin/sh\ncommand -v pnghost >/dev/null"
                                    " || { echo 'pnghost: not here' >&2; exit 1; }\n"
                                    'exec pnghost "$@"\n'))]
        for name, pnghost in cases:
            with self.subTest(case=name):
                out = "dask-lacks-" + name
                stderr = self.finish(self.driver(self.cluster, out, ["--pnghost", pnghost]))
                self.assert_same_as_plain("small", out + ".jsonl", out)
                self.assertEqual(file_lines(stderr, out), plain_terminal["small"])
                text = stderr.decode("utf-8", "surrogateescape")
                named = [l for l in text.splitlines() if l.startswith("dask-batch: worker ")]
                self.assertEqual(len(named), 1, text)
                self.assertIn("dask-batch: worker lacks (tcp://127.0.0.1:", named[0])
                self.assertIn("cannot run pnghost", named[0])
                self.assertIn("1 worker could not run pnghost: lacks (", text)

    def test_one_level_of_threads(self):
        """pnghost runs one thread beside each of the workers' threads; with --jobs N, N
        threads, one pnghost at a time on each worker."""
        runs = os.path.join(root, "runs")
        # (each run lasts a while, so that runs side by side are seen so)
        logger = script("bin", "logged", '#!/bin/sh\necho "$PPID $(date +%%s.%%N) start $*" >> '
                        '%s\nsleep 0.05\n"%s" "$@"\nstatus=$?\n'
                        'echo "$PPID $(date +%%s.%%N) end" >> %s\nexit $status\n'
                        % (runs, PNGHOST, runs))
        paths = listing_paths("small.txt")[:300]
        put(os.path.join(root, "some.txt"), b"".join(os.fsencode(p) + b"\n" for p in paths))
        for jobs in (1, 3):
            with self.subTest(jobs=jobs):
                if os.path.exists(runs):
                    os.unlink(runs)
                out = "dask-threads-%d" % jobs
                extra = ["--pnghost", logger, "--shard-files", "10"]
                self.finish(self.driver(self.cluster, out, extra + ["--jobs", str(jobs)]
                                        if jobs > 1 else extra, "some.txt"))
                by_worker = collections.defaultdict(list)
                with open(runs) as f:
                    for line in f:
                        pid, when, what = line.split()[:3]
                        by_worker[pid].append((float(when), what, line))
                starts = [l for runs_of in by_worker.values() for _, w, l in runs_of
                          if w == "start"]
                self.assertGreater(len(starts), 6)
                for line in starts:
                    self.assertEqual(re.findall(r" --jobs (\d+)", line), [str(jobs)], line)
                most = 0
                for events in by_worker.values():
                    running = 0
                    for _, what, _ in sorted(events):
                        running += 1 if what == "start" else -1
                        most = max(most, running)
                        if jobs > 1:
                            self.assertLessEqual(running, 1)
                if jobs == 1:
                    self.assertEqual(most, 2)  # each worker's two threads side by side

    def test_client_killed_mid_run(self):
        """The driver killed while shards run; --resume while they may still run."""
        cluster = self.cluster
        out = "dask-lost-client"
        proc = self.driver(cluster, out, ["--pnghost", self.slow()])
        self.wait_for_outputs(proc, out, 100)
        proc.kill()
        proc.communicate()
        self.assertTrue([n for n in os.listdir(root) if n.startswith("." + out + ".jsonl.")])
        self.assert_resumed(cluster, out)

    def test_scheduler_killed_mid_run(self):
        """A cluster of its own loses its scheduler; --resume then runs on another."""
        cluster = Loopback("cluster-lost", [("w1", 2, {}), ("w2", 2, {})])
        self.addCleanup(cluster.close)
        out = "dask-lost-scheduler"
        proc = self.driver(cluster, out, ["--pnghost", self.slow()])
        self.wait_for_outputs(proc, out, 100)
        cluster.scheduler.kill()
        stderr = self.finish(proc)
        for worker in cluster.workers.values():
            worker.wait(timeout=60)
        # every file reported once; what was done as plain pnghost batch did it; a file
        # reported not done has no output (but the three kept ones)
        lines, plain = report_lines(out + ".jsonl"), report_lines("plain-small.jsonl")
        paths = listing_paths("small.txt")
        self.assertEqual([l["file"] for l in lines],
                         [shown(p) for p in paths])
        got = tree(out)
        expected = collections.defaultdict(list)
        for line in plain:
            expected[line["file"]].append(comparable(line, "plain-small"))
        not_done = 0
        for line in lines:
            if line.get("error", "").startswith("not done: "):
                not_done += 1
                name = output_of(line["file"])
                self.assertTrue(name not in got or got[name] == b"kept", line)
            else:
                self.assertIn(comparable(line, out), expected[line["file"]])
        self.assertGreater(not_done, 0)
        self.assertLess(not_done, len(lines) - 100)
        self.assertIn(b"dask-batch: the connection to the scheduler was lost; %d files not "
                      b"done: run again with --resume" % not_done, stderr)
        self.assert_whole_outputs(got, tree("plain-small"), "small")
        self.assert_resumed(self.cluster, out)


def output_of(name):
    return os.path.splitext(os.path.basename(name))[0] + ".png"


if __name__ == "__main__":
    for name, value in (("PNGHOST", PNGHOST), ("PNGSUITE_DIR", PNGSUITE), ("DASK_BATCH", SCRIPT)):
        if not value:
            sys.exit("dask_batch_test: set %s" % name)
    unittest.main()
