#include "sim/net/crc32.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace pcether::sim::crc32_detail {

std::uint32_t sliced(std::uint32_t reg, const std::uint8_t* p, std::size_t n) {
    const auto& t = kTables;
    for (; n >= 8; n -= 8, p += 8) {
        std::uint32_t lo = reg ^ (std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                  std::uint32_t{p[3]} << 24);
        reg = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][p[4]] ^
              t[2][p[5]] ^ t[1][p[6]] ^ t[0][p[7]];
    }
    return bytewise(reg, p, n);
}

#if defined(__x86_64__)
namespace {

// x^n mod P for the polynomial in its usual bit order.
constexpr std::uint32_t xPowerMod(unsigned n) {
    std::uint32_t r = 1;
    for (unsigned i = 0; i < n; ++i) r = (r & 0x80000000u) ? (r << 1) ^ 0x04C11DB7u : r << 1;
    return r;
}
constexpr std::uint32_t reflect(std::uint32_t v) {
    std::uint32_t r = 0;
    for (int i = 0; i < 32; ++i) r |= ((v >> i) & 1u) << (31 - i);
    return r;
}
// The multiplier that moves a 64-bit lane of the reflected register forward
// by n bits (33 bits wide).
constexpr std::uint64_t foldConstant(unsigned n) { return std::uint64_t{reflect(xPowerMod(n))} << 1; }

constexpr std::uint64_t kFold4Low = foldConstant(4 * 128 + 32), kFold4High = foldConstant(4 * 128 - 32);
constexpr std::uint64_t kFold1Low = foldConstant(128 + 32), kFold1High = foldConstant(128 - 32);
constexpr std::uint64_t kFold64 = foldConstant(64);
// Barrett reduction: the polynomial with its x^32 term, and x^64 divided by
// it, both bit-reflected.
constexpr std::uint64_t kPolynomial33 = (std::uint64_t{kPolynomial} << 1) | 1;
constexpr std::uint64_t barrettQuotient() {
    std::uint64_t remainder = std::uint64_t{1} << 32;  // the top 33 bits of x^64
    std::uint64_t quotient = 0;
    for (int bit = 32; bit >= 0; --bit) {
        if (remainder & (std::uint64_t{1} << 32)) {
            remainder ^= 0x104C11DB7u;
            quotient |= std::uint64_t{1} << bit;
        }
        remainder <<= 1;
    }
    std::uint64_t reflected = 0;
    for (int i = 0; i < 33; ++i) reflected |= ((quotient >> i) & 1u) << (32 - i);
    return reflected;
}
constexpr std::uint64_t kQuotient = barrettQuotient();
static_assert(kQuotient == 0x1F7011641u);

__attribute__((target("pclmul,sse4.1"))) inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}

inline __m128i load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// The register that one lane is congruent to: the lane folded to 64 bits,
// then to 32, then reduced.
__attribute__((target("pclmul,sse4.1"))) inline std::uint32_t reduce(__m128i x) {
    const __m128i k1 = _mm_set_epi64x(static_cast<long long>(kFold1High), static_cast<long long>(kFold1Low));
    const __m128i k64 = _mm_set_epi64x(0, static_cast<long long>(kFold64));
    const __m128i barrett = _mm_set_epi64x(static_cast<long long>(kQuotient), static_cast<long long>(kPolynomial33));
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
    x = _mm_xor_si128(_mm_clmulepi64_si128(x, k1, 0x10), _mm_srli_si128(x, 8));
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), k64, 0x00), _mm_srli_si128(x, 4));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
    return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

// The first two lanes of the bytes (32 or more, or 17 or more off a multiple
// of 16) with the register taken in,
// as if 16 - n % 16 zeros went ahead of them: zeros ahead of the bytes leave
// a register of 0 as it is, so every later lane is whole and no tail is left.
// `p` and `n` move past the bytes taken.
__attribute__((target("pclmul,sse4.1"))) inline void firstLanes(std::uint32_t reg, const std::uint8_t*& p,
                                                               std::size_t& n, __m128i& a, __m128i& b) {
    const std::size_t odd = n % 16;
    if (odd == 0) {
        a = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
        b = load(p + 16);
        p += 32;
        n -= 32;
        return;
    }
    // The zeros, then the first 16 + odd bytes (two overlapping copies of 16).
    alignas(16) std::uint8_t head[32] = {};
    _mm_storeu_si128(reinterpret_cast<__m128i*>(head + 16 - odd), load(p));
    _mm_store_si128(reinterpret_cast<__m128i*>(head + 16), load(p + odd));
    std::uint32_t first;
    std::memcpy(&first, head + 16 - odd, 4);
    first ^= reg;
    std::memcpy(head + 16 - odd, &first, 4);
    a = _mm_load_si128(reinterpret_cast<const __m128i*>(head));
    b = _mm_load_si128(reinterpret_cast<const __m128i*>(head + 16));
    p += 16 + odd;
    n -= 16 + odd;
}

// Folds 64 bytes at a time into four 128-bit lanes, then into one, which is
// congruent to everything before it and reduced.
__attribute__((target("pclmul,sse4.1"))) std::uint32_t folded(std::uint32_t reg, const std::uint8_t* p,
                                                              std::size_t n) {
    __m128i x0, x1;
    firstLanes(reg, p, n, x0, x1);
    __m128i x2 = load(p), x3 = load(p + 16);
    p += 32;
    n -= 32;
    const __m128i k4 = _mm_set_epi64x(static_cast<long long>(kFold4High), static_cast<long long>(kFold4Low));
    for (; n >= 64; n -= 64, p += 64) {
        x0 = fold(x0, k4, load(p));
        x1 = fold(x1, k4, load(p + 16));
        x2 = fold(x2, k4, load(p + 32));
        x3 = fold(x3, k4, load(p + 48));
    }
    const __m128i k1 = _mm_set_epi64x(static_cast<long long>(kFold1High), static_cast<long long>(kFold1Low));
    __m128i x = fold(fold(fold(x0, k1, x1), k1, x2), k1, x3);
    for (; n >= 16; n -= 16, p += 16) x = fold(x, k1, load(p));
    return reduce(x);
}

// 16 to 63 bytes: one lane, folded 16 bytes at a time (a minimum frame's
// 60 bytes take three folds and a reduction in place of seven table steps).
__attribute__((target("pclmul,sse4.1"))) std::uint32_t foldedShort(std::uint32_t reg, const std::uint8_t* p,
                                                                   std::size_t n) {
    const __m128i k1 = _mm_set_epi64x(static_cast<long long>(kFold1High), static_cast<long long>(kFold1Low));
    if (n == 16) return reduce(_mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(reg))));
    __m128i x, next;
    firstLanes(reg, p, n, x, next);
    x = fold(x, k1, next);
    for (; n >= 16; n -= 16, p += 16) x = fold(x, k1, load(p));
    return reduce(x);
}

bool hasCarrylessMultiply() {
    static const bool has = __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
    return has;
}

}  // namespace
#endif

std::uint32_t fast(std::uint32_t reg, const std::uint8_t* data, std::size_t length) {
#if defined(__x86_64__)
    if (length >= 16 && hasCarrylessMultiply())
        return length >= 64 ? folded(reg, data, length) : foldedShort(reg, data, length);
#endif
    return sliced(reg, data, length);
}

}  // namespace pcether::sim::crc32_detail
