"""Game archives made for a test, and the files a folder holds, for
comparing an installed game with what was published."""

import io
import os
import zipfile


def make_zip(files, executable=()):
    """A deflate archive of `files` (name: bytes), as a Unix host writes it;
    the names in `executable` carry execute bits."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files.items():
            info = zipfile.ZipInfo(name)
            info.create_system = 3
            info.external_attr = (0o100755 if name in executable else 0o100644) << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    return buffer.getvalue()


def tree(path):
    """Every file below `path`, by its relative name, with its bytes."""
    found = {}
    for root, _, files in os.walk(path):
        for f in files:
            full = os.path.join(root, f)
            with open(full, "rb") as fh:
                found[os.path.relpath(full, path)] = fh.read()
    return found
