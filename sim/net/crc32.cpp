#include "sim/net/crc32.h"

#include <atomic>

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

// The 128-bit path in AVX's encoding (three operands, loads folded into the
// xors); the 256-bit one where the processor multiplies two lanes at once.
#define PCETHER_CRC_LANE_TARGET __attribute__((target("pclmul,avx")))
#define PCETHER_CRC_WIDE_TARGET __attribute__((target("vpclmulqdq,pclmul,avx2")))

PCETHER_CRC_LANE_TARGET inline __m128i fold(__m128i x, __m128i k, __m128i next) {
    __m128i low = _mm_clmulepi64_si128(x, k, 0x00);
    __m128i high = _mm_clmulepi64_si128(x, k, 0x11);
    return _mm_xor_si128(_mm_xor_si128(low, high), next);
}
// The pair of multipliers that folds a lane `bits` forward onto a later one.
template <unsigned bits>
PCETHER_CRC_LANE_TARGET inline __m128i foldConstants() {
    constexpr std::uint64_t low = foldConstant(bits + 32), high = foldConstant(bits - 32);
    return _mm_set_epi64x(static_cast<long long>(high), static_cast<long long>(low));
}

PCETHER_CRC_LANE_TARGET inline __m128i load(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// The register that one lane is congruent to: the lane folded to 64 bits,
// then to 32, then reduced.
PCETHER_CRC_LANE_TARGET inline std::uint32_t reduce(__m128i x) {
    const __m128i k1 = foldConstants<128>();
    const __m128i k64 = _mm_set_epi64x(0, static_cast<long long>(kFold64));
    const __m128i barrett = _mm_set_epi64x(static_cast<long long>(kQuotient), static_cast<long long>(kPolynomial33));
    const __m128i low32 = _mm_set_epi32(0, 0, 0, -1);
    x = _mm_xor_si128(_mm_clmulepi64_si128(x, k1, 0x10), _mm_srli_si128(x, 8));
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, low32), k64, 0x00), _mm_srli_si128(x, 4));
    __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, low32), barrett, 0x10);
    t = _mm_clmulepi64_si128(_mm_and_si128(t, low32), barrett, 0x00);
    return static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
}

// Shuffle controls that move the first k bytes of a lane to its top, zeros
// below them: the sixteen bytes from kRaise + k.
alignas(32) constexpr std::uint8_t kRaise[32] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80,
                                                 0x80, 0x80, 0x80, 0x80, 0x80, 0,    1,    2,    3,    4,    5,
                                                 6,    7,    8,    9,    10,   11,   12,   13,   14,   15};

// The first two lanes of the bytes (32 or more, or 17 or more off a multiple
// of 16) with the register taken in, as if 16 - n % 16 zeros went ahead of
// them: zeros ahead of the bytes leave a register of 0 as it is, so every
// later lane is whole and no tail is left. `p` and `n` move past the bytes
// taken.
PCETHER_CRC_LANE_TARGET inline void firstLanes(std::uint32_t reg, const std::uint8_t*& p, std::size_t& n,
                                               __m128i& a, __m128i& b) {
    const std::size_t odd = n % 16;
    const __m128i first = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(reg)));
    if (odd == 0) {
        a = first;
        b = load(p + 16);
        p += 32;
        n -= 32;
        return;
    }
    a = _mm_shuffle_epi8(first, load(kRaise + odd));
    b = load(p + odd);
    // Fewer than four bytes in the first lane: the rest of the register
    // meets the second.
    if (odd < 4) b = _mm_xor_si128(b, _mm_cvtsi32_si128(static_cast<int>(reg >> (8 * odd))));
    p += 16 + odd;
    n -= 16 + odd;
}

// Where steps of `step` bytes from `p` stop short of `end`.
template <std::size_t step>
inline const std::uint8_t* upTo(const std::uint8_t* p, const std::uint8_t* end) {
    return p + (static_cast<std::size_t>(end - p) & ~(step - 1));
}

// 16 bytes or more, one 128-bit multiply at a time: 64 bytes a step into
// four lanes, then one lane 16 bytes a step, then reduced.
PCETHER_CRC_LANE_TARGET std::uint32_t lanes(std::uint32_t reg, const std::uint8_t* p, std::size_t n) {
    const __m128i k1 = foldConstants<128>();
    if (n == 16) return reduce(_mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(reg))));
    __m128i x, next;
    firstLanes(reg, p, n, x, next);
    const std::uint8_t* const end = p + n;  // whole lanes from here on
    if (n >= 32) {
        __m128i x1 = next, x2 = load(p), x3 = load(p + 16);
        p += 32;
        const __m128i k4 = foldConstants<4 * 128>();
        for (const std::uint8_t* const stop = upTo<64>(p, end); p != stop; p += 64) {
            x = fold(x, k4, load(p));
            x1 = fold(x1, k4, load(p + 16));
            x2 = fold(x2, k4, load(p + 32));
            x3 = fold(x3, k4, load(p + 48));
        }
        // Each lane straight onto the last: the multiplies run side by side.
        x = fold(x, foldConstants<3 * 128>(), fold(x1, foldConstants<2 * 128>(), fold(x2, k1, x3)));
    } else {
        x = fold(x, k1, next);
    }
    for (; p != end; p += 16) x = fold(x, k1, load(p));
    return reduce(x);
}

