// 10 Mbit/s Ethernet as every station on a segment sees it: the timing of the
// medium, and frames carried with their FCS.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/machine/time.h"
#include "sim/net/crc32.h"

namespace pcether::sim {

// Destination address through FCS, as the bits follow the start delimiter.
using FrameBytes = std::vector<std::uint8_t>;
// A frame as the segment hands it to every receiver: the bytes are shared
// and never change.
using SharedFrame = std::shared_ptr<const FrameBytes>;
// PAR0 / the first byte on the wire first.
using MacAddress = std::array<std::uint8_t, 6>;

namespace ethernet {
constexpr Nanoseconds kByteTime = 800;
constexpr Nanoseconds kInterframeGap = 9600;
constexpr Nanoseconds kSlotTime = 51200;
constexpr unsigned kPreambleBytes = 8;  // preamble and start delimiter
constexpr unsigned kJamBytes = 4;
constexpr unsigned kFcsBytes = 4;
constexpr unsigned kMaxAttempts = 16;
constexpr unsigned kBackoffLimit = 10;
constexpr std::size_t kMinFrameWithFcs = 64;

// How long the medium carries `bytes` after the preamble.
constexpr Nanoseconds wireTime(std::size_t bytes) { return (kPreambleBytes + bytes) * kByteTime; }
// A collided attempt: preamble, then the jam.
constexpr Nanoseconds kCollisionTime = (kPreambleBytes + kJamBytes) * kByteTime;

// The truncated binary exponential backoff after the n-th collision of a
// frame: 0 .. 2^min(n,10) - 1 slot times.
inline Nanoseconds backoff(Random& random, unsigned collisions) {
    unsigned k = std::min(collisions, kBackoffLimit);
    return random.below(std::uint64_t{1} << k) * kSlotTime;
}

inline void appendFcs(FrameBytes& frame) {
    std::uint32_t fcs = frameCheckSequence(frame.data(), frame.size());
    const std::size_t at = frame.size();
    frame.resize(at + kFcsBytes);
    for (unsigned i = 0; i < kFcsBytes; ++i) frame[at + i] = static_cast<std::uint8_t>(fcs >> (8 * i));
}

// The last four bytes, as a receiver takes them (least significant first).
inline std::uint32_t carriedFcs(const FrameBytes& frame) {
    if (frame.size() < kFcsBytes) return 0;
    const std::uint8_t* p = frame.data() + frame.size() - kFcsBytes;
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline bool fcsGood(const FrameBytes& frame) { return fcsIntact(frame.data(), frame.size()); }
}  // namespace ethernet

}  // namespace pcether::sim
