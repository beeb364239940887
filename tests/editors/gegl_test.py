#!/usr/bin/python3
"""The GEGL operation sepia:tone through the gegl command, found by GEGL_PATH:

  gegl_test.py SEPIA MODULE_DIR PHOTO WORK_DIR

Every preset at amounts 100 and 37, on PHOTO and on a generated image with
many colours and alphas, gives the sepia tool's bytes (alpha kept)."""
import os
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import editor_images as images


def gegl_modules():
    """GEGL's own module folder, which GEGL_PATH replaces (the loaders)."""
    return subprocess.run(["pkg-config", "--variable=pluginsdir", "gegl-0.4"], check=True,
                          capture_output=True, text=True).stdout.strip()


def main(sepia, module_dir, photo, work):
    shutil.rmtree(work, ignore_errors=True)
    expected, out = work / "expected", work / "out"
    out.mkdir(parents=True)
    generated = work / "many.png"
    images.write_test_image(generated)
    inputs = [photo, generated]
    env = dict(os.environ, GEGL_PATH=f"{module_dir}:{gegl_modules()}")

    def convert(case):
        source, preset, amount = case
        result = out / f"{source.stem}-{preset}-{amount}.png"
        run = subprocess.run(["gegl", "--", "gegl:load", f"path={source}", "sepia:tone",
                              f"preset={preset}", f"amount={amount}", "gegl:png-save",
                              f"path={result}", "bitdepth=8"],
                             env=env, capture_output=True, text=True, timeout=120)
        if run.returncode != 0 or not result.exists():
            return f"{result.name}: gegl exited {run.returncode}: {run.stderr.strip()}"
        wanted = images.rgba(expected / f"{preset}-{amount}" / source.name)
        # gegl:png-save writes RGBA whatever came in: compare as RGBA.
        return images.difference(("RGBA",) + images.rgba(result)[1:],
                                 ("RGBA",) + wanted[1:], result.name)

    cases = []
    for preset in images.PRESETS:
        for amount in images.AMOUNTS:
            images.expected(sepia, inputs, expected / f"{preset}-{amount}", preset, amount)
            cases += [(source, preset, amount) for source in inputs]
    with ThreadPoolExecutor(4) as pool:
        failures = [problem for problem in pool.map(convert, cases) if problem]
    if failures:
        print("\n".join(failures))
        return 1
    shutil.rmtree(work)
    print(f"{len(cases)} images equal the sepia tool's bytes")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    sys.exit(main(*map(Path, sys.argv[1:])))
