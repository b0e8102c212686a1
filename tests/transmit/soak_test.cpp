// Thousands of packets of random lengths and buffer splits through the send
// path, on a segment that another station keeps busy: every frame leaves in
// order and intact, every packet is completed once and never while it is
// still queued, the transmit area never holds overlapping frames, and the
// driver's counters agree with the transmissions the card made.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nic/registers.h"
#include "sim/net/peer_station.h"
#include "tests/support/driver_fixture.h"

namespace pcether::test {
namespace {

using sim::NdisPacket;

constexpr sim::MacAddress kPeer{0x02, 0x00, 0x00, 0x00, 0x77, 0x01};
constexpr sim::MacAddress kPeerTarget{0x02, 0x00, 0x00, 0x00, 0x77, 0x02};

// The transmit area as the driver's record describes it: frames follow each
// other from the oldest one, each within pages 0-11, every used page in
// exactly one frame, and a transmission outstanding exactly for the oldest
// frame. Empty when it holds.
std::string AreaFault(const Adapter& a) {
    int owner[TRANSMIT_PAGES];
    std::fill(owner, owner + TRANSMIT_PAGES, -1);
    if (a.OldestTxPage >= TRANSMIT_PAGES || a.NextTxPage >= TRANSMIT_PAGES) return "page index out of the area";
    ULONG p = a.OldestTxPage;
    int frames = 0;
    for (int step = 0; step < static_cast<int>(TRANSMIT_PAGES); ++step) {
        if (a.TxPageState[p] == 0) {
            // A wrap of the fill point leaves the pages behind it empty.
            if (p != a.NextTxPage && p != 0 && a.TxPageState[0] != 0 && owner[0] == -1) {
                p = 0;
                continue;
            }
            break;
        }
        ULONG length = a.TxPageLength[p];
        ULONG pages = (length + 255) / 256;
        if (length == 0 || length > 1514) return "frame of length " + std::to_string(length) + " at page " + std::to_string(p);
        if (p + pages > TRANSMIT_PAGES) return "frame at page " + std::to_string(p) + " runs past page 11";
        for (ULONG q = p; q < p + pages; ++q) {
            if (owner[q] != -1) return "page " + std::to_string(q) + " in two frames";
            if (a.TxPageState[q] != 2) return "page " + std::to_string(q) + " of a frame is free";
            owner[q] = frames;
        }
        ++frames;
        p = (p + pages) % TRANSMIT_PAGES;
        if (p == a.NextTxPage) break;
    }
    for (ULONG q = 0; q < TRANSMIT_PAGES; ++q) {
        if (a.TxPageState[q] != 0 && owner[q] == -1) return "page " + std::to_string(q) + " used by no frame";
    }
    bool empty = frames == 0;
    if (empty != (a.ActiveTxPage == -1)) return "a transmission outstanding for an empty area, or none for a full one";
    if (!empty && a.ActiveTxPage != static_cast<LONG>(a.OldestTxPage)) return "the active frame is not the oldest";
    return {};
}

bool Queued(const Adapter& a, PNDIS_PACKET packet) {
    int bound = 100000;
    for (PNDIS_PACKET p = a.SendQueueHead; p != nullptr && bound-- > 0;) {
        if (p == packet) return true;
        PNDIS_PACKET next;
        std::memcpy(&next, p->MiniportReserved, sizeof next);
        p = next;
    }
    return false;
}

// The frames on the card's cable against what was completed with success, in
// order: each one intact, none missing except those the card aborted.
::testing::AssertionResult FramesInOrder(const std::vector<std::vector<std::uint8_t>>& expected,
                                         const std::vector<WireFrame>& frames, std::size_t aborted) {
    std::size_t e = 0, skipped = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        std::vector<std::uint8_t> want;
        while (e < expected.size() && (want = OnTheWire(expected[e]), want != frames[i].bytes)) {
            ++e;
            if (++skipped > aborted) {
                return ::testing::AssertionFailure()
                       << "frame " << i << " on the wire is not the next one sent (" << frames[i].bytes.size()
                       << " bytes)";
            }
        }
        if (e == expected.size()) return ::testing::AssertionFailure() << "frame " << i << " was never sent";
        ++e;
    }
    skipped += expected.size() - e;
    if (skipped != aborted)
        return ::testing::AssertionFailure() << skipped << " frames missing from the wire, " << aborted << " aborted";
    return ::testing::AssertionSuccess();
}

// In front of the card: counts the transmissions it starts and keeps the OR
// of every TSR the driver reads.
class TransmitCounter : public sim::PortDevice {
public:
    TransmitCounter(sim::Machine& machine, sim::Card& card)
        : machine_(machine), card_(card), base_(card.description().ioBase) {
        machine_.bus().release(&card_);
        EXPECT_TRUE(machine_.bus().claim(base_, sim::Card::kPortCount, this));
    }
    ~TransmitCounter() override {
        machine_.bus().release(this);
        machine_.bus().claim(base_, sim::Card::kPortCount, &card_);
    }
    std::uint8_t readByte(std::uint16_t port) override {
        std::uint8_t v = card_.readByte(port);
        if (port == base_ + NIC_TSR && card_.controller().page() == 0) tsrSeen |= v;
        return v;
    }
    void writeByte(std::uint16_t port, std::uint8_t value) override {
        bool before = card_.controller().transmitting();
        card_.writeByte(port, value);
        if (port == base_ + NIC_CR && !before && card_.controller().transmitting()) ++started;
    }
    std::uint16_t readWord(std::uint16_t port) override { return card_.readWord(port); }
    void writeWord(std::uint16_t port, std::uint16_t value) override { card_.writeWord(port, value); }

