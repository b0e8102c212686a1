/*
 * Orders pending events and recycles the slots that hold their actions. A binary min-heap keeps
 * small entries of time and key, and the low bits of a key lead back to the slot. Cancelling goes
 * from id to slot, then to the entry, and returns the slot to the free list. The soonest entry may
 * sit in front_ instead of the heap, so a search must look at both.
 */
#include "sim/machine/event_queue.h"

#include <cassert>

namespace pcether::sim {

EventQueue::~EventQueue() {
    if (hasFront_) {
        Slot& s = slot(static_cast<std::uint32_t>(front_.key & kSlotMask));
        if (s.drop) s.drop(s.storage);
    }
    for (const Entry& e : heap_) {
        Slot& s = slot(static_cast<std::uint32_t>(e.key & kSlotMask));
        if (s.drop) s.drop(s.storage);
    }
}

EventQueue::Slot& EventQueue::grow() {
    // The second chunk starts at slot 256. Chunks are held by pointer, so slots stay put when
    // chunks_ itself reallocates.
    const auto first = static_cast<std::uint32_t>(chunks_.size() << kChunkBits);
    assert(first + (1u << kChunkBits) - 1 <= kSlotMask);
    chunks_.push_back(std::make_unique<Slot[]>(std::size_t{1} << kChunkBits));
    // Lowest number first; the last leads to what was free before.
    Slot* chunk = chunks_.back().get();
    for (std::uint32_t i = 0; i < (1u << kChunkBits); ++i) {
        chunk[i].index = first + i;
        chunk[i].nextFree = i + 1 < (1u << kChunkBits) ? &chunk[i + 1] : freeHead_;
    }
    freeHead_ = chunk;
    return *chunk;
}

void EventQueue::heapPush(const Entry e) {
    heap_.emplace_back();
    siftUp(static_cast<std::uint32_t>(heap_.size() - 1), e);
}

bool EventQueue::cancel(EventId id) {
    const auto index = static_cast<std::uint32_t>(id & kSlotMask);
    // Id 0 must be turned away here: it would match the zero key of slot 0 while that slot is not
    // pending.
    if (id == 0 || (index >> kChunkBits) >= chunks_.size()) return false;
    Slot& s = slot(index);
    if (s.key != id) return false;
    s.key = 0;
    if (hasFront_ && front_.key == id) {
        popTop();
    } else {
        // Few events are pending at a time, and cancels are rare: a scan finds it.
        std::uint32_t at = 0;
        while (heap_[at].key != id) ++at;
        removeAt(at);
    }
    release(s);
    return true;
}

void EventQueue::removeAt(std::uint32_t index) {
    const Entry last = heap_.back();
    heap_.pop_back();
    if (index < heap_.size()) {
        // The last entry fills the hole, moving up or down from it.
        if (index > 0 && last.before(heap_[(index - 1) / 2])) {
            siftUp(index, last);
        } else {
            siftDown(index, last);
        }
    }
    // While front_ is held, next_ is its time, and no change in the heap may alter it.
    if (!hasFront_) next_ = heap_.empty() ? kNever : heap_.front().at;
}

void EventQueue::siftDown(std::uint32_t index, const Entry e) {
    const auto n = static_cast<std::uint32_t>(heap_.size());
    for (;;) {
        std::uint32_t child = 2 * index + 1;
        if (child >= n) break;
        if (child + 1 < n && heap_[child + 1].before(heap_[child])) ++child;
        if (!heap_[child].before(e)) break;
        heap_[index] = heap_[child];
        index = child;
    }
    heap_[index] = e;
}

}  // namespace pcether::sim
