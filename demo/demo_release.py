#!/usr/bin/env python3
"""A local demo release for trying the launcher: it packs a small demo game
into a release archive, writes the manifest for it and serves both (with
background and news images) on 127.0.0.1.

    demo/demo_release.py [--port 47600] [--version 1.0.0] [--dir DIR]
"""

import argparse
import hashlib
import http.server
import io
import json
import random
import os
import shutil
import subprocess
import tempfile
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))

GAME = """#!/bin/sh
# The demo game: it says which version runs, in a window when it can.
cd "$(dirname "$0")"
echo "Pellmora demo game $(cat version.txt) started" > last-start.txt
if command -v xmessage >/dev/null 2>&1 && [ -n "$DISPLAY" ]; then
  exec xmessage -center "Pellmora demo game, version $(cat version.txt)"
fi
"""


def build(directory, version, port):
    os.makedirs(directory, exist_ok=True)
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        info = zipfile.ZipInfo("game.exe")
        info.external_attr = (0o100755 << 16)
        info.compress_type = zipfile.ZIP_DEFLATED
        z.writestr(info, GAME)
        z.writestr("README.txt", "The Pellmora demo game, version %s.\n" % version)
        z.writestr("data/levels.txt", "\n".join("level %d" % i for i in range(1, 51)))
        # Some weight, so that the download shows its progress for a moment.
        z.writestr("data/textures.bin", random.Random(version).randbytes(4 << 20), zipfile.ZIP_STORED)
    archive = buffer.getvalue()
    name = "game-%s.zip" % version
    with open(os.path.join(directory, name), "wb") as f:
        f.write(archive)
    base = "http://127.0.0.1:%d" % port
    # Plain gradients stand in for the publisher's artwork.
    images = {"background1.png": ("1024x640", "#24345c-#0a0d18"), "background2.png": ("1024x640", "#3c2450-#0d0a14"),
              "news1.png": ("400x220", "#f7b733-#fc4a1a"), "news2.png": ("400x220", "#4ca1af-#2c3e50")}
    if shutil.which("convert"):
        for image, (size, colours) in images.items():
            subprocess.run(["convert", "-size", size, "gradient:" + colours, os.path.join(directory, image)],
                           check=False, capture_output=True)
    manifest = {
        "game_name": "Pellmora Demo",
        "game_exe": "game.exe",
        "latest_version": version,
        "game_zip": "%s/%s" % (base, name),
        "checksum": "sha256:" + hashlib.sha256(archive).hexdigest(),
        "server_status": "online",
        "maintenance_message": None,
        "backgrounds": ["%s/background1.png" % base, "%s/background2.png" % base],
        "sidebar_links": {"store": "https://example.com/store", "mail": "mailto:support@example.com",
                          "community": "https://example.com/community", "help": "https://example.com/help"},
        "news": [
            {"title": "Version %s is out" % version, "image": "%s/news1.png" % base, "date": "2026-12-16",
             "link": "https://example.com/news/%s" % version},
            {"title": "Welcome to the demo", "image": "%s/news2.png" % base, "date": "2026-12-01"},
        ],
        "languages": ["en", "vi", "jp", "zh"],
    }
    with open(os.path.join(directory, "manifest.json"), "w") as f:
        json.dump(manifest, f, indent=2)
    return manifest


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, default=47600)
    parser.add_argument("--version", default="1.0.0")
    parser.add_argument("--dir", default=None)
    parser.add_argument("--build-only", action="store_true")
    args = parser.parse_args()
    directory = args.dir or tempfile.mkdtemp(prefix="pellmora-demo-")
    build(directory, args.version, args.port)
    if args.build_only:
        print(directory)
        return

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=directory, **kw)

        def log_message(self, *a):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", args.port), Handler)
    print("demo release %s served from %s on http://127.0.0.1:%d/" % (args.version, directory, args.port),
          flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
