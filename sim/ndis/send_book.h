// The wrapper's book of the packets protocols handed down to an adapter: for
// each packet, whether the driver holds it (and since when, for whom) or
// completed it since it was last handed down. One open-addressed table keyed
// by the packet's address, so a send and its completion are one look each,
// and nothing is allocated once the table holds the packets in use. The
// packet itself is never read: a driver may complete an address the protocol
// has long freed, and the book must still say what it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "driver/platform/ndis.h"
#include "sim/machine/time.h"

namespace pcether::sim {

struct ProtocolBinding;

class SendBook {
public:
    struct Send {
        ProtocolBinding* binding = nullptr;
        Nanoseconds handedDown = 0;
        std::uint64_t serial = 0;  // order of hand-down, from 1
    };
    struct Entry {
        PNDIS_PACKET packet = nullptr;  // null: a free slot
        bool held = false;              // else completed since handed down
        Send send;
    };

    // The packet's entry, a new one (neither held nor completed) if it has
    // none. Valid until the next call that may add an entry.
    Entry& entry(PNDIS_PACKET packet) {
        Entry* e = slotFor(packet);
        if (!e || (!e->packet && !claim(e, packet))) e = addAfterGrowth(packet);
        return *e;
    }
    // The packet's entry, or null if it was never handed down (or forgotten).
    Entry* find(PNDIS_PACKET packet) {
        Entry* e = slotFor(packet);
        return e && e->packet ? e : nullptr;
    }
    const Entry* find(PNDIS_PACKET packet) const { return const_cast<SendBook*>(this)->find(packet); }

    void hold(Entry& e, const Send& send) {
        e.held = true;
        e.send = send;
        ++held_;
    }
    void release(Entry& e) {
        e.held = false;
        --held_;
    }

    // Packets the driver holds.
    std::size_t outstanding() const { return held_; }
    bool isOutstanding(PNDIS_PACKET packet) const {
        const Entry* e = find(packet);
        return e && e->held;
    }
    // Completed and not handed down since (nor forgotten).
    bool wasCompleted(PNDIS_PACKET packet) const {
        const Entry* e = find(packet);
        return e && !e->held;
    }
    // The packets the driver holds, in hand-down order.
    std::vector<std::pair<std::uint64_t, PNDIS_PACKET>> heldInOrder() const;
    // Forgets the completed packets, which a long run would otherwise pile
    // up; the held ones stay.
    void forgetCompleted();

private:
    static constexpr std::size_t kInitialSlots = 16;

    std::size_t home(PNDIS_PACKET packet) const {
        // Fibonacci hashing of the address: its low bits are alignment, the
        // high ones of the product are well mixed.
        auto key = reinterpret_cast<std::uintptr_t>(packet);
        return static_cast<std::size_t>((static_cast<std::uint64_t>(key) * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    // The packet's slot, or the free slot where it would go; null while the
    // table has no slots.
    Entry* slotFor(PNDIS_PACKET packet) {
        if (slots_.empty()) return nullptr;
        for (std::size_t i = home(packet);; i = (i + 1) & mask_) {
            Entry& e = slots_[i];
            if (e.packet == packet || !e.packet) return &e;
        }
    }
    // Takes a free slot, unless the table would be more than half full.
    bool claim(Entry* e, PNDIS_PACKET packet) {
        if (2 * (used_ + 1) > slots_.size()) return false;
        e->packet = packet;
        ++used_;
        return true;
    }
    Entry* addAfterGrowth(PNDIS_PACKET packet);
    // Lays `entries` out again over `slots` slots (a power of two).
    void rebuild(std::vector<Entry> entries, std::size_t slots);

    std::vector<Entry> slots_;  // a power of two of them, at most half used
    std::size_t mask_ = 0;      // slots - 1
    unsigned shift_ = 64;       // 64 - log2(slots)
    std::size_t used_ = 0;
    std::size_t held_ = 0;
};

}  // namespace pcether::sim
