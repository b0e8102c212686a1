/*
 * Fills the station PROM and moves the bytes that the header's inline copies leave over. Both run
 * loops cut a request where the address region changes, handle that piece and go on from the next
 * address. Writes store bytes unaltered, and stuck bits are laid over them only on reading, so the
 * fault plan, held by reference, must outlive this object.
 */
#include "sim/card/card_memory.h"

#include <algorithm>
#include <cstring>

namespace pcether::sim {

CardMemory::CardMemory(const MacAddress& stationAddress, const FaultPlan& faults,
                       std::span<const std::uint8_t> promHighBytes)
    : faults_(faults) {
    std::array<std::uint8_t, kPromSize / 2> bytes{};
    for (std::size_t i = 0; i < stationAddress.size(); ++i) bytes[i] = stationAddress[i];
    bytes[14] = kPromSignature;
    bytes[15] = kPromSignature;
    for (std::size_t word = 0; word < bytes.size(); ++word) {
        prom_[2 * word] = bytes[word];
        // Entries of promHighBytes past the 16th are ignored.
        prom_[2 * word + 1] = word < promHighBytes.size() ? promHighBytes[word] : bytes[word];
    }
}

std::uint8_t CardMemory::applyStuckBits(std::uint16_t address, std::uint8_t value) const {
    auto it = faults_.ramFaults.find(address);
    if (it == faults_.ramFaults.end()) return value;
    const StuckBits& s = it->second;
    // With value 5A, mask 0F and stuck value 03 this gives 50 | 03 = 53.
    return static_cast<std::uint8_t>((value & ~s.mask) | (s.value & s.mask));
}

void CardMemory::readRuns(std::uint16_t address, std::uint8_t* out, std::size_t count) const {
    while (count > 0) {
        std::size_t run;
        if (isRam(address)) {
            // Four bytes from 7FFE give a run of 2 here, then 2 bytes of FF from 8000.
            run = std::min<std::size_t>(count, kRamStart + kRamSize - address);
            std::memcpy(out, &ram_[address - kRamStart], run);
            // Visits just the faulty addresses inside the run, patching the copy in out and
            // leaving ram_ as stored.
            for (auto it = faults_.ramFaults.lower_bound(address);
                 it != faults_.ramFaults.end() && it->first < address + run; ++it)
                out[it->first - address] = applyStuckBits(it->first, out[it->first - address]);
        } else if (address < kPromStart + kPromSize) {
            run = std::min<std::size_t>(count, kPromStart + kPromSize - address);
            std::memcpy(out, &prom_[address], run);
        } else {
            std::size_t end = address < kRamStart ? kRamStart : 0x10000;
            run = std::min<std::size_t>(count, end - address);
            std::memset(out, 0xFF, run);
        }
        out += run;
        count -= run;
        // The cast wraps FFFF + 1 to 0000, so a long read carries on into the PROM.
        address = static_cast<std::uint16_t>(address + run);
    }
}

void CardMemory::writeRuns(std::uint16_t address, const std::uint8_t* in, std::size_t count) {
    while (count > 0) {
        std::size_t run;
        if (isRam(address)) {
            run = std::min<std::size_t>(count, kRamStart + kRamSize - address);
            std::memcpy(&ram_[address - kRamStart], in, run);
        } else {
            // PROM addresses land here too, so one skip covers everything below RAM.
            std::size_t end = address < kRamStart ? kRamStart : 0x10000;
            run = std::min<std::size_t>(count, end - address);  // lost
        }
        in += run;
        count -= run;
        address = static_cast<std::uint16_t>(address + run);
    }
}

std::vector<std::uint8_t> CardMemory::read(std::uint16_t address, std::size_t count) const {
    std::vector<std::uint8_t> out(count);
    read(address, out.data(), count);
    return out;
}

}  // namespace pcether::sim
