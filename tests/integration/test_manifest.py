"""get_manifest, the cache file and the background refresh, against a real
HTTPS server on 127.0.0.1."""

import json
import os
import unittest

from driver import Driver
from release_server import CERT_FILE, ReleaseServer, Route


def manifest(version="1.0.0", **extra):
    m = {"game_name": "Demo", "latest_version": version, "game_zip": "https://127.0.0.1/g.zip",
         "checksum": "ab" * 32, "backgrounds": ["https://127.0.0.1/bg.png"], "news": [], "languages": ["en"]}
    m.update(extra)
    return m


def answered(m):
    """The manifest as the launcher writes it back: all eleven keys."""
    full = {"game_name": None, "game_exe": None, "latest_version": None, "game_zip": None, "checksum": None,
            "server_status": None, "maintenance_message": None, "backgrounds": None, "sidebar_links": None,
            "news": None, "languages": None}
    full.update({k: v for k, v in m.items() if k in full})
    return full


class ManifestTest(unittest.TestCase):
    def setUp(self):
        self.server = ReleaseServer()
        self.server.routes["/"] = Route(b"", status=204)
        self.server.routes["/manifest.json"] = Route(json.dumps(manifest(extra_key={"x": [1]})))

    def tearDown(self):
        self.server.close()

    def driver(self, manifest_path="/manifest.json", probe=None, **kw):
        return Driver(args=["--manifest-url", self.server.url(manifest_path),
                            "--probe-url", probe or self.server.url("/"), "--ca-file", CERT_FILE], **kw)

    def cache_file(self, d):
        return os.path.join(d.base_dir, "cache", "manifest.json")

    def test_online_fetch_caches_and_memory_serves_later_calls(self):
        with self.driver() as d:
            self.assertEqual(d.call("get_manifest", {"forceRefresh": False}), ("ok", answered(manifest())))
            with open(self.cache_file(d)) as f:
                text = f.read()
            self.assertEqual(json.loads(text), answered(manifest()))
            self.assertTrue(text.startswith('{\n  "game_name": "Demo",\n  "game_exe": null,'))
            self.assertTrue(text.endswith("\n}"))
            self.assertIn('"news": [],', text)
            self.assertNotIn("extra_key", text)
            # The request carries no user agent and no encoding wish.
            headers = {k.lower(): v for k, v in self.server.requests[-1][1].items()}
            self.assertEqual(headers.get("accept"), "*/*")
            self.assertNotIn("user-agent", headers)
            self.assertNotIn("accept-encoding", headers)

            # Memory answers without a download; a forced call downloads again.
            self.server.routes["/manifest.json"] = Route(json.dumps(manifest("2.0.0")))
            self.assertEqual(d.call("get_manifest", {"forceRefresh": False})[1]["latest_version"], "1.0.0")
            self.assertEqual(self.server.count("/manifest.json"), 1)
            self.assertEqual(d.call("get_manifest", {"forceRefresh": True})[1]["latest_version"], "2.0.0")
            self.assertEqual(self.server.count("/manifest.json"), 2)

    def test_failures_leave_memory_and_cache_alone(self):
        with self.driver() as d:
            self.assertEqual(d.call("get_manifest", {"forceRefresh": True})[0], "ok")
            with open(self.cache_file(d), "rb") as f:
                cached = f.read()
            cases = [
                (Route(b"<html>missing</html>", status=404, headers={"Content-Type": "text/html"}),
                 "error decoding response body: expected value at line 1 column 1"),
                (Route(json.dumps({k: v for k, v in manifest().items() if k != "checksum"})),
                 "error decoding response body: missing field `checksum` at line 1 column "),
                (Route(b"", drop=True), "error sending request for url (%s): " % self.server.url("/manifest.json")),
                (Route(json.dumps(manifest())[:40], cut_after=None, status=200),
                 "error decoding response body: EOF while parsing"),
            ]
            for route, text in cases:
                with self.subTest(text=text):
                    self.server.routes["/manifest.json"] = route
                    kind, got = d.call("get_manifest", {"forceRefresh": True})
                    self.assertEqual(kind, "err")
                    self.assertTrue(got.startswith(text), got)
                    with open(self.cache_file(d), "rb") as f:
                        self.assertEqual(f.read(), cached)
                    self.assertEqual(d.call("get_manifest", {"forceRefresh": False})[1], answered(manifest()))

            # Any status counts, for the probe and for the manifest.
            self.server.routes["/"] = Route(b"oops", status=500)
            self.server.routes["/manifest.json"] = Route(json.dumps(manifest("5.0.0")), status=500)
            self.assertEqual(d.call("get_manifest", {"forceRefresh": True})[1]["latest_version"], "5.0.0")

    def test_arguments(self):
        prefix = "invalid args `forceRefresh` for command `get_manifest`: "
        with self.driver() as d:
            for args, text in [({}, prefix + "command get_manifest missing required key forceRefresh"),
                               ({"forceRefresh": "yes"}, prefix + 'invalid type: string "yes", expected a boolean'),
                               ({"forceRefresh": None}, prefix + "invalid type: null, expected a boolean")]:
                with self.subTest(args=args):
                    self.assertEqual(d.call("get_manifest", args), ("err", text))
            self.assertEqual(self.server.count("/"), 0)

    def test_offline_answers_from_the_cache_only(self):
        with self.driver() as d:
            self.assertEqual(d.call("get_manifest", {"forceRefresh": True})[1]["latest_version"], "1.0.0")
            with open(self.cache_file(d), "w") as f:
                json.dump(manifest("0.9.0"), f, indent=1)
                f.write("\n")
            self.server.routes["/"] = Route(drop=True)
            self.assertEqual(d.call("get_manifest", {"forceRefresh": False})[1]["latest_version"], "0.9.0")
            # The cached manifest replaced the one in memory.
            self.server.routes["/"] = Route(status=204)
            self.assertEqual(d.call("get_manifest", {"forceRefresh": False})[1]["latest_version"], "0.9.0")

            self.server.routes["/"] = Route(drop=True)
            for content in ("\ufeff" + json.dumps(manifest()), json.dumps({"game_name": "x"}), "not json"):
                with self.subTest(content=content[:10]):
                    with open(self.cache_file(d), "w") as f:
                        f.write(content)
                    for force in (True, False):
                        self.assertEqual(d.call("get_manifest", {"forceRefresh": force}),
                                         ("err", "Offline and no cached manifest"))

    def test_a_large_manifest_accepted_online_is_served_offline(self):
        # 7.5 MiB of one-character backgrounds: over 16 MiB once laid out in
        # the cache file.
        big = manifest(backgrounds=["b"] * (int(7.5 * 2 ** 20) // 4))
        self.server.routes["/manifest.json"] = Route(json.dumps(big, separators=(",", ":")))
        with self.driver() as d:
            self.assertEqual(d.call("get_manifest", {"forceRefresh": True}, timeout=120), ("ok", answered(big)))
            self.assertGreater(os.path.getsize(self.cache_file(d)), 16 * 2 ** 20)
            self.server.routes["/"] = Route(drop=True)
            self.assertEqual(d.call("get_manifest", {"forceRefresh": True}, timeout=120), ("ok", answered(big)))

    def test_redirects(self):
        for i in range(11):
            self.server.routes["/r%d" % i] = Route(status=302, redirect=self.server.url("/r%d" % (i + 1)))
        self.server.routes["/r11"] = Route(json.dumps(manifest("7.0.0")))
        self.server.routes["/ftp"] = Route(status=302, redirect="ftp://127.0.0.1/manifest.json")
        with self.driver("/r1") as d:
            self.assertEqual(d.call("get_manifest", {"forceRefresh": True})[1]["latest_version"], "7.0.0")
        with self.driver("/r0") as d:
            self.assertEqual(d.call("get_manifest", {"forceRefresh": True}),
                             ("err", "error following redirect for url (%s): too many redirects" % self.server.url("/r0")))
        with self.driver("/ftp") as d:
            kind, text = d.call("get_manifest", {"forceRefresh": True})
            self.assertEqual(kind, "err")
            self.assertTrue(text.startswith("error following redirect for url (%s): " % self.server.url("/ftp")), text)

    def test_unusable_addresses(self):
        with Driver(args=["--manifest-url", "ftp://127.0.0.1/manifest.json", "--probe-url", self.server.url("/"),
                          "--ca-file", CERT_FILE]) as d:
            self.assertEqual(d.call("get_manifest", {"forceRefresh": True}),
                             ("err", "builder error for url (ftp://127.0.0.1/manifest.json): URL scheme is not allowed"))
        # A server whose certificate we do not trust is an error of sending.
        with Driver(args=["--manifest-url", self.server.url("/manifest.json"), "--probe-url", self.server.url("/")]) as d:
            kind, text = d.call("get_manifest", {"forceRefresh": True})
            self.assertEqual(kind, "err")
            self.assertTrue(text.startswith("Offline and no cached manifest") or
                            text.startswith("error sending request for url"), text)

    def test_background_refresh_updates_the_cache_not_memory(self):
        with Driver(args=["--manifest-url", self.server.url("/manifest.json"), "--probe-url", self.server.url("/"),
                      "--ca-file", CERT_FILE, "--refresh-seconds", "0.5"]) as d:
            self.assertEqual(d.call("get_manifest", {"forceRefresh": False})[1]["latest_version"], "1.0.0")
            self.server.routes["/manifest.json"] = Route(json.dumps(manifest("3.0.0")))
            # A cycle may already be under way with the old manifest: the
            # next one brings the new.
            for _ in range(2):
                self.assertEqual(d.wait_for(lambda l: "event" in l), {"event": "manifest-updated", "payload": None})
                with open(os.path.join(d.base_dir, "cache", "manifest.json")) as f:
                    cached = json.load(f)["latest_version"]
                if cached == "3.0.0":
                    break
            self.assertEqual(cached, "3.0.0")
            self.assertEqual(d.call("get_manifest", {"forceRefresh": False})[1]["latest_version"], "1.0.0")
            # A failed cycle still announces itself.
            self.server.routes["/manifest.json"] = Route(drop=True)
            self.assertEqual(d.wait_for(lambda l: "event" in l), {"event": "manifest-updated", "payload": None})


if __name__ == "__main__":
    unittest.main()
