#include "sim/machine/cpu.h"

#include "sim/machine/pic.h"

namespace pcether::sim {

void Cpu::connect(int irq, InterruptService service) { services_[static_cast<std::size_t>(irq)] = std::move(service); }

void Cpu::disconnect(int irq) { services_[static_cast<std::size_t>(irq)] = nullptr; }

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
        InterruptService copy = service;  // the service may disconnect itself
        copy();
        --interruptDepth_;
        --holdDepth_;
        ++delivered;
    }
    return delivered;
}

}  // namespace pcether::sim
