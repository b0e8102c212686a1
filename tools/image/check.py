#!/usr/bin/env python3
"""Checks a driver image the way NT 3.5's loader and the project's rules see
it; prints each deviation and exits 1 if there is one.

    check.py IMAGE MAP DEFS_DIR [--exact-imports] [--init NAME ...]

MAP is the linker's map of the image (for the entry routine and the INIT
routines). The image may import only what DEFS_DIR/NDIS.def and HAL.def list;
with --exact-imports it must import every one of them. Each --init NAME is a
routine that must lie in INIT.
"""
import argparse
import os
import re
import sys

import pefile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pe  # noqa: E402

ENTRY = "DriverEntry@8"
DLLS = {"NDIS.SYS": "NDIS.def", "HAL.DLL": "HAL.def"}
# Resident code, read-only data, data (and its zero-filled part), INIT, and
# what the linker adds for imports and relocations.
KNOWN_SECTIONS = {".text", ".rdata", ".data", ".bss", "INIT", ".idata", ".reloc"}
REQUIRED_SECTIONS = {".text", ".rdata", ".data", "INIT"}


def def_names(path):
    """The export names a .def file lists, decoration stripped."""
    names = []
    in_exports = False
    with open(path) as f:
        for line in f:
            line = line.split(";", 1)[0].strip()
            if not line:
                continue
            if line.upper() == "EXPORTS":
                in_exports = True
            elif in_exports:
                names.append(re.sub(r"@\d+$", "", line.split()[0]))
    return names


def map_symbols(path):
    """Symbol name -> virtual address, from a GNU ld map of a PE image."""
    symbols = {}
    with open(path) as f:
        for line in f:
            m = re.match(r"^\s+0x([0-9a-fA-F]+)\s+([^\s=].*?)\s*$", line)
            if m and "=" not in m.group(2) and not m.group(2).startswith("0x"):
                symbols.setdefault(m.group(2), int(m.group(1), 16))
    return symbols


def section_name(s):
    return s.Name.rstrip(b"\0").decode("ascii", "replace")


