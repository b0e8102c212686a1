// The one lwIP instance of the process, run on a machine's virtual clock.
//
// Debian's lwIP keeps its state in globals, so every station of the process
// shares it: each station is one netif, and binds each of its pcbs to that
// netif. The stack is driven without its thread: lwip_init, then
// sys_check_timeouts from an event on the machine's queue at each timeout.
// sys_now is the machine's clock and rand() is seeded from the machine's
// seed, so a run is repeatable. One thing lwIP keeps for the process and does
// not let go of: the IP identification counter. A second run in the same
// process numbers its datagrams on from the first (and so differs in those
// two bytes and the header checksum); a run in a fresh process is the same
// byte for byte.
//
// lwIP must not be entered again while it runs. Anything a station does
// towards the adapter (a send, a filter change) may advance the clock and so
// run other events, so it is queued while lwIP runs (after()) and done once
// the outermost call into lwIP has returned.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>

#include "sim/machine/machine.h"

namespace pcether::sim {

class LwipStack {
public:
    static LwipStack& instance() { return instance_ ? *instance_ : create(); }

    // Puts the stack on a machine's clock; stations of one machine at a time.
    // Moving to another machine (none of the old one's stations left) brings
    // lwIP's cyclic timers to the same phase they had at its start, and
    // reseeds rand() from the new machine's seed.
    void attach(Machine& machine);
    Machine* machine() const { return machine_; }
    void stationAdded() { ++stations_; }
    void stationRemoved();

    // lwIP's clock: milliseconds.
    std::uint32_t now() const;

    // Brackets every call into lwIP. When the outermost one ends, the work
    // queued meanwhile runs, and the timer event is moved if lwIP now wants
    // to be woken sooner.
    class Entry {
    public:
        Entry();
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
    };
    bool inside() const { return depth_ > 0; }

    // Runs `work` now if lwIP is not running, else right after it returns.
    // Work runs in the order it was queued.
    void after(std::function<void()> work);
    // The same for a function of a context: queued without a closure, for
    // work done for every frame.
    void after(void (*work)(void*), void* context);

private:
    LwipStack();
    static LwipStack& create();
    // Set once the stack is made: the calls around every entry into lwIP find it without a guard.
    static inline LwipStack* instance_ = nullptr;
    void leave();
    void drain();
    void scheduleTimers();
    void onTimer();

    Machine* machine_ = nullptr;
    int stations_ = 0;
    // lwIP milliseconds at the machine's power-up.
    std::uint32_t base_ = 0;
    std::uint32_t start_ = 0;  // lwIP time at lwip_init
    int depth_ = 0;
    bool draining_ = false;
    struct Work {
        void (*run)(void*) = nullptr;  // with context, or else call
        void* context = nullptr;
        std::function<void()> call;
    };
    std::deque<Work> pending_;
    EventQueue::EventId timerEvent_ = 0;
    Nanoseconds timerAt_ = 0;
};

}  // namespace pcether::sim
