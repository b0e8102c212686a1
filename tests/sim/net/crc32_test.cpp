// The frame check sequence: the wide paths agree with the bit-serial
// definition whatever the length, the start address and the register.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "sim/net/crc32.h"

namespace pcether::sim {
namespace {

std::uint32_t bitSerial(std::uint32_t reg, const std::uint8_t* data, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        reg ^= data[i];
        for (int b = 0; b < 8; ++b) reg = (reg >> 1) ^ ((reg & 1) ? 0xEDB88320u : 0u);
    }
    return reg;
}

TEST(Crc32Test, EveryPathMatchesTheBitSerialRegister) {
    const std::vector<crc32_detail::Path> paths = crc32_detail::pathsHere();
    ASSERT_FALSE(paths.empty());
    EXPECT_EQ(paths.back().run, &crc32_detail::sliced);  // the portable path is always there
    std::vector<std::uint8_t> noise(1700);
    std::uint32_t x = 12345;
    for (auto& b : noise) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 16);
    const std::vector<std::uint8_t> fills[] = {noise, std::vector<std::uint8_t>(1700, 0x00),
                                               std::vector<std::uint8_t>(1700, 0xFF)};
    // Lengths around each step of the wide paths (8, 16, 32, 64 and 128
    // bytes a step, wide from 256), odd starts, and registers that are not
    // the initial value.
    for (const auto& fill : fills) {
        for (std::size_t start : {0u, 1u, 3u, 7u}) {
            for (std::size_t length = 0; length <= 700; ++length) {
                for (std::uint32_t reg : {0xFFFFFFFFu, 0u, 0x1234ABCDu}) {
                    const std::uint8_t* p = fill.data() + start;
                    const std::uint32_t want = bitSerial(reg, p, length);
                    for (const auto& path : paths) {
                        SCOPED_TRACE(testing::Message() << path.name << ", fill " << int{fill[0]} << ", start " << start
                                                        << ", length " << length << ", reg " << reg);
                        ASSERT_EQ(path.run(reg, p, length), want);
                    }
                    ASSERT_EQ(crc32Update(reg, p, length), want);
                }
            }
        }
    }
    for (std::size_t length : {1514u, 1518u, 1596u, 1690u})
        for (const auto& path : paths)
            EXPECT_EQ(path.run(0xFFFFFFFFu, noise.data() + 1, length), bitSerial(0xFFFFFFFFu, noise.data() + 1, length))
                << path.name << ", length " << length;
}

// A receiver's one-pass check: a frame with its own FCS passes at every
// length, and any one bit flipped, in the frame or in the FCS, fails it.
TEST(Crc32Test, FcsCheckedInOnePass) {
    std::vector<std::uint8_t> frame;
    std::uint32_t x = 777;
    for (std::size_t length = 0; length <= 130; ++length) {
        frame.resize(length);
        for (auto& b : frame) b = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 16);
        std::uint32_t fcs = frameCheckSequence(frame.data(), length);
        for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(fcs >> (8 * i)));
        SCOPED_TRACE(testing::Message() << "length " << length);
        ASSERT_TRUE(fcsIntact(frame.data(), frame.size()));
        for (std::size_t bit = 0; bit < 8 * frame.size(); bit += 5) {
            frame[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            ASSERT_FALSE(fcsIntact(frame.data(), frame.size())) << "bit " << bit;
            frame[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        }
        // Too short to carry an FCS at all.
        EXPECT_FALSE(fcsIntact(frame.data(), std::min<std::size_t>(frame.size(), 3)));
    }
}

TEST(Crc32Test, KnownCheckValues) {
    static constexpr std::uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(frameCheckSequence(digits, sizeof digits), 0xCBF43926u);
    static_assert(frameCheckSequence(digits, sizeof digits) == 0xCBF43926u);
}

}  // namespace
}  // namespace pcether::sim
