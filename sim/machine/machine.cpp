/*
 * Carries out the port accesses that miss the inline fast paths and moves the virtual clock. An
 * access is made at the current time and its bus time is charged afterwards, which may run events
 * and deliver interrupts. String transfers go in blocks as long as nothing falls due inside them,
 * and word by word otherwise. Accesses, stalls and nested interrupt services share the one clock,
 * so an event's action or a service can move it further.
 */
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
    // The top 53 bits fill a double's precision and give a value from 0 up to, but not including,
    // 1. The two returns above draw no number, so they leave the sequence where it was.
    return static_cast<double>(next() >> 11) * 0x1.0p-53 < p;
}

Machine::Machine(std::uint64_t seed, BusTiming timing) : timing_(timing), seed_(seed), random_(seed) {
    bus_.claim(PicPair::kMasterMaskPort, 1, &pic_);
    bus_.claim(PicPair::kSlaveMaskPort, 1, &pic_);
    // gate() has to run whenever tracing is switched, or the fast paths would go on skipping the
    // trace.
    trace_.onSwitch([](void* self) { static_cast<Machine*>(self)->gate(); }, this);
    pic_.setByteAccessTime(timing_.byteAccess);
}

// Nothing is observed or traced on it, so every access takes the watched
// path, which refuses it; its window is never opened.
Machine::Machine(StandIn) : Machine() {
    // Set directly, because gate() would work the count out from passCount_ and open all ports
    // again.
    quietCount_ = 0;
    bus_.setQuiet(0, 0);
}

Machine Machine::standIn_{StandIn{}};

void Machine::advanceAlone(Nanoseconds duration) { advance(duration); }

std::uint8_t Machine::byteAdvanced(const std::uint8_t* p, Machine& m) {
    // The byte is taken before time passes, since an event or interrupt run by advance() may
    // change the register.
    const std::uint8_t v = *p;
    m.advance(m.timing_.byteAccess);
    return v;
}

std::uint8_t Machine::inByteBus(std::size_t offset, Machine& m, AccessPath path) {
    const std::uint16_t port = m.bus_.windowPort(offset);
    if (m.watched(port)) [[unlikely]]
        return m.inByteWatched(port, path);
    const std::uint8_t v = m.bus_.readByte(port);
    m.advance(m.timing_.byteAccess);
    return v;
}

void Machine::outByteBus(Machine& m, std::uint8_t value, std::size_t offset, AccessPath path) {
    const std::uint16_t port = m.bus_.windowPort(offset);
    if (m.watched(port)) [[unlikely]] {
        m.outByteWatched(port, value, path);
        return;
    }
    m.bus_.writeByte(port, value);
    m.advance(m.timing_.byteAccess);
}

std::uint8_t Machine::inByteWatched(std::uint16_t port, AccessPath path) {
    refuseStandIn();
    observe(port, false, path);
    // The value is known only after the read, but the trace carries the time at which the access
    // began.
    const Nanoseconds t = now_;
    const std::uint8_t v = bus_.readByte(port);
    trace_.access(t, TraceKind::Read, port, 1, v, path);
    advance(timing_.byteAccess);
    return v;
}

void Machine::outByteWatched(std::uint16_t port, std::uint8_t value, AccessPath path) {
    refuseStandIn();
    observe(port, true, path);
    trace_.access(now_, TraceKind::Write, port, 1, value, path);
    bus_.writeByte(port, value);
    advance(timing_.byteAccess);
}

std::uint16_t Machine::inWordWatched(std::uint16_t port, AccessPath path) {
    refuseStandIn();
    observe(port, false, path);
    const Nanoseconds t = now_;
    const std::uint16_t v = bus_.readWord(port);
    trace_.access(t, TraceKind::Read, port, 2, v, path);
    advance(timing_.wordAccess);
    return v;
}

void Machine::outWordWatched(std::uint16_t port, std::uint16_t value, AccessPath path) {
    refuseStandIn();
    observe(port, true, path);
    trace_.access(now_, TraceKind::Write, port, 2, value, path);
    bus_.writeWord(port, value);
    advance(timing_.wordAccess);
}

