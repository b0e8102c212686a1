// pcether.sys loaded into an emulated i386 as NT loads a driver: the image
// laid out at a base other than its preferred one (so that its relocations are
// used), each section mapped with its own access, every import bound to a stub
// of the system routine it names (an import of anything else refuses the load),
// and the INIT section unmapped once DriverEntry has returned.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/guest/guest_cpu.h"
#include "sim/guest/linker_map.h"
#include "sim/guest/pe_image.h"

namespace pcether::sim::guest {

// A routine NDIS.SYS or HAL.DLL exports, as the project's .def files list it.
struct SystemExport {
    std::string module;  // "NDIS.SYS", "HAL.DLL"
    std::string name;
    std::uint32_t argumentBytes = 0;  // what it pops (stdcall)
    bool cdecl = false;
};
const std::vector<SystemExport>& systemExports();

class DriverImage {
public:
    static constexpr std::uint32_t DefaultBase = 0x00800000;

    // Handlers by export name; an export without one is bound to a stub that
    // faults when called.
    using Bindings = std::map<std::string, GuestCpu::StubHandler, std::less<>>;

    // Reads the image and its linker map (`image` with .sys replaced by .map).
    DriverImage(GuestCpu& cpu, const std::string& imagePath, const Bindings& bindings,
                std::uint32_t base = DefaultBase);
    ~DriverImage();

    std::uint32_t base() const { return base_; }
    std::uint32_t entry() const { return base_ + image_.entryRva(); }
    const PeImage& image() const { return image_; }
    // A routine's or variable's guest address; throws if the map has no such name.
    std::uint32_t address(std::string_view symbol) const;
    // "CardSend+0x1A" for a guest address in the image's code.
    std::string nearestRoutine(std::uint32_t address) const;

    // Unmaps INIT: a later call into it is a guest fault.
    void discardInit();
    bool initDiscarded() const { return initDiscarded_; }

private:
    struct FreeAligned {
        void operator()(std::uint8_t* p) const;
    };

    GuestCpu& cpu_;
    PeImage image_;
    LinkerMap map_;
    std::uint32_t base_;
    std::uint32_t mappedSize_ = 0;
    std::unique_ptr<std::uint8_t, FreeAligned> memory_;
    bool initDiscarded_ = false;
};

// The text of a file, or an ImageError naming it.
std::vector<std::uint8_t> readImageFile(const std::string& path);

}  // namespace pcether::sim::guest
