// The processor's interrupt state: which handler serves each IRQ, and whether
// interrupts are held off (inside an interrupt handler, or while a routine
// runs synchronized with the card's interrupt).
#pragma once

#include <array>
#include <functional>

namespace pcether::sim {

class PicPair;

class Cpu {
public:
    using InterruptService = std::function<void()>;

    void connect(int irq, InterruptService service);
    void disconnect(int irq);
    bool connected(int irq) const { return static_cast<bool>(services_[static_cast<std::size_t>(irq)]); }

    void holdOff() { ++holdDepth_; }
    void release() { --holdDepth_; }
    bool heldOff() const { return holdDepth_ > 0; }
    bool atInterruptLevel() const { return interruptDepth_ > 0; }

    // Delivers every deliverable request, highest priority first, unless held
    // off. Returns the number delivered.
    int deliver(PicPair& pic);

    int spuriousCount() const { return spurious_; }

private:
    std::array<InterruptService, 16> services_{};
    // The service running now, and one it replaced or disconnected while it
    // ran, kept alive until it returns.
    int running_ = -1;
    InterruptService retired_;
    int holdDepth_ = 0;
    int interruptDepth_ = 0;
    int spurious_ = 0;
};

}  // namespace pcether::sim
