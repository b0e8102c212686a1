// Seeded mixed traffic both ways: a peer sending at up to wire rate, with
// bad-FCS frames, runts and frames for other stations mixed in, over a noisy
// cable; a host that is now and then late to serve the card, so the ring
// overflows; byte-count defects and a few corrupted headers on the card; and
// a protocol that sends, and replies from inside its receive indication.
// Every frame either way is accounted for.
#include <deque>
#include <iostream>
#include <random>

#include "tests/receive/traffic.h"

namespace pcether::test::receive {
namespace {

using sim::NdisPacket;

class SoakTest : public ::testing::TestWithParam<std::uint64_t> {};

TEST_P(SoakTest, EveryFrameEitherWayIsAccountedFor) {
    const std::uint64_t seed = GetParam();
    sim::CardDescription d;
    d.noise = {0.2, 0.01, 0.005};
    Traffic t(d, seed);
    ASSERT_TRUE(t.f.up());
    t.f.card().chip().setMedium(t.f.card().chip().activeConnector(), sim::MediumState::Noisy);
    t.f.card().faults().byteCountDefectRate = 0.05;
    for (std::size_t i : {300u, 1100u, 2300u}) t.f.card().faults().corruptHeaders[i] = {std::nullopt, 0x7F, 0x00, 0x09};
    std::mt19937_64 random(seed);  // the scenario's own choices; the machine has its own source
    auto below = [&](std::uint64_t n) { return static_cast<std::size_t>(random() % n); };

    // What the card is asked to send, and what reaches the peer.
    std::deque<NdisPacket> packets;
    std::vector<std::vector<std::uint8_t>> sentByHost;
    std::vector<std::vector<std::uint8_t>> heardByPeer;
    t.peer.onReceive = [&](const sim::FrameBytes& frame, bool) { heardByPeer.push_back(frame); };
    std::uint32_t hostSerial = 0x10000000;
    auto hostFrame = [&](std::size_t length) {
        std::vector<std::uint8_t> f = TestFrame(length, static_cast<std::uint8_t>(hostSerial));
        std::copy(kPeerAddress.begin(), kPeerAddress.end(), f.begin());
        for (int i = 0; i < 4; ++i) f[14 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(hostSerial >> (8 * i));
        ++hostSerial;
        return f;
    };
    auto hostSend = [&](sim::ProtocolBinding& b, std::size_t length) {
        sentByHost.push_back(hostFrame(length));
        packets.push_back(NdisPacket::split(sentByHost.back(), {14}));
        t.f.wrapper().send(b, packets.back().ndis());
    };
    // Replies from inside the indication, to one frame in four.
    t.rx.onFrame = [&](sim::ProtocolBinding& b, const sim::RecordingProtocol::Frame& f) {
        if (SerialOf(f.bytes) % 4 == 0) hostSend(b, 60 + f.bytes.size() % 200);
    };

    const sim::MacAddress other{0x02, 0x00, 0x00, 0x00, 0x00, 0x77};
    for (int round = 0; round < 120; ++round) {
        // A burst from the peer: at wire rate, or spaced out.
        const sim::Nanoseconds wire = t.PeerBurst(below, other);
        // The host: served at once, or late enough for the ring to overflow.
        if (below(4) == 0) {
            t.Mask();
            t.Advance(wire / 2 + sim::microseconds(below(6000)));
            t.Unmask();
        }
        if (below(3) == 0) hostSend(*t.binding, 60 + below(1455));
        t.Run(wire + sim::microseconds(below(3000)));
    }
    ASSERT_NO_FATAL_FAILURE(t.Drain());

    Traffic::Ledger ledger = t.Account();
    // The other way: every frame the host sent reached the peer once, intact,
    // unless the noisy cable made the card give it up after 16 collisions.
    std::map<std::vector<std::uint8_t>, std::size_t> heard;
    for (const auto& f : heardByPeer) {
        EXPECT_TRUE(FcsValid(f));
        ++heard[f];
    }
    std::size_t delivered = 0;
    for (const auto& f : sentByHost) {
        std::size_t n = heard[OnTheWire(f)];
        EXPECT_LE(n, 1u) << "a frame sent twice";
        delivered += n;
    }
    EXPECT_EQ(delivered + t.adapter().FramesXmitBad, sentByHost.size());
    EXPECT_EQ(heardByPeer.size(), delivered) << "nothing else left the card";
    EXPECT_EQ(t.rx.sendCompletions.size(), sentByHost.size());

    for (const char* must : {"indicated", "missed", "in error", "runt", "refused by the filter",
                             "unseen (stopped or loopback)", "dropped by the skip to CURR"})
        EXPECT_GT(ledger.counts[must], 0u) << "the soak reached no frame " << must << ": " << ledger.describe();
    std::cout << "seed " << seed << ": " << t.peer.framesSent() << " peer frames: " << ledger.describe()
              << "host frames " << sentByHost.size() << " (" << delivered << " delivered, "
              << t.adapter().FramesXmitBad << " given up)\n";
    t.f.expectClean();
}

INSTANTIATE_TEST_SUITE_P(Seeds, SoakTest, ::testing::Values(1u, 2u, 3u));

}  // namespace
}  // namespace pcether::test::receive
