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
    std::vector<std::uint8_t> f{0x02, 0x1A, 0x2B, 0x12, 0x34, 0x56, 0x02, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x2E};
    while (f.size() < 60) f.push_back(static_cast<std::uint8_t>(f.size()));
    std::uint32_t fcs = sim::frameCheckSequence(f.data(), f.size());
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(fcs >> (8 * i)));
    return f;
}

struct RaceOutcome {
    std::vector<Access> accesses;  // from the request on
    std::uint8_t mar7 = 0;
    std::uint8_t imr = 0;
    bool arrivedInsideTheWindow = false;  // between the MAR7 write and the return to page 0
};

// A request whose page-1 writes end with `mar7` in MAR7 is made while a frame
// arrives just after that write and before page 0 is selected again; the card
// interrupts at once.
RaceOutcome raceAFrameAgainstThePageOneWrites(bool holdOff, NDIS_OID oid, Bytes data, std::uint8_t mar7) {
    InfoPc pc;
    EXPECT_EQ(pc.setFilter(NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST), NDIS_STATUS_SUCCESS);
    pc.wrapper().setSynchronizeHoldsInterruptsOff(holdOff);
    pc.tb().startTrace();

    // Page 1 is selected at t0; MAR0..MAR7 follow one byte access apart.
    sim::Machine& m = pc.tb().machine();
    const sim::Nanoseconds t0 = m.now();
    const sim::Nanoseconds arrival = t0 + 8 * m.timing().byteAccess + m.timing().byteAccess / 2;
    m.events().schedule(arrival, [&pc] { pc.card().receiveFromWire(frameForTheCard()); });
    EXPECT_EQ(pc.set(oid, std::move(data)).status, NDIS_STATUS_SUCCESS);
    pc.wrapper().run(sim::milliseconds(1));

    RaceOutcome out;
    out.accesses = pc.tb().cardAccesses();
    out.mar7 = pc.registers().mar[7];
    out.imr = pc.registers().imr;

    const std::uint16_t base = pc.card().description().ioBase;
    std::optional<sim::Nanoseconds> mar7Write, page0Write;
    for (const sim::TraceRecord& r : pc.tb().records()) {
        if (r.kind != sim::TraceKind::Write) continue;
        if (r.port == base + 0x0F && r.value == mar7 && !mar7Write) mar7Write = r.time;
        if (r.port == base + 0x00 && r.value == 0x22 && !page0Write) page0Write = r.time;
    }
    out.arrivedInsideTheWindow = mar7Write && page0Write && *mar7Write < arrival && arrival < *page0Write;
    EXPECT_GT(pc.block().interruptCount, 0);
    return out;
}

std::vector<Access> page1Writes(std::uint8_t mar0To6, std::uint8_t mar7) {
    std::vector<Access> out{W(0x00, 0x62)};
    for (unsigned i = 0; i < 7; ++i) out.push_back(W(0x08 + i, mar0To6));
    out.push_back(W(0x0F, mar7));
    return out;
}

std::vector<Access> operator+(std::vector<Access> a, const std::vector<Access>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<Access> first(const std::vector<Access>& v, std::size_t n) {
    return std::vector<Access>(v.begin(), v.begin() + static_cast<long>(std::min(n, v.size())));
}

struct RaceCase {
    const char* what;
    NDIS_OID oid;
    Bytes data;
    std::uint8_t mar7;
    std::vector<Access> heldOff;  // the interrupt masks the card on page 0, after the writes
    std::vector<Access> notHeldOff;  // the masking write lands on page 1
};

std::vector<RaceCase> raceCases() {
    return {
        {"multicast list: the hash", OID_802_3_MULTICAST_LIST, addressBytes({kGroupMar7}), 0x02,
         page1Writes(0x00, 0x02) + std::vector<Access>{W(0x00, 0x22), W(0x0F, 0x00)},
         page1Writes(0x00, 0x02) + std::vector<Access>{W(0x0F, 0x00), W(0x00, 0x22)}},
        {"all-multicast filter: the hash opened", OID_GEN_CURRENT_PACKET_FILTER, le32(0x05), 0xFF,
         page1Writes(0xFF, 0xFF) + std::vector<Access>{W(0x00, 0x22), W(0x0F, 0x00), W(0x0C, 0x08)},
         page1Writes(0xFF, 0xFF) + std::vector<Access>{W(0x0F, 0x00), W(0x00, 0x22), W(0x0C, 0x08)}},
    };
}

TEST(SynchronizationTest, AnInterruptDuringThePageOneWritesWaitsUntilTheyEnd) {
    for (const RaceCase& c : raceCases()) {
        SCOPED_TRACE(c.what);
        RaceOutcome r = raceAFrameAgainstThePageOneWrites(true, c.oid, c.data, c.mar7);
        EXPECT_TRUE(r.arrivedInsideTheWindow);
        EXPECT_THAT(first(r.accesses, c.heldOff.size()), ElementsAreArray(c.heldOff));
        EXPECT_EQ(r.mar7, c.mar7);
        EXPECT_EQ(r.imr, 0x1B);  // unmasked again after the deferred handler
    }
}

TEST(SynchronizationTest, WithoutTheHoldOffTheMaskingWriteLandsInMar7) {
    for (const RaceCase& c : raceCases()) {
        SCOPED_TRACE(c.what);
        RaceOutcome r = raceAFrameAgainstThePageOneWrites(false, c.oid, c.data, c.mar7);
        EXPECT_TRUE(r.arrivedInsideTheWindow);
        EXPECT_THAT(first(r.accesses, c.notHeldOff.size()), ElementsAreArray(c.notHeldOff));
        EXPECT_EQ(r.mar7, 0x00);
    }
}

}  // namespace
}  // namespace pcether::test
