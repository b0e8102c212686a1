// lwIP stations above the station link, back to back: address resolution,
// echo, UDP unicast, broadcast and multicast, the NDIS side of sends and
// receives, CPU cost and timers on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>

#include <stdexcept>

#include "back_to_back.h"
#include "frames.h"
#include "sim/ndis/wrapper.h"

namespace pcether::test {
namespace {

using sim::Ipv4Address;
using sim::MacAddress;
using sim::microseconds;
using sim::milliseconds;
using sim::Nanoseconds;

constexpr MacAddress kMacA{0x02, 0, 0, 0, 0, 0x0A};
constexpr MacAddress kMacB{0x02, 0, 0, 0, 0, 0x0B};
constexpr MacAddress kMacC{0x02, 0, 0, 0, 0, 0x0C};
constexpr Ipv4Address kIpA{10, 0, 0, 1};
constexpr Ipv4Address kIpB{10, 0, 0, 2};
constexpr Ipv4Address kIpC{10, 0, 0, 3};
constexpr MacAddress kAllSystemsMac{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};

sim::StationConfig configFor(Ipv4Address ip) {
    sim::StationConfig c;
    c.ip.address = ip;
    return c;
}

std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 13 + 5);
    return v;
}

class LwipStationTest : public ::testing::Test {
protected:
    // What went over the wire from frame `from` on, decoded.
    std::vector<std::string> wireSince(std::size_t from) const {
        std::vector<std::string> out;
        for (std::size_t i = from; i < wire.frames().size(); ++i)
            out.push_back(wire.frames()[i].from + " " + describeFrame(wire.frames()[i].bytes));
        return out;
    }
    // Brings the stations up and lets their announcements pass.
    void settle() { machine.advance(milliseconds(10)); }
    // Station A on the wire and B above port B, listening on UDP port 7,
    // up and with B's address resolved at A.
    struct Pair {
        sim::LwipStation& a;
        BackToBack::Port& portB;
        sim::LwipStation& b;
    };
    Pair resolvedPair() {
        auto& a = wire.addStation("A", kMacA, configFor(kIpA));
        auto& portB = wire.addPort("B", kMacB);
        auto& b = wire.bind(portB, configFor(kIpB));
        b.listenUdp(7);
        settle();
        a.ping(kIpB, 0);
        machine.advance(milliseconds(10));
        return {a, portB, b};
    }

    sim::Machine machine{7};
    BackToBack wire{machine};
};

TEST_F(LwipStationTest, PingResolvesTheAddressThenEchoesWithTheRoundTripOnTheVirtualClock) {
    auto& a = wire.addStation("A", kMacA, configFor(kIpA));
    auto& b = wire.addStation("B", kMacB, configFor(kIpB));
    settle();
    std::size_t start = wire.frames().size();
    a.ping(kIpB, 32);
    machine.advance(milliseconds(10));
    EXPECT_EQ(wireSince(start), (std::vector<std::string>{
                                    "A ARP request who-has 10.0.0.2 tell 10.0.0.1 to ff-ff-ff-ff-ff-ff",
                                    "B ARP reply 10.0.0.2 is-at 02-00-00-00-00-0b to 02-00-00-00-00-0a",
                                    "A ICMP echo request 10.0.0.1>10.0.0.2 to 02-00-00-00-00-0b",
                                    "B ICMP echo reply 10.0.0.2>10.0.0.1 to 02-00-00-00-00-0a",
                                }));
    ASSERT_EQ(a.results().pingsAnswered(), 1u);
    Nanoseconds arp = BackToBack::wireTime(42), echo = BackToBack::wireTime(74);
    EXPECT_EQ(*a.results().pings[0].roundTrip, 2 * arp + 2 * echo);
    EXPECT_TRUE(a.knowsAddress(kIpB));
    EXPECT_EQ(b.results().echoRequestsSeen, 1u);

    // Resolved: the second ping is the echo alone.
    start = wire.frames().size();
    a.ping(kIpB, 100);
    machine.advance(milliseconds(10));
    EXPECT_EQ(wireSince(start).size(), 2u);
    ASSERT_EQ(a.results().pingsAnswered(), 2u);
    EXPECT_EQ(*a.results().pings[1].roundTrip, 2 * BackToBack::wireTime(14 + 20 + 8 + 100));
    EXPECT_EQ(a.results().pingsSent(), 2u);
}

