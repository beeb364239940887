#!/usr/bin/python3
"""Writes THIRD-PARTY-NOTICES.txt of a release package to standard output.

  third_party_notices.py windows i686|x86-64
  third_party_notices.py linux BINARY...

Windows: the DLL and the validator link the GCC runtime, the MinGW-w64 runtime
and winpthreads statically; their notices are taken from the copyright files
of the Debian packages that provide them. Linux: the binaries link shared
libraries of the system, listed with their packages and licences, and the
GCC start-up code and parts of libgcc are linked in statically.
"""
import fnmatch
import os
import re
import subprocess
import sys
import textwrap

DOC = "/usr/share/doc"

# The licence of each shared library a Linux binary may link, by the start of
# its soname. A library missing here stops the packaging, so that no notice
# goes missing when a dependency is added.
SHARED_LIBRARY_LICENCES = [
    ("libpng16.", "libpng License version 2 (libpng-2.0)"),
    ("libjpeg.", "IJG License, BSD-3-Clause and Zlib (libjpeg-turbo)"),
    ("libcairo.", "LGPL-2.1 or MPL-1.1"),
    ("libz.", "Zlib"),
    ("libtiff.", "libtiff License (BSD-style)"),
    ("libwebp", "BSD-3-Clause (libwebp, libwebpmux, libwebpdemux)"),
    ("libgimp", "LGPL-3.0-or-later (libgimp, libgimpui, libgimpwidgets)"),
    ("libgegl-", "LGPL-3.0-or-later (GEGL)"),
    ("libbabl-", "LGPL-3.0-or-later (babl)"),
    ("libgtk-x11-2.0.", "LGPL-2.0-or-later (GTK 2)"),
    ("libglib-2.0.", "LGPL-2.1-or-later (GLib)"),
    ("libgobject-2.0.", "LGPL-2.1-or-later (GLib)"),
    ("libstdc++.", "GPL-3.0-or-later with the GCC Runtime Library Exception 3.1"),
    ("libgcc_s.", "GPL-3.0-or-later with the GCC Runtime Library Exception 3.1"),
    ("libc.", "LGPL-2.1-or-later (GNU C Library)"),
    ("libm.", "LGPL-2.1-or-later (GNU C Library)"),
    ("ld-linux", "LGPL-2.1-or-later (GNU C Library)"),
]


def fail(message):
    sys.exit(f"third_party_notices: {message}")


def package_version(package):
    result = subprocess.run(["dpkg-query", "-W", "-f=${Version}\n", package],
                            capture_output=True, text=True)
    if result.returncode != 0 or not result.stdout:
        fail(f"package {package} is not installed")
    return result.stdout.split("\n", 1)[0]  # one line per architecture installed


def read_copyright(package):
    path = os.path.join(DOC, package, "copyright")
    try:
        with open(path, encoding="utf-8") as f:
            return f.read()
    except OSError as error:
        fail(f"{path}: {error.strerror}")


def between(text, start, end, what):
    """The text from the line starting with `start` to the end of the line
    holding `end`."""
    i = text.find(start)
    j = text.find(end, i) if i >= 0 else -1
    if i < 0 or j < 0:
        fail(f"the {what} is not where expected in its copyright file")
    return text[i:text.index("\n", j)].rstrip() + "\n"


def gcc_notice(package):
    text = read_copyright(package)
    terms = between(text, "GCC is Copyright", "- libvtv", "GCC licence statement")
    exception = between(text, "GCC RUNTIME LIBRARY EXCEPTION",
                        "requirements of the license of GCC.", "runtime library exception")
    return f"{terms}\n\n{exception}"


def dep5_paragraphs(text):
    """The paragraphs of a machine-readable copyright file, each a dict of
    field name to value (continuation lines kept, with their indent)."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", text.strip()):
        fields, name = {}, None
        for line in block.splitlines():
            if line[:1] in (" ", "\t") and name:
                fields[name] += "\n" + line
            elif ":" in line:
                name, value = line.split(":", 1)
                fields[name] = value.strip()
        paragraphs.append(fields)
    return paragraphs


def render(fields):
    return "\n".join(f"{name}: {value}" for name, value in fields.items()) + "\n"


def mingw_notice(package):
    """The paragraphs of the MinGW-w64 copyright file that cover the runtime
    (mingw-w64-crt) and winpthreads, and the licence texts they name."""
    paragraphs = dep5_paragraphs(read_copyright(package))

    def linked(pattern):
        if pattern == "*" or pattern.startswith("mingw-w64-crt/"):
            return True
        return (pattern.startswith("mingw-w64-libraries/winpthreads/")
                and not fnmatch.fnmatch(pattern, "*/tests_pthread/*"))

    chosen = [p for p in paragraphs
              if "Files" in p and any(linked(f) for f in p["Files"].split())]
    if not chosen:
        fail(f"no runtime paragraphs in the copyright file of {package}")
    named = set()
    for p in chosen:
        first, _, body = p["License"].partition("\n")
        if not body:
            named.update(re.split(r"\s+(?:and|or)\s+", first.strip()))
    standalone = [p for p in paragraphs if "Files" not in p and "License" in p
                  and p["License"].partition("\n")[0].strip() in named]
    return "\n".join(render(p) for p in chosen + standalone)


def windows(arch):
    gcc = f"gcc-mingw-w64-{arch}-posix-runtime"
    mingw = f"mingw-w64-{arch}-dev"
    return f"""Third-party notices