PCETHER_CRC_WIDE_TARGET inline __m256i fold(__m256i x, __m256i k, __m256i next) {
    __m256i low = _mm256_clmulepi64_epi128(x, k, 0x00);
    __m256i high = _mm256_clmulepi64_epi128(x, k, 0x11);
    return _mm256_xor_si256(_mm256_xor_si256(low, high), next);
}
PCETHER_CRC_WIDE_TARGET inline __m256i load256(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Where 256-bit carry-less multiplies pay: below it the lanes' path.
constexpr std::size_t kWideFrom = 256;

// 256 bytes or more, two 128-bit lanes a multiply: 128 bytes a step into
// four pairs of lanes, folded to one pair 32 bytes a step, then to one lane.
PCETHER_CRC_WIDE_TARGET std::uint32_t wideLanes(std::uint32_t reg, const std::uint8_t* p, std::size_t n) {
    if (n < kWideFrom) return lanes(reg, p, n);
    __m128i a, b;
    firstLanes(reg, p, n, a, b);
    const std::uint8_t* const end = p + n;  // whole lanes from here on
    __m256i y0 = _mm256_set_m128i(b, a), y1 = load256(p), y2 = load256(p + 32), y3 = load256(p + 64);
    p += 96;
    const __m256i k8 = _mm256_broadcastsi128_si256(foldConstants<8 * 128>());
    for (const std::uint8_t* const stop = upTo<128>(p, end); p != stop; p += 128) {
        y0 = fold(y0, k8, load256(p));
        y1 = fold(y1, k8, load256(p + 32));
        y2 = fold(y2, k8, load256(p + 64));
        y3 = fold(y3, k8, load256(p + 96));
    }
    const __m256i k2 = _mm256_broadcastsi128_si256(foldConstants<2 * 128>());
    __m256i y = fold(y0, _mm256_broadcastsi128_si256(foldConstants<6 * 128>()),
                     fold(y1, _mm256_broadcastsi128_si256(foldConstants<4 * 128>()), fold(y2, k2, y3)));
    for (const std::uint8_t* const stop = upTo<32>(p, end); p != stop; p += 32) y = fold(y, k2, load256(p));
    const __m128i k1 = foldConstants<128>();
    __m128i x = fold(_mm256_castsi256_si128(y), k1, _mm256_extracti128_si256(y, 1));
    if (p != end) x = fold(x, k1, load(p));
    return reduce(x);
}

#undef PCETHER_CRC_LANE_TARGET
#undef PCETHER_CRC_WIDE_TARGET

}  // namespace
#endif

std::uint32_t viaLanes(std::uint32_t reg, const std::uint8_t* data, std::size_t length) {
#if defined(__x86_64__)
    if (length >= 16) return lanes(reg, data, length);
#endif
    return sliced(reg, data, length);
}

std::uint32_t viaWideLanes(std::uint32_t reg, const std::uint8_t* data, std::size_t length) {
#if defined(__x86_64__)
    if (length >= 16) return wideLanes(reg, data, length);
#endif
    return sliced(reg, data, length);
}

namespace {

bool always() { return true; }
bool hasLanes() {
#if defined(__x86_64__)
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("avx");
#else
    return false;
#endif
}
bool hasWideLanes() {
#if defined(__x86_64__)
    return hasLanes() && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("vpclmulqdq");
#else
    return false;
#endif
}

// Fastest first.
constexpr Path kEveryPath[] = {
    {"256-bit folds", viaWideLanes, hasWideLanes},
    {"128-bit folds", viaLanes, hasLanes},
    {"sliced tables", sliced, always},
};

// The first call settles which path every later one takes.
std::uint32_t choose(std::uint32_t reg, const std::uint8_t* data, std::size_t length);
std::atomic<Path::Run> fastest{choose};

std::uint32_t choose(std::uint32_t reg, const std::uint8_t* data, std::size_t length) {
    Path::Run best = sliced;
    for (const Path& path : kEveryPath)
        if (path.available()) {
            best = path.run;
            break;
        }
    fastest.store(best, std::memory_order_relaxed);
    return best(reg, data, length);
}

}  // namespace

std::vector<Path> pathsHere() {
    std::vector<Path> here;
    for (const Path& path : kEveryPath)
        if (path.available()) here.push_back(path);
    return here;
}

std::uint32_t fast(std::uint32_t reg, const std::uint8_t* data, std::size_t length) {
    return fastest.load(std::memory_order_relaxed)(reg, data, length);
}

}  // namespace pcether::sim::crc32_detail
