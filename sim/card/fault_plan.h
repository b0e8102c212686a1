// Faults a test or scenario injects into a card on purpose. The card's
// devices consult it on every access; a default plan is a sound card.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>

namespace pcether::sim {

// Bits of a RAM cell that do not hold what is written: the bits in `mask`
// always read as the corresponding bits of `value`.
struct StuckBits {
    std::uint8_t mask = 0;
    std::uint8_t value = 0;
};

// Replacements for bytes of a stored frame's 4-byte ring header (status,
// next page, byte count low, byte count high). The frame itself and CURR are
// stored as usual; only what the host reads back in the header is wrong.
struct HeaderCorruption {
    std::optional<std::uint8_t> status;
    std::optional<std::uint8_t> nextPage;
    std::optional<std::uint8_t> countLow;
    std::optional<std::uint8_t> countHigh;
};

// A card whose reports come from a byte script (a fuzzer's input) rather
// than from its own state. While `on`, every read of ISR, TSR, NCR, CURR and
// the tally counters, and every ring header the receiver stores, takes the
// next byte in turn (CURR as a page inside the ring, as the chip only ever
// holds one there); with the bytes used up the card is quiet: ISR shows no
// cause (only RDC and RST, which end operations the host waits for), the
// interrupt line stays low, and the other values are the card's own.
// While on and not used up the line is high whenever IMR unmasks anything.
// Loaded and ended through the fault plan, which keeps count of it.
struct ScriptedSource {
    bool on() const { return on_; }
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
    std::size_t used = 0;
    // ISR reads while on, whether scripted or quiet, and what runs once they
    // pass `readLimit` (0: no limit): a driver that keeps reading ISR from a
    // quiet card does not end its loop.
    std::uint64_t isrReads = 0;
    std::uint64_t readLimit = 0;
    std::function<void()> onReadLimit;

    bool quiet() const { return used >= size; }
    std::optional<std::uint8_t> next() {
        if (!on_ || used >= size) return std::nullopt;
        return bytes[used++];
    }

private:
    friend struct FaultPlan;
    bool on_ = false;
};

struct FaultPlan {
    // The card is absent or was removed: every port reads 0xFF, writes are
    // ignored, the interrupt line stays low.
    bool removed() const { return (active_ & kRemoved) != 0; }
    void setRemoved(bool on) { mark(kRemoved, on); }
    // A remote DMA whose address never moves: commands are taken, but no data
    // moves, CRDA stays at RSAR and RDC never comes.
    bool remoteDmaStuck = false;
    // RAM cells by card address.
    std::map<std::uint16_t, StuckBits> ramFaults;
    // The EEPROM takes commands but never programs a word.
    bool eepromWontProgram = false;
    // The EEPROM's ready/busy output never shows ready (DO stays 0 after CS rises).
    bool eepromNeverReady = false;
    // A controller slow to show its reset state: the next n reads of ISR made
    // while RST is set show it clear. Counts down as those reads are made.
    int rstHeldForReads() const { return rstHeldForReads_; }
    void holdRstForReads(int reads) {
        rstHeldForReads_ = reads;
        mark(kRstHeld, reads > 0);
    }

    // Receive faults name frames by their index in the card's frame record
    // (0 for the first frame that reached the card from the cable).
    // The byte-count defect: the stored count's high byte is written equal
    // to its low byte. On the frames named here, and on each stored frame
    // with this probability (drawn from the machine's seeded source).
    std::set<std::size_t> byteCountDefectFrames;
    double byteCountDefectRate = 0.0;
    std::map<std::size_t, HeaderCorruption> corruptHeaders;

    ScriptedSource script;
    void loadScript(const std::uint8_t* data, std::size_t n) {
        script.bytes = data;
        script.size = n;
        script.used = 0;
        script.on_ = true;
        mark(kScripted, true);
    }
    void endScript() {
        script.on_ = false;
        mark(kScripted, false);
    }

    // None of removal, a byte script or RST held back is in play, so a
    // register reads as it holds: one load, as every register read asks it.
    bool registersPlain() const { return active_ == 0; }
    // Called as any of them comes or goes. A copy has none, and a plan
    // assigned to keeps its own (its owner then looks at it again).
    void onChange(void (*changed)(void* context), void* context) {
        listener_.changed = changed;
        listener_.context = context;
    }

private:
    enum : std::uint8_t { kRemoved = 1, kScripted = 2, kRstHeld = 4 };
    void mark(std::uint8_t bit, bool on) {
        active_ = static_cast<std::uint8_t>(on ? active_ | bit : active_ & ~bit);
        if (listener_.changed) listener_.changed(listener_.context);
    }
    struct Listener {
        void (*changed)(void*) = nullptr;
        void* context = nullptr;
        Listener() = default;
        Listener(const Listener&) {}
        Listener& operator=(const Listener&) { return *this; }
    };
    Listener listener_;
    int rstHeldForReads_ = 0;
    std::uint8_t active_ = 0;
};

}  // namespace pcether::sim
