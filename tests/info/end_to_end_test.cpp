#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "sim/ndis/packets.h"
#include "sim/net/peer_station.h"
#include "sim/net/recorder.h"
#include "sim/net/segment.h"
#include "sim/protocols/recording_protocol.h"
#include "tests/info/info_fixture.h"

namespace pcether::test {
namespace {

using ::testing::ElementsAreArray;
using sim::FrameFate;

constexpr MacAddress kCard{0x02, 0x1A, 0x2B, 0x12, 0x34, 0x56};
constexpr MacAddress kPeer{0x02, 0x00, 0x00, 0x00, 0x00, 0x09};
constexpr MacAddress kOtherStation{0x02, 0x00, 0x00, 0x00, 0x00, 0x77};
constexpr MacAddress kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr MacAddress kGroup{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};           // MAR3 0x80
constexpr MacAddress kGroupSameBit{0x01, 0x00, 0x5E, 0x00, 0x00, 0x18};    // MAR3 0x80 as well
constexpr MacAddress kGroupOtherBit{0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFA};   // MAR5 0x08

// The card on a segment with a peer, and protocols bound above it.
struct OnASegment {
    explicit OnASegment(sim::CardDescription card = infoCard(), std::uint64_t seed = 1) : pc("", card, seed) {
        pc.card().plug(sim::Connector::A, &segment);
        // NDIS sets up its filter database with the address the card answers to.
        pc.block().filterAddress = kCard;
    }

    sim::ProtocolBinding& bind(sim::RecordingProtocol& p, const char* name, ULONG filter,
                               std::vector<MacAddress> list) {
        sim::ProtocolBinding& b = pc.wrapper().bindProtocol(pc.block(), p, name);
        ULONG read = 0, needed = 0;
        EXPECT_EQ(pc.wrapper().setInformation(b, OID_GEN_CURRENT_PACKET_FILTER, &filter, 4, &read, &needed),
                  NDIS_STATUS_SUCCESS);
        EXPECT_EQ(pc.wrapper().setInformation(b, OID_802_3_MULTICAST_LIST, list.data(),
                                              static_cast<ULONG>(list.size() * 6), &read, &needed),
                  NDIS_STATUS_SUCCESS);
        return b;
    }

    // The peer sends one 60-byte frame to each destination, 300 us apart;
    // returns the fates the card gave them.
    std::vector<FrameFate> deliver(const std::vector<MacAddress>& destinations) {
        pc.card().controller().clearFrameRecord();
        sim::Nanoseconds t = pc.tb().machine().now() + sim::microseconds(100);
        for (std::size_t i = 0; i < destinations.size(); ++i)
            peer.sendAt(t + static_cast<sim::Nanoseconds>(i) * sim::microseconds(300),
                        peer.frameTo(destinations[i], 60, static_cast<std::uint8_t>(i)));
        pc.wrapper().run(sim::microseconds(300) * static_cast<sim::Nanoseconds>(destinations.size() + 5));
        std::vector<FrameFate> fates;
        for (const sim::FrameRecord& r : pc.card().controller().frameRecord()) fates.push_back(r.fate);
        return fates;
    }

