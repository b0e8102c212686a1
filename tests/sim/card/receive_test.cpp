// The receiver: address filter, the stored layout in the ring, errors and
// tallies, overflow, and when nothing is taken at all.
#include <memory>
#include <optional>
#include <set>

#include "sim/net/peer_station.h"
#include "sim/net/segment.h"
#include "tests/sim/card/card_fixture.h"

namespace pcether::sim::cardtest {
namespace {

class ReceiveTest : public CardTest {
protected:
    const FrameRecord& last() const { return card.controller().frameRecord().back(); }
};

const MacAddress kOther{0x02, 0x00, 0x00, 0x99, 0x88, 0x77};
const MacAddress kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
// Hash indexes 31 (MAR3 bit 7) and 62 (MAR7 bit 6).
const MacAddress kGroup31{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
const MacAddress kGroup62{0x33, 0x33, 0x00, 0x00, 0x00, 0x01};

std::array<std::uint8_t, 8> marWith(unsigned index) {
    std::array<std::uint8_t, 8> mar{};
    mar[index / 8] = static_cast<std::uint8_t>(1u << (index % 8));
    return mar;
}
std::array<std::uint8_t, 8> marAllBut(unsigned index) {
    std::array<std::uint8_t, 8> mar;
    mar.fill(0xFF);
    mar[index / 8] = static_cast<std::uint8_t>(~(1u << (index % 8)));
    return mar;
}

TEST_F(ReceiveTest, AddressFilter) {
    struct Case {
        const char* what;
        std::uint8_t rcr;
        std::array<std::uint8_t, 8> mar;
        MacAddress destination;
        bool taken;
    };
    const MacAddress own = station;
    // The station's address but for one byte (the group bit left clear).
    auto ownBut = [&](std::size_t i) {
        MacAddress a = own;
        a[i] ^= 0x80;
        return a;
    };
    const std::array<std::uint8_t, 8> none{};
    const std::array<std::uint8_t, 8> all{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    const Case cases[] = {
        {"own address", 0, none, own, true},
        {"another station", 0, none, kOther, false},
        {"own address but its first byte", 0, none, ownBut(0), false},
        {"own address but its last byte", 0, none, ownBut(5), false},
        {"another station, promiscuous", RCR_PRO, none, kOther, true},
        {"broadcast", 0, all, kBroadcast, false},
        {"broadcast with AB", RCR_AB, none, kBroadcast, true},
        {"broadcast with AM only", RCR_AM, all, kBroadcast, false},
        {"multicast, its hash bit", RCR_AM, marWith(31), kGroup31, true},
        {"multicast, every bit but its own", RCR_AM, marAllBut(31), kGroup31, false},
        {"multicast, its bit but no AM", RCR_AB | RCR_PRO, marWith(31), kGroup31, false},
        {"multicast in MAR7", RCR_AM, marWith(62), kGroup62, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open(c.rcr, Ring{}, c.mar);
        card.receiveFromWire(withFcs(makeFrame(c.destination, 60)));
        EXPECT_EQ(curr(), c.taken ? 0x4E : 0x4D);
        EXPECT_EQ(in(ISR), c.taken ? PRX : 0);
        EXPECT_EQ(last().fate, c.taken ? FrameFate::Stored : FrameFate::Filtered);
        if (c.taken) {
            std::uint8_t status = (c.destination[0] & 1) ? RSR_PRX | RSR_PHY : RSR_PRX;
            EXPECT_EQ(card.memory().peek(0x4D00), status);
            EXPECT_EQ(in(RSR), status);
        }
    }
}

TEST_F(ReceiveTest, StoredFrameHasItsHeaderAndRunsOverPagesWrappingAtPstop) {
    struct Case {
        std::size_t length;  // before the FCS
        std::uint8_t curr;
        std::uint8_t next;
        std::uint16_t clda;  // after the last byte stored
        std::uint8_t pstop = 0x80;
    };
    const Case cases[] = {
        {60, 0x4D, 0x4E, 0x4D44},
        {248, 0x4D, 0x4E, 0x4E00},  // 4 + 252 bytes fill one page exactly
        {249, 0x4D, 0x4F, 0x4E01},
        {60, 0x7F, 0x4C, 0x7F44},   // the ring's last page
        {248, 0x7F, 0x4C, 0x4C00},  // ends at PSTOP: the address wraps with the ring
        {249, 0x7F, 0x4D, 0x4C01},  // one byte past it
        {249, 0x5F, 0x4D, 0x4C01, 0x60},  // the same with RAM going on past PSTOP
        {1514, 0x7D, 0x4F, 0x4EF2},  // 4 + 1518 bytes over six pages: 7D 7E 7F 4C 4D 4E, wrapping
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        open(0, Ring{0x4C, c.pstop, 0x60, c.curr});
        Bytes frame = withFcs(makeFrame(station, c.length, 0x30));
        card.receiveFromWire(frame);
        EXPECT_EQ(in(CLDA0) | in(CLDA1) << 8, c.clda);
        const auto count = static_cast<std::uint16_t>(frame.size());
        const auto at = static_cast<std::uint16_t>(c.curr << 8);
        EXPECT_EQ(card.memory().read(at, 4),
                  (Bytes{RSR_PRX, c.next, static_cast<std::uint8_t>(count), static_cast<std::uint8_t>(count >> 8)}));
        // Read the frame back through remote DMA, which wraps the same way.
        out(DCR, DCR_BYTE);
        remote(static_cast<std::uint16_t>(at + 4), count, RD_READ);
        Bytes got;
        for (std::size_t i = 0; i < frame.size(); ++i) got.push_back(in(DATA));
        EXPECT_EQ(got, frame);
        EXPECT_EQ(curr(), c.next);
    }
    // The 1514-byte frame wrapped: its tail sits at the ring's start.
    EXPECT_EQ(card.memory().peek(0x4C00), static_cast<std::uint8_t>(0x30 + 3 * 256 - 4));
}

TEST_F(ReceiveTest, ErrorsRuntsAndMonitorMode) {
    struct Case {
        const char* what;
        std::uint8_t rcr;
        std::size_t length;  // before the FCS
        bool badCrc;
        bool dribble;
        bool stored;
        FrameFate fate;
        std::optional<std::uint8_t> status;  // RSR, and the header when stored; none: RSR untouched
        std::uint8_t isr;
        std::array<std::uint8_t, 3> tallies;
        std::optional<MacAddress> destination = std::nullopt;  // the station's own if none
    };
    const Case cases[] = {
        {"CRC error", 0, 60, true, false, false, FrameFate::Error, RSR_CRC, RXE, {0, 1, 0}},
        {"alignment error", 0, 60, true, true, false, FrameFate::Error, RSR_FAE | RSR_CRC, RXE, {1, 0, 0}},
        {"CRC error kept with SEP", RCR_SEP, 60, true, false, true, FrameFate::Stored, RSR_CRC, RXE, {0, 1, 0}},
        {"dribble bits with a good CRC", 0, 60, false, true, true, FrameFate::Stored, RSR_PRX, PRX, {0, 0, 0}},
        {"runt", 0, 40, false, false, false, FrameFate::Runt, std::nullopt, 0, {0, 0, 0}},
        {"runt with a bad CRC", 0, 40, true, false, false, FrameFate::Runt, std::nullopt, 0, {0, 0, 0}},
        {"runt kept with AR", RCR_AR, 40, false, false, true, FrameFate::Stored, RSR_PRX, PRX, {0, 0, 0}},
        // A monitored frame's RSR shows MPA and the group bit, nothing else.
        {"monitor mode", RCR_MON, 60, false, false, false, FrameFate::Missed, RSR_MPA, RXE, {0, 0, 1}},
        {"monitor mode, broadcast", RCR_MON | RCR_AB, 60, false, false, false, FrameFate::Missed, RSR_MPA | RSR_PHY,
         RXE, {0, 0, 1}, kBroadcast},
        {"monitor mode, CRC error kept with SEP", RCR_MON | RCR_SEP, 60, true, false, false, FrameFate::Missed, RSR_MPA,
         RXE, {0, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open(c.rcr);
        const std::uint8_t rsrBefore = in(RSR);
        Bytes frame = withFcs(makeFrame(c.destination.value_or(station), c.length));
        if (c.badCrc) frame.back() ^= 0x01;
        card.receiveFromWire(frame, c.dribble);
        EXPECT_EQ(curr(), c.stored ? 0x4E : 0x4D);
        EXPECT_EQ(last().fate, c.fate);
        EXPECT_EQ(in(ISR), c.isr);
        EXPECT_EQ(in(RSR), c.status.value_or(rsrBefore));
        if (c.stored) {
            EXPECT_EQ(card.memory().read(0x4D00, 2), (Bytes{*c.status, 0x4E}));
        }
        EXPECT_EQ(in(CNTR0), c.tallies[0]);
        EXPECT_EQ(in(CNTR1), c.tallies[1]);
        EXPECT_EQ(in(CNTR2), c.tallies[2]);
    }
}

// The check runs on the frame's bytes whatever its length: one bit wrong
// anywhere, in the data or in the FCS, is a CRC error.
TEST_F(ReceiveTest, OneWrongBitAnywhereIsACrcErrorAtEveryLength) {
    for (std::size_t length : {60u, 64u, 100u, 1514u}) {
        const Bytes good = withFcs(makeFrame(station, length, 0x21));
        struct Flip {
            const char* what;
            std::size_t byte;  // none: intact
            unsigned bit;
        };
        const Flip flips[] = {{"intact", good.size(), 0},
                              {"first data byte after the header", 14, 0},
                              {"middle", length / 2, 5},
                              {"last data byte", length - 1, 7},
                              {"FCS", length + 2, 3}};
        for (const Flip& f : flips) {
            SCOPED_TRACE(testing::Message() << length << " bytes, " << f.what);
            open();
            Bytes frame = good;
            if (f.byte < frame.size()) frame[f.byte] ^= static_cast<std::uint8_t>(1u << f.bit);
            card.receiveFromWire(frame);
            const bool intact = f.byte == good.size();
            EXPECT_EQ(last().fate, intact ? FrameFate::Stored : FrameFate::Error);
            EXPECT_EQ(in(RSR), intact ? RSR_PRX : RSR_CRC);
            EXPECT_EQ(in(CNTR1), intact ? 0 : 1);
        }
    }
}

TEST_F(ReceiveTest, TallyCountersSetCntAtBit7SaturateAtC0AndClearWhenRead) {
    struct Case {
        const char* what;
        unsigned counter;
        std::uint8_t rcr;
        bool dribble;
    };
    const Case cases[] = {
        {"CNTR0, alignment errors", CNTR0, 0, true},
        {"CNTR1, CRC errors", CNTR1, 0, false},
        {"CNTR2, missed frames", CNTR2, RCR_MON, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open(c.rcr);
        Bytes frame = withFcs(makeFrame(station, 60));
        if (c.rcr != RCR_MON) frame.back() ^= 0x01;
        for (int i = 0; i < 0x7F; ++i) card.receiveFromWire(frame, c.dribble);
        EXPECT_EQ(in(ISR) & CNT, 0);
        card.receiveFromWire(frame, c.dribble);
        EXPECT_EQ(in(ISR) & CNT, CNT);
        for (int i = 0; i < 0x60; ++i) card.receiveFromWire(frame, c.dribble);
        EXPECT_EQ(in(c.counter), 0xC0);
        EXPECT_EQ(in(c.counter), 0x00);
    }
}

TEST_F(ReceiveTest, OverflowDropsTheFrameAndMissesEverythingUntilStopAndStart) {
    // A ring of four pages, BNRY at its start: three one-page frames fit.
    open(0, Ring{0x4C, 0x50, 0x4C, 0x4D});
    const Bytes frame = withFcs(makeFrame(station, 60));
    for (int i = 0; i < 3; ++i) card.receiveFromWire(frame);
    ASSERT_EQ(curr(), 0x4C);
    out(ISR, 0xFF);
    card.memory().write(0x4C00, Bytes(256, 0xEE));

    card.receiveFromWire(frame);  // would need page BNRY
    EXPECT_EQ(last().fate, FrameFate::Missed);
    EXPECT_EQ(in(ISR), OVW | RST | RXE);  // lost after passing the filter
    EXPECT_EQ(curr(), 0x4C);
    EXPECT_EQ(card.memory().read(0x4C00, 256), Bytes(256, 0xEE));
    EXPECT_EQ(in(CNTR2), 1);
    EXPECT_TRUE(card.controller().running());

    // Room is made, but the receiver stays locked: every frame is missed.
    out(BNRY, 0x4F);
    out(ISR, 0xFF);
    card.receiveFromWire(frame);
    card.receiveFromWire(frame);
    EXPECT_EQ(curr(), 0x4C);
    EXPECT_EQ(last().fate, FrameFate::Missed);
    EXPECT_EQ(in(CNTR2), 2);
    EXPECT_EQ(in(ISR), RXE);  // each missed frame a lost one
    // A start without a stop does not unlock it.
    out(CR, STA | RD_ABORT);
    card.receiveFromWire(frame);
    EXPECT_EQ(curr(), 0x4C);

    out(CR, STP | RD_ABORT);
    out(CR, STA | RD_ABORT);
    out(ISR, 0xFF);
    card.receiveFromWire(frame);
    EXPECT_EQ(in(ISR), PRX);
    EXPECT_EQ(curr(), 0x4D);
    EXPECT_EQ(card.memory().read(0x4C00, 2), (Bytes{RSR_PRX, 0x4D}));
    EXPECT_EQ(last().fate, FrameFate::Stored);
    EXPECT_EQ(last().page, 0x4C);
    EXPECT_EQ(last().bytes, frame);
}

// An overflow sets RST on a controller that keeps running; any CR write
// with STA clears it, whatever else the value asks.
TEST_F(ReceiveTest, EveryStartClearsTheRstAnOverflowSet) {
    struct Case {
        const char* what;
        std::uint8_t cr;
    };
    const Case cases[] = {
        {"page select", STA | RD_ABORT},
        {"page 1 select", PAGE1 | STA | RD_ABORT},
        {"remote read", STA | RD_READ},
        {"remote write", STA | RD_WRITE},
        {"transmit", STA | TXP | RD_ABORT},
    };
    const Bytes frame = withFcs(makeFrame(station, 60));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open(0, Ring{0x4C, 0x50, 0x4C, 0x4C});
        for (int i = 0; i < 4; ++i) card.receiveFromWire(frame);
        ASSERT_EQ(in(ISR) & RST, RST);
        ASSERT_TRUE(card.controller().running());
        out(RBCR0, 2);
        out(RBCR1, 0);
        out(CR, c.cr);
        EXPECT_EQ(in(ISR) & RST, 0);
        EXPECT_TRUE(card.controller().running());
    }
}

TEST_F(ReceiveTest, BnryAnywhereInTheFramesPagesDropsIt) {
    struct Case {
        std::uint8_t bnry;
        bool stored;
    };
    // A 600-byte frame at page 50 needs 50 51 52.
    const Case cases[] = {{0x4F, true}, {0x50, false}, {0x52, false}, {0x53, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bnry);
        open(0, Ring{0x4C, 0x80, c.bnry, 0x50});
        card.memory().write(0x5000, Bytes(4, 0xEE));
        card.receiveFromWire(withFcs(makeFrame(station, 596)));
        EXPECT_EQ(last().fate, c.stored ? FrameFate::Stored : FrameFate::Missed);
        EXPECT_EQ(curr(), c.stored ? 0x53 : 0x50);
        EXPECT_EQ(card.memory().peek(0x5000), c.stored ? RSR_PRX : 0xEE);
    }
}

TEST_F(ReceiveTest, AFrameThatWouldReachPageBnryIsDropped) {
    open(0, Ring{0x4C, 0x50, 0x4C, 0x4E});
    card.receiveFromWire(withFcs(makeFrame(station, 600)));  // needs 4E 4F 4C
    EXPECT_EQ(in(ISR), OVW | RST | RXE);
    EXPECT_EQ(curr(), 0x4E);
    EXPECT_EQ(card.memory().read(0x4C00, 4), Bytes(4, 0x00));
}

// The timelines see the interrupt status each frame the receiver takes
// leaves, a plain one and one with an error alike; a filtered frame leaves none.
TEST_F(ReceiveTest, EachFrameTakenShowsItsStatusInTheTrace) {
    open(RCR_SEP);
    machine.trace().enable(true);
    card.receiveFromWire(withFcs(makeFrame(station, 60)));
    card.receiveFromWire(withFcs(makeFrame(kOther, 60)));
    Bytes bad = withFcs(makeFrame(station, 60));
    bad.back() ^= 0x01;
    card.receiveFromWire(bad);
    std::vector<std::uint32_t> statuses;
    for (const TraceRecord& r : machine.trace().records()) {
        if (r.kind == TraceKind::Interrupt && static_cast<InterruptPhase>(r.width) == InterruptPhase::Status)
            statuses.push_back(static_cast<std::uint32_t>(r.value));
    }
    EXPECT_EQ(statuses, (std::vector<std::uint32_t>{PRX, PRX | RXE}));
}

TEST_F(ReceiveTest, NothingIsTakenOrCountedWhileStoppedOrInLoopback) {
    struct Case {
        const char* what;
        std::uint8_t cr;
        std::uint8_t tcr;
        std::uint8_t dcr;
        bool removed = false;  // pulled from its socket while the frames came
    };
    const Case cases[] = {
        {"stopped", STP | RD_ABORT, TCR_NORMAL, DCR_WORD},
        {"card removed", STA | RD_ABORT, TCR_NORMAL, DCR_WORD, true},
        {"internal loopback", STA | RD_ABORT, TCR_INTERNAL, DCR_WORD},
        {"loopback through the encoder", STA | RD_ABORT, TCR_ENCODER, DCR_WORD},
        {"DCR.LS clear", STA | RD_ABORT, TCR_NORMAL, DCR_WORD & ~0x08},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open(RCR_AB);
        out(CR, c.cr);
        out(TCR, c.tcr);
        out(DCR, c.dcr);
        out(ISR, 0xFF);
        Bytes bad = withFcs(makeFrame(station, 60));
        bad.back() ^= 1;
        card.faults().setRemoved(c.removed);
        card.receiveFromWire(withFcs(makeFrame(station, 60)));
        card.receiveFromWire(bad);
        card.faults().setRemoved(false);
        EXPECT_EQ(curr(), 0x4D);
        EXPECT_EQ(in(ISR) & 0x7F, 0);
        EXPECT_EQ(in(CNTR1), 0);
        const auto& record = card.controller().frameRecord();
        ASSERT_GE(record.size(), 2u);
        EXPECT_EQ(record[record.size() - 2].fate, FrameFate::Unseen);
        EXPECT_EQ(record.back().fate, FrameFate::Unseen);
    }
}

TEST_F(ReceiveTest, ErrorsCountOnlyForFramesThatPassTheFilterOrForAllWhenPromiscuous) {
    struct Case {
        const char* what;
        std::uint8_t rcr;
        MacAddress destination;
        bool counted;
    };
    const Case cases[] = {
        {"own address", 0, station, true},
        {"another station", 0, kOther, false},
        {"another station, promiscuous", RCR_PRO, kOther, true},
        {"broadcast without AB", 0, kBroadcast, false},
        {"broadcast with AB", RCR_AB, kBroadcast, true},
        {"multicast outside the hash, promiscuous", RCR_PRO | RCR_AM, kGroup31, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open(c.rcr);
        Bytes bad = withFcs(makeFrame(c.destination, 60));
        bad.back() ^= 0x80;
        card.receiveFromWire(bad);
        EXPECT_EQ(in(ISR), c.counted ? RXE : 0);
        EXPECT_EQ(in(CNTR1), c.counted ? 1 : 0);
        EXPECT_EQ(last().fate, c.counted ? FrameFate::Error : FrameFate::Filtered);
        EXPECT_EQ(curr(), 0x4D);
    }
}

// The lock after an overflow ends with a stop and a start, also when the
// start comes while the stop still waits for a transmission to end.
TEST_F(ReceiveTest, AStartDuringAPendingStopEndsTheOverflowLock) {
    open(0, Ring{0x4C, 0x50, 0x4C, 0x4D});
    const Bytes frame = withFcs(makeFrame(station, 60));
    for (int i = 0; i < 4; ++i) card.receiveFromWire(frame);
    ASSERT_TRUE(card.controller().receiverLocked());
    out(BNRY, 0x4F);

    transmit(makeFrame(kOther, 60));
    out(CR, STP | RD_ABORT);
    ASSERT_TRUE(card.controller().stopPending());
    out(CR, STA | RD_ABORT);
    EXPECT_FALSE(card.controller().receiverLocked());
    EXPECT_TRUE(card.controller().running());
    machine.advance(wireTime(60) + 20000);
    EXPECT_TRUE(card.controller().running());  // the start cancelled the stop
    out(ISR, 0xFF);
    card.receiveFromWire(frame);
    EXPECT_EQ(last().fate, FrameFate::Stored);
    EXPECT_EQ(in(ISR) & PRX, PRX);
}

// A stop given while a frame comes in takes effect when that frame has been
// stored or dropped (or would have ended, if it is cut off on the cable); a
// frame that begins after the stop is not received.
TEST_F(ReceiveTest, AStopWaitsForTheFrameComingIn) {
    Segment segment(machine);
    card.plug(Connector::A, &segment);
    struct Case {
        const char* what;
        MacAddress destination;
        bool cutOff;  // the sender leaves the segment in mid-frame
        std::optional<FrameFate> fate;  // of the peer's frame; none: it never came
        std::uint8_t isr;
    };
    const Case cases[] = {
        {"a frame for the card", station, false, FrameFate::Stored, PRX | RST},
        {"a frame for another station", kOther, false, FrameFate::Filtered, RST},
        {"a frame cut off on the cable", station, true, std::nullopt, RST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open();
        out(ISR, 0xFF);
        card.controller().clearFrameRecord();
        auto peer = std::make_unique<PeerStation>(segment, MacAddress{0x02, 0, 0, 0, 0, 0x77});
        const Nanoseconds start = machine.now();
        const Nanoseconds end = start + wireTime(1514);
        peer->sendAt(start, peer->frameTo(c.destination, 1514));
        machine.advance(microseconds(300));
        out(CR, STP | RD_ABORT);
        const Nanoseconds stp = machine.now();
        if (c.cutOff) peer.reset();

        // A frame whose first bit came after the stop (57.6 us long, it ends 100 us after it).
        machine.runUntil(stp + microseconds(100));
        card.receiveFromWire(withFcs(makeFrame(station, 60)));
        EXPECT_EQ(card.controller().frameRecord().back().fate, FrameFate::Unseen);

        machine.runUntil(end - 1);
        EXPECT_TRUE(card.controller().running());
        EXPECT_EQ(in(ISR), 0);
        machine.runUntil(end);
        EXPECT_FALSE(card.controller().running());
        EXPECT_EQ(in(ISR), c.isr);
        const auto& record = card.controller().frameRecord();
        ASSERT_EQ(record.size(), c.fate ? 2u : 1u);
        if (c.fate) {
            EXPECT_EQ(record.back().fate, *c.fate);
        }
        EXPECT_EQ(curr(), c.fate == FrameFate::Stored ? 0x53 : 0x4D);
        peer.reset();
    }
}

TEST_F(ReceiveTest, FaultPlanAltersTheStoredHeaderOfChosenFramesOnly) {
    // 572 bytes with the FCS: count 0x023C.
    const Bytes frame = withFcs(makeFrame(station, 568));
    struct Case {
        const char* what;
        std::set<std::size_t> defects;
        HeaderCorruption corruption;
        Bytes header;  // of frame 1, stored at page 0x50
    };
    const Case cases[] = {
        {"no fault", {}, {}, {RSR_PRX, 0x53, 0x3C, 0x02}},
        {"byte-count defect", {1}, {}, {RSR_PRX, 0x53, 0x3C, 0x3C}},
        {"defect on another frame", {0}, {}, {RSR_PRX, 0x53, 0x3C, 0x02}},
        {"status", {}, {0x22, std::nullopt, std::nullopt, std::nullopt}, {0x22, 0x53, 0x3C, 0x02}},
        {"next page and count", {}, {std::nullopt, 0x99, 0x11, 0x22}, {RSR_PRX, 0x99, 0x11, 0x22}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        card.controller().clearFrameRecord();
        card.faults().byteCountDefectFrames = c.defects;
        card.faults().corruptHeaders.clear();
        if (c.corruption.status || c.corruption.nextPage) card.faults().corruptHeaders[1] = c.corruption;
        open();
        card.receiveFromWire(frame);
        card.receiveFromWire(frame);
        EXPECT_EQ(card.memory().read(0x5000, 4), c.header);
        EXPECT_EQ(card.memory().read(0x5004, frame.size()), frame);  // the frame itself is intact
        EXPECT_EQ(curr(), 0x53);  // and CURR moves as usual
        const bool altered = c.header != Bytes{RSR_PRX, 0x53, 0x3C, 0x02};
        EXPECT_EQ(card.controller().frameRecord()[1].headerAltered, altered);
        EXPECT_EQ(card.controller().frameRecord()[0].headerAltered, c.defects.count(0) == 1);
    }
}

TEST_F(ReceiveTest, SeededByteCountDefectHitsSomeFrames) {
    card.faults().byteCountDefectRate = 0.25;
    open(0, Ring{0x4C, 0x80, 0x4C, 0x4D});
    const Bytes frame = withFcs(makeFrame(station, 300));  // count 0x0130
    int defective = 0;
    for (int i = 0; i < 40; ++i) {
        card.receiveFromWire(frame);
        const FrameRecord& r = last();
        const std::uint16_t at = static_cast<std::uint16_t>(r.page << 8);
        const std::uint8_t high = card.memory().peek(static_cast<std::uint16_t>(at + 3));
        EXPECT_EQ(high, r.headerAltered ? 0x30 : 0x01);
        defective += r.headerAltered;
        out(BNRY, static_cast<std::uint8_t>(r.page == 0x4C ? 0x7F : r.page - 1));
    }
    EXPECT_GT(defective, 2);
    EXPECT_LT(defective, 25);
}

}  // namespace
}  // namespace pcether::sim::cardtest
