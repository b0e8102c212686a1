// Device activity scheduled on the virtual clock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "sim/machine/time.h"

namespace pcether::sim {

class EventQueue {
public:
    using EventId = std::uint64_t;
    using Action = std::function<void()>;

    // Events at the same time run in the order they were scheduled.
    EventId schedule(Nanoseconds at, Action action);
    bool cancel(EventId id);

    std::optional<Nanoseconds> nextTime() const {
        if (heap_.empty()) return std::nullopt;
        return next_;
    }
    // The earliest event's time, or the end of time when there is none: the
    // check a port access makes to see whether anything falls inside it.
    Nanoseconds nextDue() const { return next_; }
    // Removes and returns the earliest event; the queue must not be empty.
    Action popNext(Nanoseconds& at);
    bool empty() const { return heap_.empty(); }
    std::size_t size() const { return heap_.size(); }

private:
    // A binary heap of (time, order) over slots that hold the actions. Slots
    // and heap storage are reused, so a steady run schedules without
    // allocating (beyond what an action's own captures need).
    struct Entry {
        Nanoseconds at;
        std::uint64_t order;
        std::uint32_t slot;
        bool before(const Entry& o) const { return at != o.at ? at < o.at : order < o.order; }
    };
    struct Slot {
        Action action;
        std::uint64_t order = 0;  // 0: free
        std::uint32_t heapIndex = 0;
    };
    // An id is the event's order number above its slot number.
    static constexpr unsigned kSlotBits = 24;
    static constexpr std::uint64_t kSlotMask = (std::uint64_t{1} << kSlotBits) - 1;

    void place(std::uint32_t index, const Entry& e) {
        heap_[index] = e;
        slots_[e.slot].heapIndex = index;
    }
    void siftUp(std::uint32_t index);
    void siftDown(std::uint32_t index);
    void removeAt(std::uint32_t index);
    void refresh() { next_ = heap_.empty() ? kNever : heap_.front().at; }

    std::vector<Entry> heap_;
    std::vector<Slot> slots_;
    std::vector<std::uint32_t> freeSlots_;
    std::uint64_t nextOrder_ = 1;
    Nanoseconds next_ = kNever;
    static constexpr Nanoseconds kNever = ~Nanoseconds{0};
};

}  // namespace pcether::sim
