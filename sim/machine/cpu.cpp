#include "sim/machine/cpu.h"

#include "sim/machine/pic.h"

namespace pcether::sim {

void Cpu::connect(int irq, InterruptService service) {
    auto& slot = services_[static_cast<std::size_t>(irq)];
    if (irq == running_) retired_ = std::move(slot);
    slot = std::move(service);
}

void Cpu::disconnect(int irq) { connect(irq, nullptr); }

int Cpu::deliver(PicPair& pic) {
    int delivered = 0;
    // A line must rise again to raise a new request, so this loop ends; the
    // bound only guards against a device model that toggles its line inside
    // its own interrupt service.
    for (int round = 0; round < 64 && !heldOff(); ++round) {
        auto irq = pic.pending();
        if (!irq) break;
        pic.acknowledge(*irq);
        auto& service = services_[static_cast<std::size_t>(*irq)];
        if (!service) {
            ++spurious_;
            continue;
        }
        ++holdDepth_;
        ++interruptDepth_;
        // Held off meanwhile, so services never nest; one that disconnects
        // or replaces itself is kept until it returns.
        running_ = *irq;
        service();
        running_ = -1;
        retired_ = nullptr;
        --interruptDepth_;
        --holdDepth_;
        ++delivered;
    }
    return delivered;
}

}  // namespace pcether::sim
