/*
 * Reads a PE32 file into lists of sections, relocation RVAs and import slots, then builds from
 * them the memory image for a chosen base. parse does the range checks and throws ImageError on
 * the first violation; layOut relies on them and copies and patches without checking again. Since
 * layOut changes nothing in the object, one parsed image can be laid out at several bases. File
 * offsets and RVAs are separate here, and parse converts between them through the section list.
 */
#include "sim/guest/pe_image.h"

#include <cstring>

#include <fmt/format.h>

namespace pcether::sim::guest {

namespace {

constexpr std::uint16_t MachineI386 = 0x014C;
constexpr std::uint16_t RelocationsStripped = 0x0001;
constexpr unsigned ImportDirectory = 1;
constexpr unsigned RelocationDirectory = 5;

// Bounds-checked little-endian reads of the file; a short file is malformed.
struct Reader {
    // Both members are references, so a Reader must not outlive the bytes and the name it was made
    // from.
    const std::vector<std::uint8_t>& bytes;
    const std::string& name;

    void need(std::uint64_t at, std::uint64_t length, const char* what) const {
        // The sum is 64-bit, so an offset near 0xFFFFFFFF plus a length exceeds the file size
        // instead of wrapping to a small number.
        if (at + length > bytes.size()) throw ImageError(fmt::format("{}: malformed: {} lies past the end", name, what));
    }
    std::uint16_t u16(std::uint64_t at, const char* what) const {
        need(at, 2, what);
        return static_cast<std::uint16_t>(bytes[at] | bytes[at + 1] << 8);
    }
    std::uint32_t u32(std::uint64_t at, const char* what) const {
        need(at, 4, what);
        std::uint32_t v;
        // memcpy allows an unaligned offset. The value takes the host's byte order, so the host
        // must be little-endian.
        std::memcpy(&v, &bytes[at], 4);
        return v;
    }
};

}  // namespace

const ImageSection* PeImage::section(std::string_view name) const {
    for (const ImageSection& s : sections_) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

PeImage PeImage::parse(std::vector<std::uint8_t> file, std::string name) {
    PeImage img;
    img.file_ = std::move(file);
    img.name_ = std::move(name);
    const Reader r{img.file_, img.name_};
    if (r.u16(0, "the MZ header") != 0x5A4D) throw ImageError(img.name_ + ": not an image (no MZ header)");
    // The word at 0x3C is the file offset of the PE signature; the 20-byte file header follows its
    // 4 bytes, and the optional header comes next.
    const std::uint32_t pe = r.u32(0x3C, "the MZ header");
    if (r.u32(pe, "the PE signature") != 0x00004550) throw ImageError(img.name_ + ": not a PE image");
    const std::uint32_t fileHeader = pe + 4;
    if (r.u16(fileHeader, "the file header") != MachineI386) throw ImageError(img.name_ + ": not an i386 image");
    const unsigned count = r.u16(fileHeader + 2, "the file header");
    const std::uint32_t optionalSize = r.u16(fileHeader + 16, "the file header");
    const std::uint16_t characteristics = r.u16(fileHeader + 18, "the file header");
    const std::uint32_t optional = fileHeader + 20;
    if (r.u16(optional, "the optional header") != 0x10B) throw ImageError(img.name_ + ": not a PE32 image");
    img.entryRva_ = r.u32(optional + 16, "the optional header");
    img.preferredBase_ = r.u32(optional + 28, "the optional header");
    img.sectionAlignment_ = r.u32(optional + 32, "the optional header");
    img.sizeOfImage_ = r.u32(optional + 56, "the optional header");
    img.sizeOfHeaders_ = r.u32(optional + 60, "the optional header");
    const std::uint32_t directories = r.u32(optional + 92, "the optional header");
    auto directory = [&](unsigned index) -> std::pair<std::uint32_t, std::uint32_t> {
        // An index beyond the stated count reads as an absent directory, not as whatever bytes
        // follow. Index 5 would lie at optional + 136.
        if (index >= directories) return {0, 0};
        return {r.u32(optional + 96 + 8 * index, "the data directories"),
                r.u32(optional + 100 + 8 * index, "the data directories")};
    };
    // The 64 MiB cap bounds what layOut allocates, and the headers must fit because layOut copies
    // them to the start of that memory.
    if (img.sizeOfImage_ == 0 || img.sizeOfImage_ > (64u << 20) || img.sizeOfHeaders_ > img.sizeOfImage_) {
        throw ImageError(fmt::format("{}: malformed: SizeOfImage 0x{:X}", img.name_, img.sizeOfImage_));
    }

    // The section table starts where the file header says the optional header ends, so its stated
    // size counts, not a fixed one.
    const std::uint32_t table = optional + optionalSize;
    for (unsigned i = 0; i < count; ++i) {
        const std::uint32_t at = table + 40 * i;
        r.need(at, 40, "the section table");
        ImageSection s;
        const char* raw = reinterpret_cast<const char*>(&img.file_[at]);
        // The name field is 8 bytes and has no terminator when the name fills it, hence the
        // bounded length.
        s.name.assign(raw, strnlen(raw, 8));
        s.virtualSize = r.u32(at + 8, "the section table");
        s.rva = r.u32(at + 12, "the section table");
        s.rawSize = r.u32(at + 16, "the section table");
        s.rawOffset = r.u32(at + 20, "the section table");
        s.characteristics = r.u32(at + 36, "the section table");
        // The larger size is tested because either may exceed the other. A section must also start
        // past the headers, or its data would overwrite them in layOut.
        if (std::uint64_t(s.rva) + std::max(s.virtualSize, s.rawSize) > img.sizeOfImage_ ||
            s.rva < img.sizeOfHeaders_) {
            throw ImageError(fmt::format("{}: malformed: section {} lies outside the image", img.name_, s.name));
        }
        if (s.rawSize) r.need(s.rawOffset, s.rawSize, "a section's data");
        img.sections_.push_back(s);
    }

    // Reads of the laid-out image go through the sections: an RVA to a file offset.
    auto fileOffset = [&](std::uint32_t rva, std::uint32_t length, const char* what) -> std::uint32_t {
        for (const ImageSection& s : img.sections_) {
            // The whole range must lie in one section's file data; a zero-filled tail has no
            // offset. With a section at RVA 0x2000 and raw offset 0x600, RVA 0x2010 gives 0x610.
            if (rva >= s.rva && std::uint64_t(rva) + length <= std::uint64_t(s.rva) + s.rawSize) {
                return s.rawOffset + (rva - s.rva);
            }
        }
        throw ImageError(fmt::format("{}: malformed: {} at RVA 0x{:X} is in no section's data", img.name_, what, rva));
    };
    auto string = [&](std::uint32_t rva, const char* what) {
        std::string s;
        for (std::uint32_t o = fileOffset(rva, 1, what);; ++o) {
            r.need(o, 1, what);
            if (img.file_[o] == 0) return s;
            s.push_back(static_cast<char>(img.file_[o]));
            if (s.size() > 256) throw ImageError(fmt::format("{}: malformed: {} is not terminated", img.name_, what));
        }
    };

    const auto [relocRva, relocSize] = directory(RelocationDirectory);
    if ((characteristics & RelocationsStripped) || relocRva == 0) {
        throw ImageError(img.name_ + ": has no base relocations (a driver must be movable)");
    }
    for (std::uint32_t done = 0; done < relocSize;) {
        const std::uint32_t block = fileOffset(relocRva + done, 8, "a relocation block");
        const std::uint32_t page = r.u32(block, "a relocation block");
        const std::uint32_t size = r.u32(block + 4, "a relocation block");
        // A size under 8 could not cover the block's own header, and zero would keep the loop from
        // advancing. Entries are 2 bytes each, so an odd size is refused.
        if (size < 8 || size % 2 || done + size > relocSize) {
            throw ImageError(fmt::format("{}: malformed: relocation block of {} bytes", img.name_, size));
        }
        // Called for its check alone: the whole block must be in one section's data before its
        // entries are read by plain offset.
        fileOffset(relocRva + done, size, "a relocation block");
        for (std::uint32_t e = 8; e < size; e += 2) {
            const std::uint16_t entry = r.u16(block + e, "a relocation");
            const unsigned type = entry >> 12;
            if (type == 0) continue;  // padding
            if (type != 3) {
                throw ImageError(fmt::format("{}: relocation of type {} (only 32-bit ones are known)", img.name_, type));
            }
            // The low 12 bits are an offset in the page: entry 0x3012 with page 0x1000 is type 3
            // at RVA 0x1012.
            const std::uint32_t rva = page + (entry & 0x0FFF);
            if (std::uint64_t(rva) + 4 > img.sizeOfImage_) {
                throw ImageError(fmt::format("{}: malformed: relocation at RVA 0x{:X}", img.name_, rva));
            }
            img.relocations_.push_back(rva);
        }
        done += size;
    }

    const auto [importRva, importSize] = directory(ImportDirectory);
    for (std::uint32_t d = importRva; importRva != 0; d += 20) {
        const std::uint32_t at = fileOffset(d, 20, "an import descriptor");
        const std::uint32_t lookup = r.u32(at, "an import descriptor");
        const std::uint32_t moduleName = r.u32(at + 12, "an import descriptor");
        const std::uint32_t slots = r.u32(at + 16, "an import descriptor");
        // The list ends at a descriptor without name and slots, not at the directory's size.
        if (moduleName == 0 && slots == 0) break;
        const std::string module = string(moduleName, "an import's module name");
        for (std::uint32_t i = 0;; ++i) {
            // Without a lookup table the names are read from the address table itself, which holds
            // the same entries in the file until it is bound.
            const std::uint32_t thunk = r.u32(fileOffset((lookup ? lookup : slots) + 4 * i, 4, "an import"), "an import");
            if (thunk == 0) break;
            if (thunk & 0x80000000u) {
                throw ImageError(fmt::format("{}: imports ordinal {} from {} (a driver imports by name)", img.name_,
                                             thunk & 0xFFFF, module));
            }
            // The slot is in the address table whichever table gave the name: slots 0x3000 and i =
            // 2 give 0x3008.
            const std::uint32_t slot = slots + 4 * i;
            if (std::uint64_t(slot) + 4 > img.sizeOfImage_) {
                throw ImageError(fmt::format("{}: malformed: import slot at RVA 0x{:X}", img.name_, slot));
            }
            // The name follows a 2-byte hint, which is skipped.
            img.imports_.push_back({module, string(thunk + 2, "an import's name"), slot});
        }
    }
    (void)importSize;
    return img;
}

std::vector<std::uint8_t> PeImage::layOut(std::uint32_t base, const Resolver& resolve) const {
    std::vector<std::uint8_t> memory(sizeOfImage_, 0);
    std::memcpy(memory.data(), file_.data(), std::min<std::size_t>(sizeOfHeaders_, file_.size()));
    for (const ImageSection& s : sections_) {
        // Raw data may be padded past the virtual size: raw 0x200 with virtual 0x1F0 copies 0x1F0.
        // A virtual size of zero means the raw size counts. Bytes not copied stay zero.
        const std::uint32_t length = std::min(s.rawSize, s.virtualSize ? s.virtualSize : s.rawSize);
        std::memcpy(memory.data() + s.rva, file_.data() + s.rawOffset, length);
    }
    // Unsigned wraparound makes this work for a lower base too. Moving from 0x10000 to 0x800000
    // adds 0x7F0000, so a word 0x11234 becomes 0x801234.
    const std::uint32_t delta = base - preferredBase_;
    for (std::uint32_t rva : relocations_) {
        std::uint32_t v;
        std::memcpy(&v, memory.data() + rva, 4);
        v += delta;
        std::memcpy(memory.data() + rva, &v, 4);
    }
    // Binding comes after relocation, so the resolver's addresses, which are already final, are
    // not shifted by delta.
    for (const ImageImport& i : imports_) {
        std::optional<std::uint32_t> address = resolve(i.module, i.name);
        if (!address) {
            throw ImageError(fmt::format("{} imports {}!{}, which the system does not export; it is not loaded", name_,
                                         i.module, i.name));
        }
        std::memcpy(memory.data() + i.slotRva, &*address, 4);
    }
    return memory;
}

}  // namespace pcether::sim::guest
