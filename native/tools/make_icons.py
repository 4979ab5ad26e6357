#!/usr/bin/env python3
"""Makes the application's icons from the logo.

    make_icons.py LOGO OUTPUT_DIR [--convert PATH]

Writes into OUTPUT_DIR: 32x32.png, 128x128.png, 128x128@2x.png (256 x 256),
icon.ico (16, 32, 48 and 256 px, each an embedded PNG) and icon.icns (ic07:
128 px and ic08: 256 px, both PNG). The build runs it; the outputs stay in the
build directory.

ImageMagick's convert pads the logo to a square with transparency and scales
it; the .ico and .icns containers are written here. Each output is written
under a temporary name and then renamed, so an interrupted run leaves no
half-written icon behind.
"""

import argparse
import os
import struct
import subprocess
import sys
import tempfile
from pathlib import Path

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"
ICO_SIZES = (16, 32, 48, 256)
ICNS_TYPES = ((b"ic07", 128), (b"ic08", 256))
PNG_OUTPUTS = (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256))


def png_size(data):
    """(width, height) from a PNG's IHDR chunk."""
    if data[:8] != PNG_SIGNATURE or data[12:16] != b"IHDR":
        raise ValueError("not a PNG file")
    return struct.unpack(">II", data[16:24])


def run_convert(convert, *args):
    result = subprocess.run([convert, *map(str, args)], capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (convert, result.returncode, result.stderr.strip()))


def square(convert, logo, out):
    """The logo centred on a transparent square as large as its longer side."""
    width, height = png_size(Path(logo).read_bytes())
    side = max(width, height)
    run_convert(convert, logo, "-background", "none", "-gravity", "center",
                "-extent", "%dx%d" % (side, side), "PNG32:%s" % out)


def scaled(convert, source, size, out):
    """`source` scaled to size x size, 8-bit RGBA, without time stamps or other metadata."""
    run_convert(convert, source, "-resize", "%dx%d!" % (size, size), "-strip",
                "-define", "png:exclude-chunks=date,time", "PNG32:%s" % out)
    data = Path(out).read_bytes()
    if png_size(data) != (size, size):
        raise RuntimeError("%s came out %dx%d, not %dx%d" % ((out,) + png_size(data) + (size, size)))
    return data


def ico(images):
    """An .ico file of PNG images: {size: png bytes}, sizes up to 256."""
    header = struct.pack("<HHH", 0, 1, len(images))
    entries = b""
    blobs = b""
    offset = len(header) + 16 * len(images)
    for size, data in sorted(images.items()):
        # A width or height of 256 is written as 0.
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset + len(blobs))
        blobs += data
    return header + entries + blobs


def icns(blocks):
    """An .icns file of typed blocks: [(four-byte type, png bytes)]."""
    body = b"".join(kind + struct.pack(">I", 8 + len(data)) + data for kind, data in blocks)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def write(path, data):
    tmp = path.with_name(path.name + ".tmp")
    tmp.write_bytes(data)
    os.replace(tmp, path)


def main(argv):
    parser = argparse.ArgumentParser(description="Makes the application's icons from the logo.")
    parser.add_argument("logo", type=Path)
    parser.add_argument("output_dir", type=Path)
    parser.add_argument("--convert", default="convert", help="ImageMagick's convert (default: from PATH)")
    args = parser.parse_args(argv)

    args.output_dir.mkdir(parents=True, exist_ok=True)
    sizes = sorted(set(ICO_SIZES) | {s for _, s in ICNS_TYPES} | {s for _, s in PNG_OUTPUTS})
    with tempfile.TemporaryDirectory(dir=args.output_dir) as tmp:
        tmp = Path(tmp)
        square(args.convert, args.logo, tmp / "square.png")
        png = {size: scaled(args.convert, tmp / "square.png", size, tmp / ("%d.png" % size)) for size in sizes}

    for name, size in PNG_OUTPUTS:
        write(args.output_dir / name, png[size])
    write(args.output_dir / "icon.ico", ico({size: png[size] for size in ICO_SIZES}))
    write(args.output_dir / "icon.icns", icns([(kind, png[size]) for kind, size in ICNS_TYPES]))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except (OSError, RuntimeError, ValueError) as e:
        print("make_icons: %s" % e, file=sys.stderr)
        sys.exit(1)
