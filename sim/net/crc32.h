// The Ethernet frame check sequence (CRC-32, IEEE polynomial, bits taken
// least significant first) and the controller's multicast hash derived from
// the same shift register.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pcether::sim {

namespace crc32_detail {
// Reflected polynomial: the register shifts right, so bit 0 meets each data
// bit first.
constexpr std::uint32_t kPolynomial = 0xEDB88320u;

constexpr std::array<std::uint32_t, 256> makeTable() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i;
        for (int bit = 0; bit < 8; ++bit) r = (r >> 1) ^ ((r & 1u) ? kPolynomial : 0u);
        table[i] = r;
    }
    return table;
}
inline constexpr std::array<std::uint32_t, 256> kTable = makeTable();
}  // namespace crc32_detail

// The shift register after `length` more bytes, no final inversion.
constexpr std::uint32_t crc32Update(std::uint32_t reg, const std::uint8_t* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) reg = (reg >> 8) ^ crc32_detail::kTable[(reg ^ data[i]) & 0xFFu];
    return reg;
}

// The FCS of a frame: initial value FFFFFFFF, inverted at the end. It goes on
// the wire least significant byte first.
constexpr std::uint32_t frameCheckSequence(const std::uint8_t* data, std::size_t length) {
    return ~crc32Update(0xFFFFFFFFu, data, length);
}

// Index 0..63 into MAR0-MAR7 for a destination address: bits 31..26 of the
// CRC register after the six address bytes (initial FFFFFFFF, no inversion).
// The reflected register holds register bit 31 in its bit 0, so the index is
// its low six bits in reverse order.
constexpr unsigned multicastHashIndex(const std::uint8_t* address) {
    std::uint32_t reg = crc32Update(0xFFFFFFFFu, address, 6);
    unsigned index = 0;
    for (int bit = 0; bit < 6; ++bit) index = (index << 1) | ((reg >> bit) & 1u);
    return index;
}

}  // namespace pcether::sim
