/*
 * Holds the claims in two forms that must change together: a map of ranges to test for overlap and
 * a flat table that dispatches accesses. Each change of the claims or of the window ends in
 * mapWindow(), which passes its result on through windowChanged().
 */
#include "sim/machine/port_bus.h"

namespace pcether::sim {

std::uint16_t PortDevice::readWord(std::uint16_t port) {
    std::uint16_t low = readByte(port);
    // At port 0xFFFF the cast wraps, so the high byte is read at port 0.
    std::uint16_t high = readByte(static_cast<std::uint16_t>(port + 1));
    return static_cast<std::uint16_t>(low | (high << 8));
}

void PortDevice::writeWord(std::uint16_t port, std::uint16_t value) {
    writeByte(port, static_cast<std::uint8_t>(value));
    writeByte(static_cast<std::uint16_t>(port + 1), static_cast<std::uint8_t>(value >> 8));
}

bool PortBus::claim(std::uint16_t first, std::uint32_t count, PortDevice* device) {
    // 16 ports from 0xFFF0 sum to exactly 0x10000 and fit; a 17th is refused.
    if (count == 0 || first + count > 0x10000u) return false;
    std::uint32_t last = first + count - 1;
    for (const auto& [start, range] : ranges_) {
        std::uint32_t end = start + range.count - 1;
        if (start <= last && first <= end) return false;
    }
    ranges_.emplace(first, Range{count, device});
    for (std::uint32_t p = first; p <= last; ++p) (*devices_)[p] = device;
    mapWindow();
    return true;
}

void PortBus::release(PortDevice* device) {
    for (auto it = ranges_.begin(); it != ranges_.end();) {
        it = it->second.device == device ? ranges_.erase(it) : std::next(it);
    }
    for (PortDevice*& d : *devices_) {
        if (d == device) d = &floating_;
    }
    mapWindow();
}

RegisterWindow* PortBus::claimWindow(std::uint16_t first, PortDevice* owner, void* device) {
    if (window_.owner || first + RegisterBank::kRegisters > 0x10000u) return nullptr;
    window_ = {first, false, owner, device, nullptr};
    mapWindow();
    return &window_;
}

void PortBus::releaseWindow(RegisterWindow* window) {
    if (window != &window_) return;
    window_ = {};
    mapWindow();
}

void PortBus::mapWindow() {
    bool mapped = window_.owner != nullptr;
    // Ports and window can be claimed in either order. Releasing the owner's ports unmaps the
    // window but leaves it claimed.
    for (unsigned r = 0; mapped && r < RegisterBank::kRegisters; ++r) mapped = (*devices_)[window_.first + r] == window_.owner;
    windowMapped_ = mapped;
    windowChanged();
}

}  // namespace pcether::sim