def check(image, map_path, defs_dir, exact_imports=False, init_routines=()):
    problems = []
    p = pefile.PE(image)
    fh, oh = p.FILE_HEADER, p.OPTIONAL_HEADER

    # Headers.
    if fh.Machine != 0x14C:
        problems.append(f"machine 0x{fh.Machine:04X}, not i386 (0x014C)")
    if oh.Magic != 0x10B:
        problems.append(f"optional header magic 0x{oh.Magic:X}, not PE32")
    if not fh.Characteristics & 0x0002:
        problems.append("not marked as an executable image")
    if fh.Characteristics & 0x2000:
        problems.append("marked as a DLL")
    if oh.Subsystem != 1:
        problems.append(f"subsystem {oh.Subsystem}, not native (1)")
    for what, major, minor in (
            ("OS version", oh.MajorOperatingSystemVersion, oh.MinorOperatingSystemVersion),
            ("subsystem version", oh.MajorSubsystemVersion, oh.MinorSubsystemVersion)):
        if (major, minor) != (3, 10):
            problems.append(f"{what} {major}.{minor}, not 3.10")
    if oh.DllCharacteristics != 0:
        problems.append(f"DllCharacteristics 0x{oh.DllCharacteristics:04X}, not 0")
    computed = p.generate_checksum()
    if oh.CheckSum != computed:
        problems.append(f"checksum 0x{oh.CheckSum:08X}, the file's is 0x{computed:08X}")

    # Sections.
    sections = {section_name(s): s for s in p.sections}
    for name in sorted(set(sections) - KNOWN_SECTIONS):
        problems.append(f"unexpected section {name}")
    # The imports image is no driver: it need not have every part of one.
    for name in sorted(REQUIRED_SECTIONS - set(sections) if not exact_imports else ()):
        problems.append(f"no {name} section")
    for name, s in sections.items():
        c = s.Characteristics
        if c & pe.SCN_MEM_WRITE and c & pe.SCN_MEM_EXECUTE:
            problems.append(f"section {name} is both writable and executable")
    for name in (".text", "INIT"):
        s = sections.get(name)
        if s is not None and not s.Characteristics & pe.SCN_MEM_EXECUTE:
            problems.append(f"section {name} is not executable")
    if ".text" in sections and sections[".text"].Characteristics & pe.SCN_MEM_DISCARDABLE:
        problems.append("section .text is discardable")
    if "INIT" in sections and not sections["INIT"].Characteristics & pe.SCN_MEM_DISCARDABLE:
        problems.append("section INIT is not discardable")

    def section_of(rva):
        for name, s in sections.items():
            if s.VirtualAddress <= rva < s.VirtualAddress + max(s.Misc_VirtualSize, s.SizeOfRawData):
                return name
        return None

    # Entry: DriverEntry, in resident code.
    symbols = map_symbols(map_path)
    if exact_imports:
        pass  # the imports image has an entry of its own
    elif ENTRY not in symbols:
        problems.append(f"the map names no {ENTRY}")
    elif oh.AddressOfEntryPoint != symbols[ENTRY] - oh.ImageBase:
        problems.append(f"entry at 0x{oh.AddressOfEntryPoint:X}, "
                        f"{ENTRY} is at 0x{symbols[ENTRY] - oh.ImageBase:X}")
    for routine in init_routines:
        found = [a for n, a in symbols.items() if n == routine or n.startswith(routine + "(")]
        if not found:
            problems.append(f"the map names no {routine}")
        elif section_of(found[0] - oh.ImageBase) != "INIT":
            problems.append(f"{routine} is not in INIT")

    # Relocations: present, and of the one kind a 32-bit image needs.
    if fh.Characteristics & 0x0001:
        problems.append("marked as having its relocations stripped")
    relocations = [e for block in getattr(p, "DIRECTORY_ENTRY_BASERELOC", []) for e in block.entries]
    fixups = [e for e in relocations if e.type != 0]
    if not fixups:
        problems.append("no base relocations")
    for e in fixups:
        if e.type != 3:
            problems.append(f"relocation of type {e.type} at 0x{e.rva:X}, not HIGHLOW")
            break

    # Exports: none.
    export_dir = oh.DATA_DIRECTORY[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_EXPORT"]]
    if export_dir.VirtualAddress or export_dir.Size or ".edata" in sections:
        problems.append("has an export table")

    # Imports: by name, from NDIS.SYS and HAL.DLL, each listed in its .def.
    imported = {}
    for entry in getattr(p, "DIRECTORY_ENTRY_IMPORT", []):
        dll = entry.dll.decode("ascii", "replace")
        if dll.upper() not in DLLS:
            problems.append(f"imports from {dll}")
            continue
        names = imported.setdefault(dll.upper(), set())
        for i in entry.imports:
            if i.name is None:
                problems.append(f"imports ordinal {i.ordinal} from {dll}, not a name")
            else:
                names.add(i.name.decode("ascii", "replace"))
    for dll, def_file in DLLS.items():
        listed = set(def_names(os.path.join(defs_dir, def_file)))
        names = imported.get(dll, set())
        for name in sorted(names - listed):
            problems.append(f"imports {name} from {dll}, which {def_file} does not list")
        if exact_imports:
            for name in sorted(listed - names):
                problems.append(f"{def_file} lists {name}, which the platform does not declare")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.strip().splitlines()[0])
    parser.add_argument("image")
    parser.add_argument("map")
    parser.add_argument("defs_dir")
    parser.add_argument("--exact-imports", action="store_true")
    parser.add_argument("--init", action="append", default=[])
    a = parser.parse_args()
    try:
        problems = check(a.image, a.map, a.defs_dir, a.exact_imports, a.init)
    except (OSError, pefile.PEFormatError) as e:
        print(f"check-image: {a.image}: {e}", file=sys.stderr)
        return 1
    for problem in problems:
        print(f"check-image: {a.image}: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