    InfoPc pc;
    sim::Segment segment{pc.tb().machine()};
    sim::PeerStation peer{segment, kPeer};
};

std::vector<MacAddress> destinationsOf(const sim::RecordingProtocol& p) {
    std::vector<MacAddress> out;
    for (const auto& f : p.frames) {
        MacAddress d;
        std::copy(f.header.begin(), f.header.begin() + 6, d.begin());
        out.push_back(d);
    }
    return out;
}

struct Arrival {
    MacAddress destination;
    FrameFate fate;   // what the card did with it
    bool indicated;   // whether it reached the protocol
};

struct FilterScenario {
    const char* what;
    ULONG filter;
    std::vector<MacAddress> list;
    std::vector<Arrival> arrivals;
};

std::vector<FilterScenario> filterScenarios() {
    const FrameFate S = FrameFate::Stored;
    const FrameFate F = FrameFate::Filtered;
    return {
        {"multicast for one group, broadcast, directed", 0x0B, {kGroup},
         {{kGroup, S, true},
          {kGroupSameBit, S, false},  // passed by the hash, held back by the wrapper
          {kGroupOtherBit, F, false},
          {kBroadcast, S, true},
          {kCard, S, true},
          {kOtherStation, F, false}}},
        {"directed only: the list is not used", 0x01, {kGroup},
         {{kGroup, F, false}, {kBroadcast, F, false}, {kCard, S, true}}},
        {"broadcast and directed", 0x09, {kGroup},
         {{kBroadcast, S, true}, {kGroup, F, false}, {kCard, S, true}}},
        {"promiscuous", 0x20, {},
         {{kOtherStation, S, true}, {kGroupOtherBit, S, true}, {kBroadcast, S, true}, {kCard, S, true}}},
        {"all multicast", 0x04, {},
         {{kGroupOtherBit, S, true}, {kGroup, S, true}, {kBroadcast, F, false}, {kCard, S, false}}},
    };
}

TEST(EndToEndTest, TheCardTakesWhatTheFilterAsksAndTheProtocolGetsWhatItAsked) {
    for (const FilterScenario& s : filterScenarios()) {
        SCOPED_TRACE(s.what);
        OnASegment net;
        sim::RecordingProtocol protocol(sim::RecordingProtocol::Transfer::None);
        net.bind(protocol, "recording", s.filter, s.list);

        std::vector<MacAddress> destinations;
        std::vector<FrameFate> fates;
        std::vector<MacAddress> indicated;
        for (const Arrival& a : s.arrivals) {
            destinations.push_back(a.destination);
            fates.push_back(a.fate);
            if (a.indicated) indicated.push_back(a.destination);
        }
        EXPECT_THAT(net.deliver(destinations), ElementsAreArray(fates));
        EXPECT_THAT(destinationsOf(protocol), ElementsAreArray(indicated));
    }
}

TEST(EndToEndTest, EachBindingGetsItsOwnGroupAndClosingOneNarrowsTheCard) {
    OnASegment net;
    sim::RecordingProtocol first(sim::RecordingProtocol::Transfer::None);
    sim::RecordingProtocol second(sim::RecordingProtocol::Transfer::None);
    net.bind(first, "first", NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST, {kGroup});
    sim::ProtocolBinding& b = net.bind(second, "second", NDIS_PACKET_TYPE_MULTICAST, {kGroupOtherBit});

    EXPECT_THAT(net.deliver({kGroup, kGroupOtherBit, kCard}),
                ElementsAreArray({FrameFate::Stored, FrameFate::Stored, FrameFate::Stored}));
    EXPECT_THAT(destinationsOf(first), ElementsAreArray({kGroup, kCard}));
    EXPECT_THAT(destinationsOf(second), ElementsAreArray({kGroupOtherBit}));

    net.pc.wrapper().unbindProtocol(b);
    EXPECT_THAT(net.deliver({kGroup, kGroupOtherBit}), ElementsAreArray({FrameFate::Stored, FrameFate::Filtered}));
    EXPECT_THAT(destinationsOf(first), ElementsAreArray({kGroup, kCard, kGroup}));
    EXPECT_EQ(second.frames.size(), 1u);
}

// --- Counters from real traffic ------------------------------------------------------------

ULONG queried(InfoPc& pc, NDIS_OID oid) {
    RequestResult r = pc.query(oid, 4);
    EXPECT_EQ(r.status, NDIS_STATUS_SUCCESS) << oid;
    ULONG v = 0;
    std::memcpy(&v, r.buffer.data(), 4);
    return v;
}

TEST(EndToEndTest, CountersAgreeWithWhatTheCardAndTheWireSaw) {
    for (std::uint64_t seed : {3u, 11u}) {
        SCOPED_TRACE(seed);
        // A noisy cable: the card's attempts collide often enough that some of
        // its frames are given up, and some arriving frames are damaged.
        sim::CardDescription d = infoCard();
        d.noise.collisionProbability = 0.9;
        d.noise.crcErrorRate = 0.15;
        d.noise.alignmentErrorRate = 0.1;
        // Declared first, so that they outlive the adapter's halt.
        std::deque<sim::NdisPacket> packets;
        sim::RecordingProtocol protocol(sim::RecordingProtocol::Transfer::None);
        OnASegment net(d, seed);
        sim::Recorder recorder(net.segment);
        net.pc.card().chip().setMedium(sim::Connector::A, sim::MediumState::Noisy);
        sim::ProtocolBinding& binding =
            net.bind(protocol, "counting", NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST, {});

        // The peer sends to the card and to everyone, some frames with a bad
        // FCS of their own; the card sends to the peer meanwhile.
        sim::Machine& m = net.pc.tb().machine();
        const sim::Nanoseconds start = m.now() + sim::microseconds(100);
        constexpr int kPeerFrames = 120;
        for (int i = 0; i < kPeerFrames; ++i) {
            sim::FrameBytes f = net.peer.frameTo(i % 5 ? kCard : kBroadcast, 60 + (m.random().below(200)),
                                                 static_cast<std::uint8_t>(i));
            sim::ethernet::appendFcs(f);
            if (m.random().chance(0.1)) f.back() ^= 0x5A;
            net.peer.sendAt(start + i * sim::microseconds(400), std::move(f), sim::PeerStation::FcsMode::AsGiven);
        }
        constexpr int kSends = 20;
        for (int i = 0; i < kSends; ++i) {
            net.pc.wrapper().run(sim::microseconds(1200));
            sim::FrameBytes f = net.peer.frameTo(kPeer, 100, static_cast<std::uint8_t>(i));
            std::copy(kCard.begin(), kCard.end(), f.begin() + 6);
            packets.push_back(sim::NdisPacket::split(f, {}));
            net.pc.wrapper().send(binding, packets.back().ndis());
        }
        // Until the card has sent or given up every frame (a frame given up
        // after 16 collisions takes a few hundred ms of backoff).
        for (int i = 0; i < 1000 && !(net.pc.adapter().ActiveTxPage == -1 && !net.pc.adapter().SendQueueHead); ++i)
            net.pc.wrapper().run(sim::milliseconds(10));
        // Tallies are added when the receive error shows without a received
        // frame: one more damaged frame, then a send whose completion brings
        // the deferred handler in.
        net.pc.card().chip().setMedium(sim::Connector::A, sim::MediumState::Sound);
        // A burst while the protocol holds one indication for a while: the
        // ring overflows and frames are missed.
        bool held = false;
        protocol.onFrame = [&](sim::ProtocolBinding&, const sim::RecordingProtocol::Frame&) {
            if (!held) m.advance(sim::milliseconds(20));
            held = true;
        };
        net.peer.flood(m.now(), 40, sim::PeerStation::kBackToBack,
                       [&](std::size_t i) { return net.peer.frameTo(kCard, 600, static_cast<std::uint8_t>(i)); });
        net.pc.wrapper().run(sim::milliseconds(40));
        protocol.onFrame = nullptr;
        // A frame whose stored header points three pages past where the frame
        // ends: the driver takes it from the ring but does not indicate it.
        const std::size_t rejected = net.pc.card().controller().frameRecord().size();
        const std::uint8_t curr = net.pc.registers().curr;
        net.pc.card().faults().corruptHeaders[rejected].nextPage =
            static_cast<std::uint8_t>(0x4C + (curr - 0x4C + 3) % (0x80 - 0x4C));
        net.peer.sendAt(m.now(), net.peer.frameTo(kCard, 60));
        net.pc.wrapper().run(sim::milliseconds(1));
        sim::FrameBytes damaged = net.peer.frameTo(kCard, 60);
        sim::ethernet::appendFcs(damaged);
        damaged.back() ^= 0x01;
        net.peer.sendAt(m.now(), damaged, sim::PeerStation::FcsMode::AsGiven);
        net.pc.wrapper().run(sim::milliseconds(1));
        sim::FrameBytes last = net.peer.frameTo(kPeer, 100);
        std::copy(kCard.begin(), kCard.end(), last.begin() + 6);
        packets.push_back(sim::NdisPacket::split(last, {}));
        net.pc.wrapper().send(binding, packets.back().ndis());
        net.pc.wrapper().run(sim::milliseconds(2));
        ASSERT_TRUE(net.peer.idle());
        ASSERT_EQ(net.pc.adapter().ActiveTxPage, -1);
        ASSERT_EQ(net.pc.adapter().SendQueueHead, nullptr);

        std::size_t stored = 0, crcErrors = 0, alignmentErrors = 0, missed = 0;
        const std::vector<sim::FrameRecord>& record = net.pc.card().controller().frameRecord();
        ASSERT_GT(record.size(), rejected);
        ASSERT_EQ(record[rejected].fate, FrameFate::Stored);
        ASSERT_TRUE(record[rejected].headerAltered);
        for (const sim::FrameRecord& r : record) {
            if (r.fate == FrameFate::Stored) ++stored;
            if (r.fate == FrameFate::Missed) ++missed;
            if (r.fate == FrameFate::Error) ++((r.rsr & 0x04) ? alignmentErrors : crcErrors);
        }
        std::size_t sentOnWire = 0;
        for (const sim::Recorder::Entry& e : recorder.frames()) {
            if (std::equal(kCard.begin(), kCard.end(), e.frame.begin() + 6)) ++sentOnWire;
        }
        // The scenario must have made each kind of event for the counts to mean anything.
        ASSERT_GT(crcErrors, 0u);
        ASSERT_GT(alignmentErrors, 0u);
        ASSERT_GT(missed, 0u);
        ASSERT_GT(sentOnWire, 0u);
        ASSERT_LT(sentOnWire, packets.size());

        EXPECT_EQ(queried(net.pc, OID_GEN_XMIT_OK), sentOnWire);
        EXPECT_EQ(queried(net.pc, OID_GEN_XMIT_ERROR), packets.size() - sentOnWire);
        EXPECT_EQ(queried(net.pc, OID_GEN_RCV_OK), stored);  // the rejected frame too
        EXPECT_EQ(queried(net.pc, OID_GEN_RCV_ERROR), crcErrors);  // CRC errors only
        EXPECT_EQ(queried(net.pc, OID_802_3_RCV_ERROR_ALIGNMENT), alignmentErrors);
        EXPECT_EQ(queried(net.pc, OID_GEN_RCV_NO_BUFFER), missed);
        // The card's frames collided, and these counters still say 0.
        EXPECT_GT(net.segment.statistics().collisions, 0u);
        EXPECT_EQ(queried(net.pc, OID_802_3_XMIT_ONE_COLLISION), 0u);
        EXPECT_EQ(queried(net.pc, OID_802_3_XMIT_MORE_COLLISIONS), 0u);
        EXPECT_EQ(protocol.frames.size(), stored - 1);
    }
}

}  // namespace
}  // namespace pcether::test
