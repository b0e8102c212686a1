// The receive pass on an opened adapter: frames from the card's receiver
// reach the protocol byte for byte, the batch limit, and what a header that
// cannot be trusted costs.
#include <map>
#include <optional>
#include <utility>

#include "tests/nic/nic_test_support.h"
#include "tests/receive/receive_fixture.h"

namespace pcether::test::receive {
namespace {

using ReceivePassTest = ReceiveFixture;

// The remote reads the trace shows: (start address, byte count) of each.
std::vector<std::pair<unsigned, unsigned>> RemoteReads(const std::vector<Access>& accesses) {
    std::vector<std::pair<unsigned, unsigned>> out;
    std::map<unsigned, unsigned> last;
    for (const Access& x : accesses) {
        if (x.write && x.offset != NIC_CR) last[x.offset] = x.value;
        if (x.write && x.offset == NIC_CR && x.value == CR_START_REMOTE_READ)
            out.push_back({last[NIC_RSAR0] | last[NIC_RSAR1] << 8, last[NIC_RBCR0] | last[NIC_RBCR1] << 8});
    }
    return out;
}

TEST_F(ReceivePassTest, FramesOfEveryLengthArriveByteForByteAcrossTheRingsEnd) {
    const ULONG lookaheads[] = {256, 100, 0};
    for (ULONG lookahead : lookaheads) {
        SCOPED_TRACE(::testing::Message() << "lookahead " << lookahead);
        a.CurrentLookahead = lookahead;
        protocol.frames.clear();
        a.FramesRcvOk = 0;
        tb.card().controller().clearFrameRecord();
        // The first frame's data runs from 0x7D04 past 0x8000: TransferData
        // reads its tail from the ring's start.
        RingAt(0x7D);
        std::vector<Bytes> sent{MakeFrame(1514, 9)};
        for (std::size_t length = 60; length <= 1514; length += 41) sent.push_back(MakeFrame(length, 1));
        sent.push_back(MakeFrame(1514, 2));
        sent.push_back(MakeFrame(61, 3));
        int wrapped = 0;
        for (std::size_t i = 0; i < sent.size(); ++i) {
            Arrive(sent[i]);
            const sim::FrameRecord& r = tb.card().controller().frameRecord().back();
            ASSERT_EQ(r.fate, sim::FrameFate::Stored);
            wrapped += r.nextPage < r.page && r.nextPage != 0x4C;  // data runs on at the ring's start
            // Every eleventh frame ends a pass early; the next pass finds the ring empty.
            if (!ProcessReceive(&a)) {
                EXPECT_TRUE(ProcessReceive(&a));
            }
            ASSERT_EQ(protocol.frames.size(), i + 1);
            const sim::RecordingProtocol::Frame& f = protocol.frames.back();
            EXPECT_EQ(f.bytes, sent[i]) << "frame " << i << ", " << sent[i].size() << " bytes";
            EXPECT_EQ(f.lookahead.size(), std::min<std::size_t>(lookahead, sent[i].size() - 14));
            EXPECT_EQ(f.packetSize, sent[i].size() - 14);
        }
        EXPECT_GE(wrapped, 1);
        EXPECT_EQ(a.FramesRcvOk, sent.size());
        EXPECT_TRUE(tb.wrapper().verifierFaults().empty());
    }
}

TEST_F(ReceivePassTest, OneHeaderReadAndOneLookaheadReadPerFrame) {
    struct Case {
        std::size_t length;
        ULONG lookahead;
        unsigned read;  // bytes of the second read
    };
    const Case cases[] = {{60, 256, 74}, {60, 0, 14}, {1514, 256, 270}, {200, 100, 114}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.length << " bytes, lookahead " << c.lookahead);
        RingAt(0x60);
        protocol.setTransfer(sim::RecordingProtocol::Transfer::None);
        a.CurrentLookahead = c.lookahead;
        Arrive(MakeFrame(c.length));
        tb.startTrace();
        EXPECT_TRUE(ProcessReceive(&a));
        EXPECT_EQ(RemoteReads(tb.cardAccesses()),
                  (std::vector<std::pair<unsigned, unsigned>>{{0x6000, 6}, {0x6004, c.read}}));
    }
}

TEST_F(ReceivePassTest, AnEmptyRingIsReadTwiceAndOwesNoCompletion) {
    tb.startTrace();
    EXPECT_TRUE(ProcessReceive(&a));
    using nic::Rd;
    using nic::Wr;
    EXPECT_TRUE(nic::SameSequence(tb.cardAccesses(), {Wr(NIC_CR, 0x62), Rd(NIC_CURR, 0x4D), Wr(NIC_CR, 0x22),
                                                      Wr(NIC_CR, 0x62), Rd(NIC_CURR, 0x4D), Wr(NIC_CR, 0x22)}));
    EXPECT_EQ(block.receiveCompletes, 0);
    EXPECT_FALSE(a.ReceiveIndicated);
}

TEST_F(ReceivePassTest, APassTakesElevenFramesAndTheCountRunsOnAcrossPasses) {
    struct Case {
        const char* what;
        ULONG countBefore;
        int frames;
        std::vector<std::pair<BOOLEAN, std::size_t>> passes;  // result, frames indicated so far
        ULONG countAfter;
    };
    const Case cases[] = {
        {"twelve frames from 0", 0, 12, {{FALSE, 11}, {TRUE, 12}}, 1},
        {"six frames from 7", 7, 6, {{FALSE, 4}, {TRUE, 6}}, 2},
        {"eleven frames from 0", 0, 11, {{FALSE, 11}, {TRUE, 11}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RingAt(0x4D);
        protocol.frames.clear();
        block.receiveCompletes = 0;
        a.ReceiveBatchCount = c.countBefore;
        for (int i = 0; i < c.frames; ++i) Arrive(MakeFrame(60, static_cast<std::uint8_t>(i)));
        int completesBefore = block.receiveCompletes;
        for (std::size_t p = 0; p < c.passes.size(); ++p) {
            EXPECT_EQ(ProcessReceive(&a), c.passes[p].first) << "pass " << p;
            EXPECT_EQ(protocol.frames.size(), c.passes[p].second) << "pass " << p;
            const bool took = c.passes[p].second > (p ? c.passes[p - 1].second : 0);
            EXPECT_EQ(block.receiveCompletes - completesBefore, took ? 1 : 0) << "one completion per pass that indicated";
            completesBefore = block.receiveCompletes;
        }
        EXPECT_EQ(a.ReceiveBatchCount, c.countAfter);
        for (int i = 0; i < c.frames; ++i) EXPECT_EQ(protocol.frames[i].bytes, MakeFrame(60, static_cast<std::uint8_t>(i)));
    }
}

// Three frames; the middle one's stored header is altered on the card.
TEST_F(ReceivePassTest, HeadersThatCannotBeTrustedDropEverythingUpToCurr) {
    struct Case {
        const char* what;
        std::size_t middleLength;
        bool byteCountDefect;
        std::optional<sim::HeaderCorruption> corruption;
        std::size_t indicated;  // of the three, in order
        ULONG framesRcvOk;
        bool lateFrame = false;  // a fourth arrives during the pass, before the skip
    };
    const Case cases[] = {
        {"sound headers", 572, false, std::nullopt, 3, 3},
        {"count defect 0x40/0x40", 572 - 4, false, std::nullopt, 3, 3},
        {"count defect: 572 bytes", 572 - 4, true, std::nullopt, 3, 3},
        {"count defect, low byte 0xFE", 0x1FE - 4, true, std::nullopt, 3, 3},
        {"count defect on a 1514-byte frame", 1514, true, std::nullopt, 3, 3},
        {"length 59", 572, false, sim::HeaderCorruption{std::nullopt, std::nullopt, 0x3F, 0x00}, 1, 1},
        {"bad status at both positions", 572, false, sim::HeaderCorruption{0x12, std::nullopt, std::nullopt, 0x22}, 1, 1},
        {"next page neither e nor e + 1", 572, false, sim::HeaderCorruption{std::nullopt, 0x60, std::nullopt, std::nullopt}, 1, 2},
        {"next page past PSTOP", 572, false, sim::HeaderCorruption{std::nullopt, 0x81, std::nullopt, std::nullopt}, 1, 1},
        {"the skip reads CURR again: a frame that came meanwhile goes too", 572, false,
         sim::HeaderCorruption{std::nullopt, std::nullopt, 0x3F, 0x00}, 1, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RingAt(0x7C);  // the middle frame wraps past the ring's end
        protocol.frames.clear();
        a.FramesRcvOk = 0;
        a.ReceiveBatchCount = 0;
        tb.card().controller().clearFrameRecord();
        tb.card().faults().byteCountDefectFrames.clear();
        tb.card().faults().corruptHeaders.clear();
        if (c.byteCountDefect) tb.card().faults().byteCountDefectFrames = {1};
        if (c.corruption) tb.card().faults().corruptHeaders[1] = *c.corruption;
        const Bytes frames[] = {MakeFrame(200, 1), MakeFrame(c.middleLength, 2), MakeFrame(100, 3)};
        for (const Bytes& f : frames) Arrive(f);
        if (c.lateFrame) {
            // After the pass's first CURR read, while it takes the first frame.
            tb.machine().events().schedule(tb.machine().now() + sim::microseconds(10),
                                           [this] { Arrive(MakeFrame(60, 4)); });
        }

        EXPECT_TRUE(ProcessReceive(&a));
        ASSERT_EQ(protocol.frames.size(), c.indicated);
        for (std::size_t i = 0; i < c.indicated; ++i) EXPECT_EQ(protocol.frames[i].bytes, frames[i]);
        EXPECT_EQ(a.FramesRcvOk, c.framesRcvOk);
        EXPECT_EQ(a.NextRxPage, Curr());
        EXPECT_EQ(Bnry(), a.NextRxPage == 0x4C ? 0x7F : a.NextRxPage - 1);
    }
}

TEST_F(ReceivePassTest, BoundaryIsWrittenAsTheRingsLastPageWhenTheNextHeaderIsAtItsStart) {
    RingAt(0x7F);
    Arrive(MakeFrame(60));
    EXPECT_TRUE(ProcessReceive(&a));
    EXPECT_EQ(a.NextRxPage, 0x4C);
    EXPECT_EQ(Bnry(), 0x7F);
    EXPECT_EQ(protocol.frames.size(), 1u);
}

// The recovery pass on its own: what it does with the transmit state and
// the tallies, whatever the deferred handler around it would do.
TEST_F(ReceivePassTest, ARecoveryPassTakesBackAnUnfinishedTransmissionAndGathersTheTallies) {
    struct Case {
        const char* what;
        UCHAR interruptStatus;
        BOOLEAN transmitBusy;
        LONG activeTxPage;
        BOOLEAN deferredAfter;
        BOOLEAN busyAfter;
        bool started;  // StartTransmit after TCR 0x00
    };
    const Case cases[] = {
        {"nothing outstanding", ISR_RXE, FALSE, -1, FALSE, FALSE, false},
        {"cut off, its frame gone: the flag stays set", ISR_RXE, TRUE, -1, TRUE, FALSE, false},
        {"cut off: sent again", ISR_RXE, TRUE, 0, FALSE, TRUE, true},
        {"PTX pending: left to the transmit case", ISR_RXE | ISR_PTX, TRUE, 0, FALSE, FALSE, false},
        {"TXE pending: left to the transmit case", ISR_RXE | ISR_TXE, TRUE, 0, FALSE, FALSE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Four frames into a ring with room for three: the last is missed.
        RingAt(0x7C);
        NicWriteRegister(a.IoPort, NIC_BNRY, 0x7F);
        for (int i = 0; i < 4; ++i) Arrive(MakeFrame(60, static_cast<std::uint8_t>(i)));
        ASSERT_TRUE(tb.card().controller().receiverLocked());
        Arrive(MakeFrame(60, 9));  // missed as well: the lock holds
        protocol.frames.clear();
        a.MissedPackets = 0;
        a.ReceiveBatchCount = 0;
        a.OverflowRecovery = TRUE;
        a.InterruptStatus = c.interruptStatus;
        a.TransmitBusy = c.transmitBusy;
        a.TransmitDeferred = FALSE;
        a.ActiveTxPage = c.activeTxPage;
        a.TxPageLength[0] = 60;
        tb.startTrace();
        EXPECT_TRUE(ProcessReceive(&a));
        EXPECT_EQ(protocol.frames.size(), 3u);
        EXPECT_FALSE(a.OverflowRecovery);
        EXPECT_EQ(a.TransmitDeferred, c.deferredAfter);
        EXPECT_EQ(a.TransmitBusy, c.busyAfter);
        EXPECT_EQ(a.MissedPackets, 2u) << "the end of the recovery gathers the tallies for RXE";
        EXPECT_EQ(tb.card().controller().registers().tcr, TCR_NORMAL);
        const std::vector<Access> t = tb.cardAccesses();
        std::size_t normal = t.size(), start = t.size();
        for (std::size_t i = 0; i < t.size(); ++i) {
            if (t[i].write && t[i].offset == NIC_TCR && t[i].value == TCR_NORMAL && normal == t.size()) normal = i;
            if (t[i].write && t[i].offset == NIC_CR && t[i].value == CR_START_TRANSMIT) start = i;
        }
        ASSERT_LT(normal, t.size());
        EXPECT_EQ(start != t.size(), c.started);
        if (c.started) {
            EXPECT_GT(start, normal);
        }
        a.InterruptStatus = 0;
        a.ActiveTxPage = -1;
        tb.machine().advance(sim::milliseconds(1));  // let a started frame finish
    }
}

}  // namespace
}  // namespace pcether::test::receive
