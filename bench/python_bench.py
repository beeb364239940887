#!/usr/bin/env python3
"""sepia.tone against Pillow's Image.convert("RGB", matrix) and OpenCV's
cv2.transform on a 24-megapixel RGB array, "Sepia 1", in one run; and
sepia.tone on the same photograph as RGBA into a new array, against RGB.

Paired rounds: each round runs every job once, in a new random order, each
on its own copy of the photograph (so that no job finds another's data in
the caches); the summary is, per peer, the median over rounds of
peer time / sepia.tone time, with the lowest and highest round, with all
threads and with one. Only these ratios are comparable: the machine is
shared. Every job returns a new array or image, as each peer does.

    python_bench.py BUILD_PYTHON_DIR [ROUNDS]
"""

import random
import statistics
import sys
import time
from pathlib import Path

import cv2
import numpy as np
from PIL import Image

sys.path.insert(0, sys.argv[1])
import sepia  # noqa: E402

ROUNDS = int(sys.argv[2]) if len(sys.argv) > 2 else 9
WIDTH, HEIGHT = 6000, 4000
# "Sepia 1": rows give red, green, blue; columns weigh red, green, blue.
MATRIX = [[0.393, 0.769, 0.189], [0.349, 0.686, 0.168], [0.272, 0.534, 0.131]]


def photograph():
    sample = Path(__file__).resolve().parent.parent / "data" / "coffee.png"
    image = Image.open(sample).convert("RGB").resize((WIDTH, HEIGHT), Image.BICUBIC)
    return np.asarray(image).copy()


def main():
    rgb = photograph()
    copies = [rgb.copy() for _ in range(5)]
    rgba = np.dstack([rgb, np.full(rgb.shape[:2], 200, np.uint8)])
    pil_matrix = tuple(w for row in MATRIX for w in row + [0.0])
    cv_matrix = np.array(MATRIX, np.float32)
    image = Image.fromarray(copies[4])
    cv_threads = cv2.getNumThreads()

    def cv_on_one_thread():
        cv2.setNumThreads(1)
        try:
            cv2.transform(copies[3], cv_matrix)
        finally:
            cv2.setNumThreads(cv_threads)

    jobs = {
        "sepia.tone": lambda: sepia.tone(copies[0], 0),
        "cv2.transform": lambda: cv2.transform(copies[1], cv_matrix),
        "sepia.tone, 1 thread": lambda: sepia.tone(copies[2], 0, threads=1),
        "cv2.transform, 1 thread": cv_on_one_thread,
        "Pillow convert": lambda: image.convert("RGB", pil_matrix),
        "sepia.tone RGBA, 1 thread": lambda: sepia.tone(rgba, 0, threads=1),
    }
    names = list(jobs)
    times = {name: [] for name in names}
    for _ in range(ROUNDS):
        order = names[:]
        random.shuffle(order)
        for name in order:
            start = time.perf_counter()
            jobs[name]()
            times[name].append(time.perf_counter() - start)

    print(f"{WIDTH}x{HEIGHT} RGB, \"Sepia 1\", {ROUNDS} paired rounds; "
          f"OpenCV's threads: {cv_threads}")
    for name in names:
        print(f"  {name:26s} median {statistics.median(times[name]) * 1e3:7.1f} ms")
    print("Time of the peer / time of sepia.tone, per round:")
    for peer, base in (("Pillow convert", "sepia.tone"), ("cv2.transform", "sepia.tone"),
                       ("Pillow convert", "sepia.tone, 1 thread"),
                       ("cv2.transform, 1 thread", "sepia.tone, 1 thread"),
                       ("sepia.tone RGBA, 1 thread", "sepia.tone, 1 thread")):
        ratios = [p / s for p, s in zip(times[peer], times[base])]
        print(f"  {peer + ' / ' + base:48s} median {statistics.median(ratios):5.2f}"
              f"  (rounds {min(ratios):.2f} to {max(ratios):.2f})")

if __name__ == "__main__":
    main()
