#!/usr/bin/python3
"""Reads the version resource of Sepia.dll or sepia-validate.exe back and
checks every field.

  version_resource_test.py FILE VERSION BITS COPYRIGHT

VERSION is the project version (MAJOR.MINOR.PATCH), BITS 32 or 64.
"""
import os
import sys

import pefile

# What each shipped binary is: its file type (VFT_DLL 2, VFT_APP 1) and
# description.
KINDS = {"Sepia.dll": (2, "Sepia colour-toning filter plug-in"),
         "sepia-validate.exe": (1, "Sepia plug-in interface validator")}

MACHINES = {32: pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"],
            64: pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_AMD64"]}


def strings_of(pe):
    for info in getattr(pe, "FileInfo", [[]])[0]:
        if info.Key == b"StringFileInfo":
            return {k.decode(): v.decode() for table in info.StringTable
                    for k, v in table.entries.items()}
    return {}


def main(path, version, bits, copyright_line):
    bits = int(bits)
    name = os.path.basename(path)
    file_type, description = KINDS[name]
    pe = pefile.PE(path)
    failures = []

    def expect(what, got, want):
        if got != want:
            failures.append(f"{what}: {got!r}, expected {want!r}")

    expect("machine", pe.FILE_HEADER.Machine, MACHINES[bits])
    if not getattr(pe, "VS_FIXEDFILEINFO", None):
        print(f"FAIL: {path} has no version resource")
        return 1
    fixed = pe.VS_FIXEDFILEINFO[0]
    major, minor, patch = (int(part) for part in version.split("."))
    want_ms, want_ls = major << 16 | minor, patch << 16
    expect("file version", (fixed.FileVersionMS, fixed.FileVersionLS), (want_ms, want_ls))
    expect("product version", (fixed.ProductVersionMS, fixed.ProductVersionLS),
           (want_ms, want_ls))
    expect("file type", fixed.FileType, file_type)

    strings = strings_of(pe)
    for key, want in {
        "ProductName": "Sepia",
        "FileDescription": f"{description} ({bits}-bit)",
        "FileVersion": version,
        "ProductVersion": version,
        "LegalCopyright": copyright_line,
        "OriginalFilename": name,
    }.items():
        expect(key, strings.get(key), want)

    for failure in failures:
        print(f"FAIL: {failure}")
    if failures:
        return 1
    print(f"{path}: version resource {version}, {bits}-bit, {strings['LegalCopyright']}")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    sys.exit(main(*sys.argv[1:]))