TEST_F(LwipStationTest, APingNobodyAnswersStaysUnanswered) {
    auto& a = wire.addStation("A", kMacA, configFor(kIpA));
    wire.addStation("B", kMacB, configFor(kIpB));
    settle();
    a.ping(kIpC);
    machine.advance(milliseconds(500));
    EXPECT_EQ(a.results().pingsSent(), 1u);
    EXPECT_EQ(a.results().pingsAnswered(), 0u);
    EXPECT_FALSE(a.knowsAddress(kIpC));
}

// A reply that does not carry back what was sent is no answer.
TEST_F(LwipStationTest, ASpoiledEchoReplyIsNotCountedAsAnAnswer) {
    struct Row {
        const char* name;
        bool spoilPayload, fixChecksum;
    };
    for (const Row& row : {Row{"payload changed, checksum made to fit", true, true},
                           Row{"checksum wrong", false, false}}) {
        SCOPED_TRACE(row.name);
        sim::Machine m{3};
        BackToBack w{m};
        auto& a = w.addStation("A", kMacA, configFor(kIpA));
        auto& portB = w.addPort("B", kMacB);
        portB.mangle = [row](std::vector<std::uint8_t>& f) {
            if (f.size() < 42 || f[12] != 0x08 || f[13] != 0x00 || f[23] != 1 || f[34] != 0) return;
            if (row.spoilPayload) f.back() ^= 0x55;
            f[36] = f[37] = 0;
            std::uint32_t sum = 0;
            for (std::size_t i = 34; i < f.size(); i += 2)
                sum += static_cast<std::uint32_t>(f[i] << 8 | (i + 1 < f.size() ? f[i + 1] : 0));
            while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
            auto checksum = static_cast<std::uint16_t>(~sum + (row.fixChecksum ? 0 : 1));
            f[36] = static_cast<std::uint8_t>(checksum >> 8);
            f[37] = static_cast<std::uint8_t>(checksum);
        };
        w.bind(portB, configFor(kIpB));
        m.advance(milliseconds(10));
        a.ping(kIpB, 32);
        m.advance(milliseconds(10));
        EXPECT_EQ(a.results().pingsSent(), 1u);
        EXPECT_EQ(a.results().pingsAnswered(), 0u);
    }
}

TEST_F(LwipStationTest, AnAddressOffTheSubnetIsReachedThroughTheGateway) {
    auto config = configFor(kIpA);
    config.ip.netmask = {255, 255, 255, 0};
    config.ip.gateway = kIpB;
    auto& a = wire.addStation("A", kMacA, config);
    wire.addStation("B", kMacB, configFor(kIpB));
    settle();
    std::size_t start = wire.frames().size();
    a.ping({192, 168, 7, 7});
    machine.advance(milliseconds(5));
    EXPECT_EQ(wireSince(start), (std::vector<std::string>{
                                    "A ARP request who-has 10.0.0.2 tell 10.0.0.1 to ff-ff-ff-ff-ff-ff",
                                    "B ARP reply 10.0.0.2 is-at 02-00-00-00-00-0b to 02-00-00-00-00-0a",
                                    "A ICMP echo request 10.0.0.1>192.168.7.7 to 02-00-00-00-00-0b",
                                }));
}

