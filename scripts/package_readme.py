#!/usr/bin/python3
"""Writes a release package's README.txt to standard output: the template
doc/README.txt with its @LICENSE@ (the licence file's name in the package)
and @RUNTIME_DEPENDENCIES@ filled in. The dependencies are read from the
package's binaries themselves, so that the list cannot drift from them.

  package_readme.py TEMPLATE LICENSE linux PACKAGE_DIR BINARY...
  package_readme.py TEMPLATE LICENSE windows PACKAGE_DIR BINARY...

Linux: each binary's DT_NEEDED entries (readelf -d), with the Debian package
that provides each on the build system. Windows: the DLLs of each binary's
import table (python3-pefile).
"""
import os
import sys

from third_party_notices import library_package, needed


def imported_dlls(binary):
    import pefile  # Debian's python3-pefile, needed for Windows packages only

    pe = pefile.PE(binary, fast_load=True)
    pe.parse_data_directories(
        directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_IMPORT"]])
    return [entry.dll.decode() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])]


def dependencies(platform, package_dir, binaries):
    lines = []
    for binary in binaries:
        name = os.path.relpath(binary, package_dir)
        if platform == "linux":
            libraries = [f"{soname} ({library_package(binary, soname)[0]})"
                         for soname in needed(binary)]
        else:
            libraries = imported_dlls(binary)
        lines.append(f"  {name}:")
        lines += [f"    {library}" for library in libraries]
    return "\n".join(lines)


def main(argv):
    if len(argv) < 5 or argv[2] not in ("linux", "windows"):
        sys.exit(__doc__)
    template, licence, platform, package_dir, *binaries = argv
    with open(template, encoding="utf-8") as f:
        text = f.read()
    for marker in ("@LICENSE@", "@RUNTIME_DEPENDENCIES@"):
        if marker not in text:
            sys.exit(f"package_readme: {template} has no {marker}")
    text = text.replace("@LICENSE@", licence)
    text = text.replace("@RUNTIME_DEPENDENCIES@", dependencies(platform, package_dir, binaries))
    sys.stdout.write(text)


if __name__ == "__main__":
    main(sys.argv[1:])
