// A card brought up through the wrapper, plugged into a segment with a peer
// station, and a recording protocol bound above it; and the ledger that
// accounts for every frame the peer sent against the card's own record.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "nic/registers.h"
#include "sim/net/ethernet.h"
#include "sim/net/peer_station.h"
#include "sim/net/segment.h"
#include "sim/protocols/recording_protocol.h"
#include "tests/support/driver_fixture.h"

namespace pcether::test::receive {

constexpr sim::MacAddress kPeerAddress{0x02, 0x00, 0x00, 0x00, 0x00, 0x42};

// Frames of the peer carry a serial number in bytes 14..17.
inline std::uint32_t SerialOf(const std::vector<std::uint8_t>& frame) {
    if (frame.size() < 18) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(frame[14]) | frame[15] << 8 | frame[16] << 16 |
           static_cast<std::uint32_t>(frame[17]) << 24;
}

class Traffic {
public:
    explicit Traffic(sim::CardDescription d = {}, std::uint64_t seed = 1)
        : f(d, seed), segment(f.machine()), peer(segment, kPeerAddress), station(d.stationAddress) {
        f.card().plug(f.card().chip().activeConnector(), &segment);
        binding = &f.wrapper().bindProtocol(f.block(), rx, "receiver");
        binding->packetFilter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST;
        f.block().filterAddress = station;
        f.frames.clear();  // media selection's loopback frames
        f.card().controller().clearFrameRecord();
    }

    Adapter& adapter() { return f.adapter(); }
    sim::Machine& machine() { return f.machine(); }
    std::uint8_t in(unsigned offset) {
        return machine().inByte(static_cast<std::uint16_t>(f.card().description().ioBase + offset));
    }
    void out(unsigned offset, std::uint8_t v) {
        machine().outByte(static_cast<std::uint16_t>(f.card().description().ioBase + offset), v);
    }
    // The host is late: the card cannot interrupt until Unmask.
    void Mask() { out(NIC_IMR, IMR_MASKED); }
    void Unmask() { out(NIC_IMR, adapter().InterruptMask); }

