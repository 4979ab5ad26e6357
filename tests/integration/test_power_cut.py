"""A power cut after an update, on ext4 in a loop image: the disk as it was at
the cut must hold one whole game, the old or the new, never the new one's
names with nothing written behind them.

The cut is modelled by copying the image file while the file system on it is
still mounted and its page cache unflushed: the copy holds what the loop
device had been given, which is what a disk holds when the power goes. ext4
commits its journal (renames, unlinks, new inodes) every few seconds but
writes delayed file data only much later, so without a flush before the swap
the journal can record the new tree in place and the old one removed while
the new files' data never reached the disk. A flush from elsewhere on the
machine in those seconds (a `sync`, writeback under memory pressure) can hide
a missing flush of ours; it never fails a sound install."""

import hashlib
import json
import os
import random
import shutil
import subprocess
import tempfile
import time
import unittest

from driver import Driver
from game_files import make_zip, tree
from release_server import CERT_FILE, ReleaseServer, Route

# Past ext4's journal commit (5 s by default): the swap and the old tree's
# removal are on the disk by then, the new files' data only if it was flushed
# (delayed writeback starts after 30 s by default).
AFTER_REMOVAL_S = 12
TOOLS = ("mkfs.ext4", "e2fsck", "losetup", "mount", "umount")


def make_game(seed, first, last):
    """Small files of random bytes in nested folders, numbered first..last-1:
    two games with overlapping numbers share those names, not their bytes."""
    rng = random.Random(seed)
    files = {"data/g%d/s%d/f%d.bin" % (i % 17, i % 5, i): rng.randbytes(rng.randint(200, 6000))
             for i in range(first, last)}
    files["game.exe"] = rng.randbytes(50000)
    return files


def run(*command):
    return subprocess.run(command, capture_output=True, text=True)


def describe(found, games):
    """What stands in game/ beside each expected game, short enough to read
    when the test fails on thousands of files."""
    empty = sum(1 for data in found.values() if not data)
    parts = ["%d files, %d of them empty, version.txt %r" % (len(found), empty, found.get("version.txt"))]
    for label, expected in games.items():
        same = sum(1 for name, data in expected.items() if found.get(name) == data)
        parts.append("%s: %d of its %d names present, %d with its bytes"
                     % (label, len(expected.keys() & found.keys()), len(expected), same))
    return "; ".join(parts)


class PowerCut(unittest.TestCase):
    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root: the disk is an ext4 image on a loop device")
        missing = [t for t in TOOLS if shutil.which(t) is None]
        if missing:
            self.skipTest("needs %s (Debian's e2fsprogs and mount)" % ", ".join(missing))
        self.work = tempfile.mkdtemp(prefix="pellmora-power-cut-")
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)
        self.image = os.path.join(self.work, "disk.img")
        with open(self.image, "wb") as f:
            f.truncate(256 * 1024 * 1024)
        # 4 KiB blocks as on a real disk (a small image would get 1 KiB), and
        # inodes for two games side by side during the update.
        made = run("mkfs.ext4", "-q", "-F", "-b", "4096", "-N", "32768",
                   "-E", "lazy_itable_init=0,lazy_journal_init=0", self.image)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.disk = self.mount(self.image, "disk", skip_why="no loop device can be set up here")

        self.server = ReleaseServer()
        self.addCleanup(self.server.close)
        self.server.routes["/"] = Route(status=204)

    def mount(self, image, name, read_only=False, skip_why=None):
        """Mounts `image` on a loop device of its own at a fresh mount point;
        the cleanup unmounts and detaches whatever happens in the test."""
        point = os.path.join(self.work, name)
        os.mkdir(point)
        attached = run("losetup", "--find", "--show", *(["--read-only"] if read_only else []), image)
        if attached.returncode != 0 and skip_why:
            self.skipTest("%s: %s" % (skip_why, attached.stderr.strip()))
        self.assertEqual(attached.returncode, 0, attached.stderr)
        device = attached.stdout.strip()
        self.addCleanup(run, "losetup", "-d", device)
        mounted = run("mount", "-t", "ext4", *(["-o", "ro"] if read_only else []), device, point)
        if mounted.returncode != 0 and skip_why:
            self.skipTest("cannot mount ext4 on a loop device here: %s" % mounted.stderr.strip())
        self.assertEqual(mounted.returncode, 0, mounted.stderr)
        self.addCleanup(self.unmount, point)
        return point

    def unmount(self, point):
        if not os.path.ismount(point):
            return
        for _ in range(50):
            if run("umount", point).returncode == 0:
                return
            time.sleep(0.1)  # a process of ours not yet gone from it
        # Detached once the last user lets go, so the loop device goes too.
        run("umount", "-l", point)

    def publish(self, files, version):
        archive = make_zip(files)
        self.server.routes["/game.zip"] = Route(archive)
        m = {"game_name": "Demo", "latest_version": version, "game_zip": self.server.url("/game.zip"),
             "checksum": "sha256:" + hashlib.sha256(archive).hexdigest().upper(),
             "backgrounds": [], "news": [], "languages": []}
        self.server.routes["/manifest.json"] = Route(json.dumps(m))

    def test_a_power_cut_after_an_update_leaves_one_whole_game(self):
        old = make_game(1, 0, 3000)
        new = make_game(2, 1500, 5000)
        games = {"the old game": {**old, "version.txt": b"1.0.0"},
                 "the new game": {**new, "version.txt": b"2.0.0"}}
        base = os.path.join(self.disk, "base")
        game = os.path.join(base, "game")
        staging = os.path.join(base, "cache", "extracted_tmp")

        d = Driver(base_dir=base, args=["--manifest-url", self.server.url("/manifest.json"),
                                        "--probe-url", self.server.url("/"), "--ca-file", CERT_FILE])
        with d:
            self.publish(old, "1.0.0")
            self.assertEqual(d.call("get_manifest", {"forceRefresh": True})[0], "ok")
            self.assertEqual(d.run_download(timeout=60)[-1], {"event": "download-complete", "payload": None})
            subprocess.run(["sync"], check=True)

            self.publish(new, "2.0.0")
            self.assertEqual(d.call("get_manifest", {"forceRefresh": True})[0], "ok")
            self.assertEqual(d.run_download(timeout=60)[-1], {"event": "download-complete", "payload": None})
            with open(os.path.join(game, "version.txt"), "rb") as f:
                self.assertEqual(f.read(), b"2.0.0")
            deadline = time.monotonic() + 60
            while os.path.lexists(staging) and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertFalse(os.path.lexists(staging), "the old game was not removed")
            time.sleep(AFTER_REMOVAL_S)
            d.proc.kill()
            d.proc.wait()

            # The cut: the disk as the file system has written it so far,
            # taken while it is still mounted with its page cache unflushed.
            cut = os.path.join(self.work, "cut.img")
            copied = run("cp", self.image, cut)
            self.assertEqual(copied.returncode, 0, copied.stderr)
        self.unmount(self.disk)

        checked = run("e2fsck", "-fy", cut)
        # 0: clean, 1 and 2: repaired; more is a disk e2fsck cannot mend.
        self.assertLess(checked.returncode, 4, checked.stdout + checked.stderr)
        after = self.mount(cut, "after", read_only=True)
        found = tree(os.path.join(after, "base", "game"))
        # Not assertIn: its message would print thousands of files.
        self.assertTrue(found in games.values(),
                        "game/ after the cut is neither whole game: " + describe(found, games))


if __name__ == "__main__":
    unittest.main()
