"""The image check catches each fault made in a copy of the built image.

Run from the source tree: python3 -m unittest tests/image/check_image_test.py
(PCETHER_NT_BUILD names the nt build directory; default build/nt)."""
import os
import shutil
import sys
import tempfile
import unittest

import pefile

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "image"))
import check  # noqa: E402

BUILD = os.environ.get("PCETHER_NT_BUILD", os.path.join(ROOT, "build", "nt"))
IMAGE = os.path.join(BUILD, "pcether.sys")
MAP = os.path.join(BUILD, "pcether.map")
DEFS = os.path.join(ROOT, "driver", "image")
INIT_ROUTINES = ("NicCheckPresent", "NicTestMemory", "NicReadStationAddress")


def section(p, name):
    return next(s for s in p.sections if s.Name.rstrip(b"\0") == name)


def rename_import(p, old, new):
    for entry in p.DIRECTORY_ENTRY_IMPORT:
        for i in entry.imports:
            if i.name == old:
                p.set_bytes_at_offset(i.name_offset, new)
                return
    raise AssertionError(f"no import {old}")


def rename_dll(p, old, new):
    for entry in p.DIRECTORY_ENTRY_IMPORT:
        if entry.dll == old:
            p.set_bytes_at_offset(p.get_offset_from_rva(entry.struct.Name), new)
            return
    raise AssertionError(f"no import from {old}")


def strip_relocations(p):
    d = p.OPTIONAL_HEADER.DATA_DIRECTORY[5]
    d.VirtualAddress = d.Size = 0
    p.FILE_HEADER.Characteristics |= 0x0001


def writable_code(p):
    section(p, b".text").Characteristics |= 0x80000000


def init_resident(p):
    section(p, b"INIT").Characteristics &= ~0x02000000


def export_table(p):
    d = p.OPTIONAL_HEADER.DATA_DIRECTORY[0]
    d.VirtualAddress, d.Size = section(p, b".rdata").VirtualAddress, 40


def set_header(field, value):
    def mutate(p):
        setattr(p.OPTIONAL_HEADER, field, value)
    return mutate


def move_entry(p):
    p.OPTIONAL_HEADER.AddressOfEntryPoint += 0x10


# (what is wrong, the change, whether the checksum is brought up to date
# afterwards so that only the change itself can be caught, what the check says)
FAULTS = [
    ("an import no .def lists", lambda p: rename_import(p, b"NdisFreeMemory", b"NdisFreeMemorz"), True,
     "imports NdisFreeMemorz from NDIS.SYS, which NDIS.def does not list"),
    ("an import from another module", lambda p: rename_dll(p, b"HAL.DLL", b"HAX.DLL"), True,
     "imports from HAX.DLL"),
    ("a writable code section", writable_code, True, "section .text is both writable and executable"),
    ("relocations stripped", strip_relocations, True, "no base relocations"),
    ("a wrong entry", move_entry, True, "entry at 0x"),
    ("INIT left resident", init_resident, True, "section INIT is not discardable"),
    ("an export table", export_table, True, "has an export table"),
    ("the linker's ASLR and NX flags", set_header("DllCharacteristics", 0x0140), True,
     "DllCharacteristics 0x0140, not 0"),
    ("an OS version newer than NT 3.5's", set_header("MajorOperatingSystemVersion", 4), True,
     "OS version 4.10, not 3.10"),
    ("a subsystem version newer than NT 3.5's", set_header("MinorSubsystemVersion", 51), True,
     "subsystem version 3.51, not 3.10"),
    ("a Win32 subsystem", set_header("Subsystem", 2), True, "subsystem 2, not native"),
    ("one byte changed behind the checksum",
     lambda p: p.set_bytes_at_offset(section(p, b".text").PointerToRawData + 5,
                                     bytes([p.__data__[section(p, b".text").PointerToRawData + 5] ^ 0x01])),
     False, "checksum 0x"),
]


@unittest.skipUnless(os.path.exists(IMAGE), f"no {IMAGE}: build the nt preset")
class CheckImageTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def problems(self, path):
        return check.check(path, MAP, DEFS, init_routines=INIT_ROUTINES)

    def test_the_built_image_passes(self):
        self.assertEqual(self.problems(IMAGE), [])

    def test_each_fault_is_caught(self):
        for what, mutate, fix_checksum, expected in FAULTS:
            with self.subTest(what):
                p = pefile.PE(IMAGE)
                mutate(p)
                if fix_checksum:
                    p.OPTIONAL_HEADER.CheckSum = 0
                    data = p.write()
                    p = pefile.PE(data=bytes(data))
                    p.OPTIONAL_HEADER.CheckSum = p.generate_checksum()
                path = os.path.join(self.dir, "mutated.sys")
                p.write(path)
                problems = self.problems(path)
                self.assertTrue(any(expected in x for x in problems),
                                f"{what}: expected '{expected}' among {problems}")
                if fix_checksum:
                    self.assertFalse(any("checksum" in x for x in problems), problems)

    def test_a_routine_outside_init_is_named(self):
        problems = check.check(IMAGE, MAP, DEFS, init_routines=("NicCheckPresent", "CardHalt"))
        self.assertEqual(problems, ["CardHalt is not in INIT"])

    def test_the_defs_must_match_the_platform_exactly(self):
        # A .def that lists one routine more than the platform declares.
        defs = os.path.join(self.dir, "defs")
        shutil.copytree(DEFS, defs)
        with open(os.path.join(defs, "HAL.def"), "a") as f:
            f.write("READ_PORT_ULONG@4\n")
        imports = os.path.join(BUILD, "platform-imports.sys")
        imports_map = os.path.join(BUILD, "platform-imports.map")
        self.assertEqual(check.check(imports, imports_map, DEFS, exact_imports=True), [])
        self.assertEqual(check.check(imports, imports_map, defs, exact_imports=True),
                         ["HAL.def lists READ_PORT_ULONG, which the platform does not declare"])


if __name__ == "__main__":
    unittest.main()
