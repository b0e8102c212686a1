#!/usr/bin/env python3
"""Finishes a linked driver image in place: marks INIT discardable (the
linker cannot), pins the header fields NT 3.5's loader looks at, and writes
the checksum last.

    postlink.py IMAGE
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pe  # noqa: E402

# Offsets within the optional header.
MAJOR_OS_VERSION = 40
MAJOR_SUBSYSTEM_VERSION = 48
DLL_CHARACTERISTICS = 70


def finish(data):
    h = pe.Headers(data)
    init = [at for name, at in h.section_offsets(data) if name == "INIT"]
    if len(init) != 1:
        raise ValueError(f"expected one INIT section, found {len(init)}")
    flags, = struct.unpack_from("<I", data, init[0] + 36)
    struct.pack_into("<I", data, init[0] + 36, flags | pe.SCN_MEM_DISCARDABLE)
    # OS and subsystem version 3.10: what NT 3.1 and 3.5 accept.
    struct.pack_into("<HH", data, h.optional + MAJOR_OS_VERSION, 3, 10)
    struct.pack_into("<HH", data, h.optional + MAJOR_SUBSYSTEM_VERSION, 3, 10)
    # No ASLR, NX or other flags: NT 3.5 knows none of them.
    struct.pack_into("<H", data, h.optional + DLL_CHARACTERISTICS, 0)
    field = h.optional + pe.CHECKSUM_OFFSET
    struct.pack_into("<I", data, field, pe.checksum(bytes(data), field))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip())
    path = sys.argv[1]
    with open(path, "rb") as f:
        data = bytearray(f.read())
    try:
        finish(data)
    except ValueError as e:
        sys.exit(f"postlink: {path}: {e}")
    with open(path, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
