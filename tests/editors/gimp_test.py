#!/usr/bin/python3
"""The GIMP plug-in sepia-tone in headless GIMP (gimp-console-2.10), one GIMP
start for every case, with a private profile in the build tree:

  gimp_test.py SEPIA PLUGIN_DIR PHOTO WORK_DIR

Every preset at amounts 100 and 37 on PHOTO and on a generated image with
many colours and alphas gives the sepia tool's bytes; a rectangular selection
changes only its pixels; a 16-bit or 32-bit image gives the 8-bit bytes; a run with the
last values uses the stored ones, or the defaults when they are not valid;
bad arguments, run modes and items that are not RGB layers are refused with
GIMP's calling error and change nothing; GIMP exits 0."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

from PIL import Image

import editor_images as images

SELECTION = (10, 5, 40, 30)  # x, y, width, height
# Deeper perceptual precisions, which hold every 8-bit value exactly.
PRECISIONS = ("PRECISION-U16-GAMMA", "PRECISION-FLOAT-GAMMA")
# (case, preset, amount, GIMP's message), each on the generated image.
REFUSED = [
    ("preset-11", 11, 100, "Preset 11 is outside 0 to 10"),
    ("preset-minus-1", -1, 100, "Preset -1 is outside 0 to 10"),
    ("amount-101", 0, 101, "Amount 101 is outside 0 to 100"),
    ("amount-minus-1", 0, -1, "Amount -1 is outside 0 to 100"),
]
# (case, item, GIMP's message), each on the generated image.
REFUSED_ITEMS = [
    ("channel", "channel", 'Sepia Tone works on RGB layers; "channel" is a channel'),
    ("group", "group", "Sepia Tone cannot change a layer group; choose one of its layers"),
    ("no-item", "none", "called with an invalid ID for argument 'drawable'"),
]
# (case, stored last values as bytes, expected preset and amount)
LAST_VALUES = [
    ("last-stored", (7, 0, 0, 0, 60, 0, 0, 0), (7, 60)),
    ("last-out-of-range", (99, 0, 0, 0, 100, 0, 0, 0), (0, 100)),
    ("last-short", (3, 0, 0, 0), (0, 100)),
]
# (case, image type, layer type, GIMP's message)
REFUSED_KINDS = [
    ("grey", "GRAY", "GRAY-IMAGE", 'Sepia Tone works on RGB drawables only; "layer" is grayscale'),
    ("indexed", "INDEXED", "INDEXED-IMAGE",
     'Sepia Tone works on RGB drawables only; "layer" is indexed'),
]


def scheme_string(path):
    return '"' + str(path).replace("\\", "\\\\").replace('"', '\\"') + '"'


def selection_expected(original, toned):
    """The original's bytes outside the selection, the toned ones inside."""
    x, y, w, h = SELECTION
    result = Image.open(original).convert("RGBA")
    result.paste(Image.open(toned).convert("RGBA").crop((x, y, x + w, y + h)), (x, y))
    return "RGBA", result.size, result.tobytes()


def main(sepia, plugin_dir, photo, work):
    shutil.rmtree(work, ignore_errors=True)
    profile, expected, out = work / "profile", work / "expected", work / "out"
    for folder in (profile, expected, out):
        folder.mkdir(parents=True)
    # The built plug-in first, then GIMP's own (the PNG loader).
    (profile / "gimprc").write_text(f'(plug-in-path "{plugin_dir}:${{gimp_plug_in_dir}}/plug-ins")\n')
    generated = work / "many.png"
    images.write_test_image(generated)
    inputs = [photo, generated]

    calls, checks = [], []
    for preset in images.PRESETS:
        for amount in images.AMOUNTS:
            folder = expected / f"{preset}-{amount}"
            images.expected(sepia, inputs, folder, preset, amount)
            for source in inputs:
                result = out / f"{source.stem}-{preset}-{amount}.pat"
                calls.append(f"(tone-file {scheme_string(source)} {scheme_string(result)} "
                             f"{preset} {amount})")
                checks.append((result, lambda f=folder / source.name: images.rgba(f)))
    selection = out / "selection.pat"
    calls.append(f"(tone-selection {scheme_string(generated)} {scheme_string(selection)} 7 100 "
                 + " ".join(map(str, SELECTION)) + ")")
    checks.append((selection, lambda: selection_expected(generated, expected / "7-100/many.png")))
    for precision in PRECISIONS:
        deep = out / f"{precision}.pat"
        calls.append(f"(tone-at-precision {scheme_string(generated)} {scheme_string(deep)} "
                     f"{precision} 4 37)")
        checks.append((deep, lambda: images.rgba(expected / "4-37/many.png")))
    for case, preset, amount, _ in REFUSED:
        result = out / f"{case}.pat"
        calls.append(f'(refused "{case}" {scheme_string(generated)} {scheme_string(result)} '
                     f"{preset} {amount})")
        checks.append((result, lambda: images.rgba(generated)))
    for case, image_type, layer_type, _ in REFUSED_KINDS:
        calls.append(f'(refused-kind "{case}" {image_type} {layer_type})')
    for case, item, _ in REFUSED_ITEMS:
        calls.append(f'(refused-item "{case}" {scheme_string(generated)} \'{item})')
    calls.append(f'(refused-mode "run-mode-7" {scheme_string(generated)} 7)')
    for case, data, (preset, amount) in LAST_VALUES:
        result, folder = out / f"{case}.pat", expected / f"{preset}-{amount}"
        images.expected(sepia, [generated], folder, preset, amount)
        calls.append(f"(tone-last {scheme_string(generated)} {scheme_string(result)} "
                     f"(vector {' '.join(map(str, data))}))")
        checks.append((result, lambda f=folder / generated.name: images.rgba(f)))

    script = Path(__file__).with_name("gimp_cases.scm")
    batch = f"(begin (load {scheme_string(script)}) " + " ".join(calls) + ")"
    env = dict(os.environ, GIMP2_DIRECTORY=str(profile))
    run = subprocess.run(["gimp-console-2.10", "-i", "-d", "-f", "-b", batch, "-b", "(gimp-quit 0)"],
                         env=env, capture_output=True, text=True, timeout=600)
    log = run.stdout + run.stderr

    failures = []
    if run.returncode != 0:
        failures.append(f"GIMP exited {run.returncode}")
    if "batch command executed successfully" not in log:
        failures.append("the batch did not run to its end")
    for result, wanted in checks:
        if not result.exists():
            failures.append(f"{result.name}: not written")
            continue
        problem = images.difference(images.rgba(result), wanted(), result.name)
        if problem:
            failures.append(problem)
    refusals = REFUSED + REFUSED_KINDS + REFUSED_ITEMS + [("run-mode-7", "Unknown run mode 7")]
    for case, *_, message in refusals:
        if f"case {case}: refused" not in log:
            failures.append(f"{case}: not refused")
        if message not in log:
            failures.append(f"{case}: GIMP did not report {message!r}")

    if failures:
        print(log)
        print("\n".join(failures))
        return 1
    shutil.rmtree(work)
    print(f"{len(checks)} images equal the sepia tool's bytes, "
          f"{len(refusals)} bad calls refused")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    sys.exit(main(*map(Path, sys.argv[1:])))
