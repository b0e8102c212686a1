// lwIP peers on the Ethernet segment: one pings and sends UDP to another,
// with the medium's timing; frames on the wire are padded and carry a good
// FCS; a frame with a bad one is not taken in.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "frames.h"
#include "sim/net/recorder.h"
#include "sim/protocols/lwip_peer.h"

namespace pcether::test {
namespace {

using sim::milliseconds;
using sim::Nanoseconds;
namespace ethernet = sim::ethernet;

sim::PeerConfig peer(const char* name, std::uint8_t n) {
    sim::PeerConfig c;
    c.name = name;
    c.mac = {0x02, 0, 0, 0, 0x01, n};
    c.ip.address = {192, 168, 1, n};
    return c;
}

class LwipPeerTest : public ::testing::Test {
protected:
    std::vector<std::string> wireSince(std::size_t from) const {
        std::vector<std::string> out;
        for (std::size_t i = from; i < recorder.frames().size(); ++i)
            out.push_back(describeFrame(recorder.frames()[i].withoutFcs()));
        return out;
    }

    sim::Machine machine{5};
    sim::Segment segment{machine};
    sim::Recorder recorder{segment};
    sim::LwipPeer one{segment, peer("one", 1)};
    sim::LwipPeer two{segment, peer("two", 2)};
};

TEST_F(LwipPeerTest, APeerAnswersPingsWithRoundTripsOfTheMediumsTiming) {
    machine.advance(milliseconds(5));
    std::size_t start = recorder.frames().size();
    for (int i = 0; i < 3; ++i) {
        one.ping({192, 168, 1, 2}, 32);
        machine.advance(milliseconds(5));
    }
    auto wire = wireSince(start);
    ASSERT_EQ(wire.size(), 8u);
    EXPECT_EQ(wire[0], "ARP request who-has 192.168.1.2 tell 192.168.1.1 to ff-ff-ff-ff-ff-ff");
    EXPECT_EQ(wire[1], "ARP reply 192.168.1.2 is-at 02-00-00-00-01-02 to 02-00-00-00-01-01");
    EXPECT_EQ(wire[2], "ICMP echo request 192.168.1.1>192.168.1.2 to 02-00-00-00-01-02");
    EXPECT_EQ(wire[3], "ICMP echo reply 192.168.1.2>192.168.1.1 to 02-00-00-00-01-01");
    for (const auto& f : recorder.frames()) {
        EXPECT_TRUE(f.fcsGood);
        EXPECT_GE(f.frame.size(), ethernet::kMinFrameWithFcs);
    }

    // Each answer goes out when the gap after the frame it answers has run.
    const Nanoseconds arp = ethernet::wireTime(64), echo = ethernet::wireTime(74 + 4), gap = ethernet::kInterframeGap;
    const auto& pings = one.results().pings;
    ASSERT_EQ(one.results().pingsAnswered(), 3u);
    EXPECT_EQ(*pings[0].roundTrip, 2 * arp + 2 * echo + 3 * gap);
    EXPECT_EQ(*pings[1].roundTrip, 2 * echo + gap);
    EXPECT_EQ(*pings[2].roundTrip, 2 * echo + gap);
    sim::RoundTrips summary = one.results().roundTripSummary();
    EXPECT_EQ(summary.count, 3u);
    EXPECT_EQ(summary.min, 2 * echo + gap);
    EXPECT_EQ(summary.max, *pings[0].roundTrip);
    EXPECT_EQ(summary.mean, (*pings[0].roundTrip + 2 * (2 * echo + gap)) / 3);
    EXPECT_EQ(two.results().echoRequestsSeen, 3u);
}

TEST_F(LwipPeerTest, PeersExchangeUdpUnicastBroadcastAndToAGroup) {
    sim::LwipPeer three{segment, peer("three", 3)};
    three.listenUdp(9000);
    two.listenUdp(9000);
    machine.advance(milliseconds(5));
    const sim::Ipv4Address group{239, 5, 5, 5};
    ASSERT_TRUE(two.joinGroup(group));
    one.ping({192, 168, 1, 2});  // resolved first: the datagrams then leave in order
    machine.advance(milliseconds(5));
    std::vector<std::uint8_t> payload(700, 0x5A);
    one.sendUdp({192, 168, 1, 2}, 9000, payload, 1234);
    one.sendUdp({255, 255, 255, 255}, 9000, payload, 1234);
    one.sendUdp(group, 9000, payload, 1234);
    one.sendUdp({239, 5, 5, 6}, 9000, payload, 1234);  // a group two has not joined
    machine.advance(milliseconds(20));
    // Three, in no group, took in the others' broadcasts and nothing else.
    std::size_t broadcasts = 0;
    for (const auto& f : recorder.frames()) {
        bool fromThree = std::equal(f.frame.begin() + 6, f.frame.begin() + 12, three.mac().begin());
        broadcasts += !fromThree && std::all_of(f.frame.begin(), f.frame.begin() + 6, [](auto b) { return b == 0xFF; });
    }
    EXPECT_EQ(three.results().framesReceived, broadcasts);
    EXPECT_GT(recorder.frames().size(), broadcasts + 4);
    const auto& got = two.results().udpReceived;
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].to, (sim::Ipv4Address{192, 168, 1, 2}));
    EXPECT_EQ(got[1].to, (sim::Ipv4Address{255, 255, 255, 255}));
    EXPECT_EQ(got[2].to, group);
    for (const auto& d : got) EXPECT_EQ(d.payload, payload);
    EXPECT_EQ(one.results().udpSent, 4u);
}