TEST_F(LwipStationTest, BindingSetsDirectedBroadcastAndTheAllSystemsGroup) {
    auto& port = wire.addPort("A", kMacA);
    wire.bind(port, configFor(kIpA));
    EXPECT_EQ(port.filter, NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST | NDIS_PACKET_TYPE_MULTICAST);
    EXPECT_EQ(port.multicast, (std::vector<MacAddress>{kAllSystemsMac}));
    // The list is in place before the filter lets multicast frames through.
    EXPECT_EQ(port.sets, (std::vector<NDIS_OID>{OID_GEN_CURRENT_PACKET_FILTER, OID_802_3_MULTICAST_LIST,
                                                 OID_GEN_CURRENT_PACKET_FILTER}));
    // Directed and broadcast frames are taken before lwIP starts.
    EXPECT_EQ(port.filters.front(), NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST);
    EXPECT_EQ(port.station->mac(), kMacA);  // asked the adapter
}

TEST_F(LwipStationTest, TheStationAddressComesFromConfigurationOrTheAdapter) {
    auto& given = wire.addPort("A", kMacA);
    auto config = configFor(kIpA);
    config.mac = MacAddress{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    wire.bind(given, config);
    EXPECT_EQ(given.station->mac(), *config.mac);

    auto& refusing = wire.addPort("B", kMacB);
    refusing.refuseAddressQuery = true;
    EXPECT_THROW(wire.bind(refusing, configFor(kIpB)), std::runtime_error);
}

// UDP of every size: within the lookahead, one byte beyond it, a full frame;
// and an adapter that indicates no lookahead at all.
TEST_F(LwipStationTest, UdpIsDeliveredWholeWithTransferDataForWhatLiesBeyondTheLookahead) {
    struct Row {
        const char* name;
        UINT lookahead;
        std::size_t payload;
        std::vector<BackToBack::Port::Transfer> transfers;
    };
    const std::vector<Row> rows = {
        {"empty datagram", 256, 0, {}},
        {"fills the lookahead", 256, 228, {}},
        {"one byte beyond", 256, 229, {{256, 1}}},
        {"full frame", 256, 1472, {{256, 1244}}},
        {"no lookahead", 0, 10, {{0, 38}}},
        {"short lookahead", 20, 100, {{20, 108}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        sim::Machine m{3};
        BackToBack w{m};
        auto& a = w.addStation("A", kMacA, configFor(kIpA));
        auto& portB = w.addPort("B", kMacB);
        portB.lookahead = row.lookahead;
        auto& b = w.bind(portB, configFor(kIpB));
        b.listenUdp(7);
        m.advance(milliseconds(10));
        a.ping(kIpB, 0);  // resolve first, so that the transfers below are the datagram's
        m.advance(milliseconds(10));
        portB.transfers.clear();

        auto payload = pattern(row.payload);
        ASSERT_TRUE(a.sendUdp(kIpB, 7, payload, 5000));
        m.advance(milliseconds(10));
        ASSERT_EQ(b.results().udpReceived.size(), 1u);
        const auto& d = b.results().udpReceived[0];
        EXPECT_EQ(d.payload, payload);
        EXPECT_EQ(d.from, kIpA);
        EXPECT_EQ(d.fromPort, 5000);
        EXPECT_EQ(d.to, kIpB);
        EXPECT_EQ(d.toPort, 7);
        ASSERT_EQ(portB.transfers.size(), row.transfers.size());
        for (std::size_t i = 0; i < row.transfers.size(); ++i) {
            EXPECT_EQ(portB.transfers[i].offset, row.transfers[i].offset);
            EXPECT_EQ(portB.transfers[i].length, row.transfers[i].length);
        }
        EXPECT_EQ(a.results().udpSent, 1u);
    }
}

TEST_F(LwipStationTest, AFrameWhoseRestCannotBeTransferredIsDropped) {
    auto [a, portB, b] = resolvedPair();
    portB.refuseTransfer = true;
    a.sendUdp(kIpB, 7, pattern(600), 5000);  // needs TransferData
    a.sendUdp(kIpB, 7, pattern(20), 5000);   // fits the lookahead
    machine.advance(milliseconds(10));
    ASSERT_EQ(b.results().udpReceived.size(), 1u);
    EXPECT_EQ(b.results().udpReceived[0].payload.size(), 20u);
    EXPECT_EQ(b.linkResults().transferFailures, 1u);
}

// A driver that indicates more than a frame can hold is not believed: the
// station asks for none of it.
TEST_F(LwipStationTest, AnIndicationLargerThanAFrameIsDropped) {
    auto& port = wire.addPort("A", kMacA);
    auto& a = wire.bind(port, configFor(kIpA));
    settle();
    std::vector<std::uint8_t> frame(14 + 256, 0);
    std::copy(kMacA.begin(), kMacA.end(), frame.begin());
    frame[12] = 0x08;
    std::span<const std::uint8_t> bytes(frame);
    for (UINT size : {1501u, 0xFFFFFFFFu}) a.receive(port.binding, &port, bytes.first(14), bytes.subspan(14), size);
    EXPECT_EQ(a.linkResults().oversized, 2u);
    EXPECT_TRUE(port.transfers.empty());
    EXPECT_EQ(a.results().framesReceived, 0u);
}

TEST_F(LwipStationTest, UdpToAPortNobodyOpenedIsNotDelivered) {
    auto& a = wire.addStation("A", kMacA, configFor(kIpA));
    auto& b = wire.addStation("B", kMacB, configFor(kIpB));
    b.listenUdp(7);
    settle();
    a.sendUdp(kIpB, 8, pattern(10), 5000);
    machine.advance(milliseconds(10));
    EXPECT_TRUE(b.results().udpReceived.empty());
}

TEST_F(LwipStationTest, BroadcastsReachEveryStation) {
    auto& a = wire.addStation("A", kMacA, configFor(kIpA));
    auto& b = wire.addStation("B", kMacB, configFor(kIpB));
    auto& c = wire.addStation("C", kMacC, configFor(kIpC));
    b.listenUdp(9);
    c.listenUdp(9);
    settle();
    std::size_t start = wire.frames().size();
    ASSERT_TRUE(a.sendUdp({255, 255, 255, 255}, 9, pattern(8), 9));
    ASSERT_TRUE(a.sendUdp({10, 0, 0, 255}, 9, pattern(8), 9));
    machine.advance(milliseconds(10));
    EXPECT_EQ(wireSince(start), (std::vector<std::string>{
                                    "A UDP 10.0.0.1:9>255.255.255.255:9 8 bytes to ff-ff-ff-ff-ff-ff",
                                    "A UDP 10.0.0.1:9>10.0.0.255:9 8 bytes to ff-ff-ff-ff-ff-ff",
                                }));
    for (auto* s : {&b, &c}) {
        SCOPED_TRACE(s->name());
        ASSERT_EQ(s->results().udpReceived.size(), 2u);
        EXPECT_EQ(s->results().udpReceived[0].to, (Ipv4Address{255, 255, 255, 255}));
        EXPECT_EQ(s->results().udpReceived[1].to, (Ipv4Address{10, 0, 0, 255}));
    }
}

TEST_F(LwipStationTest, AJoinedGroupIsFilteredInAndALeftOneOut) {
    auto& a = wire.addStation("A", kMacA, configFor(kIpA));
    auto& portB = wire.addPort("B", kMacB);
    auto& b = wire.bind(portB, configFor(kIpB));
    auto& portC = wire.addPort("C", kMacC);
    auto& c = wire.bind(portC, configFor(kIpC));
    b.listenUdp(5353);
    c.listenUdp(5353);
    settle();
    // The group's MAC address keeps only the low 23 bits of its IP address.
    const Ipv4Address group{239, 129, 2, 3};
    const MacAddress groupMac{0x01, 0x00, 0x5E, 0x01, 0x02, 0x03};

    std::size_t start = wire.frames().size();
    ASSERT_TRUE(b.joinGroup(group));
    EXPECT_EQ(portB.multicast, (std::vector<MacAddress>{kAllSystemsMac, groupMac}));
    machine.advance(milliseconds(1));
    EXPECT_EQ(wireSince(start),
              (std::vector<std::string>{"B IGMP report 239.129.2.3 to 01-00-5e-01-02-03"}));

    std::size_t deliveredToC = portC.delivered.size();
    a.sendUdp(group, 5353, pattern(12), 5353);
    machine.advance(milliseconds(1));
    ASSERT_EQ(b.results().udpReceived.size(), 1u);
    EXPECT_EQ(b.results().udpReceived[0].to, group);
    EXPECT_TRUE(c.results().udpReceived.empty());
    EXPECT_EQ(portC.delivered.size(), deliveredToC);  // C's adapter never saw it

    ASSERT_TRUE(b.leaveGroup(group));
    EXPECT_EQ(portB.multicast, (std::vector<MacAddress>{kAllSystemsMac}));
    std::size_t deliveredToB = portB.delivered.size();
    a.sendUdp(group, 5353, pattern(12), 5353);
    machine.advance(milliseconds(1));
    EXPECT_EQ(b.results().udpReceived.size(), 1u);
    EXPECT_EQ(portB.delivered.size(), deliveredToB);
}

TEST_F(LwipStationTest, MoreGroupsThanTheAdapterListsTakesAllMulticast) {
    auto& a = wire.addStation("A", kMacA, configFor(kIpA));
    auto& portB = wire.addPort("B", kMacB);
    portB.maxMulticast = 1;  // room for the all-systems group only
    auto& b = wire.bind(portB, configFor(kIpB));
    b.listenUdp(5000);
    settle();
    ASSERT_TRUE(b.joinGroup({239, 9, 9, 9}));
    EXPECT_EQ(portB.filter, NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST | NDIS_PACKET_TYPE_ALL_MULTICAST);
    EXPECT_EQ(b.linkResults().requestFailures, 1u);
    a.sendUdp({239, 9, 9, 9}, 5000, pattern(4), 5000);
    a.sendUdp({239, 9, 9, 8}, 5000, pattern(4), 5000);  // reaches B's lwIP, which has not joined it
    machine.advance(milliseconds(1));
    ASSERT_EQ(b.results().udpReceived.size(), 1u);
    EXPECT_EQ(b.results().udpReceived[0].to, (Ipv4Address{239, 9, 9, 9}));
}

// However the adapter completes a send, each packet is completed once and
// nothing stays outstanding; the MAC header travels in a buffer of its own.
TEST_F(LwipStationTest, EverySendIsAccountedForOnceHoweverItCompletes) {
    struct Row {
        const char* name;
        BackToBack::Completion completion;
        NDIS_STATUS status;
    };
    const std::vector<Row> rows = {
        {"pending, completed later", BackToBack::Completion::Later, NDIS_STATUS_SUCCESS},
        {"pending, failed later", BackToBack::Completion::Later, NDIS_STATUS_FAILURE},
        {"completed inside the send", BackToBack::Completion::DuringSend, NDIS_STATUS_SUCCESS},
        {"returned done", BackToBack::Completion::Immediate, NDIS_STATUS_SUCCESS},
        {"returned failed", BackToBack::Completion::Immediate, NDIS_STATUS_RESOURCES},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        sim::Machine m{3};
        BackToBack w{m};
        auto& portA = w.addPort("A", kMacA);
        portA.completion = row.completion;
        portA.sendStatus = row.status;
        auto& a = w.bind(portA, configFor(kIpA));
        w.addStation("B", kMacB, configFor(kIpB));
        m.advance(milliseconds(10));
        a.ping(kIpB);
        m.advance(milliseconds(10));

        const auto& r = a.linkResults();
        EXPECT_EQ(r.sends, portA.sentBuffers.size());
        EXPECT_EQ(r.sends, 3u);  // announcement, ARP request, echo request
        EXPECT_EQ(a.sendsOutstanding(), 0u);
        bool ok = row.status == NDIS_STATUS_SUCCESS;
        EXPECT_EQ(r.sendsCompleted, ok ? r.sends : 0u);
        EXPECT_EQ(r.sendsFailed, ok ? 0u : r.sends);
        EXPECT_EQ(r.unknownCompletions, 0u);
        EXPECT_EQ(portA.sentBuffers.back(), (std::vector<std::size_t>{14, 60}));
    }
}

// A station sends again from the packets the adapter has given back, never
// from one it still holds: bursts of datagrams, each held until its frame has
// gone, need no more packets than the first burst had out at once.
TEST_F(LwipStationTest, SendsReuseCompletedPacketsOnly) {
    auto& portA = wire.addPort("A", kMacA);
    auto& a = wire.bind(portA, configFor(kIpA));
    auto& b = wire.addStation("B", kMacB, configFor(kIpB));
    b.listenUdp(7000);
    settle();
    a.ping(kIpB);  // A learns B's address
    machine.advance(milliseconds(5));
    const std::size_t start = wire.frames().size();
    std::size_t packetsAfterBurst = 0;
    for (int burst = 0; burst < 3; ++burst) {
        for (std::size_t i = 0; i < 6; ++i) a.sendUdp(kIpB, 7000, pattern(20 + 40 * i + burst), 7000);
        EXPECT_GE(portA.held.size(), 6u);
        machine.advance(milliseconds(5));
        EXPECT_TRUE(portA.held.empty());
        if (burst == 0) packetsAfterBurst = portA.packets.size();
    }
    EXPECT_EQ(portA.sentWhileHeld, 0u);
    EXPECT_EQ(portA.packets.size(), packetsAfterBurst);
    EXPECT_EQ(a.sendsOutstanding(), 0u);
    // Every datagram went in a frame of its own length, with its own bytes,
    // whatever packet carried it.
    std::vector<std::size_t> lengths;
    for (std::size_t i = start; i < wire.frames().size(); ++i) {
        const WireFrame& f = wire.frames()[i];
        if (f.from == "A" && f.bytes.size() > 60) lengths.push_back(f.bytes.size());
    }
    ASSERT_EQ(b.results().udpReceived.size(), 18u);
    ASSERT_EQ(lengths.size(), 18u);
    for (std::size_t k = 0; k < 18; ++k) {
        const std::size_t size = 20 + 40 * (k % 6) + k / 6;
        EXPECT_EQ(b.results().udpReceived[k].payload, pattern(size)) << k;
        EXPECT_EQ(lengths[k], 14 + 20 + 8 + size) << k;
    }
}

TEST_F(LwipStationTest, ACompletionOfAPacketNotOutstandingIsCounted) {
    auto& port = wire.addPort("A", kMacA);
    auto& a = wire.bind(port, configFor(kIpA));
    settle();
    sim::NdisPacket stray = sim::NdisPacket::ofSizes({60});
    a.sendComplete(port.binding, stray.ndis(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.linkResults().unknownCompletions, 1u);
    EXPECT_EQ(a.linkResults().sendsCompleted, a.linkResults().sends);
}

// The stack's CPU time: each send and each indication lets the clock run on,
// so a ping's round trip grows by both stations' costs.
TEST_F(LwipStationTest, CpuCostPerSendAndPerIndicationLengthensTheRoundTrip) {
    struct Row {
        Nanoseconds receive, send;
    };
    for (const Row& row : {Row{0, 0}, Row{milliseconds(1), 0}, Row{0, microseconds(300)},
                           Row{milliseconds(2), microseconds(500)}}) {
        SCOPED_TRACE(testing::Message() << "receive " << row.receive << " send " << row.send);
        sim::Machine m{3};
        BackToBack w{m};
        auto config = configFor(kIpA);
        config.receiveCost = row.receive;
        config.sendCost = row.send;
        auto& a = w.addStation("A", kMacA, config);
        config.ip.address = kIpB;
        auto& b = w.addStation("B", kMacB, config);
        m.advance(milliseconds(20));
        a.ping(kIpB, 32);
        m.advance(milliseconds(20));
        Nanoseconds charged = a.linkResults().cpuTime + b.linkResults().cpuTime;
        a.ping(kIpB, 32);
        m.advance(milliseconds(20));
        ASSERT_EQ(a.results().pingsAnswered(), 2u);
        EXPECT_EQ(*a.results().pings[1].roundTrip,
                  2 * BackToBack::wireTime(74) + 2 * row.receive + 2 * row.send);
        EXPECT_EQ(a.linkResults().cpuTime + b.linkResults().cpuTime - charged, 2 * row.receive + 2 * row.send);
    }
}

// lwIP's timers run on the machine's clock: a joined group's report is
// repeated within the join delay, an ARP entry ages out after five minutes.
TEST_F(LwipStationTest, LwipTimersRunOnTheVirtualClock) {
    auto& a = wire.addStation("A", kMacA, configFor(kIpA));
    auto& b = wire.addStation("B", kMacB, configFor(kIpB));
    settle();
    std::size_t start = wire.frames().size();
    Nanoseconds joined = machine.now();
    b.joinGroup({239, 1, 1, 1});
    machine.advance(milliseconds(1000));
    auto reports = wireSince(start);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0], reports[1]);
    EXPECT_LE(wire.frames().back().at, joined + milliseconds(500) + milliseconds(1));

    a.ping(kIpB);
    machine.advance(sim::milliseconds(295 * 1000));
    EXPECT_TRUE(a.knowsAddress(kIpB));
    machine.advance(sim::milliseconds(10 * 1000));
    EXPECT_FALSE(a.knowsAddress(kIpB));
}

}  // namespace
}  // namespace pcether::test