    std::size_t started = 0;
    std::uint8_t tsrSeen = 0;

private:
    sim::Machine& machine_;
    sim::Card& card_;
    std::uint16_t base_;
};

TEST(SoakTest, ThousandsOfPacketsOnABusySegment) {
    constexpr std::size_t kPackets = 3000;
    // Declared before the fixture: a halt at the end completes what is left
    // through the callback below, which uses them.
    std::vector<std::unique_ptr<NdisPacket>> packets;
    std::vector<std::vector<std::uint8_t>> sentOk;  // in completion order
    std::map<PNDIS_PACKET, std::size_t> index;
    std::vector<std::string> faults;
    DriverFixture f({}, 20261218);
    ASSERT_TRUE(f.up());
    Adapter& a = f.adapter();
    TransmitCounter counter(f.machine(), f.card());
    sim::Random random(7);

    // Another station sends short frames to a third one for the whole run,
    // some of them ready while the card's frames are on the wire.
    sim::PeerStation peer(f.segment(), kPeer);
    peer.flood(f.machine().now(), 40000, sim::microseconds(230),
               [&](std::size_t i) { return peer.frameTo(kPeerTarget, 60 + (i * 37) % 400, static_cast<std::uint8_t>(i)); });

    auto check = [&](const char* where) {
        std::string fault = AreaFault(a);
        if (!fault.empty() && faults.size() < 10) faults.push_back(std::string(where) + ": " + fault);
    };
    f.protocol().onSendComplete = [&](PNDIS_PACKET packet, NDIS_STATUS status) {
        if (Queued(a, packet) && faults.size() < 10) faults.push_back("a packet completed while still queued");
        if (status == NDIS_STATUS_SUCCESS) sentOk.push_back(packets[index[packet]]->bytes());
        check("at a completion");
    };
    struct Unhook {
        RecordingProtocol& protocol;
        ~Unhook() { protocol.onSendComplete = nullptr; }
    } unhook{f.protocol()};

    std::size_t fullAreaSeen = 0;
    while (packets.size() < kPackets) {
        ASSERT_LT(f.machine().now(), sim::milliseconds(60000)) << "the send path stalled";
        // Bursts that back the queue up, and quieter stretches in which the
        // area drains while the fill point stays where it is.
        std::size_t inDriver = packets.size() - f.protocol().completions.size();
        std::size_t limit = random.chance(0.3) ? 40 : 1;
        std::size_t burst = random.below(9);
        for (std::size_t i = 0; i < burst && inDriver < limit && packets.size() < kPackets; ++i, ++inDriver) {
            std::size_t length = 1 + random.below(1514);
            std::vector<std::uint8_t> data = TestFrame(length, static_cast<std::uint8_t>(packets.size()));
            if (length < 14) {
                for (auto& b : data) b = static_cast<std::uint8_t>(random.next());
            }
            std::vector<std::size_t> cuts;
            for (std::size_t c = random.below(5); c > 0; --c) cuts.push_back(random.below(length + 1));
            std::sort(cuts.begin(), cuts.end());
            packets.push_back(std::make_unique<NdisPacket>(NdisPacket::split(data, cuts)));
            index[packets.back()->ndis()] = packets.size() - 1;
            EXPECT_EQ(f.send(*packets.back()), NDIS_STATUS_PENDING);
            check("after a send");
        }
        fullAreaSeen += a.SendQueueHead != nullptr ? 1 : 0;
        f.run(sim::microseconds(random.below(3000)));
        check("after a run");
    }
    ASSERT_TRUE(f.runUntilIdle(sim::milliseconds(5000)));
    check("at the end");

    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
    for (const auto& p : packets) ASSERT_EQ(f.protocol().completionsOf(p->ndis()), 1u);
    EXPECT_EQ(sentOk.size(), kPackets) << "a copy failed";
    EXPECT_TRUE(FramesInOrder(sentOk, f.frames, a.FramesXmitBad));
    EXPECT_EQ(a.FramesXmitOk, f.frames.size());
    EXPECT_EQ(a.FramesXmitOk + a.FramesXmitBad, counter.started);
    // The load was real: the card deferred and collided on the way.
    EXPECT_GT(f.segment().statistics().deferrals, 100u);
    EXPECT_GT(f.segment().statistics().collisions, 10u);
    EXPECT_TRUE(counter.tsrSeen & 0x04) << "no frame of the card ever collided";
    EXPECT_GT(peer.framesSent(), 1000u);
    EXPECT_GT(fullAreaSeen, 50u) << "the area seldom filled: the fit test was hardly exercised";
    f.expectClean();
}

// The driver is made to copy a packet over the frame the card is sending
// (its pages marked free behind its back): the cable carries a frame that is
// neither packet, with an FCS over what was sent, and the check above sees it.
TEST(SoakTest, AFrameOverwrittenInFlightReachesTheWireCorrupted) {
    DriverFixture f;
    ASSERT_TRUE(f.up());
    Adapter& a = f.adapter();
    std::vector<std::uint8_t> first = TestFrame(1514, 0x10), second = TestFrame(1514, 0x80);
    NdisPacket p1 = NdisPacket::split(first, {}), p2 = NdisPacket::split(second, {});
    f.send(p1);
    f.run(sim::microseconds(300));
    ASSERT_TRUE(f.card().controller().transmitOnWire());
    std::fill(a.TxPageState, a.TxPageState + TRANSMIT_PAGES, 0u);
    a.NextTxPage = 0;
    f.send(p2);
    ASSERT_TRUE(f.runUntilIdle());

    ASSERT_GE(f.frames.size(), 1u);
    const std::vector<std::uint8_t>& onWire = f.frames[0].bytes;
    EXPECT_NE(onWire, OnTheWire(first));
    EXPECT_NE(onWire, OnTheWire(second));
    EXPECT_TRUE(FcsValid(onWire));
    EXPECT_TRUE(std::equal(first.begin(), first.begin() + 200, onWire.begin())) << "the part already sent changed";
    EXPECT_FALSE(FramesInOrder({first, second}, f.frames, a.FramesXmitBad));
    ASSERT_EQ(f.recorder().frames().size(), f.frames.size());
    EXPECT_TRUE(f.recorder().frames()[0].fcsGood);
}

}  // namespace
}  // namespace pcether::test
