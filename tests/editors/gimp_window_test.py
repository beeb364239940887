#!/usr/bin/python3
"""sepia-tone in GIMP with its windows, under a private X server, driven by
typed keys:

  gimp_window_test.py SEPIA PLUGIN_DIR WORK_DIR

On a generated image with many colours and alphas, shown in a window, with
"Cyanotype 2" at 100 stored as the last values: the dialog cancelled with
Escape leaves the image clean and unchanged; the dialog again, opening on the
stored preset, with the amount typed as 37 and OK, gives the sepia tool's
bytes; one Ctrl+Z in the image window leaves the image clean with every
original byte (the change is one undo step; GIMP's procedures cannot undo);
a run with the last values then gives the dialog's bytes again."""
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

import editor_images as images

PRESET, AMOUNT = 7, 37
STEPS = ("cancelled", "dialog", "undone", "repeated", "done")
BATCH = """
(let* ((image (car (gimp-file-load RUN-NONINTERACTIVE "{image}" "{image}")))
       (drawable (car (gimp-image-get-active-drawable image)))
       (save (lambda (file)
               (file-png-save2 RUN-NONINTERACTIVE image drawable file file 0 1 0 0 0 0 0 0 1)))
       (clean (lambda () (= (car (gimp-image-is-dirty image)) FALSE)))
       (waits 0))
  (gimp-display-new image)
  (gimp-image-clean-all image)
  (gimp-procedural-db-set-data "plug-in-sepia-tone" 8 (vector {preset} 0 0 0 100 0 0 0))
  (catch #f (plug-in-sepia-tone RUN-INTERACTIVE image drawable 0 100))
  (save (if (clean) "{cancelled}" "{work}/dirty-after-cancel.png"))
  (plug-in-sepia-tone RUN-INTERACTIVE image drawable 0 100)
  (save "{dialog}")
  ; Until the undo typed into the image window arrives: a bound of
  ; minutes, since a loaded machine may take seconds to deliver it.
  (while (and (not (clean)) (< waits 50000000))
    (set! waits (+ waits 1)))
  (save "{undone}")
  (plug-in-sepia-tone RUN-WITH-LAST-VALS image drawable 0 100)
  (save "{repeated}")
  (save "{done}"))
"""


class Session:
    """GIMP on a private X server, until close()."""

    def __init__(self, profile, batch):
        display_r, display_w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(display_w), "-screen", "0",
                                      "1280x900x24", "-nolisten", "tcp"],
                                     pass_fds=(display_w,), stderr=subprocess.DEVNULL)
        os.close(display_w)
        self.gimp = None
        with os.fdopen(display_r) as f:
            display = ":" + f.readline().strip()
        self.env = dict(os.environ, DISPLAY=display, GIMP2_DIRECTORY=str(profile))
        self.gimp = subprocess.Popen(["gimp-2.10", "-d", "-f", "-s", "-b", batch], env=self.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def window(self, name):
        """The first visible window whose title matches `name`, waiting for it."""
        run = subprocess.run(["xdotool", "search", "--sync", "--onlyvisible", "--name", name],
                             env=self.env, capture_output=True, text=True, timeout=60)
        return run.stdout.split()[0]

    def keys(self, window, *keys):
        subprocess.run(["xdotool", "windowfocus", "--sync", window, *keys], env=self.env,
                       check=True, timeout=60)

    def wait_for(self, path, seconds=60):
        end = time.monotonic() + seconds
        while not path.exists():
            if time.monotonic() > end or self.gimp.poll() is not None:
                raise RuntimeError(f"GIMP wrote no {path.name}")
            time.sleep(0.1)

    def close(self):
        for process in (self.gimp, self.xvfb):
            if process:
                process.kill()
                process.wait()


def main(sepia, plugin_dir, work):
    shutil.rmtree(work, ignore_errors=True)
    profile = work / "profile"
    profile.mkdir(parents=True)
    (profile / "gimprc").write_text(f'(plug-in-path "{plugin_dir}:${{gimp_plug_in_dir}}/plug-ins")\n')
    original = work / "many.png"
    images.write_test_image(original)
    images.expected(sepia, [original], work / "expected", PRESET, AMOUNT)
    toned = work / "expected" / original.name
    files = {step: work / f"{step}.png" for step in STEPS}
    batch = BATCH.format(image=original, preset=PRESET, work=work, **files)

    session = Session(profile, batch)
    try:
        session.keys(session.window("^Sepia Tone$"), "key", "Escape")
        session.wait_for(files["cancelled"])
        dialog = session.window("^Sepia Tone$")
        session.keys(dialog, "key", "alt+a", "ctrl+a", "type", str(AMOUNT))
        session.keys(dialog, "key", "Tab", "alt+o")
        session.wait_for(files["dialog"])
        session.keys(session.window("^\\*?many"), "key", "ctrl+z")
        session.wait_for(files["done"])
    except (RuntimeError, IndexError, subprocess.SubprocessError) as error:
        print(f"{error}; written: {sorted(p.name for p in work.glob('*.png'))}")
        return 1
    finally:
        session.close()

    failures = [problem for problem in (
        images.difference(images.rgba(files[step]), images.rgba(wanted), step)
        for step, wanted in (("cancelled", original), ("dialog", toned), ("undone", original),
                             ("repeated", toned))) if problem]
    if failures:
        print("\n".join(failures))
        return 1
    shutil.rmtree(work)
    print("Cancel changed nothing; the dialog's choice gave the sepia tool's bytes; one undo "
          "gave back every original byte; Repeat gave the dialog's bytes")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    sys.exit(main(*map(Path, sys.argv[1:])))