namespace pcether::test {
namespace {

// lwIP's timers, or the clock run on by a CPU charge, may come while one of
// the adapter's handlers runs; the driver is then not called until it is done,
// and what waited goes down in order.
TEST_F(LwipStationTest, NothingGoesToTheDriverWhileOneOfItsHandlersRuns) {
    auto& portA = wire.addPort("A", kMacA);
    sim::MiniportBlock block;
    portA.binding.block = &block;
    auto& a = wire.bind(portA, configFor(kIpA));
    auto& b = wire.addStation("B", kMacB, configFor(kIpB));
    b.listenUdp(7);
    settle();
    a.ping(kIpB);
    machine.advance(milliseconds(5));

    std::size_t sent = portA.sentBuffers.size();
    block.activeHandlers = 1;
    for (std::uint8_t i = 0; i < 3; ++i) a.sendUdp(kIpB, 7, std::vector<std::uint8_t>(4, i), 7);
    a.joinGroup({239, 1, 1, 1});
    machine.advance(milliseconds(5));
    EXPECT_EQ(portA.sentBuffers.size(), sent);
    EXPECT_EQ(portA.multicast.size(), 1u);
    EXPECT_EQ(a.linkResults().deferredCalls, 5u);

    block.activeHandlers = 0;
    // Free again, but the held calls have not run yet: a new send goes behind them.
    a.sendUdp(kIpB, 7, std::vector<std::uint8_t>(4, 3), 7);
    machine.advance(milliseconds(5));
    EXPECT_EQ(portA.sentBuffers.size(), sent + 5);  // four datagrams and the group report
    EXPECT_EQ(portA.multicast.size(), 2u);
    ASSERT_EQ(b.results().udpReceived.size(), 4u);
    for (std::uint8_t i = 0; i < 4; ++i) EXPECT_EQ(b.results().udpReceived[i].payload[0], i);
}

// A datagram bigger than a frame leaves as fragments that lwIP hands over
// in one go: they go on the wire in the order it made them.
TEST_F(LwipStationTest, TheFragmentsOfADatagramGoOutInOrder) {
    auto [a, portB, b] = resolvedPair();
    const std::size_t from = wire.frames().size();
    const auto payload = pattern(4000);
    ASSERT_TRUE(a.sendUdp(kIpB, 7, payload, 5000));
    machine.advance(milliseconds(10));
    std::vector<unsigned> offsets;  // of each IP fragment A sent, in 8-byte units
    for (std::size_t i = from; i < wire.frames().size(); ++i) {
        const auto& f = wire.frames()[i].bytes;
        if (wire.frames()[i].from == "A" && f.size() >= 34 && f[12] == 0x08 && f[13] == 0x00)
            offsets.push_back(((f[20] & 0x1Fu) << 8) | f[21]);
    }
    ASSERT_GE(offsets.size(), 3u);
    EXPECT_TRUE(std::is_sorted(offsets.begin(), offsets.end())) << testing::PrintToString(offsets);
    ASSERT_EQ(b.results().udpReceived.size(), 1u);
    EXPECT_EQ(b.results().udpReceived[0].payload, payload);
}

// A request of the station's own waits, like a send, until none of the
// adapter's handlers runs, and keeps its place behind the calls held before it.
TEST_F(LwipStationTest, ARequestWaitsForTheAdapterAndKeepsItsPlace) {
    auto& portA = wire.addPort("A", kMacA);
    sim::MiniportBlock block;
    portA.binding.block = &block;
    auto& a = wire.bind(portA, configFor(kIpA));
    wire.addStation("B", kMacB, configFor(kIpB));
    settle();
    std::size_t sent = portA.sentBuffers.size();
    block.activeHandlers = 1;
    a.sendUdp(kIpB, 7, std::vector<std::uint8_t>(4, 1), 7);
    std::size_t sentWhenAsked = 0;
    bool ran = false;
    a.whenIdle([&] {
        ran = true;
        sentWhenAsked = portA.sentBuffers.size();
    });
    machine.advance(milliseconds(1));
    EXPECT_FALSE(ran);
    block.activeHandlers = 0;
    machine.advance(milliseconds(1));
    EXPECT_TRUE(ran);
    EXPECT_EQ(sentWhenAsked, sent + 1);  // after the datagram held before it
}

}  // namespace
}  // namespace pcether::test

