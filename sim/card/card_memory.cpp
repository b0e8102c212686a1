#include "sim/card/card_memory.h"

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
        prom_[2 * word + 1] = word < promHighBytes.size() ? promHighBytes[word] : bytes[word];
    }
}

std::uint8_t CardMemory::applyStuckBits(std::uint16_t address, std::uint8_t value) const {
    auto it = faults_.ramFaults.find(address);
    if (it == faults_.ramFaults.end()) return value;
    const StuckBits& s = it->second;
    return static_cast<std::uint8_t>((value & ~s.mask) | (s.value & s.mask));
}

std::vector<std::uint8_t> CardMemory::read(std::uint16_t address, std::size_t count) const {
    std::vector<std::uint8_t> out(count);
    for (std::size_t i = 0; i < count; ++i) out[i] = peek(static_cast<std::uint16_t>(address + i));
    return out;
}

void CardMemory::write(std::uint16_t address, std::span<const std::uint8_t> bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) poke(static_cast<std::uint16_t>(address + i), bytes[i]);
}

}  // namespace pcether::sim
