/*
 * Both a mask change and a line change end in a recomputation of the cached deliverable set,
 * through masksChanged() or update(), so the inline queries never have to combine masks, levels
 * and requests themselves.
 */
#include "sim/machine/pic.h"

namespace pcether::sim {

PicPair::PicPair(std::uint8_t masterMask, std::uint8_t slaveMask) : mask_{masterMask, slaveMask} { masksChanged(); }

std::uint8_t PicPair::readByte(std::uint16_t port) {
    if (port == kMasterMaskPort) return mask_[0];
    if (port == kSlaveMaskPort) return mask_[1];
    return 0xFF;
}

void PicPair::writeByte(std::uint16_t port, std::uint8_t value) {
    if (port == kMasterMaskPort) mask_[0] = value;
    if (port == kSlaveMaskPort) mask_[1] = value;
    masksChanged();
}

void PicPair::setLine(int irq, bool high) {
    auto bit = static_cast<std::uint16_t>(1u << irq);
    // The old level must be tested before it is overwritten below: a line held high after an
    // acknowledge raises no second request.
    if (high && !(level_ & bit)) request_ |= bit;
    level_ = static_cast<std::uint16_t>(high ? (level_ | bit) : (level_ & ~bit));
    update();
}

void PicPair::setMasked(int irq, bool masked) {
    std::uint8_t& m = mask_[irq < 8 ? 0 : 1];
    std::uint8_t bit = static_cast<std::uint8_t>(1u << (irq & 7));
    m = static_cast<std::uint8_t>(masked ? (m | bit) : (m & ~bit));
    masksChanged();
}

bool PicPair::masked(int irq) const {
    return ((irq < 8 ? mask_[0] : mask_[1]) >> (irq & 7)) & 1;
}

}  // namespace pcether::sim
