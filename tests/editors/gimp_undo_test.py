#!/usr/bin/python3
"""Undo of sepia-tone in GIMP with its windows, under a private X server:

  gimp_undo_test.py SEPIA PLUGIN_DIR WORK_DIR

The plug-in tones a generated image with many colours and alphas shown in a
window; one Ctrl+Z, typed into that window, must leave the image clean again
with every original byte: the plug-in's change is one undo step."""
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import editor_images as images

PRESET, AMOUNT = 5, 100
BATCH = """
(let* ((image (car (gimp-file-load RUN-NONINTERACTIVE "{image}" "{image}")))
       (drawable (car (gimp-image-get-active-drawable image)))
       (save (lambda (file)
               (file-png-save2 RUN-NONINTERACTIVE image drawable file file 0 1 0 0 0 0 0 0 1)))
       (waits 0))
  (gimp-display-new image)
  (gimp-image-clean-all image)
  (plug-in-sepia-tone RUN-NONINTERACTIVE image drawable {preset} {amount})
  (save "{toned}")
  (save "{ready}")
  (while (and (= (car (gimp-image-is-dirty image)) TRUE) (< waits 2000000))
    (set! waits (+ waits 1)))
  (save "{undone}"))
"""


def wait_for(path, seconds, process):
    end = time.monotonic() + seconds
    while not path.exists():
        if time.monotonic() > end or process.poll() is not None:
            return False
        time.sleep(0.1)
    return True


def main(sepia, plugin_dir, work):
    shutil.rmtree(work, ignore_errors=True)
    profile = work / "profile"
    profile.mkdir(parents=True)
    (profile / "gimprc").write_text(f'(plug-in-path "{plugin_dir}:${{gimp_plug_in_dir}}/plug-ins")\n')
    original = work / "many.png"
    images.write_test_image(original)
    images.expected(sepia, [original], work / "expected", PRESET, AMOUNT)
    toned, ready, undone = work / "toned.png", work / "ready.png", work / "undone.png"

    display_r, display_w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(display_w), "-screen", "0", "1280x900x24",
                             "-nolisten", "tcp"], pass_fds=(display_w,), stderr=subprocess.DEVNULL)
    os.close(display_w)
    gimp = None
    failures = []
    try:
        with os.fdopen(display_r) as f:
            display = ":" + f.readline().strip()
        env = dict(os.environ, DISPLAY=display, GIMP2_DIRECTORY=str(profile))
        batch = BATCH.format(image=original, preset=PRESET, amount=AMOUNT, toned=toned,
                             ready=ready, undone=undone)
        gimp = subprocess.Popen(["gimp-2.10", "-d", "-f", "-s", "-b", batch], env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_for(ready, 120, gimp):
            failures.append("GIMP did not tone and save the image")
        else:
            window = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "many"],
                                    env=env, capture_output=True, text=True).stdout.split()
            if not window:
                failures.append("no image window")
            else:
                subprocess.run(["xdotool", "windowfocus", "--sync", window[0], "key", "ctrl+z"],
                               env=env, check=True)
                if not wait_for(undone, 60, gimp):
                    failures.append("Ctrl+Z did not undo the tone")
    finally:
        for process in (gimp, xvfb):
            if process:
                process.kill()
                process.wait()

    if not failures:
        for result, wanted in ((toned, work / "expected" / "many.png"), (undone, original)):
            time.sleep(0.5)  # the saver finishes its file
            problem = images.difference(images.rgba(result), images.rgba(wanted), result.name)
            if problem:
                failures.append(problem)
    if failures:
        print("\n".join(failures))
        return 1
    shutil.rmtree(work)
    print("toned with the sepia tool's bytes; one undo step gave back every original byte")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*map(Path, sys.argv[1:])))
