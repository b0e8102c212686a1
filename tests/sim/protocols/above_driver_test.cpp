// An lwIP station bound above the driver on a simulated card, talking to an
// lwIP peer on the segment: echo both ways, UDP that needs TransferData, a
// group joined through the driver's multicast list, and a burst that a slow
// stack lets overflow the receive ring, after which traffic still flows.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "driver/handlers.h"
#include "sim/card/card.h"
#include "sim/ndis/wrapper.h"
#include "sim/protocols/lwip_peer.h"
#include "sim/protocols/wrapper_link.h"
#include "tests/support/testbed.h"

namespace pcether::test {
namespace {

using sim::Ipv4Address;
using sim::milliseconds;

constexpr sim::MacAddress kCardMac{0x02, 0x00, 0x00, 0x00, 0x00, 0x10};
constexpr Ipv4Address kStationIp{10, 1, 0, 1};
constexpr Ipv4Address kPeerIp{10, 1, 0, 2};

// The card's cable, bridged onto the segment: what the card sends goes on
// from the bridge, what the segment carries reaches the card.
class CardCable {
public:
    CardCable(sim::Card& card, sim::Segment& segment) : card_(card), port_(segment, kCardMac) {
        card.onTransmit = [this](const std::vector<std::uint8_t>& frame) {
            port_.sendAt(port_.segment()->machine().now(), frame, sim::PeerStation::FcsMode::AsGiven);
        };
        port_.onReceive = [this](const sim::FrameBytes& frame, bool dribble) { card_.receiveFromWire(frame, dribble); };
    }
    ~CardCable() {
        card_.onTransmit = nullptr;
        port_.onReceive = nullptr;
    }

private:
    sim::Card& card_;
    sim::PeerStation port_;
};

sim::CardDescription card() {
    sim::CardDescription d;
    d.stationAddress = kCardMac;
    return d;
}

class AboveTheDriver : public ::testing::Test {
protected:
    void bringUp(sim::Nanoseconds receiveCost = 0) {
        ASSERT_EQ(wrapper().loadDriver(DriverEntry), NDIS_STATUS_SUCCESS);
        sim::AdapterConfig config;
        config.name = "Pcether1";
        const sim::CardDescription& d = tb.card().description();
        config.setDword("IoBaseAddress", d.ioBase).setDword("InterruptNumber", static_cast<std::uint32_t>(d.irq));
        block = &wrapper().addAdapter(config);
        ASSERT_EQ(wrapper().initializeAdapter(*block), NDIS_STATUS_SUCCESS);

        sim::StationConfig sc;
        sc.name = "tcpip";
        sc.ip.address = kStationIp;
        sc.receiveCost = receiveCost;
        station = std::make_unique<sim::AdapterStation>(wrapper(), *block, sc);
        sim::PeerConfig pc;
        pc.name = "peer";
        pc.ip.address = kPeerIp;
        peer = std::make_unique<sim::LwipPeer>(segment, pc);
        wrapper().run(milliseconds(5));
    }
    ~AboveTheDriver() override {
        if (block && block->state == sim::MiniportBlock::State::Running) wrapper().haltAdapter(*block);
        station.reset();
        peer.reset();
    }
    sim::Wrapper& wrapper() { return tb.wrapper(); }
    sim::LwipStation& st() { return station->station(); }
    void expectClean() {
        EXPECT_EQ(st().sendsOutstanding(), 0u);
        EXPECT_EQ(st().linkResults().unknownCompletions, 0u);
        EXPECT_EQ(st().linkResults().sendsFailed, 0u);
        EXPECT_EQ(wrapper().checkSendsCompleted(), 0);
        EXPECT_TRUE(wrapper().verifierFaults().empty()) << ::testing::PrintToString(wrapper().verifierFaults());
        EXPECT_TRUE(wrapper().memoryFaults().empty()) << ::testing::PrintToString(wrapper().memoryFaults());
    }

    Testbed tb{card(), 3};
    sim::Segment segment{tb.machine()};
    CardCable cable{tb.card(), segment};
    sim::MiniportBlock* block = nullptr;
    std::unique_ptr<sim::AdapterStation> station;
    std::unique_ptr<sim::LwipPeer> peer;
};

TEST_F(AboveTheDriver, TheStationAndThePeerPingEachOther) {
    bringUp();
    EXPECT_EQ(st().mac(), kCardMac);  // the adapter's current address
    EXPECT_EQ(block->driverPacketFilter,
              NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST | NDIS_PACKET_TYPE_MULTICAST);
    for (int i = 0; i < 3; ++i) {
        st().ping(kPeerIp, 56);
        peer->ping(kStationIp, 56);
        wrapper().run(milliseconds(20));
    }
    EXPECT_EQ(st().results().pingsAnswered(), 3u);
    EXPECT_EQ(peer->results().pingsAnswered(), 3u);
    for (sim::Nanoseconds rtt : st().results().roundTrips()) {
        // Two frames of 102 bytes on the wire at least.
        EXPECT_GE(rtt, 2 * sim::ethernet::wireTime(102 + 4));
        EXPECT_LT(rtt, milliseconds(5));
    }
    EXPECT_EQ(peer->results().echoRequestsSeen, 3u);
    EXPECT_EQ(st().results().echoRequestsSeen, 3u);
    expectClean();
}

TEST_F(AboveTheDriver, UdpBeyondTheLookaheadAndToAJoinedGroup) {
    bringUp();
    st().listenUdp(7);
    peer->listenUdp(7);
    const Ipv4Address group{239, 2, 2, 2};
    ASSERT_TRUE(st().joinGroup(group));
    wrapper().run(milliseconds(5));
    const sim::MacAddress groupMac{0x01, 0x00, 0x5E, 0x02, 0x02, 0x02};
    EXPECT_NE(std::find(block->driverMulticastList.begin(), block->driverMulticastList.end(), groupMac),
              block->driverMulticastList.end());

    std::vector<std::uint8_t> big(1000);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + 7);
    peer->sendUdp(kStationIp, 7, big, 7);
    peer->sendUdp(group, 7, big, 7);
    peer->sendUdp({239, 2, 2, 3}, 7, big, 7);  // a group the station has not joined
    st().sendUdp(kPeerIp, 7, big, 7);
    wrapper().run(milliseconds(20));

