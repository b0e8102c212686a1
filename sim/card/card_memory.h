// What the controller sees of card memory, by 16-bit card address: the
// station PROM at 0000-001F, 16 KB of buffer RAM at 4000-7FFF, and nothing
// elsewhere (reads FF, writes are lost). Remote DMA and the receiver's local
// DMA both go through here.
//
// The PROM holds 16 bytes, each in the low half of a 16-bit word so that a
// word-wide read of card address 2i returns byte i in its low byte:
//   bytes 0-5   the station address
//   bytes 6-13  00
//   bytes 14-15 57 57, the board-type signature
// The high half of each word repeats the byte unless the card description
// gives other high bytes.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "sim/card/card_description.h"
#include "sim/card/fault_plan.h"

namespace pcether::sim {

class CardMemory {
public:
    static constexpr std::uint16_t kPromStart = 0x0000;
    static constexpr std::uint16_t kPromSize = 0x0020;
    static constexpr std::uint16_t kRamStart = 0x4000;
    static constexpr std::uint16_t kRamSize = 0x4000;
    static constexpr std::uint8_t kPromSignature = 0x57;

    CardMemory(const MacAddress& stationAddress, const FaultPlan& faults,
               std::span<const std::uint8_t> promHighBytes = {});

    // One byte as the controller reads it: stuck RAM bits show their stuck
    // value; unmapped addresses read FF.
    std::uint8_t peek(std::uint16_t address) const {
        if (isRam(address)) {
            std::uint8_t v = ram_[address - kRamStart];
            return faults_.ramFaults.empty() ? v : applyStuckBits(address, v);
        }
        if (address < kPromStart + kPromSize) return prom_[address];
        return 0xFF;
    }
    // One byte as the controller writes it: only RAM takes it.
    void poke(std::uint16_t address, std::uint8_t value) {
        if (isRam(address)) ram_[address - kRamStart] = value;
    }

    // The word at an even RAM address as stored, the even byte low: as two
    // peeks give it where no stuck bit is.
    std::uint16_t storedWord(std::uint16_t even) const {
        static_assert(std::endian::native == std::endian::little);
        std::uint16_t word;
        std::memcpy(&word, &ram_[even - kRamStart], sizeof word);
        return word;
    }
    // The `count` bytes from `address` on as stored, when all of them are
    // RAM (null otherwise): what poke takes, and, with no stuck bit
    // anywhere (plainBytes), what peek gives.
    std::uint8_t* ramBytes(std::uint16_t address, std::size_t count) {
        return allRam(address, count) ? &ram_[address - kRamStart] : nullptr;
    }
    // The bytes from a RAM address on as stored, unchecked: for callers that
    // have bounded the run themselves.
    std::uint8_t* storedBytes(std::uint16_t ramAddress) { return ram_.data() + (ramAddress - kRamStart); }
    const std::uint8_t* plainBytes(std::uint16_t address, std::size_t count) const {
        return faults_.ramFaults.empty() && allRam(address, count) ? &ram_[address - kRamStart] : nullptr;
    }

    // `count` bytes from `address` on, each as peek gives it (or taken as
    // poke takes it); the address wraps at 16 bits like the controller's.
    // They move a run at a time between the ends of RAM and PROM.
    void read(std::uint16_t address, std::uint8_t* out, std::size_t count) const {
        // Mostly one run of RAM with no stuck bit: copied here, as writes are.
        if (const std::uint8_t* run = plainBytes(address, count)) [[likely]] {
            std::memcpy(out, run, count);
            return;
        }
        readRuns(address, out, count);
    }
    void write(std::uint16_t address, const std::uint8_t* in, std::size_t count) {
        // Mostly one run inside RAM: copied here, without the run loop.
        if (allRam(address, count)) [[likely]] {
            std::memcpy(&ram_[address - kRamStart], in, count);
            return;
        }
        writeRuns(address, in, count);
    }
    std::vector<std::uint8_t> read(std::uint16_t address, std::size_t count) const;
    void write(std::uint16_t address, std::span<const std::uint8_t> bytes) {
        write(address, bytes.data(), bytes.size());
    }

    // The RAM as stored, without stuck bits: for snapshots.
    const std::array<std::uint8_t, kRamSize>& ram() const { return ram_; }
    void setRam(const std::array<std::uint8_t, kRamSize>& ram) { ram_ = ram; }

    static constexpr bool isRam(std::uint16_t address) {
        return address >= kRamStart && address < kRamStart + kRamSize;
    }
    static constexpr bool allRam(std::uint16_t address, std::size_t count) {
        return isRam(address) && count <= std::size_t{kRamStart} + kRamSize - address;
    }

private:
    std::uint8_t applyStuckBits(std::uint16_t address, std::uint8_t value) const;
    // read() with stuck bits, or across the ends of RAM and PROM, a run at a time.
    [[gnu::noinline]] void readRuns(std::uint16_t address, std::uint8_t* out, std::size_t count) const;
    // write() across the ends of RAM, a run at a time.
    [[gnu::noinline]] void writeRuns(std::uint16_t address, const std::uint8_t* in, std::size_t count);

    const FaultPlan& faults_;
    std::array<std::uint8_t, kPromSize> prom_{};  // by card address
    std::array<std::uint8_t, kRamSize> ram_{};
};

}  // namespace pcether::sim
