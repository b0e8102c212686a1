#include "sim/machine/cpu.h"

#include "sim/machine/pic.h"

namespace pcether::sim {

void Cpu::connect(int irq, ServiceRoutine routine, void* context) {
    const auto i = static_cast<std::size_t>(irq);
    // The one running is kept; a callable that replaced it and is replaced
    // in turn before it returns never ran, and goes at once.
    if (irq == running_ && owned_[i] && !retired_) retired_ = std::move(owned_[i]);
    owned_[i].reset();
    services_[i] = {routine, routine ? context : nullptr};
}

void Cpu::connect(int irq, InterruptService service) {
    if (!service) {
        disconnect(irq);
        return;
    }
    auto owned = std::make_unique<InterruptService>(std::move(service));
    InterruptService* callable = owned.get();
    connect(irq, [](void* c) { (*static_cast<InterruptService*>(c))(); }, callable);
    owned_[static_cast<std::size_t>(irq)] = std::move(owned);
}

void Cpu::disconnect(int irq) { connect(irq, nullptr, nullptr); }

int Cpu::deliver(PicPair& pic) {
    int delivered = 0;
    // A line must rise again to raise a new request, so this loop ends; the
    // bound only guards against a device model that toggles its line inside
    // its own interrupt service.
    for (int round = 0; round < 64 && !heldOff(); ++round) {
        const int irq = pic.highestPending();
        if (irq < 0) break;
        pic.acknowledge(irq);
        const Service service = services_[static_cast<std::size_t>(irq)];
        if (!service.routine) {
            ++spurious_;
            continue;
        }
        ++holdDepth_;
        ++interruptDepth_;
        // Held off meanwhile, so services never nest; one that disconnects
        // or replaces itself is kept until it returns.
        running_ = irq;
        service.routine(service.context);
        running_ = -1;
        if (retired_) retired_.reset();
        --interruptDepth_;
        --holdDepth_;
        ++delivered;
    }
    return delivered;
}

}  // namespace pcether::sim
