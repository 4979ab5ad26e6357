"""start_download and the install, against a real HTTPS server: the events,
the files after each outcome, and an installed game that is never lost."""

import hashlib
import io
import json
import os
import resource
import shutil
import subprocess
import tempfile
import time
import unittest
import zipfile

from driver import HEADLESS, Driver
from game_files import make_zip, tree
from release_server import CERT_FILE, ReleaseServer, Route

MISMATCH = "Phiên bản tải về bị lỗi. Vui lòng tải lại."
BUSY = "Another launcher is installing the game in this folder"
NOBODY = 65534
SANITIZED = bool(os.environ.get("PELLMORA_SANITIZED"))
CLOSING = ("download-complete", "download-error")


def chown_tree(path, uid):
    os.chown(path, uid, uid)
    for root, dirs, files in os.walk(path):
        for name in dirs + files:
            os.chown(os.path.join(root, name), uid, uid, follow_symlinks=False)


OLD = {"game.exe": b"old game", "old-only.txt": b"x", "version.txt": b"0.9.0"}


class Download(unittest.TestCase):
    def setUp(self):
        self.server = ReleaseServer()
        self.server.routes["/"] = Route(status=204)
        self.base = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.server.close()
        # rm, not Python's recursive removal: a tree 1,500 levels deep left
        # by a failed test would exceed Python's recursion limit.
        subprocess.run(["rm", "-rf", self.path("game"), self.path("cache")])
        self.base.cleanup()

    def publish(self, archive, version="1.0.0", checksum=None, route=None):
        self.server.routes["/game.zip"] = route or Route(archive)
        m = {"game_name": "Demo", "latest_version": version, "game_zip": self.server.url("/game.zip"),
             "checksum": checksum or "sha256:" + hashlib.sha256(archive).hexdigest().upper(),
             "backgrounds": [], "news": [], "languages": []}
        self.server.routes["/manifest.json"] = Route(json.dumps(m))

    def install_old(self):
        game = os.path.join(self.base.name, "game")
        os.makedirs(game, exist_ok=True)
        for name, data in OLD.items():
            with open(os.path.join(game, name), "wb") as f:
                f.write(data)

    def driver(self, *extra):
        d = Driver(base_dir=self.base.name,
                   args=["--manifest-url", self.server.url("/manifest.json"), "--probe-url", self.server.url("/"),
                         "--ca-file", CERT_FILE, *extra])
        # The first answer waits for the driver's own start too, which under
        # ThreadSanitizer on a busy machine took more than ten seconds.
        self.assertEqual(d.call("get_manifest", {"forceRefresh": True}, timeout=60)[0], "ok")
        return d

    def path(self, *parts):
        return os.path.join(self.base.name, *parts)

    def assert_gone_soon(self, *parts, timeout=30):
        """The old game is removed after "download-complete": its tree goes
        within moments, not necessarily before the event."""
        deadline = time.monotonic() + timeout
        while os.path.lexists(self.path(*parts)) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertFalse(os.path.lexists(self.path(*parts)))

    def test_install_then_update(self):
        first = make_zip({"game.exe": b"A" * 300000, "data/level.bin": os.urandom(200000),
                          "version.txt": b"from the archive"})
        self.publish(first, version=" 1.0.0 ")
        with self.driver() as d:
            events = d.run_download()
            progress = [e["payload"] for e in events if e["event"] == "download-progress"]
            downloading = [p for p in progress if p["status"] == "Downloading"]
            self.assertTrue(downloading)
            total = len(first)
            self.assertTrue(all(p["total"] == total and p["downloaded"] <= total for p in downloading))
            self.assertEqual(downloading[-1]["downloaded"], total)
            self.assertEqual(downloading[-1]["progress"], 100)
            self.assertEqual(downloading[0]["speed"], 0)
            self.assertEqual([p["status"] for p in progress[-2:]], ["Verifying", "Installing"])
            self.assertEqual(progress[-1], {"progress": 100, "status": "Installing", "downloaded": total,
                                            "total": total, "speed": 0})
            self.assertEqual(events[-1], {"event": "download-complete", "payload": None})
            # Payloads are compact, in field order, with 100.0 for the float.
            self.assertIn('{"event":"download-progress","payload":{"progress":100.0,"status":"Verifying",'
                          '"downloaded":%d,"total":%d,"speed":0.0}}' % (total, total), d.raw)
            self.assertEqual(tree(self.path("game"))["version.txt"], b" 1.0.0 ")
            self.assertEqual(tree(self.path("game"))["data/level.bin"], zipfile.ZipFile(io.BytesIO(first)).read("data/level.bin"))
            self.assertFalse(os.path.exists(self.path("cache", "game.tmp.zip")))
            self.assertFalse(os.path.exists(self.path("cache", "extracted_tmp")))
            self.assertEqual(d.call("get_local_version"), ("ok", "1.0.0"))

            # An update replaces the whole directory; a staging leftover goes first.
            os.makedirs(self.path("cache", "extracted_tmp", "leftover"))
            self.publish(make_zip({"game.exe": b"B"}), version="2.0.0")
            self.assertEqual(d.call("get_manifest", {"forceRefresh": True})[0], "ok")
            self.assertEqual(d.run_download()[-1]["event"], "download-complete")
            self.assertEqual(tree(self.path("game")), {"game.exe": b"B", "version.txt": b"2.0.0"})
            self.assert_gone_soon("cache", "extracted_tmp")

    def test_a_game_deeper_than_the_descriptor_limit_is_installed_and_replaced(self):
        deep = "d/" * 1500 + "file"
        self.publish(make_zip({deep: b"deep", "game.exe": b"A"}))
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (1024, hard))  # the common soft limit
        try:
            launcher = self.driver()
        finally:
            resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
        with launcher as d:
            self.assertEqual(d.run_download()[-1]["event"], "download-complete")
            with open(self.path("game", deep), "rb") as f:
                self.assertEqual(f.read(), b"deep")
            # The first update removes the deep game it swapped out; the
            # second finds nothing left in its way.
            for version in ("2.0.0", "3.0.0"):
                self.publish(make_zip({"game.exe": version.encode()}), version=version)
                self.assertEqual(d.call("get_manifest", {"forceRefresh": True})[0], "ok")
                self.assertEqual(d.run_download()[-1], {"event": "download-complete", "payload": None})
            self.assertEqual(tree(self.path("game")), {"game.exe": b"3.0.0", "version.txt": b"3.0.0"})
            self.assert_gone_soon("cache", "extracted_tmp")

    def test_no_announced_length(self):
        archive = make_zip({"game.exe": b"C" * 1000})
        self.publish(archive, route=Route(archive, no_length=True))
        with self.driver() as d:
            events = d.run_download()
            self.assertEqual(events[0], {"event": "download-progress", "payload": {
                "progress": 100, "status": "Verifying", "downloaded": 0, "total": 0, "speed": 0}})
            self.assertEqual(events[-1]["event"], "download-complete")

    def test_faults_leave_the_old_game_whole(self):
        good = make_zip({"game.exe": b"new game"})
        cases = [
            ("wrong checksum", dict(archive=good, checksum="0" * 64), (), MISMATCH, True),
            ("error page", dict(archive=good, route=Route(b"<html>gone</html>", status=404)), (), MISMATCH, True),
            ("dropped mid-body", dict(archive=good * 40, route=Route(good * 40, cut_after=100)), (),
             "request or response body error: ", False),
            ("stall", dict(archive=good * 40, route=Route(good * 40, chunk_size=len(good) * 20, chunk_delay=30)),
             ("--stall-seconds", "1"),
             "request or response body error: ", False),
            ("corrupt archive", dict(archive=b"PK\x03\x04 not really a zip" * 10), (), "invalid Zip archive", True),
            ("exchange fails", dict(archive=good), ("--install-fault", "exchange=fail"),
             "Input/output error (os error 5)", True),
            ("rename fails after moving aside", dict(archive=good),
             ("--install-fault", "exchange=unsupported", "--install-fault", "rename=fail"),
             "Input/output error (os error 5)", True),
        ]
        for name, publish, extra, text, archive_kept in cases:
            with self.subTest(name):
                self.install_old()
                self.publish(**publish)
                with self.driver(*extra) as d:
                    events = d.run_download()
                    self.assertEqual(events[-1]["event"], "download-error")
                    self.assertTrue(events[-1]["payload"].startswith(text), events[-1]["payload"])
                    if text == MISMATCH:
                        self.assertNotIn("Installing", [e["payload"]["status"] for e in events[:-1]])
                self.assertEqual(tree(self.path("game")), OLD)
                self.assertEqual(os.path.exists(self.path("cache", "game.tmp.zip")), True)
                if archive_kept:
                    with open(self.path("cache", "game.tmp.zip"), "rb") as f:
                        self.assertEqual(f.read(), publish.get("route", Route(publish["archive"])).body)

    def test_two_step_swap_without_exchange(self):
        self.install_old()
        self.publish(make_zip({"game.exe": b"new"}), version="3.0.0")
        with self.driver("--install-fault", "exchange=unsupported") as d:
            self.assertEqual(d.run_download()[-1]["event"], "download-complete")
        self.assertEqual(tree(self.path("game")), {"game.exe": b"new", "version.txt": b"3.0.0"})
        self.assertFalse(os.path.exists(self.path("cache", "game.old")))

    def test_the_old_game_is_removed_after_the_run_and_the_next_run_waits_for_it(self):
        # Both ways of swapping leave the old game at the staging path, where
        # its removal starts late here: a second run that did not wait would
        # clear that path under it and have its own staging removed later.
        # The removal is a holder of the folder from the moment the run hands
        # it over, before its task has even begun.
        rows = [("exchange", ["removal=delay"]),
                ("two steps", ["removal=delay", "exchange=unsupported"]),
                ("a removal task that begins late", ["removal-start=delay"])]
        for name, faults in rows:
            with self.subTest(name):
                subprocess.run(["rm", "-rf", self.path("game"), self.path("cache")])
                self.install_old()
                extra = [arg for fault in faults for arg in ("--install-fault", fault)]
                self.publish(make_zip({"game.exe": b"new"}), version="2.0.0")
                with self.driver(*extra) as d:
                    self.assertEqual(d.run_download()[-1]["event"], "download-complete")
                    done = time.monotonic()
                    self.assertEqual(tree(self.path("game")), {"game.exe": b"new", "version.txt": b"2.0.0"})
                    self.assertEqual(tree(self.path("cache", "extracted_tmp")), OLD)
                    self.assertFalse(os.path.exists(self.path("cache", "game.old")))

                    self.publish(make_zip({"game.exe": b"newer", "more/data.bin": b"d"}), version="3.0.0")
                    self.assertEqual(d.call("get_manifest", {"forceRefresh": True})[0], "ok")
                    self.assertEqual(d.run_download()[-1]["event"], "download-complete")
                    # It could not have unpacked before the late removal was over.
                    self.assertGreaterEqual(time.monotonic() - done, 0.9)
                    self.assertEqual(tree(self.path("game")), {"game.exe": b"newer", "more/data.bin": b"d",
                                                               "version.txt": b"3.0.0"})
                    self.assert_gone_soon("cache", "extracted_tmp")

    def test_killed_while_the_old_game_is_removed_the_new_game_stands(self):
        self.install_old()
        self.publish(make_zip({"game.exe": b"new"}), version="2.0.0")
        d = self.driver("--install-fault", "removal=kill")
        with d:
            self.assertEqual(d.call("start_download"), ("ok", None))
            self.assertEqual(d.proc.wait(timeout=30), 137)
        # The old game is left whole at the staging path, where nothing takes
        # it for the installed one and the next run clears it.
        self.assertEqual(tree(self.path("cache", "extracted_tmp")), OLD)
        with self.driver() as again:
            self.assertEqual(again.call("get_local_version"), ("ok", "2.0.0"))
            self.assertEqual(again.run_download()[-1]["event"], "download-complete")
            self.assertEqual(tree(self.path("game")), {"game.exe": b"new", "version.txt": b"2.0.0"})
            self.assert_gone_soon("cache", "extracted_tmp")

    def test_killed_during_the_swap_the_next_start_restores_the_game(self):
        self.install_old()
        self.publish(make_zip({"game.exe": b"new"}), version="3.0.0")
        d = self.driver("--install-fault", "exchange=unsupported", "--install-fault", "aside=kill")
        with d:
            self.assertEqual(d.call("start_download"), ("ok", None))
            self.assertEqual(d.proc.wait(timeout=30), 137)
        self.assertFalse(os.path.exists(self.path("game")))  # the moment the process died
        with Driver(base_dir=self.base.name) as again:
            self.assertEqual(again.call("get_local_version"), ("ok", "0.9.0"))
        self.assertEqual(tree(self.path("game")), OLD)

    def closing(self, d, timeout=60):
        """Every event of `d` up to its closing one."""
        events = []
        while not events or events[-1]["event"] not in CLOSING:
            events.append(d.wait_for(lambda l: "event" in l, timeout=timeout))
        return events

    def test_two_launchers_on_one_folder_install_one_at_a_time(self):
        # A release of 1,500 files, slow enough to download, and a removal of
        # the replaced game that starts late, so that the second start finds
        # the first run still holding the folder however loaded the machine.
        files = {"game.exe": b"new game"}
        files.update({"data/%02d/%04d.bin" % (i % 30, i): os.urandom(40 + i % 200) for i in range(1500)})
        archive = make_zip(files)
        expected = {**files, "version.txt": b"2.0.0"}
        piece = len(archive) // 10 + 1
        tries = 4 if SANITIZED else 20
        for when in ("at once", "during Installing"):
            for attempt in range(tries):
                with self.subTest(when=when, attempt=attempt):
                    subprocess.run(["rm", "-rf", self.path("game"), self.path("cache")])
                    self.install_old()
                    self.publish(archive, version="2.0.0", route=Route(archive, chunk_size=piece, chunk_delay=0.05))
                    late = ("--install-fault", "removal=delay")
                    with self.driver(*late) as first, self.driver(*late) as second:
                        start = {"id": 1000, "cmd": "start_download", "args": {}}
                        first.send(start)
                        if when == "during Installing":
                            first.wait_for(lambda l: l.get("event") == "download-progress"
                                           and l["payload"]["status"] == "Installing", timeout=60)
                        second.send(start)
                        runs = [self.closing(first), self.closing(second)]
                        for d in (first, second):
                            self.assertEqual(d.wait_for(lambda l: l.get("id") == 1000), {"id": 1000, "ok": None})
                    if when == "at once":
                        runs.sort(key=lambda events: events[-1]["event"] != "download-complete")
                    self.assertEqual(runs[0][-1], {"event": "download-complete", "payload": None})
                    # The refused one touched nothing and reported nothing else.
                    self.assertEqual(runs[1], [{"event": "download-error", "payload": BUSY}])
                    self.assertEqual(tree(self.path("game")), expected)

    def test_unwritable_cache_and_full_disk(self):
        self.install_old()
        self.publish(make_zip({"game.exe": b"new"}))
        with open(self.path("cache"), "w") as f:
            f.write("a file where the cache directory belongs")
        with self.driver() as d:
            events = d.run_download()
            self.assertEqual(events, [{"event": "download-error", "payload": "Not a directory (os error 20)"}])
        self.assertEqual(tree(self.path("game")), OLD)
        os.remove(self.path("cache"))

        if os.geteuid() != 0:
            self.skipTest("a full disk needs a small tmpfs, which needs root")
        small = tempfile.mkdtemp()
        if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", small]).returncode != 0:
            self.skipTest("cannot mount a small tmpfs here")
        try:
            big = make_zip({"game.exe": os.urandom(600000)})
            self.publish(big)
            with Driver(base_dir=small, args=["--manifest-url", self.server.url("/manifest.json"),
                                              "--probe-url", self.server.url("/"), "--ca-file", CERT_FILE]) as d:
                self.assertEqual(d.call("get_manifest", {"forceRefresh": True})[0], "ok")
                events = d.run_download()
                self.assertEqual(events[-1], {"event": "download-error",
                                              "payload": "No space left on device (os error 28)"})
                self.assertFalse(os.path.exists(os.path.join(small, "game")))
        finally:
            subprocess.run(["umount", small])
            os.rmdir(small)

    def test_one_run_at_a_time_and_no_manifest(self):
        with Driver(base_dir=self.base.name) as d:
            self.assertEqual(d.call("start_download"), ("err", "No manifest loaded"))
        archive = make_zip({"game.exe": b"D" * 50000})
        self.publish(archive, route=Route(archive, chunk_size=5000, chunk_delay=0.05))
        with self.driver() as d:
            self.assertEqual(d.call("start_download"), ("ok", None))
            self.assertEqual(d.call("start_download"), ("ok", None))
            closing = d.wait_for(lambda l: l.get("event") in ("download-complete", "download-error"), timeout=30)
            self.assertEqual(closing["event"], "download-complete")
            self.assertEqual(self.server.count("/game.zip"), 1)
            # Once a run is over, the next request starts a new one.
            self.assertEqual(d.run_download()[-1]["event"], "download-complete")
            self.assertEqual(self.server.count("/game.zip"), 2)


    def test_our_files_in_the_cache_replace_links_never_write_through_them(self):
        archive = make_zip({"game.exe": b"new"})
        for name in ("game.tmp.zip", "manifest.json", "extracted_tmp"):
            with self.subTest(name):
                subprocess.run(["rm", "-rf", self.path("game"), self.path("cache"), self.path("outside")])
                os.makedirs(self.path("cache"))
                target = self.path("outside", "target")
                if name == "extracted_tmp":
                    os.makedirs(target)
                    target = os.path.join(target, "file")
                else:
                    os.makedirs(self.path("outside"))
                with open(target, "wb") as f:
                    f.write(b"not the launcher's")
                os.symlink(os.path.dirname(target) if name == "extracted_tmp" else target, self.path("cache", name))
                self.publish(archive, version="2.0.0")
                with self.driver() as d:
                    self.assertEqual(d.run_download()[-1], {"event": "download-complete", "payload": None})
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), b"not the launcher's")
                self.assertFalse(os.path.islink(self.path("cache", name)))
                self.assertEqual(tree(self.path("game")), {"game.exe": b"new", "version.txt": b"2.0.0"})
        with open(self.path("cache", "manifest.json"), "rb") as f:
            self.assertIn(b'"latest_version": "2.0.0"', f.read())

    def nobody_driver(self, base, *extra):
        """A launcher run as "nobody" on `base`, with copies of the driver and
        of the test's CA certificate that it can reach wherever the build is."""
        program = os.path.join(self.shared.name, "pellmora-headless")
        ca = os.path.join(self.shared.name, "ca.pem")
        if not os.path.exists(ca):
            shutil.copy(HEADLESS, program)
            shutil.copy(CERT_FILE, ca)
            os.chmod(program, 0o755)
            os.chmod(ca, 0o644)
        cwd = os.path.join(self.shared.name, "cwd")
        os.makedirs(cwd, exist_ok=True)
        os.chown(cwd, NOBODY, NOBODY)
        env = {}
        # A sanitizer's suppressions file lies in the checkout, as the driver does.
        for name in ("TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS"):
            options = os.environ.get(name, "").split()
            for i, option in enumerate(options):
                if option.startswith("suppressions="):
                    copy = os.path.join(self.shared.name, name + ".supp")
                    shutil.copy(option.split("=", 1)[1], copy)
                    os.chmod(copy, 0o644)
                    options[i] = "suppressions=" + copy
                    env[name] = " ".join(options)
        d = Driver(base_dir=base, cwd=cwd, user=NOBODY, program=program, env=env,
                   args=["--manifest-url", self.server.url("/manifest.json"), "--probe-url", self.server.url("/"),
                         "--ca-file", ca, *extra])
        self.assertEqual(d.call("get_manifest", {"forceRefresh": True}, timeout=60)[0], "ok")  # as in driver()
        return d

    def as_nobody(self):
        if os.geteuid() != 0:
            self.skipTest("permissions hold only for a user other than root, which needs root to switch to")
        self.shared = tempfile.TemporaryDirectory()
        self.addCleanup(self.shared.cleanup)
        os.chmod(self.shared.name, 0o755)
        os.chmod(self.base.name, 0o755)
        chown_tree(self.base.name, NOBODY)

    def test_read_only_folders_in_the_old_game_never_block_an_update(self):
        self.as_nobody()
        self.install_old()
        locked = self.path("game", "locked", "deeper")
        os.makedirs(locked)
        for folder in (locked, os.path.dirname(locked)):
            with open(os.path.join(folder, "asset.bin"), "wb") as f:
                f.write(b"shipped read-only")
        chown_tree(self.base.name, NOBODY)
        for folder in (locked, os.path.dirname(locked)):
            os.chmod(folder, 0o555)

        for version in ("2.0.0", "3.0.0"):
            self.publish(make_zip({"game.exe": version.encode()}), version=version)
            with self.nobody_driver(self.base.name) as d:
                self.assertEqual(d.run_download()[-1], {"event": "download-complete", "payload": None})
                # The replaced game goes whole, its read-only folders with it.
                self.assert_gone_soon("cache", "extracted_tmp")
            self.assertEqual(tree(self.path("game")), {"game.exe": version.encode(), "version.txt": version.encode()})

        # What the player cannot remove at all (root's files in the staging
        # folder) is set aside, and the update goes on.
        stuck = self.path("cache", "extracted_tmp", "root-owned")
        os.makedirs(stuck)
        with open(os.path.join(stuck, "file"), "wb") as f:
            f.write(b"root's")
        self.publish(make_zip({"game.exe": b"4"}), version="4.0.0")
        with self.nobody_driver(self.base.name) as d:
            self.assertEqual(d.run_download()[-1], {"event": "download-complete", "payload": None})
            # The game it replaced goes after the event: a driver ended before
            # that would leave it at the staging path, where the step below
            # puts the set-aside tree.
            self.assert_gone_soon("cache", "extracted_tmp")
        self.assertEqual(tree(self.path("game")), {"game.exe": b"4", "version.txt": b"4.0.0"})
        aside = [n for n in os.listdir(self.path("cache")) if n.startswith("leftover-")]
        self.assertEqual(len(aside), 1)
        self.assertEqual(tree(self.path("cache", aside[0])), {"root-owned/file": b"root's"})

        # Where it cannot even be moved (a cache folder of root's, shared
        # like /tmp), the run fails naming what stayed, and the game is kept.
        os.rename(self.path("cache", aside[0]), self.path("cache", "extracted_tmp"))
        os.chown(self.path("cache"), 0, 0)
        os.chmod(self.path("cache"), 0o1777)
        os.chown(self.path("cache", "extracted_tmp"), 0, 0)
        self.publish(make_zip({"game.exe": b"5"}), version="5.0.0")
        with self.nobody_driver(self.base.name) as d:
            closing = d.run_download()[-1]
        self.assertEqual(closing["event"], "download-error")
        self.assertEqual(closing["payload"], 'Permission denied (os error 13): "%s"' % os.path.join(stuck, "file"))
        self.assertEqual(tree(self.path("game")), {"game.exe": b"4", "version.txt": b"4.0.0"})

    def test_an_unwritable_base_folder_reports_why_the_cache_is_missing(self):
        self.as_nobody()
        os.chown(self.base.name, 0, 0)
        self.publish(make_zip({"game.exe": b"new"}))
        with self.nobody_driver(self.base.name) as d:
            self.assertEqual(d.run_download(), [{"event": "download-error", "payload": "Permission denied (os error 13)"}])
        self.assertEqual(os.listdir(self.base.name), [])

    def test_quitting_right_after_an_update_the_next_start_clears_the_old_game_on_the_side(self):
        self.install_old()
        for i in range(300):
            with open(self.path("game", "old-%03d.bin" % i), "wb") as f:
                f.write(b"o" * 100)
        old = tree(self.path("game"))
        self.publish(make_zip({"game.exe": b"#!/bin/sh\n"}, executable={"game.exe"}), version="2.0.0")
        # The removal of the replaced game starts late, so that Play with
        # close behaviour Exit ends the process before it.
        with self.driver("--install-fault", "removal=delay") as d:
            d.call("save_config", {"config": {"language": "en", "close_behavior": "Exit", "launch_at_startup": False}})
            self.assertEqual(d.run_download()[-1]["event"], "download-complete")
            self.assertEqual(d.call("launch_game"), ("ok", None))
            self.assertEqual(d.proc.wait(timeout=10), 0)
        self.assertEqual(tree(self.path("cache", "extracted_tmp")), old)

        def leftovers():
            return [n for n in os.listdir(self.path("cache")) if n == "extracted_tmp" or n.startswith("leftover-")]

        # The next start answers at once, and clears the old game after.
        with Driver(base_dir=self.base.name, args=["--install-fault", "removal=delay"]) as again:
            self.assertEqual(again.call("get_local_version"), ("ok", "2.0.0"))
            self.assertTrue(leftovers())
            deadline = time.monotonic() + 30
            while leftovers() and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(leftovers(), [])
        self.assertEqual(tree(self.path("game")), {"game.exe": b"#!/bin/sh\n", "version.txt": b"2.0.0"})


if __name__ == "__main__":
    unittest.main()