std::size_t Machine::quietWords(std::size_t count) const {
    if (interruptWaiting()) return 0;
    Nanoseconds due = events_.nextDue();
    if (due <= now_) return 0;
    Nanoseconds w = timing_.wordAccess;
    if (w == 0) return count;
    // Word k (from 0) ends at now + (k + 1) w, which must stay before `due`.
    // Mostly all of them do, and the division is not needed.
    if (count * w < due - now_) return count;
    // With now 1000, due 3000 and w 500, room is 1999 / 500 = 3: a fourth word would end exactly
    // at the event, so it is left out.
    Nanoseconds room = (due - now_ - 1) / w;
    return room < count ? static_cast<std::size_t>(room) : count;
}

inline void Machine::chargeBlock(std::uint16_t port, const std::uint16_t* words, std::size_t moved, bool write,
                                 AccessPath path) {
    observe(port, write, path);
    const Nanoseconds w = timing_.wordAccess;
    if (trace_.enabled()) {
        const TraceKind kind = write ? TraceKind::Write : TraceKind::Read;
        for (std::size_t k = 0; k < moved; ++k) {
            trace_.access(now_, kind, port, 2, words[k], path);
            now_ += w;
        }
    } else {
        // The clock moves without advance(), as quietWords() has already shown that no event falls
        // inside the block.
        now_ += moved * w;
    }
}

void Machine::inWordsRest(std::uint16_t port, std::uint16_t* out, std::size_t count, AccessPath path, bool cut) {
    refuseStandIn();
    // Each turn moves a block or a single word, so the loop ends even if the device takes no
    // blocks. Of 8 words with an event due just as the fourth ends, 3 go as a block; the next look
    // finds no quiet word, and the fourth goes alone, its advance() running the event.
    while (count > 0) {
        if (!cut) {
            const std::size_t quiet = quietWords(count);
            PortDevice* device = quiet ? bus_.deviceAt(port) : nullptr;
            const std::size_t moved = device ? device->readWords(port, out, quiet) : 0;
            if (moved) {
                chargeBlock(port, out, moved, false, path);
                out += moved;
                count -= moved;
                if (moved == quiet) continue;
            }
        }
        // A block cut short (or none) leaves the next access to go alone.
        cut = false;
        *out++ = wordAlone(port, path);
        --count;
    }
}

void Machine::outWordsRest(std::uint16_t port, const std::uint16_t* in, std::size_t count, AccessPath path,
                           bool cut) {
    refuseStandIn();
    while (count > 0) {
        if (!cut) {
            const std::size_t quiet = quietWords(count);
            PortDevice* device = quiet ? bus_.deviceAt(port) : nullptr;
            const std::size_t moved = device ? device->writeWords(port, in, quiet) : 0;
            if (moved) {
                // Charged after the device has taken the words, because only then is the block's
                // length known.
                chargeBlock(port, in, moved, true, path);
                in += moved;
                count -= moved;
                if (moved == quiet) continue;
            }
        }
        cut = false;
        wordAlone(port, *in++, path);
        --count;
    }
}

std::uint16_t Machine::wordAlone(std::uint16_t port, AccessPath path) { return inWord(port, path); }

void Machine::wordAlone(std::uint16_t port, std::uint16_t value, AccessPath path) { outWord(port, value, path); }

void Machine::stall(std::uint32_t micros) {
    trace_.stall(now_, micros);
    advance(microseconds(micros));
}

// The empty() test matters when the target is the end of time itself: an empty queue reports that
// as its next time too, and runNext() needs an event.
void Machine::runUntil(Nanoseconds target) {
    // Interrupt services run inside this loop and may move the clock past the
    // target themselves; time never goes back.
    // With nothing queued nextDue() is the end of time: the first compare
    // nearly always ends the loop alone.
    while (events_.nextDue() <= target && !events_.empty()) {
        events_.runNext([this](Nanoseconds at) {
            if (at > now_) now_ = at;
        });
        // Delivered after each event, so that a service it causes runs before the next event.
        deliverInterrupts();
    }
    if (target > now_) now_ = target;
    deliverInterrupts();
}

// Bindings nest by remembering the machine bound before, so they must end in reverse order, on the
// thread that made them.
Machine::Binding::Binding(Machine& machine) : previous_(bound_) { bound_ = &machine; }

Machine::Binding::~Binding() { bound_ = previous_; }

void Machine::unbound() {
    std::fprintf(stderr, "pcether: a HAL routine was called with no machine bound\n");
    std::abort();
}

}  // namespace pcether::sim
