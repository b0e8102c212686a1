/*
 * Places a driver's PE image in guest memory and translates between the addresses in its linker
 * map and those the guest uses. The constructor reads both files, registers a stub for each
 * routine in the .def texts, has the image laid out with its imports resolved to those stubs, then
 * maps headers and sections out of one host buffer. That buffer, memory_, backs the guest's pages,
 * so they must be unmapped before it is freed. Mapping, discardInit() and the destructor compute
 * section sizes the same way and must stay in step.
 */
#include "sim/guest/driver_image.h"

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "sim/guest/system_export_defs.h"

namespace pcether::sim::guest {

namespace {

constexpr std::uint32_t PageSize = 0x1000;

// Rounds up to a whole page: 0x1234 becomes 0x2000, while 0x1000 and 0 stay as they are.
std::uint32_t pageRound(std::uint32_t n) { return (n + PageSize - 1) & ~(PageSize - 1); }

// Compares module names without regard to ASCII case, so "ndis.sys" matches "NDIS.SYS" whatever
// the locale.
bool sameModule(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// A .def file: "LIBRARY NAME", "EXPORTS", then one routine a line, Name@N for
// stdcall, a plain Name for cdecl; ';' starts a comment.
void parseDef(std::string_view text, std::vector<SystemExport>& out) {
    std::string module;
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        std::string line(text.substr(0, eol));
        // A last line without a newline consumes the rest of the text, which ends the loop.
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        line = line.substr(0, line.find(';'));
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        if (line.empty() || line == "EXPORTS") continue;
        if (line.rfind("LIBRARY ", 0) == 0) {
            // The module name holds for the routines that follow, until another LIBRARY line.
            module = line.substr(8);
            continue;
        }
        SystemExport e;
        e.module = module;
        const std::size_t at = line.find('@');
        e.name = line.substr(0, at);
        e.cdecl = at == std::string::npos;
        // "Name@12" gives the name "Name" and 12 argument bytes; without '@' the count stays 0.
        if (!e.cdecl) e.argumentBytes = static_cast<std::uint32_t>(std::stoul(line.substr(at + 1)));
        out.push_back(e);
    }
}

}  // namespace

const std::vector<SystemExport>& systemExports() {
    // Parsed once, on the first call; the returned reference stays valid afterwards.
    static const std::vector<SystemExport> exports = [] {
        std::vector<SystemExport> v;
        parseDef(ndisDefText(), v);
        parseDef(halDefText(), v);
        return v;
    }();
    return exports;
}

std::vector<std::uint8_t> readImageFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ImageError(path + ": cannot be read");
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The buffer comes from aligned_alloc, so it must go back through free, not delete.
void DriverImage::FreeAligned::operator()(std::uint8_t* p) const { std::free(p); }

DriverImage::DriverImage(GuestCpu& cpu, const std::string& imagePath, const Bindings& bindings, std::uint32_t base)
    : cpu_(cpu), image_(PeImage::parse(readImageFile(imagePath), imagePath)), base_(base) {
    std::string mapPath = imagePath;
    // "pcether.sys" leads to "pcether.map"; a name without the .sys ending just gets .map
    // appended.
    if (mapPath.size() > 4 && mapPath.substr(mapPath.size() - 4) == ".sys") mapPath.resize(mapPath.size() - 4);
    mapPath += ".map";
    const std::vector<std::uint8_t> mapText = readImageFile(mapPath);
    map_ = LinkerMap::parse(std::string_view(reinterpret_cast<const char*>(mapText.data()), mapText.size()));
    // Access rights are set by the page, so two sections must not share one, and both the
    // alignment and the base must be multiples of 0x1000.
    if (image_.sectionAlignment() % PageSize != 0 || base % PageSize != 0) {
        throw ImageError(fmt::format("{}: sections are not page-aligned (alignment 0x{:X})", imagePath,
                                     image_.sectionAlignment()));
    }

    // Every routine the system exports gets a stub; the image binds to those.
    std::map<std::string, std::uint32_t> stubs;
    for (const SystemExport& e : systemExports()) {
        auto handler = bindings.find(e.name);
        // An export without a handler is still registered, with a null one: the image can load,
        // and onInterrupt() reports the routine by this name if it is called.
        stubs[e.module + "!" + e.name] = cpu_.addStub(e.module + "!" + e.name, e.argumentBytes, e.cdecl,
                                                      handler == bindings.end() ? nullptr : handler->second);
    }
    const std::vector<std::uint8_t> laidOut =
        image_.layOut(base_, [&](const std::string& module, const std::string& name) -> std::optional<std::uint32_t> {
            // The keys are scanned rather than looked up because the module part is matched
            // without case, the routine name exactly.
            for (const auto& [key, address] : stubs) {
                const std::size_t bang = key.find('!');
                if (sameModule(key.substr(0, bang), module) && key.substr(bang + 1) == name) return address;
            }
            return std::nullopt;
        });

    mappedSize_ = pageRound(image_.sizeOfImage());
    // aligned_alloc wants a size that is a multiple of the alignment, which the rounding above
    // ensures.
    memory_.reset(static_cast<std::uint8_t*>(std::aligned_alloc(PageSize, mappedSize_)));
    if (!memory_) throw ImageError(imagePath + ": no memory for the image");
    std::memset(memory_.get(), 0, mappedSize_);
    std::memcpy(memory_.get(), laidOut.data(), laidOut.size());

    cpu_.map(base_, memory_.get(), pageRound(image_.sizeOfHeaders()), GuestCpu::Read);
    for (const ImageSection& s : image_.sections()) {
        // Either size may be the larger: virtual 0x1234 with raw 0x1400 maps 0x2000 bytes.
        const std::uint32_t size = pageRound(std::max(s.virtualSize, s.rawSize));
        if (size == 0) continue;
        unsigned access = GuestCpu::Read;
        if (s.characteristics & ImageSection::Writable) access |= GuestCpu::Write;
        if (s.characteristics & ImageSection::Execute) access |= GuestCpu::Execute;
        cpu_.map(base_ + s.rva, memory_.get() + s.rva, size, access);
    }
    // The callback holds this object's address, so the destructor has to take it back.
    cpu_.setSymbolizer([this](std::uint32_t a) { return nearestRoutine(a); });
}

DriverImage::~DriverImage() {
    cpu_.setSymbolizer(nullptr);
    // The pages go back before the memory behind them does.
    cpu_.unmap(base_, pageRound(image_.sizeOfHeaders()));
    for (const ImageSection& s : image_.sections()) {
        const std::uint32_t size = pageRound(std::max(s.virtualSize, s.rawSize));
        // INIT's pages are already gone after discardInit(); unmapping them again would throw, and
        // a throw out of a destructor ends the process.
        if (size == 0 || (initDiscarded_ && s.name == "INIT")) continue;
        cpu_.unmap(base_ + s.rva, size);
    }
}

std::uint32_t DriverImage::address(std::string_view symbol) const {
    std::optional<std::uint32_t> a = map_.find(symbol);
    if (!a) throw ImageError(fmt::format("{}: its map names no {}", image_.name(), symbol));
    // The map is written for the preferred base. With a preferred base of 0x10000 and a load at
    // 0x800000, 0x10234 in the map becomes 0x800234.
    return *a - image_.preferredBase() + base_;
}

std::string DriverImage::nearestRoutine(std::uint32_t address) const {
    // An empty name tells GuestCpu::where() to print the bare address.
    if (address < base_ || address >= base_ + mappedSize_) return "";
    return map_.nearestRoutine(address - base_ + image_.preferredBase());
}

// Does nothing when there is no INIT section or it was discarded before. Only the guest mapping
// goes; the host bytes stay in memory_ until destruction.
void DriverImage::discardInit() {
    const ImageSection* init = image_.section("INIT");
    if (!init || initDiscarded_) return;
    cpu_.unmap(base_ + init->rva, pageRound(std::max(init->virtualSize, init->rawSize)));
    initDiscarded_ = true;
}

}  // namespace pcether::sim::guest
