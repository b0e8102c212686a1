// The Ethernet frame check sequence (CRC-32, IEEE polynomial, bits taken
// least significant first) and the controller's multicast hash derived from
// the same shift register.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace pcether::sim {

namespace crc32_detail {
// Reflected polynomial: the register shifts right, so bit 0 meets each data
// bit first.
constexpr std::uint32_t kPolynomial = 0xEDB88320u;

// Tables for eight bytes at a time: kTables[0] is the classic byte table,
// kTables[k][i] the register after byte i followed by k zero bytes.
constexpr std::array<std::array<std::uint32_t, 256>, 8> makeTables() {
    std::array<std::array<std::uint32_t, 256>, 8> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t r = i;
        for (int bit = 0; bit < 8; ++bit) r = (r >> 1) ^ ((r & 1u) ? kPolynomial : 0u);
        t[0][i] = r;
    }
    for (std::size_t k = 1; k < 8; ++k)
        for (std::uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
    return t;
}
inline constexpr std::array<std::array<std::uint32_t, 256>, 8> kTables = makeTables();
inline constexpr const std::array<std::uint32_t, 256>& kTable = kTables[0];

// One byte at a time: the reference the faster paths must agree with.
constexpr std::uint32_t bytewise(std::uint32_t reg, const std::uint8_t* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) reg = (reg >> 8) ^ kTable[(reg ^ data[i]) & 0xFFu];
    return reg;
}
// Eight bytes a step through kTables; no alignment needed.
std::uint32_t sliced(std::uint32_t reg, const std::uint8_t* data, std::size_t length);
// Carry-less multiply folding, 128 bits a multiply; 256 bits a multiply
// from 256 bytes on. Only where the processor has the instructions
// (pathsHere); shorter than 16 bytes they take the sliced path.
std::uint32_t viaLanes(std::uint32_t reg, const std::uint8_t* data, std::size_t length);
std::uint32_t viaWideLanes(std::uint32_t reg, const std::uint8_t* data, std::size_t length);

struct Path {
    using Run = std::uint32_t (*)(std::uint32_t reg, const std::uint8_t* data, std::size_t length);
    const char* name;
    Run run;
    bool (*available)();
};
// The paths this processor can take, fastest first; the sliced one always.
std::vector<Path> pathsHere();

// The fastest of them, chosen on the first call.
std::uint32_t fast(std::uint32_t reg, const std::uint8_t* data, std::size_t length);
}  // namespace crc32_detail

// The shift register after `length` more bytes, no final inversion.
constexpr std::uint32_t crc32Update(std::uint32_t reg, const std::uint8_t* data, std::size_t length) {
    if (std::is_constant_evaluated()) return crc32_detail::bytewise(reg, data, length);
    return crc32_detail::fast(reg, data, length);
}

// The FCS of a frame: initial value FFFFFFFF, inverted at the end. It goes on
// the wire least significant byte first.
constexpr std::uint32_t frameCheckSequence(const std::uint8_t* data, std::size_t length) {
    return ~crc32Update(0xFFFFFFFFu, data, length);
}

// What the register holds after a frame and its own FCS, whatever the frame:
// a receiver checks the FCS in the same pass as the frame, with no compare of
// the last four bytes and over a length the wide path takes whole.
inline constexpr std::uint32_t kFcsResidue = 0xDEBB20E3u;

// Whether the last four of `length` bytes are the FCS of those before them.
constexpr bool fcsIntact(const std::uint8_t* frameWithFcs, std::size_t length) {
    return length >= 4 && crc32Update(0xFFFFFFFFu, frameWithFcs, length) == kFcsResidue;
}

// Index 0..63 into MAR0-MAR7 for a destination address: bits 31..26 of the
// CRC register after the six address bytes (initial FFFFFFFF, no inversion).
// The reflected register holds register bit 31 in its bit 0, so the index is
// its low six bits in reverse order.
constexpr unsigned multicastHashIndex(const std::uint8_t* address) {
    std::uint32_t reg = crc32_detail::bytewise(0xFFFFFFFFu, address, 6);
    unsigned index = 0;
    for (int bit = 0; bit < 6; ++bit) index = (index << 1) | ((reg >> bit) & 1u);
    return index;
}

}  // namespace pcether::sim
