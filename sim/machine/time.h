// Virtual time of the simulated PC, in nanoseconds since power-up.
#pragma once

#include <cstdint>

namespace pcether::sim {

using Nanoseconds = std::uint64_t;

constexpr Nanoseconds nanoseconds(std::uint64_t n) { return n; }
constexpr Nanoseconds microseconds(std::uint64_t n) { return n * 1000; }
constexpr Nanoseconds milliseconds(std::uint64_t n) { return n * 1000 * 1000; }

}  // namespace pcether::sim
