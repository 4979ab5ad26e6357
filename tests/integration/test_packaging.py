"""The icons the build makes from the logo: the PNGs, icon.ico and icon.icns."""

import os
import struct
import subprocess
import unittest

from driver import BUILD_DIR

ICONS = os.path.join(BUILD_DIR, "native", "icons")


def read(name):
    with open(os.path.join(ICONS, name), "rb") as f:
        return f.read()


def png_header(data):
    """(width, height, bit depth, colour type) from a PNG's IHDR chunk."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR", "not a PNG"
    width, height, depth, colour = struct.unpack(">IIBB", data[16:26])
    return width, height, depth, colour


class Icons(unittest.TestCase):
    def test_pngs_are_square_rgba_at_their_sizes_and_transparent_around_the_logo(self):
        for name, size in (("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256)):
            with self.subTest(name=name):
                self.assertEqual(png_header(read(name)), (size, size, 8, 6))
        # The logo is padded with transparency, not with a colour.
        corner = subprocess.run(["convert", os.path.join(ICONS, "128x128@2x.png"), "-format", "%[fx:p{0,0}.a]",
                                 "info:"], capture_output=True, text=True, check=True).stdout
        self.assertEqual(float(corner), 0.0)

    def test_ico_directory_lists_four_png_images_that_fill_the_file(self):
        data = read("icon.ico")
        self.assertEqual(struct.unpack("<HHH", data[:6]), (0, 1, 4))
        end = 6 + 16 * 4
        for i, size in enumerate((16, 32, 48, 256)):
            with self.subTest(size=size):
                width, height, colours, reserved, planes, bits, length, offset = struct.unpack(
                    "<BBBBHHII", data[6 + 16 * i:22 + 16 * i])
                self.assertEqual((width, height, colours, reserved, planes, bits), (size % 256, size % 256, 0, 0, 1, 32))
                self.assertEqual(offset, end)
                self.assertEqual(png_header(data[offset:offset + length])[:2], (size, size))
                end = offset + length
        self.assertEqual(end, len(data))

    def test_icns_header_length_and_png_blocks(self):
        data = read("icon.icns")
        self.assertEqual(data[:4], b"icns")
        self.assertEqual(struct.unpack(">I", data[4:8])[0], len(data))
        blocks = {}
        pos = 8
        while pos < len(data):
            kind, length = struct.unpack(">4sI", data[pos:pos + 8])
            self.assertGreater(length, 8)
            blocks[kind] = data[pos + 8:pos + length]
            pos += length
        self.assertEqual(pos, len(data))
        self.assertEqual(png_header(blocks[b"ic07"])[:2], (128, 128))
        self.assertEqual(png_header(blocks[b"ic08"])[:2], (256, 256))


if __name__ == "__main__":
    unittest.main()