    // A peer frame to the card, `length` bytes before the FCS, numbered.
    std::vector<std::uint8_t> PeerFrame(std::size_t length, const sim::MacAddress* to = nullptr) {
        std::vector<std::uint8_t> frame = peer.frameTo(to ? *to : station, length, static_cast<std::uint8_t>(serial_));
        if (frame.size() >= 18) {
            for (int i = 0; i < 4; ++i) frame[14 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(serial_ >> (8 * i));
        }
        sentBySerial[serial_++] = frame;
        return frame;
    }
    // One burst from the peer, at wire rate or spaced out: sound frames mixed
    // with damaged ones, runts and frames for `other`. Returns the burst's
    // time on the wire, gaps included. `below(n)` draws from the test's
    // seeded source, in a fixed order, so a seed gives the same traffic.
    template <typename Below>
    sim::Nanoseconds PeerBurst(Below&& below, const sim::MacAddress& other) {
        const std::size_t burst = 5 + below(40);
        const sim::Nanoseconds spacing = below(2) ? 0 : sim::microseconds(below(400));
        sim::Nanoseconds at = machine().now();
        sim::Nanoseconds wire = 0;
        for (std::size_t i = 0; i < burst; ++i) {
            const std::size_t kind = below(100);
            const std::size_t length = below(3) ? 60 + below(1455) : 60 + below(40);
            if (kind < 4) {
                std::vector<std::uint8_t> bad = PeerFrame(length);
                sim::ethernet::appendFcs(bad);
                bad[below(bad.size())] ^= 0x10;
                peer.sendAt(at, bad, sim::PeerStation::FcsMode::AsGiven);
            } else if (kind < 7) {
                peer.sendAt(at, PeerFrame(20 + below(40)));  // a runt: under 64 bytes with its FCS
            } else if (kind < 12) {
                peer.sendAt(at, PeerFrame(length, &other));
            } else {
                peer.sendAt(at, PeerFrame(length));
            }
            at += spacing;
            wire += (8 + length + 4 + 12) * 800 + spacing;
        }
        return wire;
    }
    // `count` frames of `length` bytes back to back from now.
    void Flood(std::size_t count, std::size_t length) {
        for (std::size_t i = 0; i < count; ++i) flood_.push_back(PeerFrame(length));
        std::size_t first = flood_.size() - count;
        peer.flood(machine().now(), count, sim::PeerStation::kBackToBack,
                   [this, first](std::size_t i) { return flood_[first + i]; });
    }
    // Lets time pass without the host serving the card's interrupts.
    void Advance(sim::Nanoseconds d) { machine().advance(d); }
    void Run(sim::Nanoseconds d) { f.run(d); }
    // Lets everything finish and the ring drain; call under
    // ASSERT_NO_FATAL_FAILURE.
    void Drain() {
        for (int i = 0; i < 400 && !(peer.idle() && adapter().NextRxPage == f.regs().curr); ++i)
            Run(sim::milliseconds(5));
        ASSERT_TRUE(f.runUntilIdle(sim::milliseconds(500)));
        Run(sim::milliseconds(5));
        ASSERT_TRUE(peer.idle());
        ASSERT_EQ(adapter().NextRxPage, f.regs().curr) << "the ring is drained";
    }

    // How often the card sent exactly this frame (with pad and FCS).
    std::size_t TimesSent(const std::vector<std::uint8_t>& frame) {
        std::vector<std::uint8_t> wire = OnTheWire(frame);
        std::size_t n = 0;
        for (const WireFrame& w : f.frames) n += w.bytes == wire;
        return n;
    }

    struct Ledger {
        std::map<std::string, std::size_t> counts;  // per category
        std::string describe() const {
            std::string s;
            for (const auto& [k, v] : counts) s += k + " " + std::to_string(v) + ", ";
            return s;
        }
    };
    // Every frame the peer sent, accounted for against the card's record:
    // indicated once and intact; refused by the filter; missed or in error
    // (and so in the chip's tallies, which the driver gathered); a runt;
    // unseen while stopped or in loopback; or dropped by the driver's skip to
    // CURR after a header it could not accept. Never delivered twice, never
    // altered. Call it with the ring drained.
    Ledger Account() {
        Ledger ledger;
        const auto& record = f.card().controller().frameRecord();
        EXPECT_EQ(record.size(), peer.framesSent()) << "every frame the peer got through reached the card";
        std::size_t next = 0;  // indications are in ring order: the order of stored frames
        std::size_t missed = 0, errors = 0;
        bool inSkippedRun = false;
        for (std::size_t i = 0; i < record.size(); ++i) {
            const sim::FrameRecord& r = record[i];
            SCOPED_TRACE(::testing::Message() << "frame " << i << " of the card's record, " << sim::toString(r.fate));
            switch (r.fate) {
            case sim::FrameFate::Stored: {
                std::vector<std::uint8_t> bytes(r.bytes.begin(), r.bytes.end() - 4);
                bool indicated = next < rx.frames.size() && rx.frames[next].bytes == bytes;
                if (indicated) {
                    ++next;
                    ++ledger.counts["indicated"];
                    if (r.headerAltered) ++ledger.counts["(of those, after a header repair)"];
                    auto it = sentBySerial.find(SerialOf(bytes));
                    EXPECT_TRUE(it != sentBySerial.end() && it->second == bytes) << "indicated as the peer sent it";
                    inSkippedRun = false;
                } else {
                    // A frame the driver skipped: it follows a header the
                    // fault plan altered, in one run up to CURR.
                    EXPECT_TRUE(r.headerAltered || inSkippedRun) << "dropped without a bad header before it";
                    inSkippedRun = true;
                    ++ledger.counts["dropped by the skip to CURR"];
                }
                break;
            }
            case sim::FrameFate::Filtered: ++ledger.counts["refused by the filter"]; break;
            case sim::FrameFate::Missed: ++missed; ++ledger.counts["missed"]; break;
            case sim::FrameFate::Error: ++errors; ++ledger.counts["in error"]; break;
            case sim::FrameFate::Runt: ++ledger.counts["runt"]; break;
            case sim::FrameFate::Unseen: ++ledger.counts["unseen (stopped or loopback)"]; break;
            }
        }
        EXPECT_EQ(next, rx.frames.size()) << "every indication is a stored frame, in order, once";
        for (const auto& fr : rx.frames) EXPECT_TRUE(fr.complete);
        // The tallies the chip has not yet been asked for count too.
        const Adapter& a = adapter();
        const std::size_t cntr0 = in(NIC_CNTR0), cntr1 = in(NIC_CNTR1), cntr2 = in(NIC_CNTR2);
        EXPECT_EQ(a.MissedPackets + cntr2, missed) << "every lost frame is in the missed-packet counter";
        EXPECT_EQ(a.CrcErrors + a.FrameAlignmentErrors + cntr0 + cntr1, errors);
        return ledger;
    }

    DriverFixture f;
    sim::Segment segment;
    sim::PeerStation peer;
    sim::MacAddress station;
    sim::RecordingProtocol rx;
    sim::ProtocolBinding* binding = nullptr;
    std::map<std::uint32_t, std::vector<std::uint8_t>> sentBySerial;

private:
    std::uint32_t serial_ = 1;
    std::deque<std::vector<std::uint8_t>> flood_;
};

}  // namespace pcether::test::receive
