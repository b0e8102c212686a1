// The processor's interrupt state: which handler serves each IRQ, and whether
// interrupts are held off (inside an interrupt handler, or while a routine
// runs synchronized with the card's interrupt).
#pragma once

#include <array>
#include <functional>
#include <memory>

namespace pcether::sim {

class PicPair;

class Cpu {
public:
    using InterruptService = std::function<void()>;
    // A service as a plain function and its context: what the wrapper
    // connects, so a delivery costs one indirect call.
    using ServiceRoutine = void (*)(void* context);

    void connect(int irq, ServiceRoutine routine, void* context);
    void connect(int irq, InterruptService service);
    void disconnect(int irq);
    bool connected(int irq) const { return services_[static_cast<std::size_t>(irq)].routine != nullptr; }

    void holdOff() { ++holdDepth_; }
    void release() { --holdDepth_; }
    bool heldOff() const { return holdDepth_ > 0; }
    bool atInterruptLevel() const { return interruptDepth_ > 0; }

    // Delivers every deliverable request, highest priority first, unless held
    // off. Returns the number delivered.
    int deliver(PicPair& pic);

    int spuriousCount() const { return spurious_; }

private:
    struct Service {
        ServiceRoutine routine = nullptr;
        void* context = nullptr;
    };
    std::array<Service, 16> services_{};
    // The callables connected as std::function, on the heap so that one
    // replaced while it runs does not move.
    std::array<std::unique_ptr<InterruptService>, 16> owned_{};
    // The service running now, and one it replaced or disconnected while it
    // ran, kept alive until it returns.
    int running_ = -1;
    std::unique_ptr<InterruptService> retired_;
    int holdDepth_ = 0;
    int interruptDepth_ = 0;
    int spurious_ = 0;
};

}  // namespace pcether::sim
