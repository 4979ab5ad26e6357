"""What the end-to-end tests read off the screen: pixels, regions compared
between screenshots, the loading overlay's picture, and waiting for any of
them instead of sleeping."""

import os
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
    if name not in _expected:
        width, height, _, _ = _PICTURE_BOX
        w, h, x, y = _INSIDE
        path = os.path.join(_work.name, name)
        subprocess.run(["convert", os.path.join(ASSETS, name), "-resize", "%dx%d^" % (width, height),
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
