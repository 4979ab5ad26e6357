#!/usr/bin/env python3
"""Helpers for bench/install.

  install_driver.py make-zip OUT SIZE_MB
      Writes a deflate ZIP of about SIZE_MB MiB shaped like a game: a
      launcher executable, large asset packs of mixed text and random blocks,
      then small text files in nested directories until the archive reaches
      its size. Deterministic for a given size.

  install_driver.py run DRIVER BASE_DIR MANIFEST_URL PROBE_URL CA_FILE
      Runs the headless driver under /usr/bin/time -v, loads the manifest,
      starts the install and times its phases from the events as they arrive.
      Prints one JSON object: transfer, verify and install in seconds, the
      driver's peak resident size in KiB and the number of progress events.
"""
import json
import os
import random
import subprocess
import sys
import tempfile
import time
import zipfile

BLOCK = 32768


def make_zip(out, size_mb):
    target = size_mb * 1024 * 1024
    rng = random.Random(2106)
    words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
             for _ in range(2000)]
    pool = bytearray()
    while len(pool) < 8 * 1024 * 1024:
        pool += b" ".join(rng.choices(words, k=64)) + b"\n"
    pool = bytes(pool)

    def text(n):
        start = rng.randrange(0, len(pool) - n)
        return pool[start:start + n]

    def asset_blocks(n):
        while n > 0:
            k = min(BLOCK, n)
            yield rng.randbytes(k) if rng.random() < 0.5 else text(k)
            n -= k

    def add_dir(z, name):
        info = zipfile.ZipInfo(name + "/", date_time=(2024, 1, 1, 0, 0, 0))
        info.external_attr = (0o40755 << 16) | 0x10
        z.writestr(info, b"")

    def add_file(z, name, chunks, mode=0o644):
        info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
        info.compress_type = zipfile.ZIP_DEFLATED
        info.external_attr = (0o100000 | mode) << 16
        with z.open(info, "w") as f:
            for chunk in chunks:
                f.write(chunk)

    partial = out + ".part"
    with zipfile.ZipFile(partial, "w", zipfile.ZIP_DEFLATED) as z:
        add_file(z, "game.exe", asset_blocks(2 * 1024 * 1024), 0o755)
        add_dir(z, "data")
        # Packs take about four fifths of the archive.
        pack_raw = target * 4 // 5 * 3 // 2 // 8
        for i in range(8):
            add_file(z, f"data/pak{i}.bin", asset_blocks(pack_raw))
        made = set()
        i = 0
        while z.fp.tell() < target:
            d = f"assets/group{i % 12}/set{i % 5}"
            for prefix in ("assets", f"assets/group{i % 12}", d):
                if prefix not in made:
                    add_dir(z, prefix)
                    made.add(prefix)
            add_file(z, f"{d}/file{i}.txt", [text(rng.randint(1024, 65536))])
            i += 1
    os.replace(partial, out)


def run(driver, base_dir, manifest_url, probe_url, ca_file):
    with tempfile.NamedTemporaryFile("r", suffix=".time") as time_out:
        proc = subprocess.Popen(
            ["/usr/bin/time", "-v", "-o", time_out.name, driver, "--base-dir", base_dir,
             "--manifest-url", manifest_url, "--probe-url", probe_url, "--ca-file", ca_file],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        out = proc.stdout

        def send(line):
            proc.stdin.write((json.dumps(line) + "\n").encode())
            proc.stdin.flush()

        def fail(why):
            proc.kill()
            proc.wait()
            sys.exit(f"install_driver: {why}")

        send({"id": 1, "cmd": "get_manifest", "args": {"forceRefresh": True}})
        for raw in iter(out.readline, b""):
            line = json.loads(raw)
            if line.get("id") == 1:
                if "ok" not in line:
                    fail(f"get_manifest failed: {raw.decode().strip()}")
                break
        else:
            fail("the driver ended before answering get_manifest")

        start = time.monotonic()
        send({"id": 2, "cmd": "start_download", "args": {}})
        verifying = installing = complete = None
        events = 0
        # Most lines are progress while downloading: the status is looked for
        # in the text before any line is parsed.
        for raw in iter(out.readline, b""):
            if raw.startswith(b'{"event":"download-progress"'):
                events += 1
                if verifying is None and b'"Verifying"' in raw:
                    verifying = time.monotonic()
                elif installing is None and b'"Installing"' in raw:
                    installing = time.monotonic()
                continue
            line = json.loads(raw)
            if line.get("event") == "download-progress":
                events += 1
                status = (line.get("payload") or {}).get("status")
                if verifying is None and status == "Verifying":
                    verifying = time.monotonic()
                elif installing is None and status == "Installing":
                    installing = time.monotonic()
                continue
            if line.get("id") == 2 and "ok" not in line:
                fail(f"start_download failed: {raw.decode().strip()}")
            if line.get("event") == "download-error":
                fail(f"download-error: {line.get('payload')}")
            if line.get("event") == "download-complete":
                complete = time.monotonic()
                break
        if complete is None or verifying is None or installing is None:
            fail("the driver ended before the install was complete")
        proc.stdin.close()
        out.read()
        if proc.wait() != 0:
            sys.exit(f"install_driver: the driver exited with {proc.returncode}")
        peak_kib = None
        for text_line in time_out.read().splitlines():
            if "Maximum resident set size" in text_line:
                peak_kib = int(text_line.rsplit(":", 1)[1])
        if peak_kib is None:
            sys.exit("install_driver: no peak memory reported by /usr/bin/time")
    print(json.dumps({"transfer": verifying - start, "verify": installing - verifying,
                      "install": complete - installing, "peak_kib": peak_kib, "events": events}))


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "make-zip":
        make_zip(sys.argv[2], int(sys.argv[3]))
    elif len(sys.argv) == 7 and sys.argv[1] == "run":
        run(*sys.argv[2:])
    else:
        sys.exit(__doc__)
