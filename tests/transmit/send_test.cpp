// The send path against the card model, driven through the wrapper as NDIS
// drives it: where frames go in the transmit area, what reaches the wire,
// and how completions and failures are accounted.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "nic/registers.h"
#include "tests/nic/nic_test_support.h"
#include "tests/support/driver_fixture.h"
#include "transmit/send.h"

namespace pcether::test {
namespace {

using sim::NdisPacket;

// The packet is cut nowhere, for tests that care about a frame's length or place and not about its
// chain of buffers.
NdisPacket PacketOf(std::size_t length, std::uint8_t tag = 0x11) {
    std::vector<std::uint8_t> data = TestFrame(length, tag);
    return NdisPacket::split(data, {});
}

// Only byte-wide writes count, which leaves out word transfers. Without a value, any write to the
// register counts; with one, only writes of that value. The command register needs the value,
// since it is written for remote DMA as well as for starting a frame.
std::size_t CountWrites(const std::vector<Access>& accesses, unsigned offset, std::optional<unsigned> value = {}) {
    return static_cast<std::size_t>(std::count_if(accesses.begin(), accesses.end(), [&](const Access& a) {
        return a.write && a.offset == offset && a.width == 1 && (!value || a.value == *value);
    }));
}

// Writes that start a transmission: TPSR, TBCR0/1 and the transmit command.
std::size_t TransmitStarts(const std::vector<Access>& accesses) {
    // One started frame adds up to four here, so the sum is of use only for comparing with zero.
    // Writes to the command register for a remote copy do not count.
    return CountWrites(accesses, NIC_TPSR) + CountWrites(accesses, NIC_TBCR0) + CountWrites(accesses, NIC_TBCR1) +
           CountWrites(accesses, NIC_CR, CR_START_TRANSMIT);
}

// --- The fit test -----------------------------------------------------------------------

struct Frame {
    // A frame occupies whole pages of 256 bytes, numbered from the start of the transmit area.
    ULONG first;
    ULONG pages;
};

// The upper fields are the driver's record before the send, the lower ones what it must be
// afterwards. A row describes one send into an area that may already hold frames.
struct FitCase {
    const char* what;
    std::vector<Frame> frames;  // already in the area
    // First page of the frame being sent, or -1 when the transmitter is idle.
    LONG active;
    ULONG oldest;
    // The fill point: the page where the driver next tries to put a frame.
    ULONG next;
    bool recovery;
    ULONG length;  // of the packet sent
    // Outcome.
    std::optional<ULONG> placedAt;
    // This can differ from next even when the packet was not placed. In the third case pages 10-11
    // are too few for 3 pages, so the fill point moves to 0, and there the packet still waits
    // because only pages 0-1 are free.
    ULONG nextAfter;
    ULONG oldestAfter;
    LONG activeAfter;
    std::optional<UCHAR> tpsr;  // set when the frame was started
};

// Each case writes the driver's record by hand, sends one packet and compares the record and the
// port accesses with the row. The frames already in the area exist only in that record; the
// controller was never given them.
TEST(FitTest, PacketsGoWhereTheAreaHasRoom) {
    // The area has pages 0 to 11, and a frame must lie in one piece. 600 bytes take 3 pages: from
    // 9 they end at 12, which just fits, and the fill point becomes 0; from 10 they would end at
    // 13, so the frame goes to page 0 if there is room. A fill point equal to an occupied page
    // means a full area. TPSR is 0x40 plus the page, so page 9 gives 0x49.
    const FitCase cases[] = {
        {"empty area, fill point 10, 3 pages: wraps to page 0", {}, -1, 10, 10, false, 600, 0, 3, 0, 0, 0x40},
        {"empty area, 3 pages at 9 end exactly at page 12", {}, -1, 9, 9, false, 600, 9, 0, 9, 9, 0x49},
        {"frame at 2-3 being sent, fill point 10: the fill point goes to 0 and the packet waits",
         {{2, 2}, {4, 2}, {6, 2}, {8, 2}}, 2, 2, 10, false, 600, std::nullopt, 0, 2, 2, std::nullopt},
        {"fill point below the frame being sent, room before it", {{6, 2}, {8, 4}}, 6, 6, 0, false, 600, 0, 3, 6,
         6, std::nullopt},
        {"fill point below the frame being sent, no room before it", {{2, 2}, {4, 4}, {8, 4}}, 2, 2, 0, false, 600,
         std::nullopt, 0, 2, 2, std::nullopt},
        {"fill point above the frame being sent, room to page 12", {{2, 2}}, 2, 2, 4, false, 600, 4, 7, 2, 2,
         std::nullopt},
        {"fill point above, no room to page 12 but room at 0", {{4, 6}}, 4, 4, 10, false, 600, 0, 3, 4, 4,
         std::nullopt},
        {"fill point above, wraps to 0 and fills up to the frame being sent", {{3, 6}, {9, 1}}, 3, 3, 10, false,
         600, 0, 3, 3, 3, std::nullopt},
        {"3 pages at 9 behind a frame being sent end at page 12", {{5, 4}}, 5, 5, 9, false, 600, 9, 0, 5, 5,
         std::nullopt},
        {"one page fits the last page before the frame being sent", {{3, 9}}, 3, 3, 2, false, 256, 2, 3, 3, 3,
         std::nullopt},
        {"two pages do not fit one free page", {{3, 9}}, 3, 3, 2, false, 257, std::nullopt, 2, 3, 3, std::nullopt},
        {"area full up to the fill point", {{0, 6}, {6, 6}}, 0, 0, 0, false, 60, std::nullopt, 0, 0, 0,
         std::nullopt},
        {"idle area during an overflow recovery: placed, start deferred", {}, -1, 0, 0, true, 100, 0, 1, 0, 0,
         std::nullopt},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(c.what);
        DriverFixture f;
        ASSERT_TRUE(f.up());
        Adapter& a = f.adapter();
        // A second copy of the page states, kept by the test. It is updated by the expected
        // placement only, so a page the driver marks wrongly anywhere in the area shows up.
        std::vector<ULONG> states(TRANSMIT_PAGES, 0);
        for (const Frame& fr : c.frames) {
            a.TxPageLength[fr.first] = fr.pages * 256;
            for (ULONG p = fr.first; p < fr.first + fr.pages; ++p) states[p] = 2;
        }
        std::copy(states.begin(), states.end(), a.TxPageState);
        a.ActiveTxPage = c.active;
        // The driver's fields must agree with each other: busy exactly when a frame is active.
        a.TransmitBusy = c.active != -1;
        a.OldestTxPage = c.oldest;
        a.NextTxPage = c.next;
        a.OverflowRecovery = c.recovery;

        NdisPacket packet = PacketOf(c.length);
        // The trace starts after the card has come up, so it holds only what this send does.
        f.testbed().startTrace();
        EXPECT_EQ(f.send(packet), NDIS_STATUS_PENDING);
        std::vector<Access> accesses = f.testbed().cardAccesses();

        if (c.placedAt) {
            // Rounded up to whole pages: 256 bytes take 1, 257 take 2 and 600 take 3.
            ULONG pages = (c.length + 255) / 256;
            for (ULONG p = *c.placedAt; p < *c.placedAt + pages; ++p) states[p] = 2;
            EXPECT_EQ(a.TxPageLength[*c.placedAt], c.length);
            // A packet is completed as soon as it is copied into the card, whether or not its
            // frame has been started.
            EXPECT_EQ(f.protocol().statusOf(packet.ndis()), NDIS_STATUS_SUCCESS);
            EXPECT_EQ(a.SendQueueHead, nullptr);
        } else {
            EXPECT_EQ(f.protocol().completionsOf(packet.ndis()), 0u);
            // Head and tail are the same packet because it is the only one waiting.
            EXPECT_EQ(a.SendQueueHead, packet.ndis());
            EXPECT_EQ(a.SendQueueTail, packet.ndis());
        }
        EXPECT_EQ(std::vector<ULONG>(a.TxPageState, a.TxPageState + TRANSMIT_PAGES), states);
        EXPECT_EQ(a.NextTxPage, c.nextAfter);
        EXPECT_EQ(a.OldestTxPage, c.oldestAfter);
        EXPECT_EQ(a.ActiveTxPage, c.activeAfter);
        if (c.tpsr) {
            EXPECT_EQ(f.regs().tpsr, *c.tpsr);
            EXPECT_EQ(CountWrites(accesses, NIC_CR, CR_START_TRANSMIT), 1u);
            EXPECT_EQ(a.TransmitBusy, TRUE);
        } else {
            // The frame must wait its turn behind the active one, or behind the overflow recovery.
            EXPECT_EQ(TransmitStarts(accesses), 0u) << "the controller was given a frame";
        }
        // Whether a packet fits is decided from the driver's record alone, without asking the
        // card.
        if (!c.placedAt) {
            EXPECT_TRUE(accesses.empty()) << "a packet that waits touches no port";
        }
        // During a recovery the frame is made the active one but not started. The deferred flag
        // records that its start is still owed, and the transmitter does not count as busy.
        if (c.recovery) {
            EXPECT_EQ(a.TransmitDeferred, TRUE);
            EXPECT_EQ(a.TransmitBusy, FALSE);
        }
        // The test halts instead of waiting for the wire, since no interrupt will come for frames
        // the controller never had. A packet still queued goes back to the protocol when the
        // adapter halts.
        f.halt();
        f.expectClean();
    }
}

// The packet needs 3 pages, but 10-11 and 0-1 offer only 2 each. The completion frees pages 2-3,
// which makes 0-3 one free stretch, and the packet is copied in the same call.
TEST(FitTest, AWaitingPacketGoesToPageZeroWhenTheFrameAheadOfItCompletes) {
    DriverFixture f;
    ASSERT_TRUE(f.up());
    Adapter& a = f.adapter();
    // Frames at 2-3 (being sent) and 4-9, fill point 10.
    for (ULONG p = 2; p < 10; ++p) a.TxPageState[p] = 2;
    // The page states are all 2 and do not show where one frame ends and the next begins; the
    // lengths do. 512 bytes mean that pages 2-3 are freed, and the next frame starts at 4.
    a.TxPageLength[2] = 512;
    a.TxPageLength[4] = 6 * 256;
    a.ActiveTxPage = 2;
    a.OldestTxPage = 2;
    a.NextTxPage = 10;
    NdisPacket packet = PacketOf(600);
    f.send(packet);
    ASSERT_EQ(a.SendQueueHead, packet.ndis());

    // Called directly, because frame 2-3 is only in the record and no interrupt will report it.
    TransmitComplete(&a);
    EXPECT_EQ(a.ActiveTxPage, 4);
    EXPECT_EQ(a.OldestTxPage, 4u);
    // Page 4 gives 0x44, and the byte count comes from the length stored for that page. The frame
    // already in the area is started, and the packet just copied stays behind it.
    EXPECT_EQ(f.regs().tpsr, 0x44);
    EXPECT_EQ(f.regs().tbcr, 6 * 256);
    EXPECT_EQ(a.SendQueueHead, nullptr);
    EXPECT_EQ(f.protocol().statusOf(packet.ndis()), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(a.TxPageLength[0], 600u);
    EXPECT_EQ(a.NextTxPage, 3u);
    // Pages 0-2 hold the new frame, and 2 is in use again after being freed. Page 3 is the only
    // gap before the active frame.
    EXPECT_EQ(std::vector<ULONG>(a.TxPageState, a.TxPageState + TRANSMIT_PAGES),
              (std::vector<ULONG>{2, 2, 2, 0, 2, 2, 2, 2, 2, 2, 0, 0}));
    f.halt();
    f.expectClean();
}

// One completion that frees pages copies every queued packet that now fits,
// not just the first.
TEST(FitTest, ACompletionCopiesEveryQueuedPacketThatNowFits) {
    DriverFixture f;
    ASSERT_TRUE(f.up());
    Adapter& a = f.adapter();
    // The area full: frames at 0-5 (being sent) and 6-11, fill point 0.
    std::fill(a.TxPageState, a.TxPageState + TRANSMIT_PAGES, 2);
    a.TxPageLength[0] = 6 * 256;
    a.TxPageLength[6] = 6 * 256;
    a.ActiveTxPage = 0;
    a.OldestTxPage = 0;
    // The fill point has come round to the oldest frame, so no page is free.
    a.NextTxPage = 0;
    std::vector<NdisPacket> packets;
    // 100 bytes take one page each, so all three fit in the six pages the completion will free.
    for (std::uint8_t i = 0; i < 3; ++i) packets.push_back(PacketOf(100, static_cast<std::uint8_t>(0x20 + i)));
    for (const NdisPacket& p : packets) f.send(p);
    ASSERT_EQ(f.protocol().completions.size(), 0u);

    TransmitComplete(&a);
    EXPECT_EQ(a.ActiveTxPage, 6);
    EXPECT_EQ(a.SendQueueHead, nullptr);
    for (const NdisPacket& p : packets) EXPECT_EQ(f.protocol().statusOf(p.ndis()), NDIS_STATUS_SUCCESS);
    // The three frames went to pages 0, 1 and 2 in one call. A queue that stopped after its first
    // packet would leave the fill point at 1 and the other two without a completion.
    EXPECT_EQ(a.NextTxPage, 3u);
    EXPECT_EQ(std::vector<ULONG>(a.TxPageState, a.TxPageState + 3), (std::vector<ULONG>{2, 2, 2}));
    f.halt();
    f.expectClean();
}

// --- Frames on the wire ----------------------------------------------------------------

TEST(WireTest, FramesLeaveByteForByteWithPadAndFcs) {
    struct Case {
        std::size_t length;
        std::vector<std::size_t> cuts;  // buffer boundaries
        // The byte count given to the controller, which is never below 60 here: a shorter frame is
        // padded, and its pad is counted.
        unsigned tbcr;
        ULONG pages;
    };
    // The rows lie around the limits: just below and at the 60-byte minimum, at and just over one
    // page, and the largest frame, where 1514 is 0x05EA. Odd cuts make buffers start and end in
    // the middle of a word.
    const Case cases[] = {
        {42, {14, 29}, 60, 1},            // 18 pad bytes
        {59, {1, 30}, 60, 1},             // one pad byte at an odd address
        {60, {}, 60, 1},                  // no pad
        {256, {0, 128, 128}, 256, 1},     // empty buffers in the chain
        {257, {255}, 257, 2},
        {1514, {14, 34, 54, 1001}, 0x05EA, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.length << " bytes");
        DriverFixture f;
        ASSERT_TRUE(f.up());
        // Card memory behind the frame holds something else than pad bytes.
        for (std::uint16_t i = 0; i < 64; ++i) f.card().memory().poke(static_cast<std::uint16_t>(0x4000 + i), 0xA5);
        std::vector<std::uint8_t> data = TestFrame(c.length, static_cast<std::uint8_t>(c.length));
        NdisPacket packet = NdisPacket::split(data, c.cuts);

        f.testbed().startTrace();
        EXPECT_EQ(f.send(packet), NDIS_STATUS_PENDING);
        EXPECT_EQ(f.protocol().statusOf(packet.ndis()), NDIS_STATUS_SUCCESS) << "completed once it was copied";
        EXPECT_EQ(f.regs().tbcr, c.tbcr);
        EXPECT_EQ(f.regs().tpsr, 0x40);
        // The record keeps the packet's own length, so for 42 bytes it says 42 while the
        // controller is told 60.
        EXPECT_EQ(f.adapter().TxPageLength[0], c.length);
        EXPECT_EQ(f.adapter().NextTxPage, c.pages);
        std::vector<Access> accesses = f.testbed().cardAccesses();
        // The frame is complete in card memory, then started.
        ASSERT_GE(accesses.size(), 5u);
        // These are the last five accesses of the send, so all of the frame and its pad was
        // written before them. For 1514 bytes the count goes out as 0xEA and then 0x05. The final
        // 0x26 is start, transmit and remote DMA aborted.
        EXPECT_TRUE(nic::SameSequence(std::vector<Access>(accesses.end() - 5, accesses.end()),
                                      {nic::Wr(NIC_TPSR, 0x40), nic::Wr(NIC_TBCR0, c.tbcr & 0xFF),
                                       nic::Wr(NIC_TBCR1, c.tbcr >> 8), nic::Rd(NIC_CR), nic::Wr(NIC_CR, 0x26)}));
        // The frame is copied in one remote write, however many buffers it has. The pad takes at
        // least one more.
        std::size_t remoteWrites = CountWrites(accesses, NIC_CR, CR_START_REMOTE_WRITE);
        if (c.length < 60) {
            EXPECT_GT(remoteWrites, 1u) << "no pad written";
        } else {
            EXPECT_EQ(remoteWrites, 1u) << "a pad written behind a full-size frame";
        }

        ASSERT_TRUE(f.runUntilIdle());
        ASSERT_EQ(f.frames.size(), 1u);
        // The comparison covers the whole frame, so a byte lost or swapped where two buffers meet
        // is found.
        EXPECT_EQ(f.frames[0].bytes, OnTheWire(data));
        EXPECT_TRUE(FcsValid(f.frames[0].bytes));
        EXPECT_EQ(f.adapter().FramesXmitOk, 1u);
        EXPECT_EQ(f.adapter().FramesXmitBad, 0u);
        EXPECT_EQ(f.adapter().ActiveTxPage, -1);
        EXPECT_TRUE(std::all_of(f.adapter().TxPageState, f.adapter().TxPageState + TRANSMIT_PAGES,
                                [](ULONG s) { return s == 0; }));
        f.expectClean();
    }
}

// All packets are handed down before the simulation runs to idle. The area then drains through the
// driver's own completions, and each one makes room for packets still queued.
TEST(WireTest, QueuedFramesGoOutInOrderAsTheAreaDrains) {
    struct Case {
        const char* what;
        // The lengths differ by a byte, and so do the contents, so two frames that changed places
        // would not compare equal.
        std::size_t length;  // of the first frame; each next one a byte longer
    };
    // 1100 to 1113 bytes take 5 pages, so frames lie at 0-4 and 5-9, and pages 10-11 are too few
    // for a third. 1500 to 1513 bytes take 6, so two frames fill the area exactly. Either way it
    // holds two of the fourteen at a time.
    const Case cases[] = {
        {"five pages each: the fill point skips the last pages", 1100},
        {"six pages each: frames end exactly at page 12", 1500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DriverFixture f;
        ASSERT_TRUE(f.up());
        // 14 frames: more than the area holds at once.
        std::vector<std::vector<std::uint8_t>> data;
        std::vector<NdisPacket> packets;
        for (int i = 0; i < 14; ++i) {
            data.push_back(TestFrame(c.length + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i)));
            packets.push_back(NdisPacket::split(data.back(), {7}));
        }
        for (const NdisPacket& p : packets) EXPECT_EQ(f.send(p), NDIS_STATUS_PENDING);
        EXPECT_NE(f.adapter().SendQueueHead, nullptr) << "the area should have filled";
        ASSERT_TRUE(f.runUntilIdle());
        ASSERT_EQ(f.frames.size(), data.size());
        for (std::size_t i = 0; i < data.size(); ++i) {
            EXPECT_EQ(f.frames[i].bytes, OnTheWire(data[i])) << "frame " << i;
        }
        for (const NdisPacket& p : packets) EXPECT_EQ(f.protocol().statusOf(p.ndis()), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(f.adapter().FramesXmitOk, 14u);
        // After many turns round the area the oldest page must still be a valid index. A frame
        // that ends at page 12 has to bring it back to 0.
        EXPECT_LT(f.adapter().OldestTxPage, TRANSMIT_PAGES);
        f.expectClean();
    }
}

// --- Completion accounting ---------------------------------------------------------------

TEST(CompletionTest, AFrameAbortedOnAnOpenCoaxIsCountedBadAndTheNextOneStillGoes) {
    sim::CardDescription d;
    d.connectorA = sim::MediumState::Faulty;  // media selection moves the card to B
    DriverFixture f(d);
    ASSERT_TRUE(f.up());
    ASSERT_EQ(f.card().chip().activeConnector(), sim::Connector::B);
    // B is broken only after the card has come up on it; media selection needs one connector that
    // works.
    f.card().chip().setMedium(sim::Connector::B, sim::MediumState::Faulty);
    f.frames.clear();  // media selection's external-loopback test frames went out on B

    NdisPacket first = PacketOf(100, 1), second = PacketOf(700, 2);
    f.send(first);
    f.send(second);
    // Both completed with success at once: the wire's verdict comes later.
    EXPECT_EQ(f.protocol().statusOf(first.ndis()), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(f.protocol().statusOf(second.ndis()), NDIS_STATUS_SUCCESS);
    // Sixteen attempts each, with backoff of up to 1024 slots.
    ASSERT_TRUE(f.runUntilIdle(sim::milliseconds(2000)));
    EXPECT_EQ(f.adapter().FramesXmitBad, 2u);
    EXPECT_EQ(f.adapter().FramesXmitOk, 0u);
    // The status kept from the last frame must not have the bit for a good transmission set.
    EXPECT_EQ(f.adapter().LastTxStatus & TSR_PTX, 0);
    EXPECT_TRUE(f.frames.empty());
    // 100 bytes took page 0 and 700 bytes took pages 1-3, so the oldest page ends at 4.
    EXPECT_EQ(f.adapter().OldestTxPage, 4u) << "both frames' pages freed";
    EXPECT_EQ(f.protocol().completions.size(), 2u) << "nothing completed again";
    f.expectClean();
}

// The card's own status reads are the evidence: the driver's counters are compared with what the
// cable got, and the trace shows that both kinds of outcome happened.
TEST(CompletionTest, OnANoisyCableFramesSentAfterCollisionsCountGoodAndAbortedOnesBad) {
    sim::CardDescription d;
    d.noise.collisionProbability = 0.85;  // sixteen in a row for about one frame in fourteen
    DriverFixture f(d);
    ASSERT_TRUE(f.up());
    // The cable turns noisy only once the driver is up, so media selection is not disturbed by it.
    f.card().chip().setMedium(f.card().chip().activeConnector(), sim::MediumState::Noisy);
    std::vector<NdisPacket> packets;
    for (int i = 0; i < 60; ++i) packets.push_back(PacketOf(200 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i)));
    f.testbed().startTrace();
    for (const NdisPacket& p : packets) f.send(p);
    ASSERT_TRUE(f.runUntilIdle(sim::milliseconds(20000)));

    // What the card reported, as the driver read it.
    std::size_t sentAfterCollisions = 0, aborted = 0;
    for (const Access& x : f.testbed().cardAccesses()) {
        // The offset alone is not enough, because the same port reads as another register when a
        // different register page is selected. The decoded name tells them apart.
        if (x.write || x.offset != NIC_TSR || x.name != "TSR") continue;
        // Bit 0x04 reports collisions and 0x08, below, an abort after too many of them. The first
        // test is for an exact value: sent, collided and nothing else.
        sentAfterCollisions += x.value == (TSR_PTX | 0x04) ? 1 : 0;
        aborted += (x.value & 0x08) ? 1 : 0;
    }
    // Without these two checks a run free of collisions or aborts would pass and show nothing.
    EXPECT_GT(sentAfterCollisions, 0u);
    EXPECT_GT(aborted, 0u);
    const Adapter& a = f.adapter();
    // Each frame is counted once, as good or as bad.
    EXPECT_EQ(a.FramesXmitOk + a.FramesXmitBad, 60u);
    EXPECT_GT(a.FramesXmitBad, 0u);
    EXPECT_EQ(a.FramesXmitOk, f.frames.size()) << "every frame counted good reached the cable";
    for (const WireFrame& w : f.frames) EXPECT_TRUE(FcsValid(w.bytes));
    // The aborted ones too: their packets were completed when copied, before the cable was tried.
    for (const NdisPacket& p : packets) EXPECT_EQ(f.protocol().statusOf(p.ndis()), NDIS_STATUS_SUCCESS);
    f.expectClean();
}

// A completion with no active frame must change nothing. The queue is left non-empty on purpose,
// so that a driver going on to work through it would be noticed.
TEST(CompletionTest, TransmitCompleteWithNothingActiveOnlyLogs) {
    DriverFixture f;
    ASSERT_TRUE(f.up());
    Adapter& a = f.adapter();
    // Queued packets and counters that must not move.
    a.TxPageState[0] = 2;
    a.NextTxPage = 0;
    NdisPacket waiting = PacketOf(100);
    f.send(waiting);
    // A value other than zero, so that a counter being cleared is seen as well as one being
    // raised.
    a.FramesXmitOk = 7;
    // The whole record is saved as raw bytes, so a change to any field is found, including ones
    // this test does not name.
    std::vector<unsigned char> before(sizeof(Adapter));
    std::memcpy(before.data(), &a, sizeof(Adapter));

    f.testbed().startTrace();
    TransmitComplete(&a);
    ASSERT_EQ(f.wrapper().errorLog().size(), 1u);
    EXPECT_EQ(f.wrapper().errorLog()[0].code, 0xC000138Du);
    EXPECT_EQ(f.wrapper().errorLog()[0].values, std::vector<ULONG>{4});
    EXPECT_EQ(std::memcmp(before.data(), &a, sizeof(Adapter)), 0) << "the record changed";
    EXPECT_TRUE(f.testbed().cardAccesses().empty());
    EXPECT_EQ(f.protocol().completionsOf(waiting.ndis()), 0u);
    f.halt();
    f.expectClean();
}

// A failed copy must not hold up the queue: each packet is taken off, failed and logged, and the
// next one is tried.
TEST(CompletionTest, CopyFailuresCompleteEachQueuedPacketWithFailure) {
    DriverFixture f;
    ASSERT_TRUE(f.up());
    Adapter& a = f.adapter();
    // Three packets wait behind a full area; then the remote DMA stops moving.
    a.TxPageState[0] = 2;
    std::vector<NdisPacket> packets;
    for (int i = 0; i < 3; ++i) packets.push_back(PacketOf(100 + static_cast<std::size_t>(i)));
    for (const NdisPacket& p : packets) f.send(p);
    ASSERT_TRUE(f.protocol().completions.empty());
    // Now there is room, so the only thing left to stop the packets is the copy itself.
    a.TxPageState[0] = 0;
    f.card().faults().remoteDmaStuck = true;

    f.testbed().startTrace();
    // Called directly, since the page was freed by hand and no completion will run the queue.
    ProcessSendQueue(&a);
    for (const NdisPacket& p : packets) EXPECT_EQ(f.protocol().statusOf(p.ndis()), NDIS_STATUS_FAILURE);
    ASSERT_EQ(f.protocol().completions.size(), 3u);
    // The failures come back in the order the packets were sent.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(f.protocol().completions[i].packet, packets[i].ndis());
    ASSERT_EQ(f.wrapper().errorLog().size(), 3u);
    for (const sim::ErrorLogEntry& e : f.wrapper().errorLog()) EXPECT_EQ(e.code, 0xC000138Au);
    EXPECT_EQ(a.SendQueueHead, nullptr);
    EXPECT_EQ(a.SendQueueTail, nullptr);
    // A failed copy uses up no space: the fill point, the active page and the page states are as
    // if the packets had never been there.
    EXPECT_EQ(a.NextTxPage, 0u);
    EXPECT_EQ(a.ActiveTxPage, -1);
    EXPECT_TRUE(std::all_of(a.TxPageState, a.TxPageState + TRANSMIT_PAGES, [](ULONG s) { return s == 0; }));
    EXPECT_EQ(TransmitStarts(f.testbed().cardAccesses()), 0u);
    f.expectClean();
}

// The refusal is decided from the packet's length before any port is touched. Zero bytes is too
// short, and 1515 is one more than the largest frame without its FCS.
TEST(CompletionTest, PacketsNoFrameCanHoldAreRefusedWithoutTouchingTheCard) {
    struct Case {
        const char* what;
        NdisPacket packet;
    };
    Case cases[] = {
        {"no buffers", NdisPacket(std::vector<sim::BufferPiece>{})},
        {"empty buffers only", NdisPacket(std::vector<sim::BufferPiece>{{{}, std::nullopt}, {{}, std::nullopt}})},
        {"1515 bytes", PacketOf(1515)},
        {"4000 bytes", PacketOf(4000)},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        DriverFixture f;
        ASSERT_TRUE(f.up());
        NdisPacket behind = PacketOf(1514);
        f.testbed().startTrace();
        // The send still returns pending; the failure reaches the protocol through the completion.
        EXPECT_EQ(f.send(c.packet), NDIS_STATUS_PENDING);
        EXPECT_TRUE(f.testbed().cardAccesses().empty());
        EXPECT_EQ(f.protocol().statusOf(c.packet.ndis()), NDIS_STATUS_FAILURE);
        EXPECT_EQ(f.adapter().SendQueueHead, nullptr);
        // The refused packet moved neither the fill point nor the active page, so the next one
        // starts at page 0.
        EXPECT_EQ(f.adapter().NextTxPage, 0u);
        EXPECT_EQ(f.adapter().ActiveTxPage, -1);
        // The queue goes on behind it.
        f.send(behind);
        // This packet has the largest length accepted, 1514 bytes, which also fixes the limit from
        // the other side.
        EXPECT_EQ(f.protocol().statusOf(behind.ndis()), NDIS_STATUS_SUCCESS);
        ASSERT_TRUE(f.runUntilIdle());
        // Only the good packet reaches the wire.
        EXPECT_EQ(f.frames.size(), 1u);
        f.expectClean();
    }
}

}  // namespace
}  // namespace pcether::test
