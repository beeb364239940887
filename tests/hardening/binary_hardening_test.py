#!/usr/bin/python3
"""Checks that built binaries carry the hardening of the build.

  binary_hardening_test.py elf READELF FILE... [--plain FILE...]
  binary_hardening_test.py pe [--high-entropy] FILE...

ELF: full RELRO (a GNU_RELRO segment and BIND_NOW) and the stack protector's
__stack_chk_fail imported; files before --plain also import at least one of
the C library's checked (*_chk) functions. The files after --plain make no
call that _FORTIFY_SOURCE can check. PE: ASLR (DYNAMIC_BASE), DEP (NX_COMPAT)
and, with --high-entropy, 64-bit ASLR (HIGH_ENTROPY_VA).
"""
import re
import subprocess
import sys


def readelf(tool, option, path):
    return subprocess.run([tool, "-W", option, path], check=True, capture_output=True,
                          text=True).stdout


def elf_faults(tool, path, fortified):
    faults = []
    if "GNU_RELRO" not in readelf(tool, "--program-headers", path):
        faults.append("no GNU_RELRO segment")
    dynamic = readelf(tool, "--dynamic", path)
    if not re.search(r"\(FLAGS\)\s+.*BIND_NOW|\(FLAGS_1\)\s+Flags:.*\bNOW\b", dynamic):
        faults.append("not BIND_NOW (partial RELRO only)")
    imports = set(re.findall(r"\bUND\s+([^@\s]+)", readelf(tool, "--dyn-syms", path)))
    if "__stack_chk_fail" not in imports:
        faults.append("no stack protector (__stack_chk_fail not imported)")
    if fortified and not any(name.endswith("_chk") and name != "__stack_chk_fail"
                             for name in imports):
        faults.append("no _FORTIFY_SOURCE checks (no *_chk function imported)")
    return faults


def pe_faults(path, high_entropy):
    import pefile
    pe = pefile.PE(path, fast_load=True)
    flags = pe.OPTIONAL_HEADER.DllCharacteristics
    wanted = [("DYNAMIC_BASE", 0x0040), ("NX_COMPAT", 0x0100)]
    if high_entropy:
        wanted.append(("HIGH_ENTROPY_VA", 0x0020))
    return ["no " + name for name, bit in wanted if not flags & bit]


def main(argv):
    failed = False
    if argv[1] == "elf":
        tool, fortified = argv[2], True  # until --plain
        checks = []
        for arg in argv[3:]:
            if arg == "--plain":
                fortified = False
            else:
                checks.append((arg, elf_faults(tool, arg, fortified)))
    else:
        high_entropy = "--high-entropy" in argv[2:]
        checks = [(arg, pe_faults(arg, high_entropy)) for arg in argv[2:] if not arg.startswith("--")]
    for path, faults in checks:
        for fault in faults:
            print(f"{path}: {fault}")
            failed = True
        if not faults:
            print(f"{path}: hardened")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
