#!/usr/bin/env python3
"""The sepia tool on an image far larger than memory would hold whole.

Makes a SIZE x SIZE RGB PNG (default 65000: 4.2 gigapixels, 17 GB as the
tool's pixels) a row at a time in $TMPDIR, a horizontal gradient shifted on
every row, then converts it PNG to PNG, PNG to TIFF and that TIFF to TIFF
with the tool's default limits, and gives each conversion's wall time, CPU
time and peak RSS. Every file it makes is removed at the end.

    huge_image_bench.py SEPIA [SIZE]
"""

import os
import struct
import sys
import tempfile
import time
import zlib

from peers_bench import run


def chunk(kind, data):
    """A PNG chunk: length, type, data and CRC."""
    return (struct.pack(">I", len(data)) + kind + data +
            struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))


def make_png(path, size):
    """Writes a `size` x `size` 8-bit RGB PNG, compressed as it is made."""
    base = bytes((x * 7 + c * 85) & 0xFF for x in range(2 * size) for c in range(3))
    compressor = zlib.compressobj(1)
    with open(path, "wb") as out:
        out.write(b"\x89PNG\r\n\x1a\n")
        out.write(chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)))
        pending = []
        for y in range(size):
            shift = 3 * y
            pending.append(b"\x00" + base[shift:shift + 3 * size])
            if len(pending) == 256 or y + 1 == size:
                data = compressor.compress(b"".join(pending))
                pending.clear()
                if data:
                    out.write(chunk(b"IDAT", data))
        out.write(chunk(b"IDAT", compressor.flush()))
        out.write(chunk(b"IEND", b""))


def main():
    sepia = os.path.abspath(sys.argv[1])
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 65000
    with tempfile.TemporaryDirectory(prefix="sepia-huge-") as root:
        source = os.path.join(root, "in.png")
        start = time.perf_counter()
        make_png(source, size)
        print("%d x %d PNG (%.1f gigapixels, %.0f MB) made in %.0f s" %
              (size, size, size * size / 1e9, os.path.getsize(source) / 1e6,
               time.perf_counter() - start))
        jobs = [("PNG to PNG", source, "out.png"), ("PNG to TIFF", source, "in.tif"),
                ("TIFF to TIFF", "in.tif", "out.tif")]
        print("| conversion | wall s | CPU s | peak RSS MiB | output MB |")
        print("|---|---|---|---|---|")
        for name, given, output in jobs:
            given = os.path.join(root, given)
            output = os.path.join(root, output)
            wall, cpu, rss = run([sepia, given, "-o", output])
            print("| %s | %.1f | %.1f | %.0f | %.0f |" %
                  (name, wall, cpu, rss, os.path.getsize(output) / 1e6))
            sys.stdout.flush()
            if output.endswith("out.png"):
                os.remove(output)


if __name__ == "__main__":
    main()
