"""Runs pellmora-headless and talks to it in JSON lines."""

import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time

BUILD_DIR = os.environ.get("PELLMORA_BUILD_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
HEADLESS = os.path.join(BUILD_DIR, "pellmora-headless")
LAUNCHER = os.path.join(BUILD_DIR, "pellmora-launcher")
# The real launcher built to use the release server of the end-to-end tests.
E2E_LAUNCHER = os.path.join(BUILD_DIR, "pellmora-launcher-e2e")
E2E_PORT = 27650
# The same on a port of its own, for the suites that run beside those on the first.
E2E_LAUNCHER_2 = os.path.join(BUILD_DIR, "pellmora-launcher-e2e-2")
E2E_PORT_2 = 27651
REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def launcher_in(folder, program=LAUNCHER):
    """The launcher set up in a folder of its own, which is then its install
    folder: one launcher runs per folder, so tests side by side each need one.
    A hard link where the folder is on the same disk, else a copy."""
    os.makedirs(folder, exist_ok=True)
    exe = os.path.join(folder, os.path.basename(program))
    try:
        os.link(program, exe)
    except OSError:
        shutil.copy(program, exe)
    return exe


class Driver:
    """One headless launcher. Lines it prints are kept in order; helpers wait
    for the ones a test expects."""

    def __init__(self, base_dir=None, cwd=None, args=(), env=None, user=None, program=HEADLESS):
        """`env` adds to the test's environment; a value None removes a variable.
        `user`: a uid (with the same gid) to run as, where the test is root;
        `program`: the driver to run, a copy that user can reach."""
        self._tmp = tempfile.TemporaryDirectory(prefix="pellmora-driver-")
        self.base_dir = base_dir or os.path.join(self._tmp.name, "base")
        self.cwd = cwd or os.path.join(self._tmp.name, "cwd")
        os.makedirs(self.base_dir, exist_ok=True)
        os.makedirs(self.cwd, exist_ok=True)
        self.proc = subprocess.Popen(
            [program, "--base-dir", self.base_dir, *args],
            cwd=self.cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env={k: v for k, v in {**os.environ, **(env or {})}.items() if v is not None},
            text=True, bufsize=1,
            **({} if user is None else {"user": user, "group": user, "extra_groups": []}))
        self.lines = queue.Queue()
        self._ended = threading.Event()
        self.raw = []  # every line as printed
        self.arrivals = []  # (time.monotonic() when read, line) for every line
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()
        self._next_id = 1

    def _read(self):
        for line in self.proc.stdout:
            self.raw.append(line.rstrip("\n"))
            parsed = json.loads(line)
            self.arrivals.append((time.monotonic(), parsed))
            self.lines.put(parsed)
        self.lines.put(None)
        self._ended.set()

    def send(self, obj):
        self.proc.stdin.write(json.dumps(obj) + "\n")
        self.proc.stdin.flush()

    def next_line(self, timeout=10):
        line = self.lines.get(timeout=timeout)
        self.seen.append(line)
        return line

    def wait_for(self, predicate, timeout=10):
        """The first line (already seen or new) that matches."""
        for line in self.seen:
            if line is not None and predicate(line):
                self.seen.remove(line)
                return line
        deadline = time.monotonic() + timeout
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise AssertionError("no matching line; seen %r" % self.seen)
            line = self.lines.get(timeout=remaining)
            if line is None:
                raise AssertionError("driver ended; seen %r; stderr %s" % (self.seen, self.proc.stderr.read()))
            if predicate(line):
                return line
            self.seen.append(line)

    def call(self, cmd, args=None, timeout=10, **extra):
        """Sends a command call and answers ("ok"|"err", value)."""
        call_id = self._next_id
        self._next_id += 1
        message = {"id": call_id, "cmd": cmd, "args": args if args is not None else {}, **extra}
        self.send(message)
        line = self.wait_for(lambda l: l.get("id") == call_id, timeout)
        return ("ok", line["ok"]) if "ok" in line else ("err", line["err"])

    def printed(self, timeout=10):
        """Every line printed so far, for checks that nothing else happened:
        one more round trip first (or, once the program has ended, the end of
        its output), so that a line printed after the last awaited answer is
        seen too."""
        if self.proc.poll() is None and not self._ended.is_set():
            self.call("get_local_version", timeout=timeout)
        else:
            self._ended.wait(timeout)
        return [line for _, line in self.arrivals]

    def call_raw(self, text, timeout=10, **extra):
        """Hands `text` to the bridge exactly as a page would post it, with
        "__HOST_KEY__" standing for the call key, and answers ("ok"|"err", value)."""
        call_id = self._next_id
        self._next_id += 1
        self.send({"id": call_id, "raw": text, **extra})
        line = self.wait_for(lambda l: l.get("id") == call_id, timeout)
        return ("ok", line["ok"]) if "ok" in line else ("err", line["err"])

    def run_download(self, timeout=30):
        """Starts a download and answers its events up to the closing one."""
        assert self.call("start_download") == ("ok", None)
        events = []
        while True:
            line = self.wait_for(lambda l: "event" in l, timeout=timeout)
            events.append(line)
            if line["event"] in ("download-complete", "download-error"):
                return events

    def asset(self, path):
        call_id = self._next_id
        self._next_id += 1
        self.send({"id": call_id, "asset": path})
        return self.wait_for(lambda l: l.get("id") == call_id)

    def close(self, timeout=10):
        """Ends input and answers the exit status."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        status = self.proc.wait(timeout=timeout)
        self.proc.stderr.close()
        self._tmp.cleanup()
        return status

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            try:
                self.close()
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except (BrokenPipeError, ValueError):
                pass
        self._tmp.cleanup()
