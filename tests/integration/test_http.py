"""The HTTP client as the launcher uses it, against real peers on 127.0.0.1:
proxies (tinyproxy, a proxy that refuses, the desktop's setting through GIO),
slow and hostile servers, redirects and addresses a browser would mend."""

import hashlib
import json
import os
import shutil
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from driver import Driver
from proxies import PROXY_VARIABLES, RefusingProxy, TinyProxy, gnome_proxy_env
from release_server import CERT_FILE, KEY_FILE, ReleaseServer, Route
from test_download import make_zip

# The tests name their proxies themselves; whatever the machine has set goes.
NO_PROXY_ENV = {name: None for v in PROXY_VARIABLES for name in (v, v.upper())}
SLOW_PIECE, SLOW_PIECES, SLOW_DELAY = 5000, 40, 0.05  # 100 kB/s for 2 s
# How late a bounded wait may end: sanitizer builds start and run slower.
SLACK = 1.5 if os.environ.get("PELLMORA_SANITIZED") else 0.4


def manifest_json(version, zip_url="https://127.0.0.1/g.zip", checksum="ab" * 32):
    return json.dumps({"game_name": "Demo", "latest_version": version, "game_zip": zip_url,
                       "checksum": checksum, "backgrounds": [], "news": [], "languages": []})


class HttpCase(unittest.TestCase):
    def setUp(self):
        self.server = ReleaseServer()
        self.addCleanup(self.server.close)
        self.server.routes["/"] = Route(status=204)
        self.base = tempfile.mkdtemp(prefix="pellmora-http-")
        self.addCleanup(shutil.rmtree, self.base, True)
        self.archive = make_zip({"game.exe": os.urandom(200000)})
        self.publish()

    def publish(self, path="/game.zip", route=None, zip_url=None):
        self.zip_url = zip_url or self.server.url(path)
        if route is not False:
            self.server.routes[path] = route or Route(self.archive)
        checksum = hashlib.sha256(self.archive).hexdigest()
        self.server.routes["/manifest.json"] = Route(manifest_json("1.0.0", self.zip_url, checksum))

    def driver(self, *extra, env=None, trust=True, probe=None, manifest=None):
        args = ["--manifest-url", manifest or self.server.url("/manifest.json"),
                "--probe-url", probe or self.server.url("/")]
        if trust:
            args += ["--ca-file", CERT_FILE]
        return Driver(base_dir=self.base, args=[*args, *extra], env={**NO_PROXY_ENV, **(env or {})})

    def forget_cache(self):
        shutil.rmtree(os.path.join(self.base, "cache"), ignore_errors=True)

    def write_cache(self):
        os.makedirs(os.path.join(self.base, "cache"), exist_ok=True)
        with open(os.path.join(self.base, "cache", "manifest.json"), "w") as f:
            f.write(self.server.routes["/manifest.json"].body.decode())

    def assert_installed(self, events):
        downloading = [e["payload"] for e in events if e["payload"] and e["payload"].get("status") == "Downloading"]
        self.assertTrue(downloading, events)
        self.assertEqual(downloading[-1]["total"], len(self.archive))
        self.assertEqual(events[-1]["event"], "download-complete", events[-1])


