// The PC/AT pair of 8259 interrupt controllers, as far as a driver sees them:
// the two mask registers (ports 0x21 and 0xA1), edge-triggered requests and
// the slave cascaded on master line 2. The HAL acknowledges requests directly.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <optional>

#include "sim/machine/port_bus.h"

namespace pcether::sim {

class PicPair : public PortDevice {
public:
    static constexpr std::uint16_t kMasterMaskPort = 0x21;
    static constexpr std::uint16_t kSlaveMaskPort = 0xA1;
    static constexpr int kCascadeLine = 2;

    // Masks as the HAL leaves them after boot: everything off but the cascade.
    PicPair(std::uint8_t masterMask = 0xFB, std::uint8_t slaveMask = 0xFF);

    std::uint8_t readByte(std::uint16_t port) override;
    void writeByte(std::uint16_t port, std::uint8_t value) override;

    // A device's interrupt line. A rising edge raises a request, masked or not;
    // a request is delivered while its line is unmasked and still high.
    void setLine(int irq, bool high);
    bool line(int irq) const { return (level_ >> irq) & 1; }
    bool requested(int irq) const { return (request_ >> irq) & 1; }

    std::uint8_t masterMask() const { return mask_[0]; }
    std::uint8_t slaveMask() const { return mask_[1]; }
    void setMasked(int irq, bool masked);
    bool masked(int irq) const;

    // The deliverable request of highest priority (0, 1, 8..15, 3..7).
    std::optional<int> pending() const {
        const int irq = highestPending();
        return irq < 0 ? std::nullopt : std::optional<int>(irq);
    }
    // The same, -1 for none.
    int highestPending() const {
        const unsigned bits = deliverable_;
        if (!bits) return -1;
        if (bits & 0x0003u) return std::countr_zero(bits & 0x0003u);
        if (bits & 0xFF00u) return std::countr_zero(bits & 0xFF00u);
        return std::countr_zero(bits);  // 3..7: line 2 is never deliverable
    }
    // Whether any request is deliverable.
    bool anyPending() const { return deliverable_ != 0; }
    // Clears the request; of what is deliverable only that line changes.
    void acknowledge(int irq) {
        const auto keep = static_cast<std::uint16_t>(~(1u << irq));
        request_ &= keep;
        setDeliverable(deliverable_ & keep);
    }
    // What the machine's fast path adds to its clock for a byte access: the
    // access's bus time while no request is deliverable, the end of time
    // while one is, so that the one compare it makes sends the access the
    // long way, where the request is delivered.
    void setByteAccessTime(std::uint64_t time) {
        byteAccessTime_ = time;
        update();
    }
    std::uint64_t byteStep() const { return byteStep_; }

private:
    // One bit per line: requested, still high and unmasked (through the
    // cascade for the slave's lines). Worked out on every change, so the
    // check after each access is one load.
    void update() { setDeliverable(request_ & level_ & open_); }
    void setDeliverable(unsigned bits) {
        deliverable_ = static_cast<std::uint16_t>(bits);
        byteStep_ = bits ? ~std::uint64_t{0} : byteAccessTime_;
    }
    // The lines the masks let through, as they change: line 2 is the
    // cascade itself, and a masked cascade shuts the slave's lines.
    void masksChanged() {
        unsigned open = ~(mask_[0] | (unsigned{mask_[1]} << 8)) & ~(1u << kCascadeLine) & 0xFFFFu;
        if (mask_[0] & (1u << kCascadeLine)) open &= 0x00FFu;
        open_ = static_cast<std::uint16_t>(open);
        update();
    }

    std::array<std::uint8_t, 2> mask_;
    std::uint16_t open_ = 0;
    // Apart, so that an acknowledge clears the two with plain ands.
    std::uint16_t request_ = 0;
    std::uint16_t level_ = 0;
    std::uint16_t deliverable_ = 0;
    std::uint64_t byteAccessTime_ = 0;
    std::uint64_t byteStep_ = 0;
};

}  // namespace pcether::sim