namespace pcether::test {
namespace {

// Stations share one lwIP, which the system builds as a router: a datagram
// that reaches a station for an address not its own must not leave through
// another station's interface.
TEST_F(LwipStationTest, ADatagramForAnotherAddressIsNotPassedOn) {
    auto& a = wire.addStation("A", kMacA, configFor(kIpA));
    auto& b = wire.addStation("B", kMacB, configFor(kIpB));
    wire.addStation("C", kMacC, configFor(kIpC));
    b.listenUdp(7);
    settle();
    a.ping(kIpB);
    machine.advance(milliseconds(5));
    // A's datagram to B's adapter, readdressed to 10.0.0.9 on its way.
    wire.port(0).mangle = [](std::vector<std::uint8_t>& f) {
        if (f.size() < 34 || f[23] != 17) return;
        f[33] = 9;
        f[24] = f[25] = 0;
        std::uint32_t sum = 0;
        for (std::size_t i = 14; i < 34; i += 2) sum += static_cast<std::uint32_t>(f[i] << 8 | f[i + 1]);
        while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
        f[24] = static_cast<std::uint8_t>(~sum >> 8);
        f[25] = static_cast<std::uint8_t>(~sum);
    };
    std::size_t start = wire.frames().size();
    a.sendUdp(kIpB, 7, pattern(8), 7);
    machine.advance(milliseconds(50));
    EXPECT_EQ(wireSince(start), (std::vector<std::string>{"A UDP 10.0.0.1:7>10.0.0.9:7 8 bytes to 02-00-00-00-00-0b"}));
    EXPECT_TRUE(b.results().udpReceived.empty());
    EXPECT_EQ(b.results().notForStation, 1u);
}

}  // namespace
}  // namespace pcether::test
