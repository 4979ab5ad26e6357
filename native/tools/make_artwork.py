#!/usr/bin/env python3
"""Draws the page's artwork: the logo mark and the two loading-overlay frames.

The images are committed under src/assets/; the build embeds them and does not
run this script. Run it by hand after changing the artwork:

    /usr/bin/python3 native/tools/make_artwork.py [output-dir]   # default: src/assets

Needs Pillow and NumPy (Debian: python3-pil python3-numpy). The artwork is
flat-shaded (solid colours with anti-aliased edges) so that the PNGs stay
small: deflate turns runs of equal pixels into almost nothing.
"""

import math
import random
import sys
from pathlib import Path

import numpy as np
from PIL import Image, ImageDraw

LOGO_SIZE = (1280, 1279)        # RGBA, transparent around the mark
FRAME_SIZE = (3920, 3124)       # opaque
LOGO_SUPERSAMPLE = 4
FRAME_SUPERSAMPLE = 2

GOLD_LIGHT = (255, 222, 89)
GOLD = (255, 200, 20)
GOLD_DARK = (214, 150, 0)
GOLD_DEEP = (168, 108, 0)
NIGHT = (13, 17, 23)            # the overlay's own background colour


def mix(a, b, t):
    return tuple(round(x + (y - x) * t) for x, y in zip(a, b))


def downsample(image, size):
    return image.resize(size, Image.BOX)


# ---------------------------------------------------------------- logo ----

def draw_logo():
    s = LOGO_SUPERSAMPLE
    w, h = LOGO_SIZE[0] * s, LOGO_SIZE[1] * s
    cx, cy = w / 2, h / 2
    img = Image.new('RGBA', (w, h), (0, 0, 0, 0))
    d = ImageDraw.Draw(img)

    # Ring: light on the upper-left half, darker on the lower-right half.
    r_out, r_in = 600 * s, 505 * s
    ring = Image.new('L', (w, h), 0)
    rd = ImageDraw.Draw(ring)
    rd.ellipse((cx - r_out, cy - r_out, cx + r_out, cy + r_out), fill=255)
    rd.ellipse((cx - r_in, cy - r_in, cx + r_in, cy + r_in), fill=0)
    split = Image.new('L', (w, h), 0)
    ImageDraw.Draw(split).polygon([(0, 0), (w, 0), (0, h)], fill=255)
    light = Image.new('RGBA', (w, h), GOLD_LIGHT + (255,))
    dark = Image.new('RGBA', (w, h), GOLD_DARK + (255,))
    ring_img = Image.composite(light, dark, split)
    img.paste(ring_img, (0, 0), ring)

    # Four-pointed star made of eight facets, alternating light and shade,
    # so it reads as a cut gem under light from the upper left.
    tip, waist = 430 * s, 118 * s
    points = []
    for k in range(8):
        angle = -math.pi / 2 + k * math.pi / 4
        r = tip if k % 2 == 0 else waist
        points.append((cx + r * math.cos(angle), cy + r * math.sin(angle)))
    shades = [GOLD, GOLD, GOLD_DARK, GOLD_DEEP, GOLD_DARK, GOLD, GOLD_LIGHT, GOLD_LIGHT]
    for k in range(8):
        a, b = points[k], points[(k + 1) % 8]
        d.polygon([(cx, cy), a, b], fill=shades[k] + (255,))

    # Four small diamonds between the star's points, inside the ring.
    for k in range(4):
        angle = -math.pi / 4 + k * math.pi / 2
        mx, my = cx + 330 * s * math.cos(angle), cy + 330 * s * math.sin(angle)
        r = 42 * s
        d.polygon([(mx, my - r), (mx + r, my), (mx, my + r), (mx - r, my)],
                  fill=(GOLD_LIGHT if k in (0, 3) else GOLD_DARK) + (255,))

    return downsample(img, LOGO_SIZE)


# ------------------------------------------------------ loading frames ----

def ridge(width, base, amplitude, waves, seed):
    """Points of a hill line: a sum of a few sines across the width."""
    rng = random.Random(seed)
    parts = [(rng.uniform(0.6, 1.0) * amplitude / (i + 1), rng.uniform(1.0, 2.4) * (i + 1),
              rng.uniform(0, 2 * math.pi)) for i in range(waves)]
    pts = []
    steps = 400
    for i in range(steps + 1):
        x = width * i / steps
        y = base
        for amp, freq, phase in parts:
            y += amp * math.sin(2 * math.pi * freq * x / width + phase)
        pts.append((x, y))
    return pts


