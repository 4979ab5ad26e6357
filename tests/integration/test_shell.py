"""The shell through the headless driver: the bridge, the permission table,
the page's assets and the window operations."""

import hashlib
import os
import time
import unittest

from driver import Driver, REPO


class PermissionTable(unittest.TestCase):
    def test_service_calls_from_the_page_in_main(self):
        cases = [
            # (name, args, expected kind, expected value or None for any)
            ("plugin:event|listen", {"event": "download-progress", "handler": 1}, "ok", None),
            ("plugin:window|minimize", {"label": "main"}, "ok", None),
            ("plugin:window|hide", {"label": "main"}, "ok", None),
            ("plugin:window|show", {"label": "main"}, "ok", None),
            ("plugin:window|set_focus", {"label": "main"}, "ok", None),
            ("plugin:window|is_visible", {"label": "main"}, "ok", True),
            ("plugin:window|is_decorated", {}, "ok", False),
            ("plugin:window|is_resizable", {}, "ok", False),
            ("plugin:window|title", {}, "ok", "Pellmora Launcher"),
            ("plugin:app|name", {}, "ok", "Pellmora Launcher"),
            ("plugin:app|version", {}, "ok", "0.1.0"),
            ("plugin:app|identifier", {}, "ok", "com.pellmora.launcher"),
            ("plugin:opener|open_url", {"url": "https://example.test/a?b"}, "ok", None),
            ("plugin:opener|open_url", {"url": "http://example.test"}, "ok", None),
            ("plugin:opener|open_url", {"url": "mailto:help@example.test"}, "ok", None),
            ("plugin:opener|open_url", {"url": "tel:+15550100"}, "ok", None),
            ("plugin:opener|open_url", {"url": "HTTPS://example.test"}, "err",
             "Not allowed to open url HTTPS://example.test"),
            ("plugin:opener|open_url", {"url": "file:///etc/passwd"}, "err",
             "Not allowed to open url file:///etc/passwd"),
            ("plugin:opener|open_url", {"url": "javascript:alert(1)"}, "err",
             "Not allowed to open url javascript:alert(1)"),
            ("plugin:opener|open_url", {"url": "https://example.test", "with": "firefox"}, "err",
             "Not allowed to open url https://example.test with firefox"),
            ("plugin:opener|open_url", {}, "err",
             "invalid args `url` for command `open_url`: command open_url missing required key url"),
            ("plugin:window|start_dragging", {}, "err", "Command plugin:window|start_dragging not allowed by ACL"),
            ("plugin:window|start_resize_dragging", {}, "err",
             "Command plugin:window|start_resize_dragging not allowed by ACL"),
            ("plugin:opener|open_path", {"path": "/"}, "err", "Command plugin:opener|open_path not allowed by ACL"),
            ("plugin:window|set_size", {}, "err", "Command plugin:window|set_size not allowed by ACL"),
            ("plugin:window|set_title", {}, "err", "Command plugin:window|set_title not allowed by ACL"),
            ("plugin:window|maximize", {}, "err", "Command plugin:window|maximize not allowed by ACL"),
            ("plugin:Window|hide", {}, "err", "Command plugin:Window|hide not allowed by ACL"),
            ("plugin:nothing|here", {}, "err", "Command plugin:nothing|here not allowed by ACL"),
            ("plugin:app|app_hide", {}, "err", "Command plugin:app|app_hide not allowed by ACL"),
            ("plugin:menu|new", {}, "err", "Command plugin:menu|new is not supported by this shell"),
            ("get_config ", {}, "err", "Command get_config  not found"),
        ]
        with Driver() as d:
            for name, args, kind, value in cases:
                with self.subTest(name=name, args=args):
                    got_kind, got = d.call(name, args)
                    self.assertEqual(got_kind, kind, got)
                    if value is not None:
                        self.assertEqual(got, value)
            opened = [l for l in d.seen if "open_url" in l]
            self.assertEqual([l["open_url"] for l in opened],
                             ["https://example.test/a?b", "http://example.test",
                              "mailto:help@example.test", "tel:+15550100"])

    def test_other_windows_and_remote_pages_get_nothing(self):
        with Driver() as d:
            for extra in ({"window": "other"}, {"origin": "remote"}):
                for name in ("plugin:window|hide", "plugin:event|listen", "get_config"):
                    with self.subTest(name=name, **extra):
                        kind, text = d.call(name, {"event": "x"}, **extra)
                        self.assertEqual((kind, text), ("err", "Command %s not allowed by ACL" % name))
            self.assertFalse([l for l in d.printed() if "window" in l and len(l) == 1])

    def test_a_call_without_the_key_gets_no_answer(self):
        with Driver() as d:
            d.send({"id": 1001, "cmd": "plugin:window|hide", "args": {}, "key": False})
            d.send({"id": 1002, "cmd": "get_config", "args": {}, "key": False})
            kind, _ = d.call("plugin:app|name")
            self.assertEqual(kind, "ok")
            time.sleep(0.2)
            self.assertEqual(d.close(), 0)
            self.assertFalse([l for l in d.printed() if l and l.get("id") in (1001, 1002)])
            self.assertFalse([l for l in d.printed() if l and "window" in l])


