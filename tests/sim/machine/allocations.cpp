// operator new, counted (see allocations.h).
#include "tests/sim/machine/allocations.h"

#include <cstdlib>
#include <new>

namespace {
std::size_t count = 0;
}

std::size_t pcether::sim::allocations() { return count; }

// The default array new calls this one, so arrays are counted too.
void* operator new(std::size_t n) {
    ++count;
    // malloc(0) may return null, which would pass for failure here, so zero bytes become one.
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
