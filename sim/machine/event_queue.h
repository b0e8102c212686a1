// Device activity scheduled on the virtual clock.
#pragma once

#include <cstdint>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "sim/machine/time.h"

namespace pcether::sim {

// Events at the same time run in the order they were scheduled.
//
// An event's action lives in a slot that never moves while the action is
// pending or running: it is built there from the callable handed to
// schedule() and run there, so a callable of up to kInPlace bytes (a lambda
// that captures a few pointers, a vector, a std::function) costs no
// allocation and no copy. A bigger one is kept on the heap. Slots are reused,
// and the heap of pending events keeps its storage, so a steady run
// schedules without allocating.
class EventQueue {
public:
    using EventId = std::uint64_t;

    EventQueue() = default;
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;
    ~EventQueue();

    template <typename F>
        requires std::is_invocable_r_v<void, std::decay_t<F>&>
    EventId schedule(Nanoseconds at, F&& action) {
        return scheduleInOrder(at, nextOrder_++, std::forward<F>(action));
    }
    // A place among the events of one time, taken now for an event that may
    // be scheduled later: scheduleInOrder with it runs the event where one
    // scheduled now would have run. Unused, it leaves no trace.
    std::uint64_t reserveOrder() { return nextOrder_++; }
    template <typename F>
        requires std::is_invocable_r_v<void, std::decay_t<F>&>
    EventId scheduleInOrder(Nanoseconds at, std::uint64_t order, F&& action) {
        using Fn = std::decay_t<F>;
        Slot& s = freeHead_ ? *freeHead_ : grow();
        if constexpr (sizeof(Fn) <= kInPlace && alignof(Fn) <= kAlign) {
            ::new (static_cast<void*>(s.storage)) Fn(std::forward<F>(action));
            s.run = [](void* p) { (*std::launder(static_cast<Fn*>(p)))(); };
            if constexpr (std::is_trivially_destructible_v<Fn>) s.drop = nullptr;
            else s.drop = [](void* p) { std::launder(static_cast<Fn*>(p))->~Fn(); };
        } else {
            ::new (static_cast<void*>(s.storage)) Fn*(new Fn(std::forward<F>(action)));
            s.run = [](void* p) { (**std::launder(static_cast<Fn**>(p)))(); };
            s.drop = [](void* p) { delete *std::launder(static_cast<Fn**>(p)); };
        }
        freeHead_ = s.nextFree;  // only now: a callable whose copy throws leaves the slot free
        const EventId key = (order << kSlotBits) | s.index;
        s.key = key;
        push({at, key});
        return key;
    }
    // False if the event has run, is running or was cancelled.
    bool cancel(EventId id);

    std::optional<Nanoseconds> nextTime() const {
        if (empty()) return std::nullopt;
        return next_;
    }
    // The earliest event's time, or the end of time when there is none: the
    // check a port access makes to see whether anything falls inside it.
    Nanoseconds nextDue() const { return next_; }
    bool empty() const { return !hasFront_ && heap_.empty(); }
    std::size_t size() const { return heap_.size() + (hasFront_ ? 1 : 0); }

    // Takes the earliest event off the queue (it must not be empty), calls
    // `advance(its time)`, then runs it. The action may schedule and cancel
    // events; its own id no longer cancels anything.
    template <typename Advance>
    void runNext(Advance&& advance) {
        const Entry top = hasFront_ ? front_ : heap_.front();
        Slot& s = slot(static_cast<std::uint32_t>(top.key & kSlotMask));
        s.key = 0;
        popTop();
        advance(top.at);
        struct Release {
            EventQueue& q;
            Slot& s;
            ~Release() { q.release(s); }
        } release{*this, s};
        s.run(s.storage);
    }

private:
    static constexpr std::size_t kInPlace = 48;
    static constexpr std::size_t kAlign = alignof(std::max_align_t);
    // An id is the event's order number above its slot number; the heap
    // orders by time, then by id, which is by order.
    static constexpr unsigned kSlotBits = 24;
    static constexpr std::uint64_t kSlotMask = (std::uint64_t{1} << kSlotBits) - 1;
    static constexpr unsigned kChunkBits = 8;  // slots are allocated 256 at a time
    static constexpr Nanoseconds kNever = ~Nanoseconds{0};

    struct Entry {
        Nanoseconds at;
        EventId key;
        bool before(const Entry& o) const { return at != o.at ? at < o.at : key < o.key; }
    };
    struct Slot {
        void (*run)(void*) = nullptr;
        void (*drop)(void*) = nullptr;  // null: nothing to destroy
        EventId key = 0;                // 0: not pending
        Slot* nextFree = nullptr;       // while free: the slot taken after this one
        std::uint32_t index = 0;        // its number, in the ids of its events
        alignas(kAlign) unsigned char storage[kInPlace];
    };
    Slot& slot(std::uint32_t index) { return chunks_[index >> kChunkBits][index & ((1u << kChunkBits) - 1)]; }
    // Another chunk of slots, all put on the free list; returns the first.
    Slot& grow();
    // The next schedule() into the slot sets both routines anew.
    void release(Slot& s) {
        if (s.drop) s.drop(s.storage);
        s.nextFree = freeHead_;
        freeHead_ = &s;
    }

    // The earliest event is kept apart from the heap, so that the common
    // event, scheduled as the soonest and run next, never enters it, and
    // what does enter it goes out of line.
    [[gnu::always_inline]] void push(Entry e) {
        if (hasFront_) {
            if (!e.before(front_)) return heapPush(e);
            heapPush(front_);
        } else if (!heap_.empty() && !e.before(heap_.front())) {
            return heapPush(e);
        }
        front_ = e;
        hasFront_ = true;
        next_ = e.at;
    }
    // The new entry rises from the end of the heap; it is written once, where it stops.
    void heapPush(Entry e);
    // Moves `e` from the hole at `index` towards the root, or the leaves,
    // to where it belongs, and writes it there.
    void siftUp(std::uint32_t index, Entry e) {
        while (index > 0) {
            const std::uint32_t parent = (index - 1) / 2;
            if (!e.before(heap_[parent])) break;
            heap_[index] = heap_[parent];
            index = parent;
        }
        heap_[index] = e;
    }
    void popTop() {
        if (!hasFront_) return removeAt(0);
        hasFront_ = false;
        next_ = heap_.empty() ? kNever : heap_.front().at;
    }
    void removeAt(std::uint32_t index);
    void siftDown(std::uint32_t index, Entry e);

    Entry front_{};  // before every entry of the heap, when hasFront_
    bool hasFront_ = false;
    std::vector<Entry> heap_;
    std::vector<std::unique_ptr<Slot[]>> chunks_;
    Slot* freeHead_ = nullptr;  // the free slot taken next
    std::uint64_t nextOrder_ = 1;
    Nanoseconds next_ = kNever;
};

}  // namespace pcether::sim