def call_text(cmd, args_text, key="__HOST_KEY__"):
    """A call message as host.js posts it; key None leaves the key out."""
    head = '{"key":"%s",' % key if key is not None else "{"
    return head + '"cmd":"%s","args":%s}' % (cmd, args_text)


class RawMessages(unittest.TestCase):
    """Messages handed to the bridge as the page posts them, unread before."""

    def test_a_keyed_call_whose_arguments_cannot_be_read_is_answered(self):
        config = '{"language":%s,"close_behavior":"Exit","launch_at_startup":true}'
        deep = "[" * 200 + "]" * 200
        # Places count the text as posted, with the call key's 32 characters.
        cases = [
            (call_text("save_config", '{"config":%s}' % (config % '"\\ud800"')),
             "invalid args `config` for command `save_config`: "
             "unexpected end of hex escape at line 1 column 99"),
            (call_text("save_config", '{"config":%s}' % (config % '"\\udc00x"')),
             "invalid args `config` for command `save_config`: "
             "lone leading surrogate in hex escape at line 1 column 98"),
            (call_text("save_config", '{"config":%s}' % deep),
             "invalid args `config` for command `save_config`: "
             "recursion limit exceeded at line 1 column 205"),
            (call_text("plugin:event|listen", '{"event":"x",%s:1}' % deep),
             "invalid args `args` for command `plugin:event|listen`: "
             "key must be a string at line 1 column 91"),
        ]
        with Driver() as d:
            before = d.call("get_config")
            for text, error in cases:
                with self.subTest(text=text[:90]):
                    self.assertEqual(d.call_raw(text), ("err", error))
            # Nothing was stored by the refused calls.
            self.assertEqual(d.call("get_config"), before)

    def test_the_pages_word_that_it_is_shown_is_answered_and_is_no_command(self):
        # Settled like any call, from any window or origin: it asks for
        # nothing that the permissions guard.
        shown = '{"key":"__HOST_KEY__","shown":true}'
        with Driver() as d:
            for extra in ({}, {"window": "other"}, {"origin": "remote"}):
                with self.subTest(**extra):
                    self.assertEqual(d.call_raw(shown, **extra), ("ok", None))
            d.send({"id": 990, "raw": shown.replace("__HOST_KEY__", "0" * 32)})
            # Without the key no answer, and with it nothing else happens:
            # no window operation, event or script.
            printed = d.printed()
            self.assertFalse([line for line in printed if line.get("id") == 990])
            self.assertEqual([line for line in printed if "id" not in line], [])

    def test_a_message_without_the_key_gets_no_answer(self):
        texts = [
            call_text("get_config", "{}", key=None),
            call_text("get_config", "{}", key="0" * 32),
            # The key is looked for where host.js puts it, first, and nowhere else.
            '{"cmd":"get_config","args":{},"key":"__HOST_KEY__"}',
            call_text("get_config", '{"x":"\\ud800"}', key=None),
            "[1,2]",
            "",
        ]
        with Driver() as d:
            ids = []
            for text in texts:
                ids.append(d._next_id)
                d._next_id += 1
                d.send({"id": ids[-1], "raw": text})
            # Answers leave in order: one to a later call comes after any to these.
            self.assertEqual(d.call_raw(call_text("plugin:app|name", "{}")), ("ok", "Pellmora Launcher"))
            answered = [line for line in d.raw if any('"id":%d,' % i in line for i in ids)]
            self.assertEqual(answered, [])

    def test_a_huge_argument_object_costs_little(self):
        # A member of one huge object costs what a member of a small one
        # does: the huge object against a thousand objects of a hundred
        # members in one call, the same members in as much text. Linear work
        # takes about as long for both (up to twice, on a loaded machine);
        # work that grows with the square of an object's size takes some
        # fifty times longer for the huge one, even beside what the call
        # itself costs. Each is timed at its best of a few runs, taken in
        # turn, so that no spell of load decides.
        bound = 10
        def members(first, count):
            return ",".join('"k%d":%d' % (i, i) for i in range(first, first + count))
        huge = "{" + members(0, 100000) + "}"
        small_ones = "{" + ",".join('"o%d":{%s}' % (i, members(i * 100, 100)) for i in range(1000)) + "}"

        with Driver() as d:
            def seconds(text, answered):
                start = time.monotonic()
                if answered:
                    self.assertEqual(d.call_raw(text, timeout=300), ("ok", "Pellmora Launcher"))
                else:
                    d.send({"id": 0, "raw": text})
                    self.assertEqual(d.call("plugin:app|name", timeout=300), ("ok", "Pellmora Launcher"))
                return time.monotonic() - start

            def slowdown(call_with, answered):
                large, small = float("inf"), float("inf")
                for _ in range(3):
                    small = min(small, seconds(call_with(small_ones), answered))
                    large = min(large, seconds(call_with(huge), answered))
                    # Far past the bound: no load accounts for that, and the
                    # huge one's further runs (a minute, for a quadratic cost)
                    # are spared.
                    if large > 4 * bound * small:
                        break
                return large / small

            d.call("plugin:app|name")
            for key in (None, "0" * 32):
                with self.subTest(key=key):
                    self.assertLess(slowdown(lambda args: call_text("get_config", args, key=key), False), bound)
            # With the key, the whole object is read, and the call answered.
            with self.subTest(key="the call key"):
                self.assertLess(slowdown(lambda args: call_text("plugin:app|name", args), True), bound)
            # The calls without the key got no answer.
            self.assertFalse([line for line in d.raw if '"id":0,' in line])


