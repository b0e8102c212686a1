"""The few PE32 header fields the image's post-link step touches, and the
image checksum (the loader's algorithm: 16-bit one's-complement-style sum of
the file with the checksum field taken as zero, plus the file's length)."""
import struct

CHECKSUM_OFFSET = 64          # within the optional header
SCN_MEM_DISCARDABLE = 0x02000000
SCN_MEM_EXECUTE = 0x20000000
SCN_MEM_WRITE = 0x80000000


class Headers:
    def __init__(self, data):
        if data[:2] != b"MZ":
            raise ValueError("no MZ header")
        self.pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[self.pe:self.pe + 4] != b"PE\0\0":
            raise ValueError("no PE signature")
        self.file_header = self.pe + 4
        self.sections_count, = struct.unpack_from("<H", data, self.file_header + 2)
        optional_size, = struct.unpack_from("<H", data, self.file_header + 16)
        self.optional = self.file_header + 20
        if struct.unpack_from("<H", data, self.optional)[0] != 0x10B:
            raise ValueError("not a PE32 image")
        self.sections = self.optional + optional_size

    def section_offsets(self, data):
        """(name, offset of its header) for every section."""
        for i in range(self.sections_count):
            at = self.sections + 40 * i
            yield data[at:at + 8].rstrip(b"\0").decode("ascii", "replace"), at


def checksum(data, field):
    total = 0
    padded = data + b"\0" * (len(data) & 1)
    for (word,) in struct.iter_unpack("<H", padded):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    # The checksum field itself counts as zero.
    for (word,) in struct.iter_unpack("<H", data[field:field + 4]):
        total -= word
        if total < 0:
            total += 0xFFFF
    total = (total & 0xFFFF) + (total >> 16)
    return (total & 0xFFFF) + len(data)
