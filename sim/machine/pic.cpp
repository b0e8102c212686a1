#include "sim/machine/pic.h"

namespace pcether::sim {

PicPair::PicPair(std::uint8_t masterMask, std::uint8_t slaveMask) : mask_{masterMask, slaveMask} {}

std::uint8_t PicPair::readByte(std::uint16_t port) {
    if (port == kMasterMaskPort) return mask_[0];
    if (port == kSlaveMaskPort) return mask_[1];
    return 0xFF;
}

void PicPair::writeByte(std::uint16_t port, std::uint8_t value) {
    if (port == kMasterMaskPort) mask_[0] = value;
    if (port == kSlaveMaskPort) mask_[1] = value;
}

void PicPair::setLine(int irq, bool high) {
    auto i = static_cast<std::size_t>(irq);
    if (high && !level_[i]) request_[i] = true;
    level_[i] = high;
}

void PicPair::setMasked(int irq, bool masked) {
    std::uint8_t& m = mask_[irq < 8 ? 0 : 1];
    std::uint8_t bit = static_cast<std::uint8_t>(1u << (irq & 7));
    m = static_cast<std::uint8_t>(masked ? (m | bit) : (m & ~bit));
}

bool PicPair::masked(int irq) const {
    return ((irq < 8 ? mask_[0] : mask_[1]) >> (irq & 7)) & 1;
}

bool PicPair::deliverable(int irq) const {
    auto i = static_cast<std::size_t>(irq);
    if (!request_[i] || !level_[i] || masked(irq)) return false;
    return irq < 8 || !masked(kCascadeLine);
}

std::optional<int> PicPair::pending() const {
    static constexpr int kPriority[] = {0, 1, 8, 9, 10, 11, 12, 13, 14, 15, 3, 4, 5, 6, 7};
    for (int irq : kPriority) {
        if (deliverable(irq)) return irq;
    }
    return std::nullopt;
}

}  // namespace pcether::sim
