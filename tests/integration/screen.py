"""What the end-to-end tests read off the screen: pixels, regions compared
between screenshots, the loading overlay's picture, and waiting for any of
them instead of sleeping."""

import os
import shutil
import subprocess
import tempfile
import time

from driver import REPO

ASSETS = os.path.join(REPO, "src", "assets")

# Places in the 1024 x 640 window.
BUTTON = ("775", "575")  # the main button
CLOSE_BUTTON_X, MINIMIZE_X, GEAR_X = "988", "943", "898"
BUTTON_REGION = "220x44+690+553"
PROGRESS_REGION = "320x40+600+505"
CONTROLS_REGION = "120x24+878+17"   # settings, minimize and close
DIALOG_REGION = "400x200+312+220"   # the settings dialog's middle


def brightest(path, geometry):
    out = subprocess.run(["convert", path, "-crop", geometry, "+repage", "-colorspace", "gray",
                          "-format", "%[fx:int(255*maxima)]", "info:"],
                         capture_output=True, text=True, check=True).stdout
    return int(out)


def text_width(path, geometry):
    """The width of the light text in a region of a screenshot."""
    out = subprocess.run(["convert", path, "-crop", geometry, "+repage", "-colorspace", "gray",
                          "-threshold", "60%", "-trim", "-format", "%w", "info:"],
                         capture_output=True, text=True, check=True).stdout
    return int(out)


def pixel(path, x, y):
    out = subprocess.run(["convert", path, "-crop", "1x1+%d+%d" % (x, y), "-format",
                          "%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]", "info:"],
                         capture_output=True, text=True, check=True).stdout
    return tuple(int(v) for v in out.split(","))


def region_difference(a, b, geometry):
    out = subprocess.run(["compare", "-metric", "RMSE", "-extract", geometry, a, b, "null:"],
                         capture_output=True, text=True)
    # "1234.5 (0.0188)": the normalised value is in parentheses.
    return float(out.stderr.split("(")[1].split(")")[0])


# Where failures of a loaded machine leave their evidence, if anywhere.
KEEP = os.environ.get("PELLMORA_TEST_KEEP")


def keep_evidence(name, x, files):
    """Where KEEP names a folder, copies `files` (name in the folder: path)
    into a new folder in it, with a shot of the whole screen of `x` (dialogs
    included, whether the window shows or not), for a look at a failure that
    a loaded machine gives once in many runs."""
    if not KEEP:
        return
    folder = tempfile.mkdtemp(prefix=name + "-", dir=KEEP)
    x.run("import", "-window", "root", os.path.join(folder, "screen.png"), check=False)
    for kept, path in files.items():
        if path and os.path.exists(path):
            shutil.copy(path, os.path.join(folder, kept))


def wait(condition, timeout=20, step=0.2):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(step)
    return condition()


def shot_where(take, condition, timeout=20, step=0.2):
    """The first screenshot from `take` that `condition` holds for, or None."""
    def check():
        shot = take()
        return shot if condition(shot) else None
    return wait(check, timeout, step)


def settled(take, geometry, timeout=20):
    """The last of two screenshots in a row that agree on the region, or None."""
    previous = [take()]

    def same():
        current = take()
        agree = region_difference(previous[0], current, geometry) < 0.005
        previous[0] = current
        return current if agree else None
    return wait(same, timeout, 0.1)


# The loading overlay's picture as the page lays it out in the 1024 x 640
# window: 80 % of each side, centred, the image covering that box. Compared
# inside the box, away from its edges.
_PICTURE_BOX = (819, 512, 102, 64)
_INSIDE = (700, 400, 60, 56)
_expected = {}
_work = tempfile.TemporaryDirectory()  # removed when the test process ends


def _expected_picture(name):
    """The inside of the box as the picture `name` shows there (a PNG, or a
    PPM for a name ending in .ppm)."""
    if name not in _expected:
        width, height, _, _ = _PICTURE_BOX
        w, h, x, y = _INSIDE
        path = os.path.join(_work.name, name)
        subprocess.run(["convert", os.path.join(ASSETS, name.replace(".ppm", ".png")), "-resize", "%dx%d^" % (width, height),
                        "-gravity", "center", "-extent", "%dx%d" % (width, height), "+repage", "+gravity",
                        "-crop", "%dx%d+%d+%d" % (w, h, x, y), "+repage", path], check=True)
        _expected[name] = path
    return _expected[name]


def shows_loading_picture(shot):
    """Whether the window's screenshot shows the loading overlay with one of
    its pictures (a window not yet painted, or the page itself, does not)."""
    w, h, x, y = _INSIDE
    geometry = "%dx%d+%d+%d" % (w, h, _PICTURE_BOX[2] + x, _PICTURE_BOX[3] + y)
    crop = shot + ".inside.png"
    subprocess.run(["convert", shot, "-crop", geometry, "+repage", crop], check=True)
    for name in ("loading1.png", "loading2.png"):
        out = subprocess.run(["compare", "-metric", "RMSE", crop, _expected_picture(name), "null:"],
                             capture_output=True, text=True)
        if float(out.stderr.split("(")[1].split(")")[0]) < 0.04:
            return True
    return False


class Frame:
    """One frame as frame_burst writes it (a binary PPM named
    <index>-<milliseconds since the window mapped>.ppm), read pixel by pixel
    without any image library."""

    def __init__(self, path):
        self.path = path
        name = os.path.basename(path)
        self.ms = int(name.split("-")[1].split(".")[0]) if "-" in name else None
        with open(path, "rb") as f:
            data = f.read()
        # "P6\n<width> <height>\n255\n", then the rows.
        magic, size, depth, self.pixels = data.split(b"\n", 3)
        assert magic == b"P6" and depth == b"255", path
        self.width, self.height = (int(v) for v in size.split())

    def at(self, x, y):
        i = (y * self.width + x) * 3
        return self.pixels[i], self.pixels[i + 1], self.pixels[i + 2]


def frames_in(folder):
    return [Frame(os.path.join(folder, name)) for name in sorted(os.listdir(folder)) if name.endswith(".ppm")]


_expected_frames = {}
# Every tenth pixel of the inside of the picture's box, in window and in
# inside coordinates.
_INSIDE_POINTS = [(_PICTURE_BOX[2] + _INSIDE[2] + x, _PICTURE_BOX[3] + _INSIDE[3] + y, x, y)
                  for y in range(0, _INSIDE[1], 10) for x in range(0, _INSIDE[0], 10)]


def frame_shows_loading_picture(frame):
    """shows_loading_picture for a Frame, by the same measure on every tenth
    pixel: quick enough for every frame of a burst."""
    for name in ("loading1.ppm", "loading2.ppm"):
        if name not in _expected_frames:
            _expected_frames[name] = Frame(_expected_picture(name))
        picture = _expected_frames[name]
        total = 0
        for wx, wy, px, py in _INSIDE_POINTS:
            total += sum((p - q) ** 2 for p, q in zip(frame.at(wx, wy), picture.at(px, py)))
        if (total / (3 * len(_INSIDE_POINTS))) ** 0.5 / 255 < 0.04:
            return True
    return False