def draw_frame(palette, moon_pos, star_seed, glow_steps):
    s = FRAME_SUPERSAMPLE
    w, h = FRAME_SIZE[0] * s, FRAME_SIZE[1] * s
    img = Image.new('RGB', (w, h), NIGHT)
    d = ImageDraw.Draw(img)

    # Sky in flat horizontal bands, darkest at the top.
    bands = 28
    sky_bottom = int(h * 0.74)
    for i in range(bands):
        y0 = sky_bottom * i // bands
        y1 = sky_bottom * (i + 1) // bands
        d.rectangle((0, y0, w, y1), fill=mix(palette['sky_top'], palette['sky_low'], i / (bands - 1)))

    # Stars, fewer towards the horizon.
    rng = random.Random(star_seed)
    for _ in range(420):
        x = rng.uniform(0, w)
        y = (rng.random() ** 1.7) * sky_bottom * 0.85
        r = rng.choice((2.2, 3.0, 3.0, 4.2, 6.0)) * s
        d.ellipse((x - r, y - r, x + r, y + r), fill=mix(palette['sky_top'], (255, 246, 214), rng.uniform(0.55, 1.0)))

    # Moon with a halo of flat rings.
    mx, my = moon_pos[0] * s, moon_pos[1] * s
    moon_r = 300 * s
    for i in range(glow_steps, 0, -1):
        r = moon_r + i * 70 * s
        t = 1 - i / (glow_steps + 1)
        band_index = min(bands - 1, max(0, int(my / sky_bottom * bands)))
        sky_here = mix(palette['sky_top'], palette['sky_low'], band_index / (bands - 1))
        d.ellipse((mx - r, my - r, mx + r, my + r), fill=mix(sky_here, palette['glow'], 0.10 + 0.45 * t * t))
    d.ellipse((mx - moon_r, my - moon_r, mx + moon_r, my + moon_r), fill=palette['moon'])
    # a shaded crescent on the moon's lower right
    shade = Image.new('L', (w, h), 0)
    sd = ImageDraw.Draw(shade)
    sd.ellipse((mx - moon_r, my - moon_r, mx + moon_r, my + moon_r), fill=255)
    off = 0.38 * moon_r
    sd.ellipse((mx - moon_r - off, my - moon_r - off, mx + moon_r - off, my + moon_r - off), fill=0)
    img.paste(palette['moon_shade'], (0, 0, w, h), shade)

    # Three ranges of hills, back to front, each a flat colour.
    for base, amp, waves, seed, colour in palette['hills']:
        pts = ridge(w, base * h, amp * h, waves, seed)
        d.polygon(pts + [(w, h), (0, h)], fill=colour)

    return downsample(img, FRAME_SIZE).convert('RGBA')


FRAME_ONE = {
    'sky_top': (10, 14, 30),
    'sky_low': (46, 44, 92),
    'glow': (255, 214, 120),
    'moon': (255, 236, 170),
    'moon_shade': (230, 196, 110),
    'hills': [
        (0.66, 0.035, 4, 11, (34, 36, 74)),
        (0.74, 0.040, 3, 23, (22, 24, 50)),
        (0.84, 0.030, 3, 37, (13, 17, 30)),
    ],
}

FRAME_TWO = {
    'sky_top': (14, 12, 34),
    'sky_low': (82, 48, 96),
    'glow': (255, 190, 110),
    'moon': (255, 226, 150),
    'moon_shade': (236, 180, 96),
    'hills': [
        (0.66, 0.035, 4, 11, (48, 34, 78)),
        (0.74, 0.040, 3, 23, (30, 22, 54)),
        (0.84, 0.030, 3, 37, (16, 14, 32)),
    ],
}


def save(image, path):
    image.save(path, optimize=True)
    print(f'{path}: {image.size[0]} x {image.size[1]} {image.mode}, {path.stat().st_size} bytes')


def main():
    out = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(__file__).resolve().parents[2] / 'src' / 'assets'
    out.mkdir(parents=True, exist_ok=True)
    save(draw_logo(), out / 'logo.png')
    # The two frames alternate every two seconds: the same valley at two
    # moments, the moon risen a little and the light turned warmer.
    save(draw_frame(FRAME_ONE, (2650, 1250), 7, 6), out / 'loading1.png')
    save(draw_frame(FRAME_TWO, (2700, 1120), 8, 7), out / 'loading2.png')
    # Alpha stays what the layout expects: transparent around the logo,
    # opaque frames.
    logo_alpha = np.asarray(Image.open(out / 'logo.png'))[..., 3]
    assert logo_alpha[0, 0] == 0 and logo_alpha.max() == 255
    for name in ('loading1.png', 'loading2.png'):
        assert np.asarray(Image.open(out / name))[..., 3].min() == 255


if __name__ == '__main__':
    main()
