/*
 * Moves the entries to a new slot array when the table must grow or drop completed packets, and
 * lists the held ones by serial. Both changes copy the entries to keep and pass them to one
 * rebuild, so entry pointers taken earlier do not survive.
 */
#include "sim/ndis/send_book.h"

#include <algorithm>
#include <bit>

namespace pcether::sim {

SendBook::Entry* SendBook::addAfterGrowth(PNDIS_PACKET packet) {
    std::vector<Entry> entries;
    entries.reserve(used_);
    for (const Entry& e : slots_) {
        if (e.packet) entries.push_back(e);
    }
    // A 16-slot table refuses its ninth packet and doubles to 32, so the claim below succeeds; an
    // empty table starts at 16.
    rebuild(std::move(entries), std::max(kInitialSlots, 2 * slots_.size()));
    Entry* e = slotFor(packet);
    claim(e, packet);
    return e;
}

void SendBook::rebuild(std::vector<Entry> entries, std::size_t slots) {
    slots_.assign(slots, Entry{});
    mask_ = slots - 1;
    shift_ = 64 - static_cast<unsigned>(std::countr_zero(slots));
    used_ = 0;
    held_ = 0;
    for (const Entry& e : entries) {
        Entry* slot = slotFor(e.packet);
        *slot = e;
        ++used_;
        held_ += e.held;
    }
}

std::vector<std::pair<std::uint64_t, PNDIS_PACKET>> SendBook::heldInOrder() const {
    std::vector<std::pair<std::uint64_t, PNDIS_PACKET>> held;
    held.reserve(held_);
    for (const Entry& e : slots_) {
        if (e.packet && e.held) held.emplace_back(e.send.serial, e.packet);
    }
    std::sort(held.begin(), held.end());
    return held;
}

void SendBook::forgetCompleted() {
    if (used_ == held_) return;
    // Five held packets give bit_ceil(20), 32 slots.
    std::vector<Entry> entries;
    entries.reserve(held_);
    for (const Entry& e : slots_) {
        if (e.packet && e.held) entries.push_back(e);
    }
    // Shrunk back after a burst, with room for as many again.
    rebuild(std::move(entries), std::max(kInitialSlots, std::bit_ceil(4 * held_)));
}

}  // namespace pcether::sim
