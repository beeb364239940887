#!/usr/bin/env python3
"""The sepia tool against vips and ImageMagick, whole programs side by side.

Each tool reads a 24-megapixel photograph, applies the "Sepia 1" matrix
(vips recomb, ImageMagick -color-matrix: fast and not exact to the byte,
the work a user would ask of them) and writes the same format: JPEG 4:2:0 at
quality 92, PNG, TIFF with Deflate and the horizontal predictor, lossy WebP at
quality 92; then a batch of JPEGs into a folder, sepia as one run over all of
them, the peers one run per file on every core (xargs -P). In each round
every job runs once, in shuffled order; the table gives the median wall time,
CPU time (user + system) and peak RSS (of the largest process), and the
median and spread of each job's wall time as a ratio to sepia's in the same
round.

    peers_bench.py SEPIA [ROUNDS [BATCH]]   (default 3 rounds, a batch of 100)
"""

import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLE = os.path.join(HERE, "..", "data", "coffee.png")
IMAGEMAGICK = shutil.which("magick") or "/usr/bin/convert"
MATRIX = ((0.393, 0.769, 0.189), (0.349, 0.686, 0.168), (0.272, 0.534, 0.131))
# How each format is saved, for vips (a filename suffix) and ImageMagick.
FORMATS = {
    "jpg": ("[Q=92,subsample_mode=on]", ["-quality", "92", "-sampling-factor", "4:2:0"]),
    "png": ("", []),
    "tif": ("[compression=deflate,predictor=horizontal]",
            ["-compress", "zip", "-define", "tiff:predictor=2"]),
    "webp": ("[Q=92]", ["-quality", "92"]),
}


def run(command):
    """Runs `command`; its wall seconds, CPU seconds and peak RSS in MiB."""
    start = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    errors = process.stderr.read().decode(errors="replace")
    process.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError("failed: %s\n%s" % (" ".join(command), errors))
    return wall, usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024


def make_photo(root):
    """A 24-megapixel photograph: the sample enlarged, with a fine grain."""
    steps = [
        ["vips", "resize", SAMPLE, "big.v", "10", "--kernel", "linear"],
        ["vips", "gaussnoise", "noise.v", "6000", "4000", "--sigma", "6"],
        ["vips", "bandjoin", "noise.v noise.v noise.v", "noise3.v"],
        ["vips", "add", "big.v", "noise3.v", "sum.v"],
        ["vips", "cast", "sum.v", "photo.v", "uchar"],
    ]
    for step in steps:
        subprocess.run(step, cwd=root, check=True)
    for extension, (vips_options, _) in FORMATS.items():
        subprocess.run(["vips", "copy", "photo.v", "photo.%s%s" % (extension, vips_options)],
                       cwd=root, check=True)
    for name in ("big.v", "noise.v", "noise3.v", "sum.v", "photo.v"):
        os.remove(os.path.join(root, name))


def jobs(sepia, root, batch):
    """(name, command, folder emptied before each run) for every job."""
    matrix = os.path.join(root, "sepia.mat")
    with open(matrix, "w") as out:
        out.write("3 3\n" + "".join(" ".join(map(str, row)) + "\n" for row in MATRIX))
    colour_matrix = "3x3: " + " ".join(str(v) for row in MATRIX for v in row)
    cores = str(os.cpu_count() or 1)
    result = []
    for extension, (vips_options, im_options) in FORMATS.items():
        source = os.path.join(root, "photo." + extension)
        out = os.path.join(root, "out", "out." + extension)
        result += [
            (extension, "sepia", [sepia, source, "-o", out]),
            (extension, "vips", ["vips", "recomb", source, out + vips_options, matrix]),
            (extension, "ImageMagick",
             [IMAGEMAGICK, source, "-color-matrix", colour_matrix] + im_options + [out]),
        ]
    inputs = [os.path.join(root, "batch", "p%03d.jpg" % i) for i in range(batch)]
    folder = os.path.join(root, "out")
    vips_jpeg, im_jpeg = FORMATS["jpg"]
    # The peers one file per run, as many runs at once as there are cores;
    # paths and options reach the shell as arguments, never as its text.
    per_file = 'printf "%s\\0" "$@" | xargs -0 -P "$CORES" -I{} sh -c "$RUN" sh {}'
    vips_run = 'vips recomb "$1" "$OUT/${1##*/}$VIPS_OPTIONS" "$MATRIX"'
    im_run = '"$IM" "$1" -color-matrix "$COLOUR_MATRIX" $IM_OPTIONS "$OUT/${1##*/}"'
    env = {"CORES": cores, "OUT": folder, "MATRIX": matrix, "COLOUR_MATRIX": colour_matrix,
           "IM": IMAGEMAGICK, "VIPS_OPTIONS": vips_jpeg, "IM_OPTIONS": " ".join(im_jpeg)}
    result += [
        ("batch", "sepia", [sepia, "--out-dir", folder] + inputs),
        ("batch", "vips", ["env", "RUN=" + vips_run] + ["%s=%s" % kv for kv in env.items()]
         + ["sh", "-c", per_file, "sh"] + inputs),
        ("batch", "ImageMagick", ["env", "RUN=" + im_run] + ["%s=%s" % kv for kv in env.items()]
         + ["sh", "-c", per_file, "sh"] + inputs),
    ]
    return result


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    sepia = os.path.abspath(sys.argv[1])
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    batch = int(sys.argv[3]) if len(sys.argv) > 3 else 100
    if shutil.which("vips") is None or not os.path.exists(IMAGEMAGICK):
        sys.exit("peers_bench: needs vips (libvips-tools) and ImageMagick")
    with tempfile.TemporaryDirectory(prefix="sepia_peers_") as root:
        make_photo(root)
        os.mkdir(os.path.join(root, "batch"))
        for i in range(batch):
            shutil.copyfile(os.path.join(root, "photo.jpg"),
                            os.path.join(root, "batch", "p%03d.jpg" % i))
        table = jobs(sepia, root, batch)
        figures = {(group, tool): [] for group, tool, _ in table}
        shuffle = random.Random(19)
        for _ in range(rounds):
            order = list(table)
            shuffle.shuffle(order)
            walls = {}
            for group, tool, command in order:
                folder = os.path.join(root, "out")
                shutil.rmtree(folder, ignore_errors=True)
                os.mkdir(folder)
                figures[(group, tool)].append(run(command))
                walls[(group, tool)] = figures[(group, tool)][-1][0]
            for group, tool, _ in table:
                figures[(group, tool)][-1] += (walls[(group, tool)] / walls[(group, "sepia")],)
    print("The whole tool against its peers, 6000 x 4000, %d paired rounds, %s cores, batch of %d"
          % (rounds, os.cpu_count(), batch))
    print("%-6s %-12s %8s %8s %9s %22s" % ("", "", "wall s", "CPU s", "peak MiB",
                                          "wall / sepia's"))
    for group, tool, _ in table:
        rows = figures[(group, tool)]
        ratios = [row[3] for row in rows]
        print("%-6s %-12s %8.2f %8.2f %9.0f %8.2f [%.2f-%.2f]" % (
            group, tool, statistics.median(r[0] for r in rows),
            statistics.median(r[1] for r in rows), statistics.median(r[2] for r in rows),
            statistics.median(ratios), min(ratios), max(ratios)))


if __name__ == "__main__":
    main()