// A receiver that keeps every other frame one sends, shared as the wire hands it over.
struct Keeper : sim::Attachment {
    Keeper(sim::Segment& segment, const sim::MacAddress& source) : from(source) { segment.attach(*this); }
    void frameArrived(const sim::FrameBytes&, bool) override {}
    void frameArrivedShared(const sim::SharedFrame& frame, bool) override {
        if (!std::equal(from.begin(), from.end(), frame->begin() + 6)) return;
        buffers.insert(frame.get());
        if (seen++ % 2 == 0) kept.push_back({seen - 1, frame, *frame});
    }
    struct Kept {
        std::size_t index;
        sim::SharedFrame frame;
        sim::FrameBytes bytes;  // as they were when it arrived
    };
    sim::MacAddress from;
    std::size_t seen = 0;
    std::vector<Kept> kept;
    std::set<const sim::FrameBytes*> buffers;
};

// A peer fills the buffers of its frames again once no receiver holds them,
// never one a receiver still keeps.
TEST_F(LwipPeerTest, AFrameAReceiverKeepsIsNeverFilledAgain) {
    two.listenUdp(9000);
    machine.advance(milliseconds(5));
    one.ping({192, 168, 1, 2});
    machine.advance(milliseconds(5));
    Keeper keeper(segment, one.mac());
    const std::size_t start = recorder.frames().size();
    for (std::uint8_t burst = 0; burst < 4; ++burst) {
        for (std::uint8_t i = 0; i < 20; ++i)
            one.sendUdp({192, 168, 1, 2}, 9000, std::vector<std::uint8_t>(18 + 40 * (i % 3), burst * 20 + i), 1);
        machine.advance(milliseconds(20));
    }
    ASSERT_EQ(keeper.seen, 80u);
    ASSERT_EQ(recorder.frames().size(), start + 80);
    for (const auto& k : keeper.kept) {
        EXPECT_EQ(*k.frame, k.bytes) << k.index;
        EXPECT_EQ(*k.frame, recorder.frames()[start + k.index].frame) << k.index;
    }
    // The frames the keeper let go were filled again.
    EXPECT_LT(keeper.buffers.size(), 40u + 40u);
    const auto& got = two.results().udpReceived;
    ASSERT_EQ(got.size(), 80u);
    for (std::size_t n = 0; n < 80; ++n)
        EXPECT_EQ(got[n].payload, std::vector<std::uint8_t>(18 + 40 * (n % 20 % 3), static_cast<std::uint8_t>(n))) << n;
}

TEST_F(LwipPeerTest, AFrameWithABadFcsIsNotTakenIn) {
    two.listenUdp(9000);
    machine.advance(milliseconds(5));
    one.ping({192, 168, 1, 2});
    machine.advance(milliseconds(5));

    // A datagram to two, whose FCS a noisy cable spoiled.
    sim::Segment* seg = &segment;
    sim::PeerStation noisy{*seg, {0x02, 0, 0, 0, 0x01, 0x09}};
    std::size_t start = recorder.frames().size();
    one.sendUdp({192, 168, 1, 2}, 9000, std::vector<std::uint8_t>(20, 1), 1);
    machine.advance(milliseconds(5));
    ASSERT_EQ(recorder.frames().size(), start + 1);
    sim::FrameBytes spoiled = recorder.frames().back().frame;
    spoiled[40] ^= 0x01;
    noisy.sendAt(machine.now(), spoiled, sim::PeerStation::FcsMode::AsGiven);
    machine.advance(milliseconds(5));
    EXPECT_EQ(two.badFrames(), 1u);
    EXPECT_EQ(two.results().udpReceived.size(), 1u);
}

}  // namespace
}  // namespace pcether::test
