// A PE32 driver image, read and laid out the way NT's loader does it:
// sections at their virtual addresses, base relocations applied for the base
// it is given, imports bound by name through a resolver. An import the
// resolver cannot bind is refused, as NT refuses to load such a driver.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace pcether::sim::guest {

class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ImageSection {
    std::string name;
    std::uint32_t rva = 0;
    std::uint32_t virtualSize = 0;
    std::uint32_t rawOffset = 0;
    std::uint32_t rawSize = 0;
    std::uint32_t characteristics = 0;

    static constexpr std::uint32_t Discardable = 0x02000000;
    static constexpr std::uint32_t Execute = 0x20000000;
    static constexpr std::uint32_t Readable = 0x40000000;
    static constexpr std::uint32_t Writable = 0x80000000;
};

struct ImageImport {
    std::string module;  // as the image names it, e.g. "NDIS.SYS"
    std::string name;
    std::uint32_t slotRva = 0;  // its entry in the import address table
};

class PeImage {
public:
    // Reads the headers, sections, relocations and imports; `name` is for messages.
    static PeImage parse(std::vector<std::uint8_t> file, std::string name);

    // Guest address of `module!name`, or nothing if the system has no such export.
    using Resolver = std::function<std::optional<std::uint32_t>(const std::string& module, const std::string& name)>;
    // The image as it lies in memory at `base`: SizeOfImage bytes, relocated and bound.
    std::vector<std::uint8_t> layOut(std::uint32_t base, const Resolver& resolve) const;

    const std::string& name() const { return name_; }
    std::uint32_t preferredBase() const { return preferredBase_; }
    std::uint32_t sizeOfImage() const { return sizeOfImage_; }
    std::uint32_t sizeOfHeaders() const { return sizeOfHeaders_; }
    std::uint32_t sectionAlignment() const { return sectionAlignment_; }
    std::uint32_t entryRva() const { return entryRva_; }
    const std::vector<ImageSection>& sections() const { return sections_; }
    const std::vector<ImageImport>& imports() const { return imports_; }
    // RVAs of the 32-bit words a change of base adjusts.
    const std::vector<std::uint32_t>& relocations() const { return relocations_; }
    const ImageSection* section(std::string_view name) const;

private:
    std::vector<std::uint8_t> file_;
    std::string name_;
    std::uint32_t preferredBase_ = 0;
    std::uint32_t sizeOfImage_ = 0;
    std::uint32_t sizeOfHeaders_ = 0;
    std::uint32_t sectionAlignment_ = 0;
    std::uint32_t entryRva_ = 0;
    std::vector<ImageSection> sections_;
    std::vector<ImageImport> imports_;
    std::vector<std::uint32_t> relocations_;
};

}  // namespace pcether::sim::guest
