/*
 * Checks that a wrapper with two protocol bindings above one card gives the driver the union of
 * their packet filters and multicast lists, while each binding keeps what it asked for itself.
 * Requests go from a small harness through the wrapper to the driver, and results are read back
 * from the bindings, the adapter record and the card's registers. The block's setRequests counter
 * tells whether a request reached the driver at all. The order in which the protocols are bound
 * matters, because the merged list follows it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/info/info_fixture.h"

namespace pcether::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr MacAddress kGroupA{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};  // MAR3 0x80
constexpr MacAddress kGroupB{0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFA};  // MAR5 0x08
constexpr MacAddress kGroupC{0x01, 0x00, 0x5E, 0x00, 0x00, 0x05};
constexpr MacAddress kGroupD{0x01, 0x00, 0x5E, 0x00, 0x00, 0x0B};
constexpr MacAddress kGroupE{0x09, 0x00, 0x2B, 0x00, 0x00, 0x0F};
constexpr MacAddress kGroupF{0x33, 0x33, 0x00, 0x00, 0x00, 0x01};

// Two protocols bound above one initialized card, setting through the wrapper.
struct TwoBindings {
    InfoPc pc;
    sim::Protocol protocolA, protocolB;
    // Members are initialized in declaration order, so the bindings must stay below pc and the
    // protocols they are made from. Binding a before b is what puts a's addresses first in the
    // merged list.
    sim::ProtocolBinding& a = pc.wrapper().bindProtocol(pc.block(), protocolA, "A");
    sim::ProtocolBinding& b = pc.wrapper().bindProtocol(pc.block(), protocolB, "B");

    RequestResult set(sim::ProtocolBinding& binding, NDIS_OID oid, Bytes data) {
        RequestResult r;
        r.buffer = std::move(data);
        // An empty list goes down as a null pointer with length 0. Otherwise the data is read from
        // r.buffer, which lives until the call has returned.
        r.status = pc.wrapper().setInformation(binding, oid, r.buffer.empty() ? nullptr : r.buffer.data(),
                                               static_cast<ULONG>(r.buffer.size()), &r.count, &r.needed);
        return r;
    }
    NDIS_STATUS setFilter(sim::ProtocolBinding& binding, ULONG filter) {
        return set(binding, OID_GEN_CURRENT_PACKET_FILTER, le32(filter)).status;
    }
    NDIS_STATUS setList(sim::ProtocolBinding& binding, std::initializer_list<MacAddress> list) {
        return set(binding, OID_802_3_MULTICAST_LIST, addressBytes(list)).status;
    }
    std::vector<MacAddress> driverList() {
        // Sized by the driver's own count, so slots past the end of its list are left out and the
        // order is kept for the caller to check.
        std::vector<MacAddress> out(pc.adapter().MulticastCount);
        for (std::size_t i = 0; i < out.size(); ++i) std::memcpy(out[i].data(), pc.adapter().MulticastList[i], 6);
        return out;
    }
};

TEST(RequestsTest, TheDriverGetsTheUnionOfTheBindingsFiltersAndLists) {
    TwoBindings t;
    ASSERT_EQ(t.setFilter(t.a, NDIS_PACKET_TYPE_DIRECTED), NDIS_STATUS_SUCCESS);
    RequestResult r = t.set(t.b, OID_GEN_CURRENT_PACKET_FILTER, le32(NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_BROADCAST));
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.count, 4u);
    EXPECT_EQ(r.needed, 0u);
    ASSERT_EQ(t.setList(t.a, {kGroupA}), NDIS_STATUS_SUCCESS);
    // kGroupA is now in both lists. The union holds it once, at a's place, but the count still
    // covers both addresses b handed in: 2 * 6 = 12.
    r = t.set(t.b, OID_802_3_MULTICAST_LIST, addressBytes({kGroupB, kGroupA}));
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.count, 12u);  // all of the protocol's own list

    // 0x01 from a joined with 0x02 | 0x08 from b.
    EXPECT_EQ(t.pc.adapter().PacketFilter, 0x0Bu);
    EXPECT_THAT(t.driverList(), ElementsAre(kGroupA, kGroupB));
    EXPECT_EQ(t.pc.registers().rcr, 0x0C);
    EXPECT_THAT(t.pc.registers().mar, ElementsAre(0, 0, 0, 0x80, 0, 0x08, 0, 0));
    // Each binding keeps its own, for the filter database's indications.
    EXPECT_EQ(t.a.packetFilter, NDIS_PACKET_TYPE_DIRECTED);
    EXPECT_EQ(t.b.packetFilter, NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_BROADCAST);
    EXPECT_THAT(t.a.multicastList, ElementsAre(kGroupA));
    EXPECT_THAT(t.b.multicastList, ElementsAre(kGroupB, kGroupA));

    // Asking for what the union already holds does not reach the driver.
    int calls = t.pc.block().setRequests;
    // a now asks for 0x09 and b still for 0x0A, which together are the same 0x0B as before.
    ASSERT_EQ(t.setFilter(t.a, NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST), NDIS_STATUS_SUCCESS);
    // The union goes from A, B to B, A. That is the same set in another order, so it does not
    // count as a change.
    ASSERT_EQ(t.setList(t.a, {kGroupB}), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(t.pc.block().setRequests, calls);
    EXPECT_THAT(t.a.multicastList, ElementsAre(kGroupB));

    // What the protocol is told it gave is its own list, not the union.
    r = t.set(t.a, OID_802_3_MULTICAST_LIST, addressBytes({kGroupC}));
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(r.count, 6u);
    // kGroupB and kGroupA stay because b still lists them, and a's new address goes in front.
    EXPECT_THAT(t.driverList(), ElementsAre(kGroupC, kGroupB, kGroupA));
}

TEST(RequestsTest, ARefusedSetLeavesTheBindingAndTheDriverAsTheyWere) {
    TwoBindings t;
    ASSERT_EQ(t.setFilter(t.a, 0x0B), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(t.setList(t.a, {kGroupA, kGroupB, kGroupC}), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(t.setList(t.b, {kGroupA}), NDIS_STATUS_SUCCESS);

    // The union would be 0x1B. The driver refuses it for the source routing bit, so b must fall
    // back to the empty filter it had, not to the part the card supports.
    RequestResult r = t.set(t.b, OID_GEN_CURRENT_PACKET_FILTER, le32(0x0B | NDIS_PACKET_TYPE_SOURCE_ROUTING));
    EXPECT_EQ(r.status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(r.count, 4u);
    EXPECT_EQ(t.b.packetFilter, 0u);
    EXPECT_EQ(t.pc.adapter().PacketFilter, 0x0Bu);

    // Three of A's and three of B's are more than the card holds.
    r = t.set(t.b, OID_802_3_MULTICAST_LIST, addressBytes({kGroupD, kGroupE, kGroupF}));
    EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(r.count, 0u);
    EXPECT_THAT(t.b.multicastList, ElementsAre(kGroupA));
    EXPECT_THAT(t.driverList(), ElementsAre(kGroupA, kGroupB, kGroupC));

    // A buffer that is no filter is the driver's to judge.
    r = t.set(t.b, OID_GEN_CURRENT_PACKET_FILTER, {0x20, 0x00});
    EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(r.count, 0u);
    EXPECT_EQ(r.needed, 0u);
    EXPECT_EQ(t.b.packetFilter, 0u);
    EXPECT_EQ(t.pc.registers().rcr, 0x0C);
}

TEST(RequestsTest, ClosingABindingNarrowsTheCardsFilter) {
    TwoBindings t;
    ASSERT_EQ(t.setFilter(t.a, NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(t.setList(t.a, {kGroupA}), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(t.setFilter(t.b, NDIS_PACKET_TYPE_PROMISCUOUS | NDIS_PACKET_TYPE_BROADCAST), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(t.setList(t.b, {kGroupB}), NDIS_STATUS_SUCCESS);
    // The union of 0x03 and 0x28 is 0x2B. With promiscuous in it the whole hash is opened, not
    // just the bits of the two groups.
    EXPECT_EQ(t.pc.registers().rcr, 0x1C);
    EXPECT_THAT(t.pc.registers().mar, ElementsAreArray({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));

    // Unbinding has to recompute both the filter and the list from what is left. The hash must
    // shrink from all ones to kGroupA's single bit again.
    t.pc.wrapper().unbindProtocol(t.b);
    EXPECT_EQ(t.pc.adapter().PacketFilter, NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST);
    EXPECT_THAT(t.driverList(), ElementsAre(kGroupA));
    EXPECT_EQ(t.pc.registers().rcr, 0x08);
    EXPECT_THAT(t.pc.registers().mar, ElementsAre(0, 0, 0, 0x80, 0, 0, 0, 0));
    // A closed binding's requests go nowhere.
    int calls = t.pc.block().setRequests;
    // b is a reference to the binding that was just closed, so the test needs that object to
    // outlive unbindProtocol.
    EXPECT_EQ(t.setFilter(t.b, NDIS_PACKET_TYPE_PROMISCUOUS), NDIS_STATUS_FAILURE);
    EXPECT_EQ(t.pc.block().setRequests, calls);

    // With no binding left the union is empty, and the card must end up with a zero filter, no
    // addresses and a cleared hash.
    t.pc.wrapper().unbindProtocol(t.a);
    EXPECT_EQ(t.pc.adapter().PacketFilter, 0u);
    EXPECT_EQ(t.pc.adapter().MulticastCount, 0u);
    EXPECT_EQ(t.pc.registers().rcr, 0x00);
    EXPECT_THAT(t.pc.registers().mar, ElementsAre(0, 0, 0, 0, 0, 0, 0, 0));
}

TEST(RequestsTest, LookaheadIsPassedToTheDriverAsAsked) {
    TwoBindings t;
    RequestResult r = t.set(t.a, OID_GEN_CURRENT_LOOKAHEAD, le32(100));
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(t.pc.adapter().CurrentLookahead, 100u);
    EXPECT_EQ(t.a.lookahead, 100u);
    // 300 is over the driver's limit of 256, so b keeps its initial 0 and the 100 that a set stays
    // in force in the adapter.
    EXPECT_EQ(t.set(t.b, OID_GEN_CURRENT_LOOKAHEAD, le32(300)).status, NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(t.b.lookahead, 0u);
    EXPECT_EQ(t.pc.adapter().CurrentLookahead, 100u);
}

}  // namespace
}  // namespace pcether::test
