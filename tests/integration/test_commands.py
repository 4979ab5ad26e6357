"""The page's synchronous commands and the tray, through the headless driver."""

import json
import os
import time
import unittest

from driver import Driver

DEFAULTS = {"language": "en", "close_behavior": "MinimizeToTray", "launch_at_startup": False}


class Names(unittest.TestCase):
    def test_only_exact_names_are_commands(self):
        with Driver() as d:
            for name in ("GET_CONFIG", "Get_config", "get_config ", " get_config", "get-config", "getconfig"):
                with self.subTest(name=name):
                    self.assertEqual(d.call(name), ("err", "Command %s not found" % name))
            self.assertEqual(d.call("get_config"), ("ok", DEFAULTS))


class Settings(unittest.TestCase):
    def test_save_config_accepts_records_and_refuses_everything_else(self):
        with Driver() as d:
            self.assertEqual(d.call("get_config"), ("ok", DEFAULTS))
            self.assertFalse(os.path.exists(os.path.join(d.cwd, "config.json")))

            fr = {"language": "fr", "close_behavior": "Exit", "launch_at_startup": True}
            self.assertEqual(d.call("save_config", {"config": {**fr, "extra": 1}}), ("ok", None))
            self.assertEqual(d.call("get_config"), ("ok", fr))
            with open(os.path.join(d.cwd, "config.json"), "rb") as f:
                self.assertEqual(f.read(), b'{\n  "language": "fr",\n  "close_behavior": "Exit",\n'
                                           b'  "launch_at_startup": true\n}')

            prefix = "invalid args `config` for command `save_config`: "
            refused = [
                ({}, prefix + "command save_config missing required key config"),
                ({"config": None}, prefix + "invalid type: null, expected struct LauncherConfig"),
                ({"config": {"language": "en", "close_behavior": "exit", "launch_at_startup": False}},
                 prefix + "unknown variant `exit`, expected `MinimizeToTray` or `Exit`"),
                ({"config": {"language": "en", "close_behavior": "Exit"}},
                 prefix + "missing field `launch_at_startup`"),
                ({"config": {"language": 1, "close_behavior": "Exit", "launch_at_startup": False}},
                 prefix + "invalid type: integer `1`, expected a string"),
                ({"config": "en"}, prefix + "invalid type: string \"en\", expected struct LauncherConfig"),
            ]
            for args, text in refused:
                with self.subTest(args=args):
                    self.assertEqual(d.call("save_config", args), ("err", text))
                    self.assertEqual(d.call("get_config"), ("ok", fr))

            # The array form and the one-key object form of a variant are records too.
            self.assertEqual(d.call("save_config", {"config": ["zh", {"MinimizeToTray": None}, False]}), ("ok", None))
            self.assertEqual(d.call("get_config"), ("ok", {"language": "zh", "close_behavior": "MinimizeToTray",
                                                             "launch_at_startup": False}))

    def test_settings_follow_the_working_directory_and_a_failed_write_still_answers(self):
        with Driver() as d:
            os.makedirs(os.path.join(d.cwd, "config.json", "blocker"))
            vi = {"language": "vi", "close_behavior": "Exit", "launch_at_startup": False}
            self.assertEqual(d.call("save_config", {"config": vi}), ("ok", None))
            self.assertEqual(d.call("get_config"), ("ok", vi))

    def test_a_settings_file_is_read_at_start(self):
        with Driver() as first:
            cwd = first.cwd
            with open(os.path.join(cwd, "config.json"), "w") as f:
                f.write('["jp","Exit",true]')
            with Driver(cwd=cwd) as second:
                self.assertEqual(second.call("get_config"),
                                 ("ok", {"language": "jp", "close_behavior": "Exit", "launch_at_startup": True}))


class LocalVersion(unittest.TestCase):
    def test_installed_version_text(self):
        with Driver() as d:
            self.assertEqual(d.call("get_local_version"), ("ok", "0.0.0"))
            os.makedirs(os.path.join(d.base_dir, "game"))
            with open(os.path.join(d.base_dir, "game", "version.txt"), "w") as f:
                f.write("1.4.2\r\n")
            self.assertEqual(d.call("get_local_version"), ("ok", "1.4.2"))


class LaunchWithoutManifest(unittest.TestCase):
    def test_refused_before_any_manifest(self):
        with Driver() as d:
            self.assertEqual(d.call("launch_game"), ("err", "Cannot verify version (Offline or No Manifest)"))
            self.assertFalse([l for l in d.printed() if "window" in l])


class Tray(unittest.TestCase):
    def test_clicks_and_menu_items(self):
        with Driver() as d:
            def tray(**line):
                d.send({"tray": line.pop("kind"), **line})

            # Presses, right and middle releases do nothing; each left release toggles.
            tray(kind="click", button="left", state="down")
            tray(kind="click", button="right", state="up")
            tray(kind="click", button="middle", state="up")
            tray(kind="click", button="left", state="up")
            self.assertEqual(d.wait_for(lambda l: "window" in l), {"window": "hide"})
            tray(kind="click", button="left", state="up")
            self.assertEqual(d.wait_for(lambda l: "window" in l), {"window": "show"})
            self.assertEqual(d.wait_for(lambda l: "window" in l), {"window": "focus"})
            tray(kind="menu", item="toggle")
            self.assertEqual(d.wait_for(lambda l: "window" in l), {"window": "hide"})
            toggled = len(d.printed())

            # Languages are announced, not stored, and leave a hidden window hidden.
            for item, code in (("lang_vi", "vi"), ("lang_en", "en"), ("lang_jp", "jp"), ("lang_zh", "zh")):
                tray(kind="menu", item=item)
                self.assertEqual(d.wait_for(lambda l: "event" in l), {"event": "change-language", "payload": code})
            tray(kind="menu", item="reload")
            self.assertEqual(d.wait_for(lambda l: "eval" in l), {"eval": "location.reload()"})
            tray(kind="menu", item="Language")
            tray(kind="menu", item="nothing")
            self.assertEqual(d.call("plugin:window|is_visible", {"label": "main"}), ("ok", False))
            self.assertFalse(os.path.exists(os.path.join(d.cwd, "config.json")))

            tray(kind="menu", item="quit")
            self.assertEqual(d.wait_for(lambda l: "exit" in l), {"exit": 0})
            self.assertEqual(d.proc.wait(timeout=10), 0)
            # Nothing after the toggle touched the window.
            self.assertFalse([l for l in d.printed()[toggled:] if "window" in l])


if __name__ == "__main__":
    unittest.main()
