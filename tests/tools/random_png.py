#!/usr/bin/python3
"""Writes a PNG of about SIZE bytes to PATH: rows of random RGBA pixels, which
do not compress, stored (zlib level 0) in IDAT chunks of 64 rows, so that a
picture of hundreds of megabytes is made row band by row band (PNG allows its
image data in many IDAT chunks). The same seed gives the same picture.

  python3 tests/tools/random_png.py PATH SIZE
"""
import random, struct, sys, zlib

path, size = sys.argv[1], int(sys.argv[2])
width = 2048
row = width * 4
height = max(1, size // (row + 1))
rnd = random.Random(7)


def chunk(kind, data):
    return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))


with open(path, "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n")
    f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
    z = zlib.compressobj(0)
    for y in range(0, height, 64):
        f.write(chunk(b"IDAT", z.compress(b"".join(b"\0" + rnd.randbytes(row) for _ in range(min(64, height - y))))))
    f.write(chunk(b"IDAT", z.flush()))
    f.write(chunk(b"IEND", b""))
