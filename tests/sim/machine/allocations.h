// How many times operator new has been called in this test program.
#pragma once

#include <cstddef>

namespace pcether::sim {
std::size_t allocations();
}
