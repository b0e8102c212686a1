// Saturation: frames both ways at up to wire rate on a noisy segment, for as
// long as it takes to carry `PCETHER_SOAK_FRAMES` frames each way across the
// wire (a short run by default; scripts/soak asks for a million). A host that
// is now and then late, so the ring overflows; bad-FCS frames, runts and
// frames for other stations; byte-count defects and headers the driver must
// give up on; resets with frames in the transmit area and the queue. The run
// is accounted for in chunks, each with the ring drained and the transmitter
// idle: every frame of the card's record has one fate the driver's rules
// allow, every host frame exactly one of heard, given up after 16
// collisions, or dropped by a reset that found it in the transmit area or
// the driver's queue; nothing is delivered twice or altered, and every
// counter OID equals its definition.
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <random>
#include <set>

#include <fmt/format.h>

#include "tests/receive/traffic.h"

namespace pcether::test::reliability {
namespace {

using receive::kPeerAddress;
using receive::SerialOf;
using receive::Traffic;
using sim::NdisPacket;

std::size_t FramesEachWay() {
    if (const char* n = std::getenv("PCETHER_SOAK_FRAMES")) return static_cast<std::size_t>(std::strtoull(n, nullptr, 10));
#if defined(__SANITIZE_ADDRESS__)
    return 3000;
#else
    return 30000;
#endif
}

struct Totals {
    std::map<std::string, std::size_t> peer;  // fates of the peer's frames
    std::size_t hostSent = 0, heard = 0, givenUp = 0, droppedByReset = 0, lost = 0, resets = 0;
    std::size_t indications = 0;
};

// A frame that began while the receiver was stopped or in loopback ends at
// most a maximum frame time later.
constexpr sim::Nanoseconds kLongestFrame = sim::microseconds(1230);
// An overflow recovery keeps the receiver off for the stop's settling time
// (2 ms) and one receive pass of at most 11 frames, each a header and a
// lookahead read and the sends the protocol makes from its indication.
constexpr sim::Nanoseconds kRecoveryWindow = sim::milliseconds(8);
constexpr std::uint8_t kTsrAborted = 0x08;

ULONG Query(Traffic& t, NDIS_OID oid) {
    ULONG value = 0, written = 0, needed = 0;
    EXPECT_EQ(t.f.wrapper().queryInformation(*t.binding, oid, &value, sizeof value, &written, &needed),
              NDIS_STATUS_SUCCESS);
    return value;
}

TEST(Saturation, AMillionFramesEachWayAreAccountedFor) {
    const std::size_t target = FramesEachWay();
    const std::uint64_t seed = 7;
    sim::CardDescription d;
    d.noise = {0.2, 0.01, 0.005};
    Traffic t(d, seed);
    ASSERT_TRUE(t.f.up());
    t.f.card().chip().setMedium(t.f.card().chip().activeConnector(), sim::MediumState::Noisy);
    std::mt19937_64 random(seed);
    auto below = [&](std::uint64_t n) { return static_cast<std::size_t>(random() % n); };
    sim::Wrapper& w = t.f.wrapper();
    sim::MiniportBlock& block = t.f.block();

    std::deque<NdisPacket> packets;
    std::map<std::uint32_t, std::vector<std::uint8_t>> sentByHost;  // this chunk's, by serial
    std::map<std::uint32_t, PNDIS_PACKET> packetOf;
    // Host frames the card gave up on after 16 collisions, by what its
    // transmit area held at TPSR when the transmission ended.
    std::set<std::uint32_t> givenUp;
    // Host frames a reset found in the card's transmit area or still queued
    // in the driver.
    std::set<std::uint32_t> droppedByReset;
    std::map<std::uint32_t, std::size_t> heard;
    t.peer.onReceive = [&](const sim::FrameBytes& frame, bool) {
        EXPECT_TRUE(FcsValid(frame));
        std::vector<std::uint8_t> bytes(frame.begin(), frame.end() - 4);
        const std::uint32_t serial = SerialOf(bytes);
        auto it = sentByHost.find(serial);
        ASSERT_TRUE(it != sentByHost.end()) << "the peer heard a frame the host never sent";
        EXPECT_EQ(frame, OnTheWire(it->second)) << "altered on its way out";
        ++heard[serial];
    };
    std::uint32_t hostSerial = 0x10000000;
    Totals total;
    auto hostSend = [&](sim::ProtocolBinding& b, std::size_t length) {
        std::vector<std::uint8_t> f = TestFrame(length, static_cast<std::uint8_t>(hostSerial));
        std::copy(kPeerAddress.begin(), kPeerAddress.end(), f.begin());
        for (int i = 0; i < 4; ++i) f[14 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(hostSerial >> (8 * i));
        sentByHost[hostSerial] = f;
        packets.push_back(NdisPacket::split(f, {14, 14 + below(length - 14)}));
        packetOf[hostSerial++] = packets.back().ndis();
        ++total.hostSent;
        w.send(b, packets.back().ndis());
    };
    t.rx.onFrame = [&](sim::ProtocolBinding& b, const sim::RecordingProtocol::Frame& f) {
        if (SerialOf(f.bytes) % 3 == 0) hostSend(b, 60 + f.bytes.size() % 200);
    };
    // The host frame whose pages start at `page` of the card's transmit area
    // as the card holds them now, or none.
    sim::CardMemory& memory = t.f.card().memory();
    auto frameAtPage = [&](std::uint8_t page) -> std::optional<std::uint32_t> {
        std::uint8_t serial[4];
        memory.read(static_cast<std::uint16_t>(page * 256 + 14), serial, 4);
        const std::uint32_t s = serial[0] | serial[1] << 8 | serial[2] << 16 | static_cast<std::uint32_t>(serial[3]) << 24;
        auto it = sentByHost.find(s);
        if (it == sentByHost.end() || memory.read(static_cast<std::uint16_t>(page * 256), it->second.size()) != it->second)
            return std::nullopt;
        return s;
    };
    t.f.card().controller().onTransmitEnd = [&](std::uint8_t tsr, sim::Connector, sim::Nanoseconds) {
        if (!(tsr & kTsrAborted)) return;
        if (auto s = frameAtPage(t.f.regs().tpsr)) givenUp.insert(*s);
    };
    // Where the card's record and the indications stood at each reset of
    // this chunk, and when it ran.
    struct ResetMark {
        std::size_t recorded, indicated;
        sim::Nanoseconds began, ended;
    };
    std::vector<ResetMark> resetMarks;

    const sim::MacAddress other{0x02, 0x00, 0x00, 0x00, 0x00, 0x77};
    std::size_t peerBase = 0;  // frames the peer had sent before this chunk
    std::size_t missedBase = 0, errorsBase = 0;
    std::size_t tallied0 = 0, tallied1 = 0, tallied2 = 0;
    std::size_t chunk = 0;
    while (t.peer.framesSent() < target || total.heard < target) {
        SCOPED_TRACE(fmt::format("chunk {}", chunk));
        // A chunk's corrupted headers: a next page below the ring, so the
        // driver refuses the header and skips to CURR. (A next page inside the
        // ring may pass for one the driver tolerates, and then it reads pages
        // it has read before.)
        // The byte-count defect falls on other frames: its repair trusts the
        // next page, so the two on one header make a frame no driver can size.
        sim::FaultPlan& faults = t.f.card().faults();
        faults.corruptHeaders.clear();
        faults.byteCountDefectFrames.clear();
        for (int i = 0; i < 2; ++i) faults.corruptHeaders[200 + below(1500)] = {std::nullopt, 0x20, std::nullopt, std::nullopt};
        for (int i = 0; i < 40; ++i) {
            const std::size_t at = below(1800);
            if (!faults.corruptHeaders.count(at)) faults.byteCountDefectFrames.insert(at);
        }
        for (int round = 0; round < 40; ++round) {
            const sim::Nanoseconds wire = t.PeerBurst(below, other);
            if (below(4) == 0) {
                t.Mask();
                t.Advance(wire / 2 + sim::microseconds(below(6000)));
                t.Unmask();
            }
            for (std::size_t i = 0, n = below(24); i < n; ++i) hostSend(*t.binding, 60 + below(1455));
            if (below(25) == 0) {
                // A reset drops what waits in the transmit area and the queue.
                // Deferred work already queued runs before the Reset handler
                // (and may send); let it run first so that the mark holds.
                w.runDeferred();
                for (const auto& [serial, packet] : packetOf)
                    if (block.sends.isOutstanding(packet)) droppedByReset.insert(serial);
                for (std::uint8_t page = 0x40; page < 0x4C; ++page)
                    if (auto s = frameAtPage(page); s && !heard.count(*s) && !givenUp.count(*s)) droppedByReset.insert(*s);
                ++total.resets;
                const std::size_t indicated = t.rx.frames.size();
                const sim::Nanoseconds began = t.machine().now();
                EXPECT_EQ(t.f.reset(), NDIS_STATUS_SUCCESS);
                resetMarks.push_back({t.f.card().controller().frameRecord().size(), indicated, began, t.machine().now()});
            }
            t.Run(wire + sim::microseconds(below(3000)));
        }
        // Drain, then account for the chunk.
        ASSERT_NO_FATAL_FAILURE(t.Drain());

        const auto& record = t.f.card().controller().frameRecord();
        ASSERT_EQ(peerBase + record.size(), t.peer.framesSent());
        std::size_t next = 0, missed = 0, errors = 0;
        bool inSkippedRun = false;
        // The receiver is off only in a reset, or in an overflow recovery: the
        // frames it missed while locked, then at most the recovery's time.
        bool missedSinceStored = false;
        sim::Nanoseconds lastMissed = 0;
        auto receiverOff = [&](sim::Nanoseconds at) {
            for (const ResetMark& m : resetMarks)
                if (at >= m.began && at <= m.ended + kLongestFrame) return true;
            return missedSinceStored && at - lastMissed <= kRecoveryWindow;
        };
        for (std::size_t i = 0; i < record.size(); ++i) {
            const sim::FrameRecord& r = record[i];
            if (r.fate == sim::FrameFate::Stored) missedSinceStored = false;
            if (r.fate == sim::FrameFate::Missed) missedSinceStored = true, lastMissed = r.time;
            switch (r.fate) {
            case sim::FrameFate::Stored: {
                std::vector<std::uint8_t> bytes(r.bytes.begin(), r.bytes.end() - 4);
                if (next < t.rx.frames.size() && t.rx.frames[next].bytes == bytes) {
                    ++next;
                    ++total.peer["indicated"];
                    auto it = t.sentBySerial.find(SerialOf(bytes));
                    EXPECT_TRUE(it != t.sentBySerial.end() && it->second == bytes) << "frame " << i << " altered";
                    // A frame taken behind a bad next page can land the ring
                    // pointer past the frames that follow it.
                    inSkippedRun = r.headerAltered;
                } else if (std::any_of(resetMarks.begin(), resetMarks.end(), [&](const ResetMark& m) {
                               return i < m.recorded && next == m.indicated;
                           })) {
                    // In the ring, unread, when a reset emptied it.
                    ++total.peer["in the ring at a reset"];
                    inSkippedRun = false;
                } else {
                    EXPECT_TRUE(r.headerAltered || inSkippedRun) << "frame " << i << " dropped without a bad header";
                    inSkippedRun = true;
                    ++total.peer["dropped behind a bad header"];
                }
                break;
            }
            case sim::FrameFate::Filtered: {
                const bool wanted = std::any_of(block.bindings.begin(), block.bindings.end(), [&](const auto& b) {
                    return sim::Wrapper::filterPasses(*b, r.bytes.data());
                });
                EXPECT_FALSE(wanted) << "frame " << i << " refused by the card though a binding's filter passes it";
                ++total.peer[wanted ? "LOST: refused though a binding asked for it" : "refused by the filter"];
                break;
            }
            case sim::FrameFate::Missed: ++missed; ++total.peer["missed"]; break;
            case sim::FrameFate::Error: ++errors; ++total.peer["in error"]; break;
            case sim::FrameFate::Runt: ++total.peer["runt"]; break;
            case sim::FrameFate::Unseen: {
                const bool off = receiverOff(r.time);
                EXPECT_TRUE(off) << "frame " << i << " unseen at " << r.time << " ns, outside any reset or recovery";
                ++total.peer[off ? "unseen (stopped or loopback)" : "LOST: unseen outside a reset or recovery"];
                break;
            }
            }
        }
        EXPECT_EQ(next, t.rx.frames.size()) << "every indication is a stored frame, in order, once";
        for (const auto& fr : t.rx.frames) EXPECT_TRUE(fr.complete);
        total.indications += block.indications.size();

        // The host's frames, each in exactly one category: heard once, given
        // up after 16 collisions, or dropped by a reset that found it waiting.
        // Anything else was lost.
        std::size_t lost = 0, givenUpNow = 0;
        for (const auto& [serial, f] : sentByHost) {
            auto h = heard.find(serial);
            const std::size_t n = h == heard.end() ? 0 : h->second;
            EXPECT_LE(n, 1u) << "a frame sent twice";
            if (n > 0) {
                ++total.heard;
            } else if (givenUp.count(serial)) {
                ++givenUpNow;
            } else if (droppedByReset.count(serial)) {
                ++total.droppedByReset;
            } else {
                ++lost;
            }
        }
        total.givenUp += givenUpNow;
        total.lost += lost;
        EXPECT_EQ(lost, 0u) << "host frames neither heard, given up, nor waiting when a reset came";
        EXPECT_EQ(t.rx.sendCompletions.size(), sentByHost.size()) << "every packet completed once";

        // Counter OIDs against their definitions; the chip's tallies the driver
        // has not
        // gathered count too (reading a tally clears it, so the reads add up).
        tallied0 += t.in(NIC_CNTR0);
        tallied1 += t.in(NIC_CNTR1);
        tallied2 += t.in(NIC_CNTR2);
        missedBase += missed;
        errorsBase += errors;
        EXPECT_EQ(Query(t, OID_GEN_RCV_NO_BUFFER) + tallied2, missedBase);
        EXPECT_EQ(Query(t, OID_GEN_RCV_ERROR) + Query(t, OID_802_3_RCV_ERROR_ALIGNMENT) + tallied0 + tallied1,
                  errorsBase);
        const std::size_t rcvOk = Query(t, OID_GEN_RCV_OK);
        // Every header the driver takes here leads where the frame ends (a
        // repaired count is made from the next page), so none is rejected at
        // indication and every frame counted was indicated.
        EXPECT_EQ(rcvOk, total.indications);
        const std::size_t xmitOk = Query(t, OID_GEN_XMIT_OK), xmitBad = Query(t, OID_GEN_XMIT_ERROR);
        EXPECT_LE(xmitOk, total.heard) << "a frame counted as sent that nobody heard";
        EXPECT_LE(total.heard - xmitOk, total.resets) << "only a reset loses a sent frame's completion";
        EXPECT_LE(xmitBad, total.givenUp) << "a transmit error counted that the card never had";
        EXPECT_LE(total.givenUp - xmitBad, total.resets) << "only a reset loses a given-up frame's completion";
        EXPECT_EQ(Query(t, OID_802_3_XMIT_ONE_COLLISION), 0u);
        EXPECT_EQ(Query(t, OID_802_3_XMIT_MORE_COLLISIONS), 0u);
        t.f.expectClean();
        if (::testing::Test::HasFailure()) return;

        // Start the next chunk with empty records.
        peerBase = t.peer.framesSent();
        t.f.card().controller().clearFrameRecord();
        t.rx.frames.clear();
        t.rx.sendCompletions.clear();
        t.sentBySerial.clear();
        t.f.frames.clear();
        block.indications.clear();
        block.sendCompletions.clear();
        block.sends.forgetCompleted();
        block.transfers.clear();
        packets.clear();
        sentByHost.clear();
        packetOf.clear();
        heard.clear();
        givenUp.clear();
        droppedByReset.clear();
        resetMarks.clear();
        ++chunk;
    }
    for (const char* must : {"indicated", "missed", "in error", "runt", "refused by the filter",
                             "dropped behind a bad header"})
        EXPECT_GT(total.peer[must], 0u) << "the soak reached no frame " << must;
    EXPECT_GT(total.droppedByReset, 0u) << "no reset caught a frame waiting";
    std::string fates;
    for (const auto& [k, v] : total.peer) fates += fmt::format("{} {}, ", k, v);
    t.f.card().controller().onTransmitEnd = nullptr;
    std::cout << fmt::format("peer frames {}: {}\nhost frames {}: heard once {}, given up {}, dropped by {} resets {}, "
                             "lost {}\nchunks {}, virtual time {:.3f} s, error log entries {}\n",
                             t.peer.framesSent(), fates, total.hostSent, total.heard, total.givenUp, total.resets,
                             total.droppedByReset, total.lost, chunk, static_cast<double>(t.machine().now()) / 1e9,
                             w.errorLog().size());
}

}  // namespace
}  // namespace pcether::test::reliability
