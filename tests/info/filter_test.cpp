/*
 * Checks how a packet filter and a multicast address list become the card's receive registers. The
 * hash tests compare the driver's bit choice with worked numbers and with the simulated card's own
 * calculation. The later tests send sets through InfoPc, then read MAR0-MAR7 and RCR from the card
 * and ReceiveConfig and MulticastHash from the adapter record. The last test looks at the order of
 * the port writes instead of their outcome. Since state carries over between sets on one InfoPc,
 * the table-driven tests build a new one for each row.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>

#include "info/filter.h"
#include "sim/card/crc32.h"
#include "tests/info/info_fixture.h"

namespace pcether::test {
namespace {

using ::testing::ElementsAreArray;
using Mar = std::array<std::uint8_t, 8>;

constexpr MacAddress kGroupMar3{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};      // index 31
constexpr MacAddress kGroupMar5{0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFA};      // index 43
constexpr MacAddress kGroupMar3Again{0x01, 0x00, 0x5E, 0x00, 0x00, 0x18};  // index 31 as well
constexpr MacAddress kGroupMar7{0x01, 0x00, 0x5E, 0x00, 0x00, 0x05};      // index 57
constexpr Mar kAllOpen{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr Mar kAllShut{};

// --- The hash ------------------------------------------------------------------------------

TEST(MulticastHashTest, WorkedValues) {
    // The top six bits of the CRC are the index; its upper three choose the register and its lower
    // three the bit. 0x7FA32D9B starts with 011111, index 31, so byte 3 and mask 1 << 7 = 0x80.
    // 0xAE3C4AFC starts with 101011, index 43, so byte 5 and mask 1 << 3 = 0x08.
    const struct {
        MacAddress address;
        ULONG crc;
        UINT byteIndex;
        UCHAR mask;
    } cases[] = {
        {kGroupMar3, 0x7FA32D9B, 3, 0x80},
        {kGroupMar5, 0xAE3C4AFC, 5, 0x08},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.address));
        EXPECT_EQ(MulticastCrc(c.address.data(), 6), c.crc);
        // Neither start value is a possible result, as the index ends at 7 and a mask has one bit
        // set, so an output left unwritten fails.
        UINT byteIndex = 99;
        UCHAR mask = 0;
        HashMulticastAddress(c.address.data(), &byteIndex, &mask);
        EXPECT_EQ(byteIndex, c.byteIndex);
        EXPECT_EQ(mask, c.mask);
    }
}

TEST(MulticastHashTest, EveryAddressChoosesTheBitTheCardFiltersOn) {
    // The card model computes its index its own way (a reflected register).
    sim::Random random(7);
    for (int n = 0; n < 2000; ++n) {
        MacAddress a;
        for (auto& b : a) b = static_cast<std::uint8_t>(random.next());
        // The low bit of the first byte marks a group address. The fixed seed repeats the same
        // 2000 addresses in each run, so a failure can be reproduced.
        a[0] |= 0x01;
        UINT byteIndex = 0;
        UCHAR mask = 0;
        HashMulticastAddress(a.data(), &byteIndex, &mask);
        unsigned index = sim::multicastHashIndex(a.data());
        ASSERT_EQ(byteIndex, index / 8) << ::testing::PrintToString(a);
        ASSERT_EQ(mask, 1u << (index % 8)) << ::testing::PrintToString(a);
    }
}

// --- Registers per filter, read back from the card -------------------------------------------

// Writes garbage into RCR and MAR0-MAR7 behind the driver's back, leaving page 0 selected.
void scrambleFilterRegisters(InfoPc& pc) {
    sim::Machine& m = pc.tb().machine();
    const std::uint16_t base = pc.card().description().ioBase;
    // RCR has to be written first, while page 0 is selected: on page 1 the offset 0x0C is MAR4.
    // The values 0x3F and 0x5A match no row of the filter table, so a register that the reset
    // fails to program shows up.
    m.outByte(base + 0x0C, 0x3F);
    m.outByte(base + 0x00, 0x62);
    for (unsigned i = 0; i < 8; ++i) m.outByte(static_cast<std::uint16_t>(base + 0x08 + i), 0x5A);
    m.outByte(base + 0x00, 0x22);
}

// The fields mar and hash are separate because an open filter fills the registers with 0xFF while
// the record still keeps the hash of the list. In the promiscuous row mar is all 0xFF, but hash
// has just 0x80 in byte 3.
struct FilterCase {
    const char* what;
    std::vector<MacAddress> list;
    ULONG filter;
    Mar mar;
    std::uint8_t rcr;
    Mar hash;  // Adapter.MulticastHash
};

const Mar kHashMar3{0, 0, 0, 0x80, 0, 0, 0, 0};
const Mar kHashMar3Mar5{0, 0, 0, 0x80, 0, 0x08, 0, 0};

std::vector<FilterCase> filterCases() {
    return {
        {"promiscuous", {kGroupMar3}, 0x20, kAllOpen, 0x1C, kHashMar3},
        {"all multicast", {kGroupMar3}, 0x04, kAllOpen, 0x08, kHashMar3},
        {"directed, multicast, broadcast: one address", {kGroupMar3}, 0x0B, kHashMar3, 0x0C, kHashMar3},
        {"directed only: the hash is still written", {kGroupMar3}, 0x01, kHashMar3, 0x00, kHashMar3},
        {"multicast with an empty list", {}, 0x02, kAllShut, 0x08, kAllShut},
        {"broadcast only", {kGroupMar5}, 0x08, {0, 0, 0, 0, 0, 0x08, 0, 0}, 0x04, {0, 0, 0, 0, 0, 0x08, 0, 0}},
        {"two addresses, two registers", {kGroupMar5, kGroupMar3}, 0x02, kHashMar3Mar5, 0x08, kHashMar3Mar5},
        {"two addresses with one index: one bit", {kGroupMar3, kGroupMar3Again}, 0x02, kHashMar3, 0x08, kHashMar3},
        {"all-local and undefined bits change no register", {kGroupMar3}, 0x00010080, kHashMar3, 0x00, kHashMar3},
        {"every filter bit this card takes", {kGroupMar7}, 0x2F, kAllOpen, 0x1C, {0, 0, 0, 0, 0, 0, 0, 0x02}},
    };
}

TEST(ReceiveFilterTest, EachFilterGivesItsRegistersAndAResetKeepsThem) {
    for (const FilterCase& c : filterCases()) {
        SCOPED_TRACE(c.what);
        InfoPc pc;
        // The fixture passes an empty list as a null pointer with length 0, and the driver has to
        // accept it.
        ASSERT_EQ(pc.set(OID_802_3_MULTICAST_LIST, addressBytes({})).status, NDIS_STATUS_SUCCESS);
        Bytes list;
        for (const MacAddress& a : c.list) list.insert(list.end(), a.begin(), a.end());
        ASSERT_EQ(pc.set(OID_802_3_MULTICAST_LIST, list).status, NDIS_STATUS_SUCCESS);
        // The filter comes after the list. A list set while all multicast is in force leaves
        // MulticastHash as it was, so the opposite order would fail the all multicast row.
        ASSERT_EQ(pc.setFilter(c.filter), NDIS_STATUS_SUCCESS);

        EXPECT_THAT(pc.registers().mar, ElementsAreArray(c.mar));
        EXPECT_EQ(pc.registers().rcr, c.rcr);
        EXPECT_EQ(pc.adapter().ReceiveConfig, c.rcr);
        EXPECT_THAT(pc.adapter().MulticastHash, ElementsAreArray(c.hash));
        EXPECT_EQ(pc.card().controller().page(), 0u);

        // The reopen after a reset programs the same registers from the record.
        scrambleFilterRegisters(pc);
        // ReceiveConfig and MulticastHash survive in the record, so the expected values are the
        // same as before the scramble.
        ASSERT_EQ(pc.wrapper().resetAdapter(pc.block()), NDIS_STATUS_SUCCESS);
        EXPECT_THAT(pc.registers().mar, ElementsAreArray(c.mar));
        EXPECT_EQ(pc.registers().rcr, c.rcr);
    }
}

TEST(ReceiveFilterTest, AListSetUnderAllMulticastIsHashedWhenTheFilterDropsIt) {
    InfoPc pc;
    ASSERT_EQ(pc.setFilter(NDIS_PACKET_TYPE_ALL_MULTICAST), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(pc.setList({kGroupMar5}), NDIS_STATUS_SUCCESS);
    // Every multicast frame still passes; the hash waits for the list's use.
    EXPECT_THAT(pc.registers().mar, ElementsAreArray(kAllOpen));
    EXPECT_THAT(pc.adapter().MulticastHash, ElementsAreArray(kAllShut));

    ASSERT_EQ(pc.setFilter(NDIS_PACKET_TYPE_MULTICAST), NDIS_STATUS_SUCCESS);
    EXPECT_THAT(pc.registers().mar, ElementsAreArray(Mar{0, 0, 0, 0, 0, 0x08, 0, 0}));
    EXPECT_EQ(pc.registers().rcr, 0x08);

    // An empty list shuts the hash again: no multicast frame passes.
    ASSERT_EQ(pc.setList({}), NDIS_STATUS_SUCCESS);
    EXPECT_THAT(pc.registers().mar, ElementsAreArray(kAllShut));
}

// --- Register sequences ---------------------------------------------------------------------

std::vector<Access> page1Writes(const Mar& mar) {
    // Command 0x62 selects page 1, where MAR0-MAR7 sit at offsets 0x08 to 0x0F, and 0x22 returns
    // to page 0. All eight registers are expected even when one bit differs, which makes ten
    // writes.
    std::vector<Access> out{W(0x00, 0x62)};
    for (unsigned i = 0; i < 8; ++i) out.push_back(W(0x08 + i, mar[i]));
    out.push_back(W(0x00, 0x22));
    return out;
}

std::vector<Access> operator+(std::vector<Access> a, const std::vector<Access>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(ReceiveFilterTest, TheMulticastRegistersAreWrittenOnPageOneBeforeRcr) {
    struct Case {
        const char* what;
        ULONG filterBefore;
        NDIS_OID oid;
        Bytes data;
        std::vector<Access> expected;
        // The hash registers account for one call and RCR for another, so a filter change expects
        // 2, a list under the multicast filter 1, and a request that touches no register 0.
        int synchronized;  // NdisMSynchronizeWithInterrupt calls
    };
    const Case cases[] = {
        {"filter with the hash", 0x00, OID_GEN_CURRENT_PACKET_FILTER, le32(0x0B),
         page1Writes(kHashMar3) + std::vector<Access>{W(0x0C, 0x0C)}, 2},
        {"promiscuous filter", 0x00, OID_GEN_CURRENT_PACKET_FILTER, le32(0x20),
         page1Writes(kAllOpen) + std::vector<Access>{W(0x0C, 0x1C)}, 2},
        {"list under the multicast filter", 0x02, OID_802_3_MULTICAST_LIST, addressBytes({kGroupMar5}),
         page1Writes({0, 0, 0, 0, 0, 0x08, 0, 0}), 1},
        {"list under the promiscuous filter", 0x20, OID_802_3_MULTICAST_LIST, addressBytes({kGroupMar5}), {}, 0},
        {"lookahead", 0x02, OID_GEN_CURRENT_LOOKAHEAD, le32(64), {}, 0},
        {"refused filter", 0x02, OID_GEN_CURRENT_PACKET_FILTER, le32(0x8002), {}, 0},
        {"refused list", 0x02, OID_802_3_MULTICAST_LIST, Bytes(7, 0x01), {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InfoPc pc;
        ASSERT_EQ(pc.setList({kGroupMar3}), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(pc.setFilter(c.filterBefore), NDIS_STATUS_SUCCESS);
        // Tracing starts after the list and the first filter are in place, so their writes stay
        // out of the comparison. The call counter is cumulative, hence the difference taken below.
        pc.tb().startTrace();
        const int synchronizedBefore = pc.wrapper().synchronizeCalls();
        // The status is not checked here because the table mixes accepted and refused requests; a
        // refused one must leave the card untouched.
        pc.set(c.oid, c.data);
        EXPECT_THAT(pc.tb().cardAccesses(), ElementsAreArray(c.expected));
        EXPECT_EQ(pc.wrapper().synchronizeCalls() - synchronizedBefore, c.synchronized);
    }
}

}  // namespace
}  // namespace pcether::test
