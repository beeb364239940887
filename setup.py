"""Builds the sepia package's compiled module with the project's CMake
build, so that pip and python3 -m build compile the sources the other parts
compile, with the same flags. The version is the project's, from
CMakeLists.txt; the rest of the package is described in pyproject.toml."""

import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = Path(__file__).resolve().parent


def project_version():
    text = (ROOT / "CMakeLists.txt").read_text(encoding="utf-8")
    return re.search(r"project\(Sepia VERSION ([0-9.]+)", text).group(1)


# The compiled modules of the package and the CMake targets that build them.
MODULES = {"sepia._sepia": "sepia_python", "sepia._convert": "sepia_convert"}


class CMakeBuild(build_ext):
    """Configures the project in the build folder (tests off) for this
    interpreter and builds only the modules' targets, with cmake and a C++
    compiler, pybind11 and the tool's libraries as the README lists them."""

    def build_extension(self, ext):
        build = Path(self.build_temp).resolve() / "cmake"
        name = ext.name.rpartition(".")[2]
        configure = ["cmake", "-S", str(ROOT), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     "-DBUILD_TESTING=OFF", "-DSEPIA_PYTHON=ON",
                     # A wheel ships the module without its debug information.
                     "-DCMAKE_MODULE_LINKER_FLAGS=-s",
                     f"-DPython_EXECUTABLE={sys.executable}"]
        if shutil.which("ninja") and not (build / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        jobs = ["--parallel", str(self.parallel)] if self.parallel else []
        subprocess.run(["cmake", "--build", str(build), "--target", MODULES[ext.name], *jobs],
                       check=True)
        built = next((build / "python" / "sepia").glob(f"{name}.*so"))
        target = Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(version=project_version(),
      ext_modules=[Extension(module, sources=[]) for module in MODULES],
      cmdclass={"build_ext": CMakeBuild})
