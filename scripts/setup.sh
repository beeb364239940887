#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmark need.
# Idempotent: does nothing when everything is present. Runs as root or through sudo.
set -euo pipefail

packages=(
  cmake ninja-build g++ make pkg-config
  g++-mingw-w64-i686-posix binutils-mingw-w64-i686
  wine wine32:i386
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64
  clang lld libclang-rt-14-dev
  clang-format  # the one layout of the sources, checked by the format test
  libgtest-dev
  libyuv-dev libopencv-dev
  libpng-dev libjpeg62-turbo-dev
  libcairo2-dev fonts-dejavu-core
  zlib1g-dev pngcheck libimage-exiftool-perl libvips-tools
  python3-dev pybind11-dev python3-numpy python3-pytest python3-pil python3-opencv
  python3-pefile zip groff-base
  libtiff-dev libwebp-dev
  libtiff-tools  # tiffinfo, which checks the TIFF output in the tests
  # The Python package built and installed as Python users do (pip, build, venv)
  python3-setuptools python3-wheel python3-pip python3-build python3-venv
  python3-mypy  # checks the package's type annotations
  python3-dask  # sepia.dask, for images held as Dask arrays
  python3-distributed  # sepia.dask.tone_files on a cluster; its test runs a LocalCluster
  gimp              # the GIMP plug-in's tests: headless gimp-console-2.10, Script-Fu, PNG import/export
  libgimp2.0-dev    # libgimp and libgimpui 2.0, the plug-in's interface
  gegl              # the gegl command that runs the GEGL operation in its test
  libgegl-dev       # GEGL 0.4's operation headers (gegl-op.h) and babl
  xvfb              # an X server for the test in GIMP's windows and the screenshot
  xdotool           # types keys into GIMP's dialog and image window
  imagemagick       # import, which takes the dialog's screenshot; a peer of peers_bench.py
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)  # whole: no pipe to race
  [ "$status" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  $sudo dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
