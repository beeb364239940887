#!/usr/bin/env bash
# The package as Python users install it, offline, from a copy of the source
# tree without its build folders: `pip install --no-build-isolation .` into a
# fresh venv, and `python3 -m build --no-isolation --wheel` with the wheel
# installed into another; each venv imports its own sepia and tones with it.
#   package_test.sh PYTHON SOURCE_DIR VERSION
set -euo pipefail
python=$1 root=$2 version=$3
fail() { echo "FAIL: $*" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export PIP_NO_INDEX=1 PIP_NO_CACHE_DIR=1 PIP_DISABLE_PIP_VERSION_CHECK=1
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}

src=$work/src
mkdir "$src"
if git -C "$root" rev-parse --show-toplevel >/dev/null 2>&1; then
  # Tracked and new files as they are now, less those deleted and not yet committed.
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
     while IFS= read -r -d '' f; do if [ -e "$f" ]; then printf '%s\0' "$f"; fi; done |
     xargs -0 cp --parents -t "$src")
else
  tar -C "$root" --exclude=./build --exclude=./dist --exclude=./out --exclude=./.git -cf - . |
    tar -C "$src" -xf -
fi

# check VENV: the venv's sepia is the one installed in it, at the version,
# typed, and tones.
check() {
  "$1/bin/python" - "$1" "$version" <<'PY' || fail "the package installed in $1"
import pathlib, sys
import numpy as np
import sepia
venv, version = sys.argv[1:]
where = pathlib.Path(sepia.__file__).resolve()
assert where.is_relative_to(pathlib.Path(venv).resolve()), where
assert sepia.__version__ == version, sepia.__version__
assert all((where.parent / name).exists() for name in ("py.typed", "_sepia.pyi", "_convert.pyi"))
white = np.full((1, 1, 3), 255, np.uint8)
assert sepia.tone(white, "sepia 1").shape == (1, 1, 3)
from PIL import Image
Image.fromarray(white).save(f"{venv}/white.png")
sepia.tone_file(f"{venv}/white.png", f"{venv}/white.jpg")
assert pathlib.Path(f"{venv}/white.jpg").stat().st_size > 0
PY
}

"$python" -m venv --system-site-packages "$work/pip"
(cd "$src" && "$work/pip/bin/python" -m pip install -q --no-build-isolation .) >"$work/pip.log" 2>&1 ||
  fail "pip install --no-build-isolation:"$'\n'"$(tail -n 30 "$work/pip.log")"
check "$work/pip"
echo "pip install --no-build-isolation . installs sepia $version"

"$python" -m build --no-isolation --wheel --outdir "$work/wheels" "$src" >"$work/build.log" 2>&1 ||
  fail "python -m build:"$'\n'"$(tail -n 30 "$work/build.log")"
wheel=$(find "$work/wheels" -name "sepia-$version-*.whl")
[ -n "$wheel" ] || fail "no wheel of version $version in: $(ls "$work/wheels")"
"$python" -m venv --system-site-packages "$work/wheel"
"$work/wheel/bin/python" -m pip install -q "$wheel" || fail "installing $(basename "$wheel")"
check "$work/wheel"
echo "python -m build --wheel gives $(basename "$wheel"), which installs and imports"
