#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "sim/card/crc32.h"
#include "tests/info/info_fixture.h"

namespace pcether::test {
namespace {

using ::testing::ElementsAreArray;

constexpr MacAddress kGroupMar7{0x01, 0x00, 0x5E, 0x00, 0x00, 0x05};  // MAR7 0x02

// A 64-byte frame for the card's own address, with its FCS.
std::vector<std::uint8_t> frameForTheCard() {
    std::vector<std::uint8_t> f{0x00, 0x00, 0xC0, 0x12, 0x34, 0x56, 0x02, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x2E};
    while (f.size() < 60) f.push_back(static_cast<std::uint8_t>(f.size()));
    std::uint32_t fcs = sim::frameCheckSequence(f.data(), f.size());
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(fcs >> (8 * i)));
    return f;
}

struct RaceOutcome {
    std::vector<Access> accesses;  // the first eleven after the set began
    std::uint8_t mar7 = 0;
    std::uint8_t imr = 0;
    bool arrivedInsideTheWindow = false;  // between the MAR7 write and the return to page 0
};

// The multicast list is set while a frame arrives just after MAR7 is written
// and before page 0 is selected again; the card interrupts at once.
RaceOutcome raceAFrameAgainstTheMulticastWrites(bool holdOff) {
    InfoPc pc;
    EXPECT_EQ(pc.setFilter(NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST), NDIS_STATUS_SUCCESS);
    pc.wrapper().setSynchronizeHoldsInterruptsOff(holdOff);
    pc.tb().startTrace();

    // Page 1 is selected at t0; MAR0..MAR7 follow one byte access apart.
    sim::Machine& m = pc.tb().machine();
    const sim::Nanoseconds t0 = m.now();
    const sim::Nanoseconds arrival = t0 + 8 * m.timing().byteAccess + m.timing().byteAccess / 2;
    m.events().schedule(arrival, [&pc] { pc.card().receiveFromWire(frameForTheCard()); });
    EXPECT_EQ(pc.setList({kGroupMar7}), NDIS_STATUS_SUCCESS);
    pc.wrapper().run(sim::milliseconds(1));

    RaceOutcome out;
    std::vector<Access> all = pc.tb().cardAccesses();
    out.accesses.assign(all.begin(), all.begin() + std::min<std::size_t>(11, all.size()));
    out.mar7 = pc.registers().mar[7];
    out.imr = pc.registers().imr;

    const std::uint16_t base = pc.card().description().ioBase;
    std::optional<sim::Nanoseconds> mar7Write, page0Write;
    for (const sim::TraceRecord& r : pc.tb().records()) {
        if (r.kind != sim::TraceKind::Write) continue;
        if (r.port == base + 0x0F && r.value == 0x02 && !mar7Write) mar7Write = r.time;
        if (r.port == base + 0x00 && r.value == 0x22 && !page0Write) page0Write = r.time;
    }
    out.arrivedInsideTheWindow = mar7Write && page0Write && *mar7Write < arrival && arrival < *page0Write;
    EXPECT_GT(pc.block().interruptCount, 0);
    return out;
}

std::vector<Access> page1Start() {
    return {W(0x00, 0x62), W(0x08, 0), W(0x09, 0), W(0x0A, 0), W(0x0B, 0), W(0x0C, 0), W(0x0D, 0), W(0x0E, 0),
            W(0x0F, 0x02)};
}

TEST(SynchronizationTest, AnInterruptDuringThePageOneWritesWaitsUntilTheyEnd) {
    RaceOutcome r = raceAFrameAgainstTheMulticastWrites(true);
    EXPECT_TRUE(r.arrivedInsideTheWindow);
    std::vector<Access> expected = page1Start();
    expected.push_back(W(0x00, 0x22));
    expected.push_back(W(0x0F, 0x00));  // the card masked, on page 0
    EXPECT_THAT(r.accesses, ElementsAreArray(expected));
    EXPECT_EQ(r.mar7, 0x02);
    EXPECT_EQ(r.imr, 0x1B);  // unmasked again after the deferred handler
}

TEST(SynchronizationTest, WithoutTheHoldOffTheMaskingWriteLandsInMar7) {
    RaceOutcome r = raceAFrameAgainstTheMulticastWrites(false);
    EXPECT_TRUE(r.arrivedInsideTheWindow);
    std::vector<Access> expected = page1Start();
    expected.push_back(W(0x0F, 0x00));  // meant for IMR, taken by MAR7
    expected.push_back(W(0x00, 0x22));
    EXPECT_THAT(r.accesses, ElementsAreArray(expected));
    EXPECT_EQ(r.mar7, 0x00);
}

}  // namespace
}  // namespace pcether::test
