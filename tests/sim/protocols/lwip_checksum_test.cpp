// The checksum lwIP makes and checks every datagram with is ours: it must be
// the library's own to the bit, at every length and at every alignment (the
// library swaps the bytes of a sum that starts at an odd address).
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <cstdint>
#include <random>
#include <vector>

extern "C" std::uint16_t lwip_standard_chksum(const void* data, int length);

namespace pcether::test {
namespace {

using Checksum = std::uint16_t (*)(const void*, int);

// The library's own, behind ours in the lookup order.
Checksum libraryChecksum() { return reinterpret_cast<Checksum>(dlsym(RTLD_NEXT, "lwip_standard_chksum")); }

TEST(LwipChecksum, IsTheOneLwipCalls) {
    ASSERT_NE(libraryChecksum(), nullptr);
    EXPECT_NE(libraryChecksum(), &lwip_standard_chksum);
    EXPECT_EQ(reinterpret_cast<Checksum>(dlsym(RTLD_DEFAULT, "lwip_standard_chksum")), &lwip_standard_chksum);
}

TEST(LwipChecksum, MatchesTheLibraryAtEveryLengthAndAlignment) {
    Checksum library = libraryChecksum();
    ASSERT_NE(library, nullptr);
    std::mt19937 random(7);
    struct Fill {
        const char* name;
        int value;  // -1: random bytes
    };
    // All zero sums to 0, all 0xFF to 0xFFFF: the two ends of the fold.
    const Fill fills[] = {{"random", -1}, {"zeros", 0x00}, {"ones", 0xFF}, {"0x80", 0x80}};
    std::vector<int> lengths;
    for (int n = 0; n <= 40; ++n) lengths.push_back(n);
    for (int n : {63, 64, 65, 1471, 1472, 1473, 1500, 65535}) lengths.push_back(n);
    alignas(8) static std::uint8_t buffer[65535 + 16];
    for (const Fill& fill : fills) {
        for (std::uint8_t& b : buffer) b = static_cast<std::uint8_t>(fill.value < 0 ? random() : unsigned(fill.value));
        for (int length : lengths) {
            for (int offset = 0; offset < 8; ++offset) {
                EXPECT_EQ(lwip_standard_chksum(buffer + offset, length), library(buffer + offset, length))
                    << fill.name << ", " << length << " bytes at offset " << offset;
            }
        }
    }
}

}  // namespace
}  // namespace pcether::test