class Proxies(HttpCase):
    def test_through_tinyproxy_everything_behaves_as_direct(self):
        with TinyProxy() as proxy, self.driver(env={"https_proxy": proxy.url}) as d:
            self.assertEqual(d.call("get_manifest", {"forceRefresh": True})[0], "ok")
            self.assert_installed(d.run_download())
            # The probe, the manifest and the archive all reached the server, through the tunnel.
            self.assertEqual([self.server.count(p) for p in ("/", "/manifest.json", "/game.zip")], [1, 1, 1])
            self.assertEqual(proxy.connects(), ["127.0.0.1:%d" % self.server.port] * 3)

    def test_a_refused_or_untrusted_tunnel_fails_before_any_response(self):
        self.write_cache()
        cases = [("403", RefusingProxy(403), True), ("407", RefusingProxy(407), True),
                 ("502", RefusingProxy(502), True), ("untrusted TLS in the tunnel", TinyProxy(), False)]
        for name, proxy, trust in cases:
            with self.subTest(name), proxy, self.driver(env={"https_proxy": proxy.url}, trust=trust) as d:
                # The probe failed: offline, so the cached manifest answers.
                self.assertEqual(d.call("get_manifest", {"forceRefresh": True})[1]["latest_version"], "1.0.0")
                error = d.run_download()[-1]
                self.assertEqual(error["event"], "download-error")
                self.assertTrue(error["payload"].startswith("error sending request for url (%s): " % self.zip_url),
                                error["payload"])
        self.assertEqual(self.server.count("/game.zip"), 0)

    def test_no_proxy_exempts_a_host(self):
        with RefusingProxy(403) as proxy:
            env = {"https_proxy": proxy.url, "no_proxy": "127.0.0.1"}
            with self.driver(env=env) as d:
                self.assertEqual(d.call("get_manifest", {"forceRefresh": True})[0], "ok")
            self.assertEqual(proxy.requests, [])
            self.forget_cache()
            with self.driver(env={"HTTPS_PROXY": proxy.url, "NO_PROXY": "example.com"}) as d:
                self.assertEqual(d.call("get_manifest", {"forceRefresh": True}),
                                 ("err", "Offline and no cached manifest"))
            self.assertTrue(proxy.requests)

    def test_the_desktop_setting_stands_in_where_the_environment_names_none(self):
        settings = tempfile.mkdtemp(prefix="pellmora-gsettings-")
        self.addCleanup(shutil.rmtree, settings, True)
        with TinyProxy() as proxy, RefusingProxy(403) as refusing:
            desktop = gnome_proxy_env(settings, "127.0.0.1", proxy.port, base={})
            with self.driver(env=desktop) as d:
                self.assertEqual(d.call("get_manifest", {"forceRefresh": True})[0], "ok")
            self.assertEqual(proxy.connects(), ["127.0.0.1:%d" % self.server.port] * 2)
            self.forget_cache()

            # A desktop proxy that refuses makes the launcher offline, and a
            # proxy variable still wins over the desktop's setting.
            desktop = gnome_proxy_env(settings, "127.0.0.1", refusing.port, base={})
            with self.driver(env=desktop) as d:
                self.assertEqual(d.call("get_manifest", {"forceRefresh": True}),
                                 ("err", "Offline and no cached manifest"))
            with self.driver(env={**desktop, "https_proxy": proxy.url}) as d:
                self.assertEqual(d.call("get_manifest", {"forceRefresh": True})[0], "ok")


    def test_proxy_variables_decide_as_they_do_for_curl(self):
        """Each set of variables, for an http and an https address, takes the
        road the curl tool takes with the same libcurl; only where none is set
        does the desktop's setting (another proxy here) decide."""
        plain = ReleaseServer(tls=False)
        self.addCleanup(plain.close)
        settings = tempfile.mkdtemp(prefix="pellmora-gsettings-")
        self.addCleanup(shutil.rmtree, settings, True)
        # The variables ("A": the named proxy), and the road for http and for https.
        rows = [({}, "desktop", "desktop"),
                ({"http_proxy": "A"}, "variables", "direct"),
                ({"HTTP_PROXY": "A"}, "direct", "direct"),
                ({"https_proxy": "A"}, "direct", "variables"),
                ({"HTTPS_PROXY": "A"}, "direct", "variables"),
                ({"all_proxy": "A"}, "variables", "variables"),
                ({"ALL_PROXY": "A"}, "variables", "variables"),
                ({"http_proxy": "A", "https_proxy": "A", "no_proxy": "127.0.0.1"}, "direct", "direct"),
                ({"HTTPS_PROXY": "A", "NO_PROXY": "127.0.0.1"}, "direct", "direct"),
                ({"NO_PROXY": "127.0.0.1"}, "direct", "direct")]
        with TinyProxy() as named, TinyProxy() as desktop_proxy:
            desktop = gnome_proxy_env(settings, "127.0.0.1", desktop_proxy.port, base={})

            def road(run):
                seen = (len(named.requests()), len(desktop_proxy.requests()))
                run()
                after = (len(named.requests()) - seen[0], len(desktop_proxy.requests()) - seen[1])
                if after == (0, 0):
                    return "direct"
                return "variables" if after[1] == 0 else "desktop" if after[0] == 0 else after

            for row, *roads in rows:
                env = {**desktop, **{k: named.url if v == "A" else v for k, v in row.items()}}
                for server, expected in zip((plain, self.server), roads):
                    with self.subTest(variables=row, scheme=server.scheme):
                        server.routes["/"] = Route(status=204)
                        server.routes["/manifest.json"] = Route(manifest_json("1.0.0"))
                        curl = road(lambda: subprocess.run(
                            ["curl", "-sS", "-o", "/dev/null", "--cacert", CERT_FILE, server.url("/")],
                            env={k: v for k, v in {**os.environ, **NO_PROXY_ENV, **env}.items() if v is not None},
                            check=True, timeout=30))

                        def ours():
                            with self.driver(env=env, probe=server.url("/"),
                                             manifest=server.url("/manifest.json")) as d:
                                self.assertEqual(d.call("get_manifest", {"forceRefresh": True})[0], "ok")
                        self.assertEqual(curl, "direct" if expected == "desktop" else expected)
                        self.assertEqual(road(ours), expected)
                        self.forget_cache()

    def test_a_slow_proxy_lookup_holds_no_worker(self):
        # Every answer of the desktop's proxy lookup comes 2 s late, as from
        # a slow PAC script; more requests at once than the pool has workers,
        # each waiting for two lookups (probe, then manifest) within the
        # probe's 6 s deadline (30 s scaled).
        delay = 2.0
        with self.driver("--proxy-lookup-delay", str(delay), "--time-scale", "0.2") as d:
            d.call("plugin:app|name")  # the driver is up: its start is no part of the wait
            started = time.monotonic()
            for i in range(20):
                d.send({"id": 1000 + i, "cmd": "get_manifest", "args": {"forceRefresh": True}})
            # A command that runs on the pool meanwhile answers before any of
            # them, which take two lookups each; behind workers held by
            # lookups it would wait for some of them to end.
            self.assertEqual(d.call("start_download"), ("err", "No manifest loaded"))
            self.assertEqual([line for line in d.seen if line.get("id", 0) >= 1000], [])
            answers = [d.wait_for(lambda l, i=i: l.get("id") == 1000 + i, timeout=30) for i in range(20)]
            elapsed = time.monotonic() - started
        self.assertEqual([a.get("err") for a in answers if "ok" not in a], [])
        # Two lookups one after the other, side by side for all twenty; eight
        # workers each holding one lookup would need five rounds, which is as
        # late as a loaded machine may answer.
        self.assertGreater(elapsed, 2 * delay)
        self.assertLess(elapsed, 5 * delay)


