#include "sim/machine/event_queue.h"

#include <cassert>

namespace pcether::sim {

EventQueue::EventId EventQueue::schedule(Nanoseconds at, Action action) {
    std::uint32_t slot;
    if (!freeSlots_.empty()) {
        slot = freeSlots_.back();
        freeSlots_.pop_back();
    } else {
        slot = static_cast<std::uint32_t>(slots_.size());
        assert(slot <= kSlotMask);
        slots_.emplace_back();
    }
    const std::uint64_t order = nextOrder_++;
    Slot& s = slots_[slot];
    s.action = std::move(action);
    s.order = order;
    // The new entry rises from the end of the heap; it is written once, where it stops.
    heap_.emplace_back();
    siftUp(static_cast<std::uint32_t>(heap_.size() - 1), {at, order, slot});
    if (at < next_) next_ = at;
    return (order << kSlotBits) | slot;
}

bool EventQueue::cancel(EventId id) {
    const auto slot = static_cast<std::uint32_t>(id & kSlotMask);
    if (slot >= slots_.size() || slots_[slot].order == 0 || slots_[slot].order != (id >> kSlotBits)) return false;
    removeAt(slots_[slot].heapIndex);
    refresh();
    return true;
}

EventQueue::Action EventQueue::popNext(Nanoseconds& at) {
    assert(!heap_.empty());
    const Entry top = heap_.front();
    at = top.at;
    Action action = std::move(slots_[top.slot].action);
    removeAt(0);
    refresh();
    return action;
}

void EventQueue::removeAt(std::uint32_t index) {
    const std::uint32_t slot = heap_[index].slot;
    Slot& s = slots_[slot];
    s.action.reset();
    s.order = 0;
    freeSlots_.push_back(slot);
    const Entry last = heap_.back();
    heap_.pop_back();
    if (index == heap_.size()) return;
    // The last entry fills the hole, moving up or down from it.
    if (index > 0 && last.before(heap_[(index - 1) / 2])) siftUp(index, last);
    else siftDown(index, last);
}

void EventQueue::siftUp(std::uint32_t index, const Entry e) {
    while (index > 0) {
        const std::uint32_t parent = (index - 1) / 2;
        if (!e.before(heap_[parent])) break;
        place(index, heap_[parent]);
        index = parent;
    }
    place(index, e);
}

void EventQueue::siftDown(std::uint32_t index, const Entry e) {
    const auto n = static_cast<std::uint32_t>(heap_.size());
    for (;;) {
        std::uint32_t child = 2 * index + 1;
        if (child >= n) break;
        if (child + 1 < n && heap_[child + 1].before(heap_[child])) ++child;
        if (!heap_[child].before(e)) break;
        place(index, heap_[child]);
        index = child;
    }
    place(index, e);
}

}  // namespace pcether::sim
