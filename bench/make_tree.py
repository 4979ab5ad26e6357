#!/usr/bin/env python3
"""Writes a game-like directory tree for the unpacking benchmark: a few large
asset files of mixed compressible and incompressible data and many small text
files in nested directories. Deterministic for a given size.

usage: make_tree.py DIR SIZE_MB
"""
import os
import random
import sys

root, size_mb = sys.argv[1], int(sys.argv[2])
rng = random.Random(2024)
words = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
         for _ in range(2000)]


def text(n):
    out = bytearray()
    while len(out) < n:
        out += b" ".join(rng.choices(words, k=64)) + b"\n"
    return bytes(out[:n])


def asset(n):
    out = bytearray()
    while len(out) < n:
        out += rng.randbytes(32768) if rng.random() < 0.5 else text(32768)
    return bytes(out[:n])


total = size_mb * 1024 * 1024
large = total * 3 // 4
small = total - large
os.makedirs(os.path.join(root, "data"), exist_ok=True)
for i in range(6):
    with open(os.path.join(root, "data", f"pak{i}.bin"), "wb") as f:
        f.write(asset(large // 6))
written, i = 0, 0
while written < small:
    d = os.path.join(root, "assets", f"group{i % 12}", f"set{i % 5}")
    os.makedirs(d, exist_ok=True)
    n = rng.randint(1024, 65536)
    with open(os.path.join(d, f"file{i}.txt"), "wb") as f:
        f.write(text(n))
    written += n
    i += 1
with open(os.path.join(root, "game.exe"), "wb") as f:
    f.write(asset(2 * 1024 * 1024))
