// The simulated PC: one virtual clock and event queue, the port bus, the 8259
// pair, the processor's interrupt state, the trace and one seeded random
// source. The HAL's port and stall routines act on the machine that is bound
// to the calling thread.
#pragma once

#include <cstdint>
#include <functional>

#include "sim/machine/cpu.h"
#include "sim/machine/event_queue.h"
#include "sim/machine/pic.h"
#include "sim/machine/port_bus.h"
#include "sim/machine/time.h"
#include "sim/machine/trace.h"

namespace pcether::sim {

struct BusTiming {
    Nanoseconds byteAccess = microseconds(1);
    Nanoseconds wordAccess = nanoseconds(500);
};

// Deterministic pseudo-random numbers (splitmix64), the same on every host.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    std::uint64_t next();
    // True with probability p (0..1).
    bool chance(double p);
    std::uint64_t below(std::uint64_t n) { return n ? next() % n : 0; }

private:
    std::uint64_t state_;
};

class Machine {
public:
    explicit Machine(std::uint64_t seed = 1, BusTiming timing = {});
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    Nanoseconds now() const { return now_; }
    EventQueue& events() { return events_; }
    PortBus& bus() { return bus_; }
    PicPair& pic() { return pic_; }
    Cpu& cpu() { return cpu_; }
    Trace& trace() { return trace_; }
    Random& random() { return random_; }
    const BusTiming& timing() const { return timing_; }
    std::uint64_t seed() const { return seed_; }

    // Port accesses: traced, routed, charged bus time; a pending interrupt is
    // delivered right after each one. Inline: with nothing due, no interrupt
    // waiting, tracing off and no observer to call, an access is the device's
    // own work and a few compares.
    //
    // A register in the open window is reached without the bus: a read that
    // is a plain load, or the device's routine for a write.
    // Such a read calls nothing unless an event is due or an interrupt
    // waits, so it saves no registers.
    // An access that misses the window finds its port again from the
    // offset, so that nothing but the offset is kept on the way.
    std::uint8_t inByte(std::uint16_t port, AccessPath path = AccessPath::Hal) {
        std::size_t r;
        if (bus_.inWindow(port, r)) [[likely]] {
            if (const std::uint8_t* p = bus_.window().bank->reads[r]) {
                if (stepped(pic_.byteStep())) [[likely]]
                    return *p;
                return byteAdvanced(p, *this);
            }
        }
        return inByteBus(r, *this, path);
    }
    void outByte(std::uint16_t port, std::uint8_t value, AccessPath path = AccessPath::Hal) {
        std::size_t r;
        if (bus_.inWindow(port, r)) [[likely]] {
            bus_.window().bank->writes[r](bus_.window().device, value, r);
            if (!stepped(pic_.byteStep())) [[unlikely]]
                advanceAlone(timing_.byteAccess);
            return;
        }
        outByteBus(*this, value, r, path);
    }
    std::uint16_t inWord(std::uint16_t port, AccessPath path = AccessPath::Hal) {
        if (watched(port)) [[unlikely]]
            return inWordWatched(port, path);
        const std::uint16_t v = bus_.readWord(port);
        advance(timing_.wordAccess);
        return v;
    }
    void outWord(std::uint16_t port, std::uint16_t value, AccessPath path = AccessPath::Hal) {
        if (watched(port)) [[unlikely]] {
            outWordWatched(port, value, path);
            return;
        }
        bus_.writeWord(port, value);
        advance(timing_.wordAccess);
    }

    // A string of word accesses of one port. Mostly the device takes the
    // whole string as one block, with nothing due and no interrupt waiting
    // before its last word ends, on a port neither traced nor observed: that
    // is a compare or two and the device's call. All else is out of line.
    void inWords(std::uint16_t port, std::uint16_t* out, std::size_t count, AccessPath path = AccessPath::Hal) {
        if (blockQuiet(port, count)) [[likely]] {
            const std::size_t moved = bus_.readWords(port, out, count);
            now_ += moved * timing_.wordAccess;
            if (moved == count) [[likely]]
                return;
            inWordsRest(port, out + moved, count - moved, path, true);
            return;
        }
        inWordsRest(port, out, count, path, false);
    }
    void outWords(std::uint16_t port, const std::uint16_t* in, std::size_t count, AccessPath path = AccessPath::Hal) {
        if (blockQuiet(port, count)) [[likely]] {
            const std::size_t moved = bus_.writeWords(port, in, count);
            now_ += moved * timing_.wordAccess;
            if (moved == count) [[likely]]
                return;
            outWordsRest(port, in + moved, count - moved, path, true);
            return;
        }
        outWordsRest(port, in, count, path, false);
    }