===================

Sepia.dll and sepia-validate.exe are built by MinGW-w64 GCC with the runtime
linked in statically, so that they need no DLL beside them. They contain parts
of:

- libgcc and libstdc++, the GCC runtime libraries: GPL-3.0-or-later with the
  GCC Runtime Library Exception 3.1, which allows the combined work to be
  conveyed under terms of its own choice (here the MIT licence of LICENSE.txt);
- the MinGW-w64 runtime (mingw-w64-crt): ZPL-2.1, with parts under the
  licences listed in section 2;
- winpthreads, the POSIX threads library of MinGW-w64: MIT (expat), with parts
  under the licences listed in section 2.

The texts below are those of the copyright files of these Debian packages:

  {gcc} {package_version(gcc)}
  {mingw} {package_version(mingw)}

The GNU General Public License version 3 that they refer to is at
https://www.gnu.org/licenses/gpl-3.0.txt.


1. GCC runtime libraries (libgcc, libstdc++)
--------------------------------------------

{gcc_notice(gcc)}

2. MinGW-w64 runtime and winpthreads
------------------------------------

{mingw_notice(mingw)}"""


def needed(binary):
    result = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True)
    if result.returncode != 0:
        fail(f"{binary}: {result.stderr.strip()}")
    return re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", result.stdout)


def library_package(binary, soname):
    """The Debian package and version that provide `soname` to `binary`."""
    ldd = subprocess.run(["ldd", binary], capture_output=True, text=True).stdout
    match = re.search(rf"^\s*(?:{re.escape(soname)} => )?(/\S*{re.escape(soname)})\s",
                      ldd, re.MULTILINE)
    if not match:
        fail(f"{binary}: {soname} is not found")
    path = match.group(1)
    real = os.path.realpath(path)
    # Debian registers a file under /lib or /usr/lib; either may be asked.
    candidates = [path, real] + [p[4:] if p.startswith("/usr/") else "/usr" + p
                                 for p in (path, real)]
    for candidate in candidates:
        result = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True)
        if result.returncode == 0:
            package = result.stdout.split(": ", 1)[0]  # name:architecture
            return package.split(":", 1)[0], package_version(package)
    fail(f"{path}: no Debian package provides it")


def licence_of(soname):
    for prefix, licence in SHARED_LIBRARY_LICENCES:
        if soname.startswith(prefix):
            return licence
    fail(f"{soname}: no licence recorded; add it to SHARED_LIBRARY_LICENCES")


def linux(binaries):
    rows = {}
    for binary in binaries:
        for soname in needed(binary):
            if soname not in rows:
                rows[soname] = (*library_package(binary, soname), licence_of(soname))
    width = max(len(s) for s in rows)
    table = "\n".join(f"  {soname:<{width}}  {package} {version}\n  {'':<{width}}  {licence}"
                      for soname, (package, version, licence) in sorted(rows.items()))
    names = ", ".join(os.path.basename(b) for b in binaries)
    intro = textwrap.fill(
        f"The binaries of this package ({names}) link the following shared libraries of the "
        "system. They are not part of the package; the system's package manager installs "
        "them, each with its own licence and copyright file (on Debian, under "
        "/usr/share/doc/PACKAGE/copyright):", width=78)
    return f"""Third-party notices
===================

{intro}

{table}

Like every program built by GCC, the binaries also contain GCC's start-up code
and parts of libgcc, under GPL-3.0-or-later with the GCC Runtime Library
Exception 3.1, from the copyright file of the Debian package libstdc++6
{package_version("libstdc++6")}:

{gcc_notice("libstdc++6")}"""


def main(argv):
    if len(argv) == 2 and argv[0] == "windows" and argv[1] in ("i686", "x86-64"):
        sys.stdout.write(windows(argv[1]))
    elif len(argv) >= 2 and argv[0] == "linux":
        sys.stdout.write(linux(argv[1:]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