    // The group's datagram needs no address resolution and comes first.
    const auto& got = st().results().udpReceived;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].to, group);
    EXPECT_EQ(got[1].to, kStationIp);
    for (const auto& d : got) EXPECT_EQ(d.payload, big);
    EXPECT_GE(st().linkResults().transfers, 2u);
    EXPECT_EQ(st().linkResults().transferFailures, 0u);
    ASSERT_EQ(peer->results().udpReceived.size(), 1u);
    EXPECT_EQ(peer->results().udpReceived[0].payload, big);
    expectClean();
}

// A burst at wire rate: a fast stack takes it all; one that spends 3 ms per
// indication keeps the driver in its receive pass while the ring fills, the
// card misses frames, and the driver recovers so that a ping still goes.
TEST_F(AboveTheDriver, ASlowStackLetsABurstOverflowTheRingAndTrafficGoesOnAfter) {
    struct Row {
        const char* name;
        sim::Nanoseconds cost;
        bool overflows;
    };
    for (const Row& row : {Row{"no cost", 0, false}, Row{"3 ms per indication", milliseconds(3), true}}) {
        SCOPED_TRACE(row.name);
        Testbed bed{card(), 3};
        sim::Segment seg{bed.machine()};
        CardCable wire{bed.card(), seg};
        // The fixture's own machine stays idle; this row has its own.
        ASSERT_EQ(bed.wrapper().loadDriver(DriverEntry), NDIS_STATUS_SUCCESS);
        sim::AdapterConfig config;
        config.name = "Pcether1";
        config.setDword("IoBaseAddress", 0x300).setDword("InterruptNumber", 10);
        sim::MiniportBlock& b = bed.wrapper().addAdapter(config);
        ASSERT_EQ(bed.wrapper().initializeAdapter(b), NDIS_STATUS_SUCCESS);
        sim::StationConfig sc;
        sc.ip.address = kStationIp;
        sc.receiveCost = row.cost;
        auto s = std::make_unique<sim::AdapterStation>(bed.wrapper(), b, sc);
        sim::PeerConfig pc;
        pc.ip.address = kPeerIp;
        auto p = std::make_unique<sim::LwipPeer>(seg, pc);
        s->station().listenUdp(9);
        bed.wrapper().run(milliseconds(5));
        s->station().ping(kPeerIp);  // both resolved before the burst
        bed.wrapper().run(milliseconds(20));

        constexpr int kBurst = 80;
        for (int i = 0; i < kBurst; ++i) p->sendUdp(kStationIp, 9, std::vector<std::uint8_t>(18, 0), 9);
        bed.wrapper().run(milliseconds(600));
        const auto& record = bed.card().controller().frameRecord();
        auto missed = std::count_if(record.begin(), record.end(),
                                    [](const sim::FrameRecord& r) { return r.fate == sim::FrameFate::Missed; });
        std::size_t delivered = s->station().results().udpReceived.size();
        if (row.overflows) {
            EXPECT_GT(missed, 0);
            EXPECT_LT(delivered, static_cast<std::size_t>(kBurst));
            EXPECT_GT(delivered, 0u);
        } else {
            EXPECT_EQ(missed, 0);
            EXPECT_EQ(delivered, static_cast<std::size_t>(kBurst));
        }
        s->station().ping(kPeerIp);
        bed.wrapper().run(milliseconds(100));
        EXPECT_EQ(s->station().results().pingsAnswered(), 2u);
        EXPECT_EQ(s->station().sendsOutstanding(), 0u);
        EXPECT_TRUE(bed.wrapper().verifierFaults().empty()) << ::testing::PrintToString(bed.wrapper().verifierFaults());
        bed.wrapper().haltAdapter(b);
        s.reset();
        p.reset();
        EXPECT_EQ(bed.wrapper().checkSendsCompleted(), 0);
        EXPECT_TRUE(bed.wrapper().memoryFaults().empty());
    }
}

}  // namespace
}  // namespace pcether::test