    // KeStallExecutionProcessor: virtual time only.
    void stall(std::uint32_t micros);

    // Lets virtual time pass: runs due events in order, delivering interrupts
    // as they arise. Most port accesses have nothing due inside them: the
    // clock moves on, and the CPU looks for a request only if one is there.
    void advance(Nanoseconds duration) {
        Nanoseconds target = now_ + duration;
        if (events_.nextDue() <= target) {
            runUntil(target);
            return;
        }
        now_ = target;
        deliverInterrupts();
    }
    void runUntil(Nanoseconds time);
    // An interrupt requested and the processor free to take it: it is
    // delivered before anything else runs.
    bool interruptWaiting() const { return pic_.anyPending() && !cpu_.heldOff(); }
    void deliverInterrupts() {
        if (interruptWaiting()) cpu_.deliver(pic_);
    }

    // Sees every port access before it is made (a block of string words
    // once, as it is made), for invariant checks. A plain function and its
    // context: called on every access, it must cost no more than a call.
    using AccessObserver = void (*)(void* context, std::uint16_t port, bool write, AccessPath path);
    void setAccessObserver(AccessObserver observer, void* context = nullptr) {
        observer_ = observer;
        observerContext_ = context;
        passFirst_ = 0;
        passCount_ = observer ? 0 : kAllPorts;
        gate();
    }
    // Ports the observer has said it would let pass: accesses to them skip
    // the call until it says otherwise (count 0: it sees every access).
    void setObserverPasses(std::uint16_t first, std::uint32_t count) {
        if (!observer_) return;
        passFirst_ = first;
        passCount_ = count;
        gate();
    }

    // Records a device event in the trace.
    void note(std::string text) { trace_.note(now_, std::move(text)); }

    // Binds a machine to the calling thread for the HAL routines.
    class Binding {
    public:
        explicit Binding(Machine& machine);
        ~Binding();
        Binding(const Binding&) = delete;
        Binding& operator=(const Binding&) = delete;

