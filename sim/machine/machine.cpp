#include "sim/machine/machine.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>

namespace pcether::sim {
std::uint64_t Random::next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

bool Random::chance(double p) {
    if (p <= 0.0) return false;
    if (p >= 1.0) return true;
    return static_cast<double>(next() >> 11) * 0x1.0p-53 < p;
}

Machine::Machine(std::uint64_t seed, BusTiming timing) : timing_(timing), seed_(seed), random_(seed) {
    bus_.claim(PicPair::kMasterMaskPort, 1, &pic_);
    bus_.claim(PicPair::kSlaveMaskPort, 1, &pic_);
}

std::uint8_t Machine::inByte(std::uint16_t port, AccessPath path) {
    if (observer_) observer_(port, false, path);
    Nanoseconds t = now_;
    std::uint8_t v = bus_.readByte(port);
    trace_.access(t, TraceKind::Read, port, 1, v, path);
    advance(timing_.byteAccess);
    return v;
}

void Machine::outByte(std::uint16_t port, std::uint8_t value, AccessPath path) {
    if (observer_) observer_(port, true, path);
    trace_.access(now_, TraceKind::Write, port, 1, value, path);
    bus_.writeByte(port, value);
    advance(timing_.byteAccess);
}

std::uint16_t Machine::inWord(std::uint16_t port, AccessPath path) {
    if (observer_) observer_(port, false, path);
    Nanoseconds t = now_;
    std::uint16_t v = bus_.readWord(port);
    trace_.access(t, TraceKind::Read, port, 2, v, path);
    advance(timing_.wordAccess);
    return v;
}

void Machine::outWord(std::uint16_t port, std::uint16_t value, AccessPath path) {
    if (observer_) observer_(port, true, path);
    trace_.access(now_, TraceKind::Write, port, 2, value, path);
    bus_.writeWord(port, value);
    advance(timing_.wordAccess);
}

void Machine::stall(std::uint32_t micros) {
    trace_.stall(now_, micros);
    advance(microseconds(micros));
}

void Machine::runUntil(Nanoseconds target) {
    // Interrupt services run inside this loop and may move the clock past the
    // target themselves; time never goes back.
    while (auto next = events_.nextTime()) {
        if (*next > target) break;
        Nanoseconds at = 0;
        auto action = events_.popNext(at);
        if (at > now_) now_ = at;
        action();
        deliverInterrupts();
    }
    if (target > now_) now_ = target;
    deliverInterrupts();
}

Machine::Binding::Binding(Machine& machine) : previous_(bound_) { bound_ = &machine; }

Machine::Binding::~Binding() { bound_ = previous_; }

void Machine::unbound() {
    std::fprintf(stderr, "pcether: a HAL routine was called with no machine bound\n");
    std::abort();
}

}  // namespace pcether::sim