class Events(unittest.TestCase):
    def test_emit_reaches_every_page(self):
        with Driver() as d:
            self.assertEqual(d.call("plugin:event|emit", {"event": "x-y:z/1", "payload": [1, "a"]}), ("ok", None))
            self.assertEqual(d.wait_for(lambda l: "event" in l), {"event": "x-y:z/1", "payload": [1, "a"]})
            kind, text = d.call("plugin:event|listen", {"event": "bad name"})
            self.assertEqual(kind, "err")
            self.assertIn("invalid args `event` for command `listen`", text)


def file_facts(relative):
    with open(os.path.join(REPO, "src", relative), "rb") as f:
        data = f.read()
    return len(data), hashlib.sha256(data).hexdigest()


class Assets(unittest.TestCase):
    def test_request_paths(self):
        page = file_facts("index.html")
        cases = [
            ("/", "index.html", "text/html"),
            ("", "index.html", "text/html"),
            ("/index.html", "index.html", "text/html"),
            ("/main.js", "main.js", "text/javascript"),
            ("/styles.css", "styles.css", "text/css"),
            ("/styles%2Ecss", "styles.css", "text/css"),
            ("/assets/logo.png", "assets/logo.png", "image/png"),
            ("/assets\\logo.png", "assets/logo.png", "image/png"),
            ("//assets//logo.png", "assets/logo.png", "image/png"),
            ("/./assets/./loading1.png", "assets/loading1.png", "image/png"),
            ("/assets/loading2.png?x=1", "assets/loading2.png", "image/png"),
            ("/Assets/logo.png", "index.html", "text/html"),
            ("/favicon.ico", "index.html", "text/html"),
            ("/main", "index.html", "text/html"),
            ("/%ff%fe", "index.html", "text/html"),
        ]
        with Driver() as d:
            for path, served, mime in cases:
                with self.subTest(path=path):
                    size, digest = file_facts(served)
                    line = d.asset(path)
                    self.assertEqual((line["status"], line["mime"], line["bytes"], line["sha256"]),
                                     (200, mime, size, digest))
        with open(os.path.join(REPO, "src", "index.html"), "rb") as f:
            self.assertTrue(f.read().lower().startswith(b"<!doctype html"))
        self.assertGreater(page[0], 0)


class Windows(unittest.TestCase):
    def test_operations_are_reported_and_closing_ends_the_program(self):
        with Driver() as d:
            self.assertEqual(d.call("plugin:window|hide", {"label": "main"}), ("ok", None))
            self.assertEqual(d.call("plugin:window|is_visible", {"label": "main"}), ("ok", False))
            self.assertEqual(d.call("plugin:window|show", {"label": "main"}), ("ok", None))
            self.assertEqual(d.call("plugin:window|minimize", {"label": "main"}), ("ok", None))
            self.assertEqual(d.call("plugin:window|hide", {"label": "nope"}), ("err", "window not found"))
            # The window goes, and with it the program: the page is gone before any answer.
            d.send({"id": 99, "cmd": "plugin:window|close", "args": {"label": "main"}})
            self.assertEqual(d.wait_for(lambda l: "exit" in l), {"exit": 0})
            ops = [l["window"] for l in d.seen if "window" in l]
            self.assertEqual(ops, ["hide", "show", "minimize", "close"])
            self.assertEqual(d.proc.wait(timeout=10), 0)


if __name__ == "__main__":
    unittest.main()