    private:
        Machine* previous_;
    };
    static Machine& current() {
        if (!bound()) unbound();
        return *bound_;
    }
    static bool bound() { return bound_ != &standIn_; }
    // The bound machine for the HAL's port routines, without a check: with
    // none bound it is a stand-in whose every access goes the long way,
    // where the run stops, so an access to a bound one pays nothing for it.
    static Machine& reached() { return *bound_; }

private:
    [[noreturn]] static void unbound();
    struct StandIn {};
    explicit Machine(StandIn);
    // Stops the run on an access that reached the stand-in.
    void refuseStandIn() const {
        if (this == &standIn_) [[unlikely]]
            unbound();
    }
    // Whether the observer sees an access to `port`. With no observer,
    // every port passes.
    static constexpr std::uint32_t kAllPorts = 0x10000;
    bool observes(std::uint16_t port) const { return std::uint32_t{port} - passFirst_ >= passCount_; }
    // Whether an access is observed or traced at all: one compare against
    // the ports that are neither (none while tracing), kept up to date as
    // the observer's passes and the trace switch change.
    bool watched(std::uint16_t port) const { return std::uint32_t{port} - quietFirst_ >= quietCount_; }
    void gate() {
        quietFirst_ = passFirst_;
        quietCount_ = trace_.enabled() ? 0 : passCount_;
        bus_.setQuiet(quietFirst_, quietCount_);
    }
    void observe(std::uint16_t port, bool write, AccessPath path) {
        if (observes(port)) observer_(observerContext_, port, write, path);
    }
    // The clock moved on by `step` (the 8259 pair's byte step), if nothing
    // falls inside it: no event due before it ends and no interrupt waiting.
    // While one waits the step is the end of time, so that the one compare
    // fails: the sum overflows, or with the clock at 0 reaches the end of
    // time, which nothing is due before.
    [[gnu::always_inline]] bool stepped(Nanoseconds step) {
        Nanoseconds target;
        if (__builtin_add_overflow(now_, step, &target) || target >= events_.nextDue()) return false;
        now_ = target;
        return true;
    }
    // advance(), out of line.
    [[gnu::noinline]] void advanceAlone(Nanoseconds duration);
    // A read of the register kept at `p`: its byte as it stands, then the
    // byte's bus time. (Static, the machine after what the fast path has in
    // hand, so that nothing moves between registers on the way.)
    [[gnu::noinline]] static std::uint8_t byteAdvanced(const std::uint8_t* p, Machine& m);
    // A byte access by the bus, watched or not, to the port at `offset`
    // from the window's first.
    [[gnu::noinline]] static std::uint8_t inByteBus(std::size_t offset, Machine& m, AccessPath path);
    // (The write's arguments are where a register's routine takes them.)
    [[gnu::noinline]] static void outByteBus(Machine& m, std::uint8_t value, std::size_t offset, AccessPath path);
    // The same accesses, observed and traced.
    [[gnu::noinline]] std::uint8_t inByteWatched(std::uint16_t port, AccessPath path);
    [[gnu::noinline]] void outByteWatched(std::uint16_t port, std::uint8_t value, AccessPath path);
    [[gnu::noinline]] std::uint16_t inWordWatched(std::uint16_t port, AccessPath path);
    [[gnu::noinline]] void outWordWatched(std::uint16_t port, std::uint16_t value, AccessPath path);
    // Words that can go before anything is due: the next event lies beyond
    // all of them and no interrupt waits for delivery.
    std::size_t quietWords(std::size_t count) const;
    // Whether all `count` words can go as one block without a look at the
    // clock or the observer in between: some to move, the port neither
    // traced nor observed, no interrupt requested, and the next event due
    // after the last word ends. (A request held off by the processor still
    // goes the long way, which takes the same words.)
    bool blockQuiet(std::uint16_t port, std::size_t count) const {
        return count != 0 && !watched(port) && !pic_.anyPending() &&
               now_ + count * timing_.wordAccess < events_.nextDue();
    }
    // inWords/outWords the long way: word runs cut at the next event,
    // observed and traced accesses, and words that go alone (`cut`: the
    // device has just ended a block short, so the first goes alone).
    [[gnu::noinline]] void inWordsRest(std::uint16_t port, std::uint16_t* out, std::size_t count, AccessPath path,
                                       bool cut);
    [[gnu::noinline]] void outWordsRest(std::uint16_t port, const std::uint16_t* in, std::size_t count,
                                        AccessPath path, bool cut);
    // One word of a string transfer that must go on its own.
    [[gnu::noinline]] std::uint16_t wordAlone(std::uint16_t port, AccessPath path);
    [[gnu::noinline]] void wordAlone(std::uint16_t port, std::uint16_t value, AccessPath path);
    // Observes, traces and charges the bus time of `moved` words a device
    // has just taken or given as one block.
    [[gnu::always_inline]] void chargeBlock(std::uint16_t port, const std::uint16_t* words, std::size_t moved, bool write,
                                            AccessPath path);
    static Machine standIn_;
    static thread_local Machine* bound_;

    BusTiming timing_;
    std::uint64_t seed_;
    Nanoseconds now_ = 0;
    EventQueue events_;
    PortBus bus_;
    PicPair pic_;
    Cpu cpu_;
    Trace trace_;
    Random random_;
    AccessObserver observer_ = nullptr;
    void* observerContext_ = nullptr;
    std::uint32_t passFirst_ = 0;
    std::uint32_t passCount_ = kAllPorts;
    std::uint32_t quietFirst_ = 0;
    std::uint32_t quietCount_ = kAllPorts;
};

inline thread_local Machine* Machine::bound_ = &Machine::standIn_;

}  // namespace pcether::sim