class BodyAsItArrives(HttpCase):
    def test_progress_and_speed_follow_a_slow_link(self):
        self.archive = os.urandom(SLOW_PIECE * SLOW_PIECES)
        self.publish(route=Route(self.archive, chunk_size=SLOW_PIECE, chunk_delay=SLOW_DELAY))
        with self.driver() as d:
            self.assertEqual(d.call("get_manifest", {"forceRefresh": True})[0], "ok")
            started = time.monotonic()
            d.run_download()  # random bytes, not a zip: the run ends at the unpacking
            events = [(t - started, e["payload"]) for t, e in d.arrivals
                      if e.get("event") == "download-progress" and e["payload"]["status"] == "Downloading"]
        # One event per piece sent, more or less, and the first one with the
        # first pieces, however long the connection took to set up.
        self.assertGreater(len(events), SLOW_PIECES * 3 // 4)
        self.assertLessEqual(events[0][1]["downloaded"], 5 * SLOW_PIECE)
        self.assertEqual(events[-1][1]["downloaded"], len(self.archive))
        # Speed: 0 for the first half second, then sampled every half second
        # near the rate the server sends at.
        rate = SLOW_PIECE / SLOW_DELAY
        first = events[0][0]
        self.assertTrue(all(p["speed"] == 0 for t, p in events if t - first < 0.45), events[:12])
        later = [p["speed"] for t, p in events if t - first > 0.8]
        self.assertTrue(later and all(0.5 * rate < s < 1.5 * rate for s in later), later)
        changes = [t for (t, p), (_, q) in zip(events[1:], events) if p["speed"] != q["speed"]]
        self.assertTrue(all(b - a > 0.35 for a, b in zip(changes, changes[1:])), changes)

    def test_every_byte_that_arrived_reaches_the_file(self):
        body = os.urandom(300 * 1024)
        cut = 200 * 1024 + 123  # not a multiple of the hand-over size
        self.publish(route=Route(body, cut_after=cut))
        with self.driver() as d:
            self.assertEqual(d.call("get_manifest", {"forceRefresh": True})[0], "ok")
            events = d.run_download()
        self.assertEqual(events[-1]["event"], "download-error")
        self.assertTrue(events[-1]["payload"].startswith("request or response body error: "), events[-1])
        self.assertEqual(events[-2]["payload"]["downloaded"], cut)
        with open(os.path.join(self.base, "cache", "game.tmp.zip"), "rb") as f:
            self.assertEqual(f.read(), body[:cut])

    def test_requests_wait_together_without_holding_a_thread_each(self):
        self.server.routes["/manifest.json"].delay = 1.5
        with self.driver() as d:
            d.call("plugin:app|name")  # the driver is up: its start is no part of the wait
            started = time.monotonic()
            for i in range(20):
                d.send({"id": 1000 + i, "cmd": "get_manifest", "args": {"forceRefresh": True}})
            answers = [d.wait_for(lambda l, i=i: l.get("id") == 1000 + i, timeout=20) for i in range(20)]
            elapsed = time.monotonic() - started
        self.assertTrue(all("ok" in a for a in answers), answers)
        # Twenty waits of 1.5 s side by side. Eight workers each holding one
        # would need three rounds; a loaded machine, writing the manifest
        # cache twenty times, only lengthens the one.
        self.assertLess(elapsed, 3 * 1.5)


def chunked_with_length(archive):
    def script(handler):
        handler.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 999999\r\nTransfer-Encoding: chunked\r\n\r\n")
        for i in range(0, len(archive), 50000):
            piece = archive[i:i + 50000]
            handler.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
        handler.wfile.write(b"0\r\n\r\n")
    return script


def raw_answer(headers, body, before=b"", status=b"200 OK"):
    """An answer written as it stands: `before` (interim heads), then a head
    with `headers` (none where `status` is None), then `body` up to the close."""
    def script(handler):
        handler.wfile.write(before)
        if status is not None:
            handler.wfile.write(b"HTTP/1.1 " + status + b"\r\n" + headers + b"Connection: close\r\n\r\n")
        handler.wfile.write(body)
        handler.wfile.flush()
    return script


class Answers(HttpCase):
    def test_only_the_five_redirect_codes_are_followed(self):
        self.server.routes["/elsewhere"] = Route(manifest_json("9.0.0"))
        cases = [(301, "9.0.0"), (302, "9.0.0"), (303, "9.0.0"), (307, "9.0.0"), (308, "9.0.0"),
                 (300, "3.0.0"), (305, "3.0.0"), (306, "3.0.0"),
                 (304, "error decoding response body: EOF while parsing a value")]  # 304 has no body
        with self.driver() as d:
            for status, expected in cases:
                with self.subTest(status=status):
                    self.server.routes["/manifest.json"] = Route(manifest_json("3.0.0"), status=status,
                                                                 redirect="/elsewhere")
                    kind, answer = d.call("get_manifest", {"forceRefresh": True})
                    if kind == "ok":
                        self.assertEqual(answer["latest_version"], expected)
                    else:
                        self.assertTrue(answer.startswith(expected), answer)
        self.assertEqual(self.server.count("/elsewhere"), 5)

        # An archive behind a 300 is the archive, with its length and progress.
        self.publish(route=Route(self.archive, status=300, redirect="/elsewhere"))
        with self.driver() as d:
            self.assertEqual(d.call("get_manifest", {"forceRefresh": True})[0], "ok")
            self.assert_installed(d.run_download())

    def test_the_manifest_may_not_leave_https_but_the_archive_may(self):
        plain = ReleaseServer(tls=False)
        self.addCleanup(plain.close)
        plain.routes["/manifest.json"] = self.server.routes["/manifest.json"]
        plain.routes["/game.zip"] = Route(self.archive)
        self.server.routes["/m"] = Route(status=302, redirect=plain.url("/manifest.json"))
        with self.driver(manifest=self.server.url("/m")) as d:
            self.assertEqual(d.call("get_manifest", {"forceRefresh": True}),
                             ("err", "error following redirect for url (%s): redirect from https to plain http "
                                     "refused (%s)" % (self.server.url("/m"), plain.url("/manifest.json"))))
            self.assertEqual(plain.count("/manifest.json"), 0)
        self.publish(route=Route(status=302, redirect=plain.url("/game.zip")))
        with self.driver() as d:
            self.assertEqual(d.call("get_manifest", {"forceRefresh": True})[0], "ok")
            self.assert_installed(d.run_download())
        self.assertEqual(plain.count("/game.zip"), 1)

    def test_odd_heads(self):
        """Archive answers whose head is out of the ordinary: the length they
        announce (progress totals), or no usable answer at all."""
        length = len(self.archive)
        switching = b"HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: x\r\n\r\n"
        hints = b"HTTP/1.1 103 Early Hints\r\nLink: </bg.jpg>; rel=preload\r\n\r\n"
        rows = [
            ("a length beside a transfer coding", chunked_with_length(self.archive), {0}),
            ("Content-Length 2^63", raw_answer(b"Content-Length: %d\r\n" % 2 ** 63, self.archive), {0}),
            ("Content-Length 2^64 + 1", raw_answer(b"Content-Length: %d\r\n" % (2 ** 64 + 1), self.archive), {0}),
            ("103 before the answer", raw_answer(b"Content-Length: %d\r\n" % length, self.archive, hints),
             {length}),
            ("101 as the final answer", raw_answer(b"", self.archive, switching, status=None), None),
        ]
        for name, script, totals in rows:
            with self.subTest(name):
                self.publish(route=Route(script=script))
                self.forget_cache()
                with self.driver() as d:
                    self.assertEqual(d.call("get_manifest", {"forceRefresh": True})[0], "ok")
                    events = d.run_download()
                if totals is None:
                    self.assertEqual(events, [{"event": "download-error", "payload":
                                               "error sending request for url (%s): the server answered with the "
                                               "informational status 101, not a response" % self.zip_url}])
                    # Its bytes never reached the archive file.
                    zip_path = os.path.join(self.base, "cache", "game.tmp.zip")
                    self.assertFalse(os.path.exists(zip_path) and os.path.getsize(zip_path))
                else:
                    self.assertEqual({e["payload"]["total"] for e in events if e["event"] == "download-progress"},
                                     totals)
                    self.assertEqual(events[-1]["event"], "download-complete", events[-1])

        # The probe and the manifest take a 101 for no answer too.
        self.server.routes["/switch"] = Route(script=raw_answer(b"", manifest_json("1.0.0").encode(), switching,
                                                                status=None))
        self.write_cache()
        with self.driver(manifest=self.server.url("/switch")) as d:
            self.assertEqual(d.call("get_manifest", {"forceRefresh": True}),
                             ("err", "error sending request for url (%s): the server answered with the "
                                     "informational status 101, not a response" % self.server.url("/switch")))
        asked = self.server.count("/manifest.json")
        with self.driver(probe=self.server.url("/switch")) as d:
            # Offline: the cached manifest answers, and the manifest is not asked for.
            self.assertEqual(d.call("get_manifest", {"forceRefresh": True})[0], "ok")
        self.assertEqual(self.server.count("/manifest.json"), asked)

    def test_a_request_dropped_on_the_way_still_gets_its_answer(self):
        # The network loop runs out of memory as it takes up each request:
        # every call still ends, the archive's with the request's own text.
        self.write_cache()
        with self.driver("--http-fault", "out-of-memory") as d:
            # The probe was dropped: offline, so the cached manifest answers.
            kind, answer = d.call("get_manifest", {"forceRefresh": True})
            self.assertEqual(kind, "ok", answer)
            self.assertEqual(answer["latest_version"], "1.0.0")
            self.assertEqual(d.run_download(), [{"event": "download-error", "payload":
                             "error sending request for url (%s): request abandoned" % self.zip_url}])
        self.assertEqual(self.server.count("/"), 0)

    def test_addresses_as_a_browser_would_send_them(self):
        # A space is percent-encoded; a NUL makes the address unusable and nothing is sent.
        self.publish(route=Route(self.archive), path="/Game%201.2.zip",
                     zip_url=self.server.url("/Game 1.2.zip"))
        with self.driver() as d:
            self.assertEqual(d.call("get_manifest", {"forceRefresh": True})[0], "ok")
            self.assert_installed(d.run_download())
        nul = self.server.url("/g\u0000.zip")
        self.publish(route=False, zip_url=nul)
        with self.driver() as d:
            self.assertEqual(d.call("get_manifest", {"forceRefresh": True})[0], "ok")
            self.assertEqual(d.run_download(), [{"event": "download-error", "payload":
                             "builder error for url (%s): the address holds a NUL character" % nul}])
        with self.driver(manifest="https://127.0.0.1:99999/manifest.json") as d:
            self.assertEqual(d.call("get_manifest", {"forceRefresh": True}),
                             ("err", "builder error for url (https://127.0.0.1:99999/manifest.json): "
                                     "Port number was not a decimal number between 0 and 65535"))
        self.assertFalse([p for p, _ in self.server.requests if p.startswith("/g")])


def silent(handler):
    time.sleep(30)


def dripping_head(handler):
    handler.wfile.write(b"HTTP/1.1 200 OK\r\n")
    for i in range(100):
        handler.wfile.write(b"X-Slow-%d: x\r\n" % i)
        handler.wfile.flush()
        time.sleep(0.4)


def dripping_body(handler):
    handler.wfile.write(b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")
    for _ in range(1000):
        handler.wfile.write(b" ")
        handler.wfile.flush()
        time.sleep(0.4)


def streaming_zeros(handler):
    handler.wfile.write(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
    block = bytes(256 * 1024)
    for _ in range(17 * 4):  # 17 MiB, no length announced
        handler.wfile.write(block)


class FullBacklog:
    """A listening socket whose accept queue is full: a connection to it never completes."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.url = "http://127.0.0.1:%d/" % self.listener.getsockname()[1]
        self.fillers = []
        for _ in range(3):
            s = socket.socket()
            s.setblocking(False)
            s.connect_ex(self.listener.getsockname())
            self.fillers.append(s)
        time.sleep(0.1)

    def close(self):
        for s in self.fillers + [self.listener]:
            s.close()


class SlowHandshake:
    """An HTTPS server that holds each TLS handshake `hold` seconds after it
    accepts, then answers `body` `answer_after` seconds after the request."""

    def __init__(self, body, hold, answer_after):
        self.body, self.hold, self.answer_after = body, hold, answer_after
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.url = "https://127.0.0.1:%d/manifest.json" % self.listener.getsockname()[1]
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(CERT_FILE, KEY_FILE)
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        try:
            time.sleep(self.hold)
            with self.context.wrap_socket(conn, server_side=True) as tls:
                request = b""
                while b"\r\n\r\n" not in request:
                    piece = tls.recv(4096)
                    if not piece:
                        return
                    request += piece
                time.sleep(self.answer_after)
                tls.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n%s"
                            % (len(self.body), self.body))
        except (OSError, ssl.SSLError):
            pass

    def close(self):
        self.listener.close()


class Limits(HttpCase):
    """The bounds we put on waits, at a tenth (or a twentieth) of their size."""

    def timed_call(self, d, args):
        # From a driver that is up: its own start is no part of the wait.
        d.call("plugin:app|name")
        started = time.monotonic()
        answer = d.call("get_manifest", args, timeout=30)
        return answer, time.monotonic() - started

    def test_probe_limits(self):
        backlog = FullBacklog()
        self.addCleanup(backlog.close)
        self.server.routes["/silent"] = Route(script=silent)
        self.server.routes["/drip"] = Route(script=dripping_head)
        # connect 10 s, nothing received for 15 s, 30 s in all; each must end
        # before the limit a mixed-up one would end it on (the stall's 15 s
        # for the connect, the whole's 30 s for the stall; the dripping head
        # goes on for 40 s), which leaves a loaded machine room to answer late.
        cases = [("connect", backlog.url, 1.0, 1.5), ("stall", self.server.url("/silent"), 1.5, 3.0),
                 ("deadline", self.server.url("/drip"), 3.0, 6.0)]
        for name, probe, seconds, before in cases:
            with self.subTest(name), self.driver("--time-scale", "0.1", probe=probe) as d:
                answer, elapsed = self.timed_call(d, {"forceRefresh": True})
                self.assertEqual(answer, ("err", "Offline and no cached manifest"))
                self.assertGreater(elapsed, seconds - 0.1)
                self.assertLess(elapsed, max(before - 0.1, seconds + SLACK))

    def test_the_stall_rule_counts_from_the_connection_not_the_handshake(self):
        # At a tenth: connecting may take 3 s, a stall 6 s. A handshake held
        # 2.5 s and an answer 4 s after the request is no stall; a handshake
        # held beyond the connect limit fails on that limit, before the
        # handshake would have ended.
        for hold, answer_after, ok in [(2.5, 4.0, True), (4.0, 0.0, False)]:
            server = SlowHandshake(manifest_json("5.0.0").encode(), hold, answer_after)
            self.addCleanup(server.close)
            with self.subTest(hold=hold), self.driver("--time-scale", "0.1", manifest=server.url) as d:
                (kind, answer), elapsed = self.timed_call(d, {"forceRefresh": True})
                if ok:
                    self.assertEqual(kind, "ok", answer)
                    self.assertEqual(answer["latest_version"], "5.0.0")
                else:
                    self.assertEqual(kind, "err")
                    self.assertTrue(answer.startswith("error sending request for url (%s): " % server.url), answer)
                    self.assertGreater(elapsed, 3.0 - 0.1)
                    self.assertLess(elapsed, max(hold - 0.1, 3.0 + SLACK))

    def test_manifest_bounds(self):
        self.server.routes["/drip"] = Route(script=dripping_body)
        self.server.routes["/endless"] = Route(script=streaming_zeros)
        with self.driver("--time-scale", "0.05", manifest=self.server.url("/drip")) as d:
            (kind, text), elapsed = self.timed_call(d, {"forceRefresh": True})
            self.assertEqual(kind, "err")
            self.assertTrue(text.startswith("request or response body error: "), text)
            # 120 s in all, scaled; the dripping body would go on for 400 s.
            self.assertGreater(elapsed, 5.9)
            self.assertLess(elapsed, max(9.0, 6.0 + 2 * SLACK))
        # The size bound itself: a manifest of exactly 16 MiB (white space
        # after the value) is taken, one byte more is refused, as is a body
        # that never ends.
        limit = 16 << 20
        manifest = manifest_json("7.0.0").encode()
        self.server.routes["/full"] = Route(manifest + b" " * (limit - len(manifest)))
        self.server.routes["/over"] = Route(manifest + b"\n" * (limit + 1 - len(manifest)))
        refused = ("err", "request or response body error: the body is larger than 16 MiB")
        for path, expected in [("/full", "7.0.0"), ("/over", refused), ("/endless", refused)]:
            with self.subTest(path), self.driver(manifest=self.server.url(path)) as d:
                kind, answer = d.call("get_manifest", {"forceRefresh": True}, timeout=30)
                self.assertEqual(answer["latest_version"] if kind == "ok" else (kind, answer), expected)


if __name__ == "__main__":
    unittest.main()
