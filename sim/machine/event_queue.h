// Device activity scheduled on the virtual clock.
#pragma once

#include <cstdint>
#include <cstddef>
#include <cstring>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "sim/machine/time.h"

namespace pcether::sim {

// What an event does: a callable run once. One that is small and trivially
// copyable (a lambda that captures a pointer or two, as the devices' do) is
// kept in place and moved as bytes; any other is kept on the heap.
class EventAction {
public:
    EventAction() = default;
    template <typename F>
        requires(!std::is_same_v<std::decay_t<F>, EventAction> && std::is_invocable_r_v<void, std::decay_t<F>&>)
    EventAction(F&& f) {  // implicit, as std::function is: schedule(at, [this] { ... })
        using Fn = std::decay_t<F>;
        if constexpr (sizeof(Fn) <= kInPlace && alignof(Fn) <= alignof(void*) && std::is_trivially_copyable_v<Fn>) {
            ::new (static_cast<void*>(storage_)) Fn(std::forward<F>(f));
            run_ = [](EventAction& a) { (*std::launder(reinterpret_cast<Fn*>(a.storage_)))(); };
        } else {
            Fn* held = new Fn(std::forward<F>(f));
            std::memcpy(storage_, &held, sizeof held);
            run_ = [](EventAction& a) { (*a.held<Fn>())(); };
            drop_ = [](EventAction& a) { delete a.held<Fn>(); };
        }
    }
    EventAction(EventAction&& other) noexcept { take(other); }
    EventAction& operator=(EventAction&& other) noexcept {
        if (this != &other) {
            reset();
            take(other);
        }
        return *this;
    }
    EventAction(const EventAction&) = delete;
    EventAction& operator=(const EventAction&) = delete;
    ~EventAction() { reset(); }

    void operator()() { run_(*this); }
    explicit operator bool() const { return run_ != nullptr; }
    void reset() {
        if (drop_) drop_(*this);
        run_ = nullptr;
        drop_ = nullptr;
    }

private:
    static constexpr std::size_t kInPlace = 2 * sizeof(void*);
    template <typename Fn>
    Fn* held() {
        Fn* p;
        std::memcpy(&p, storage_, sizeof p);
        return p;
    }
    void take(EventAction& other) {
        run_ = other.run_;
        drop_ = other.drop_;
        std::memcpy(storage_, other.storage_, kInPlace);
        other.run_ = nullptr;
        other.drop_ = nullptr;
    }

    void (*run_)(EventAction&) = nullptr;
    void (*drop_)(EventAction&) = nullptr;  // null: nothing held on the heap
    alignas(void*) unsigned char storage_[kInPlace];
};

class EventQueue {
public:
    using EventId = std::uint64_t;
    using Action = EventAction;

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
    // Moves `e` from the hole at `index` towards the root, or the leaves,
    // to where it belongs, and writes it there.
    void siftUp(std::uint32_t index, Entry e);
    void siftDown(std::uint32_t index, Entry e);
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
