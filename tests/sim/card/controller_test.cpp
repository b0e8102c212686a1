// The controller's register file, command register, run state, interrupt
// output and the card's port map.
#include <algorithm>
#include <string>

#include "tests/sim/card/card_fixture.h"

namespace pcether::sim::cardtest {
namespace {

using ControllerTest = CardTest;

TEST_F(ControllerTest, PowersUpStoppedMaskedAndInInternalLoopback) {
    EXPECT_EQ(in(CR), 0x21);
    EXPECT_EQ(in(ISR), RST);
    EXPECT_EQ(readPage2(P2_IMR), 0x00);
    EXPECT_EQ(readPage2(P2_TCR), 0x02);
    EXPECT_FALSE(card.controller().running());
}

TEST_F(ControllerTest, ResetPortReadRestoresPowerUpValuesAndKeepsTheRest) {
    open(RCR_AB);
    out(IMR, 0x1B);
    out(RESET, 0xFF);  // writes are ignored
    EXPECT_EQ(in(CR), 0x22);
    EXPECT_TRUE(card.controller().running());

    out(CR, PAGE1 | STA | RD_ABORT);  // the reset selects page 0 again
    in(RESET);
    EXPECT_EQ(in(CR), 0x21);
    EXPECT_EQ(in(ISR), RST);
    EXPECT_EQ(readPage2(P2_IMR), 0x00);
    EXPECT_EQ(readPage2(P2_TCR), 0x02);
    EXPECT_FALSE(card.controller().running());
    // Everything else keeps its value.
    EXPECT_EQ(readPage2(P2_PSTART), 0x4C);
    EXPECT_EQ(readPage2(P2_DCR), DCR_WORD);
    EXPECT_EQ(readPage2(0x0C), RCR_AB);
    EXPECT_EQ(curr(), 0x4D);
    EXPECT_EQ(readPaged(PAGE1, PAR0 + 5), station[5]);
}

TEST_F(ControllerTest, ResetPortCutsOffATransmission) {
    open();
    out(TCR, TCR_INTERNAL);
    transmit(Bytes(60, 0x11));
    in(RESET);
    machine.advance(milliseconds(1));
    EXPECT_EQ(in(ISR), RST);
    EXPECT_EQ(in(TSR), 0x00);
    EXPECT_FALSE(card.controller().transmitting());
}

TEST_F(ControllerTest, IsrBitsClearByWritingOneAndRstOnlyByStarting) {
    open();
    out(TCR, TCR_INTERNAL);
    transmit(Bytes(60, 0x11));
    machine.advance(wireTime(60));
    completeRemoteRead();
    ASSERT_EQ(in(ISR), PTX | RDC);

    out(ISR, PTX);
    EXPECT_EQ(in(ISR), RDC);
    out(ISR, 0xFF);
    EXPECT_EQ(in(ISR), 0x00);

    out(CR, STP | RD_ABORT);
    EXPECT_EQ(in(ISR), RST);
    out(ISR, 0xFF);
    EXPECT_EQ(in(ISR), RST);
    out(CR, STA | RD_ABORT);
    EXPECT_EQ(in(ISR), 0x00);
}

TEST_F(ControllerTest, InterruptLineFollowsIsrAndImrToThePic) {
    const int irq = description_.irq;
    struct Case {
        const char* what;
        std::uint8_t imr;
        bool rdcPending;
        bool stopped;  // RST set
        bool line;
    };
    const Case cases[] = {
        {"masked", 0x00, true, false, false},
        {"RDC enabled", 0x40, true, false, true},
        {"everything but RDC enabled", 0x3F, true, false, false},
        {"all enabled", 0xFF, true, false, true},
        {"nothing pending", 0xFF, false, false, false},
        {"RST is not an interrupt source", 0xFF, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open();
        out(IMR, 0x00);
        if (c.rdcPending) completeRemoteRead();
        if (c.stopped) out(CR, STP | RD_ABORT);
        EXPECT_FALSE(machine.pic().line(irq));
        out(IMR, c.imr);
        EXPECT_EQ(card.interruptLine(), c.line);
        EXPECT_EQ(machine.pic().line(irq), c.line);
        // Acknowledging every source drops the line.
        out(ISR, 0xFF);
        EXPECT_FALSE(machine.pic().line(irq));
    }
}

TEST_F(ControllerTest, InterruptLineRisesWhenAnEnabledBitIsSetAndRaisesARequest) {
    const int irq = description_.irq;
    open();
    out(IMR, RDC);
    EXPECT_FALSE(machine.pic().requested(irq));
    completeRemoteRead();
    EXPECT_TRUE(machine.pic().line(irq));
    EXPECT_TRUE(machine.pic().requested(irq));
}

TEST_F(ControllerTest, Offset0FOnPage1IsMar7NotImr) {
    open();
    out(IMR, 0x00);
    completeRemoteRead();
    out(CR, PAGE1 | STA | RD_ABORT);
    out(0x0F, 0xFF);
    EXPECT_EQ(in(0x0F), 0xFF);  // MAR7 reads back
    out(CR, STA | RD_ABORT);
    EXPECT_FALSE(machine.pic().line(description_.irq));
    EXPECT_EQ(readPage2(P2_IMR), 0x00);
}

TEST_F(ControllerTest, CommandRegisterReadsBackAndZeroOnlySelectsPage0) {
    struct Step {
        std::uint8_t write;
        std::uint8_t read;
        bool running;
    };
    const Step steps[] = {
        {0x22, 0x22, true},  {0x00, 0x00, true},  {0x62, 0x62, true},  {0x00, 0x00, true},
        {0x21, 0x21, false}, {0x00, 0x00, false}, {0x41, 0x41, false}, {0x01, 0x01, false},
        {0x02, 0x02, true},
        // A remote DMA command with STA starts a stopped controller too.
        {0x21, 0x21, false}, {0x0A, 0x0A, true},  {0x22, 0x22, true},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(::testing::Message() << "CR = 0x" << std::hex << unsigned{s.write});
        out(CR, s.write);
        EXPECT_EQ(in(CR), s.read);
        EXPECT_EQ(card.controller().running(), s.running);
    }
    // CR = 00 neither starts a remote DMA (the address does not move) nor
    // ends one.
    out(CR, STA | RD_ABORT);
    out(DCR, DCR_WORD);
    out(RSAR0, 0x00);
    out(RSAR1, 0x40);
    out(RBCR0, 0x04);
    out(RBCR1, 0x00);
    out(CR, 0x00);
    EXPECT_EQ(crda(), 0x4000);
    EXPECT_EQ(inw(DATA), 0xFFFF);
    out(CR, STA | RD_READ);
    out(CR, 0x00);
    EXPECT_EQ(inw(DATA), 0x0000);
    EXPECT_EQ(inw(DATA), 0x0000);
    EXPECT_EQ(in(ISR) & RDC, RDC);
    // A remote DMA command selects the page it names, as any CR write does.
    out(CR, PAGE1 | STA | RD_ABORT);
    out(CURR, 0x0F);
    out(CR, STA | RD_READ);
    EXPECT_EQ(in(ISR) & RDC, RDC);  // page 0's ISR, not CURR
    out(CR, PAGE1 | STA | RD_WRITE);
    EXPECT_EQ(in(CURR), 0x0F);
}

TEST_F(ControllerTest, TxpReadsBackUntilTheTransmissionEnds) {
    open();
    out(TCR, TCR_INTERNAL);
    transmit(Bytes(100, 0x5A));
    EXPECT_EQ(in(CR), 0x26);
    // A command that only selects a page keeps it up.
    out(CR, PAGE1 | STA | RD_ABORT);
    EXPECT_EQ(in(CR), PAGE1 | 0x26);
    out(CR, STA | RD_ABORT);
    EXPECT_EQ(in(CR), 0x26);
    // So does a remote DMA command given while the frame goes out.
    remote(0x4000, 2, RD_READ);
    EXPECT_EQ(in(CR), 0x0E);
    out(CR, STA | RD_ABORT);
    machine.advance(wireTime(100));
    EXPECT_EQ(in(CR), 0x22);
}

TEST_F(ControllerTest, StopTakesEffectAtOnceWhenIdle) {
    open();
    out(ISR, 0xFF);
    out(CR, STP | RD_ABORT);
    EXPECT_EQ(in(ISR), RST);
    EXPECT_FALSE(card.controller().running());
}

TEST_F(ControllerTest, StopDuringATransmissionWaitsForItsEnd) {
    open();
    out(TCR, TCR_INTERNAL);
    transmit(Bytes(200, 0x5A));
    Nanoseconds end = machine.now() - machine.timing().byteAccess + wireTime(200);
    out(CR, STP | RD_ABORT);
    EXPECT_EQ(in(CR), 0x25);  // TXP still up

    // RST never shows before the frame has ended with PTX.
    while (machine.now() < end + microseconds(5)) {
        Nanoseconds t = machine.now();
        std::uint8_t isr = in(ISR);
        if (t < end) {
            EXPECT_EQ(isr & RST, 0) << t;
        }
        if (isr & RST) {
            EXPECT_TRUE(isr & PTX);
        }
    }
    EXPECT_EQ(in(ISR), PTX | RST);
    EXPECT_EQ(in(CR), 0x21);

    out(CR, STA | RD_ABORT);
    EXPECT_EQ(in(ISR), PTX);
}

// After an overflow the receiver stays locked until a stop and a start. A
// start given while the stop still waits for a frame on the wire keeps the
// controller on line and still counts as that restart.
TEST_F(ControllerTest, AStartWhileAStopIsPendingKeepsTheControllerOnLineAndEndsTheOverflowLock) {
    struct Case {
        const char* what;
        bool stopFirst;
        bool unlocked;
    };
    const Case cases[] = {
        {"STP, then STA while the frame is on the wire", true, true},
        {"STA alone", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open(0, Ring{0x4C, 0x4E, 0x4C, 0x4D});
        card.receiveFromWire(withFcs(makeFrame(station, 60)));  // stored at 4D
        card.receiveFromWire(withFcs(makeFrame(station, 60)));  // would need page BNRY
        ASSERT_TRUE(card.controller().receiverLocked());
        transmit(Bytes(1000, 0x5A));
        if (c.stopFirst) {
            out(CR, STP | RD_ABORT);
            ASSERT_TRUE(card.controller().stopPending());
        }
        out(CR, STA | RD_ABORT);
        EXPECT_FALSE(card.controller().stopPending());
        machine.advance(milliseconds(2));
        EXPECT_TRUE(card.controller().running());
        EXPECT_EQ(in(ISR) & (PTX | RST), PTX);
        EXPECT_EQ(card.controller().receiverLocked(), !c.unlocked);

        // Room for one more frame: it is taken only if the lock has ended.
        out(BNRY, 0x4D);
        card.receiveFromWire(withFcs(makeFrame(station, 60)));
        EXPECT_EQ(curr(), c.unlocked ? 0x4D : 0x4C);
        out(ISR, 0xFF);
    }
}

TEST_F(ControllerTest, Page1RegistersReadBack) {
    out(CR, PAGE1 | STP | RD_ABORT);
    for (unsigned offset = 1; offset < 16; ++offset) out(offset, static_cast<std::uint8_t>(0xA0 + offset));
    for (unsigned offset = 1; offset < 16; ++offset) EXPECT_EQ(in(offset), 0xA0 + offset) << offset;
    const ControllerRegisters& r = card.controller().registers();
    EXPECT_EQ(r.par[0], 0xA1);
    EXPECT_EQ(r.curr, 0xA7);
    EXPECT_EQ(r.mar[7], 0xAF);
}

// A card with no fault in play answers register reads from where the
// registers are kept; one with a fault plan in use decodes each read in
// full. Both must give the same byte for every register of every page.
TEST_F(ControllerTest, EveryRegisterReadsTheSameWithAFaultPlanInUseOrNot) {
    out(CR, PAGE1 | STP | RD_ABORT);
    for (unsigned offset = 1; offset < 16; ++offset) out(offset, static_cast<std::uint8_t>(0xA0 + offset));
    out(CR, STP | RD_ABORT);
    const std::uint8_t page0[][2] = {{PSTART, 0x46}, {PSTOP, 0x80}, {BNRY, 0x47}, {TPSR, 0x40}, {RSAR0, 0x34},
                                     {RSAR1, 0x52}, {RCR, RCR_AB}, {TCR, TCR_ENCODER}, {DCR, DCR_WORD}, {IMR, 0x15}};
    for (const auto& [offset, value] : page0) out(offset, value);
    auto readAll = [&] {
        std::vector<int> seen;
        for (std::uint8_t page : {std::uint8_t{0}, PAGE1, PAGE2, std::uint8_t{0xC0}}) {
            out(CR, page | STP | RD_ABORT);
            for (unsigned offset = 0; offset < 16; ++offset) {
                // The tally counters clear as they are read.
                seen.push_back(page == 0 && offset >= CNTR0 ? -1 : in(offset));
            }
        }
        return seen;
    };
    const std::vector<int> plain = readAll();
    // RST held back from ISR reads (the stopped card has it set): every
    // read is decoded in full.
    card.faults().holdRstForReads(1000);
    const std::uint8_t isr = card.controller().registers().isr;
    ASSERT_EQ(isr & RST, RST);
    const std::vector<int> decoded = readAll();
    ASSERT_EQ(decoded.size(), plain.size());
    for (std::size_t i = 0; i < plain.size(); ++i) {
        // ISR on page 0 is the one register the held RST changes.
        if (i == ISR) EXPECT_EQ(decoded[i], isr & ~RST);
        else EXPECT_EQ(decoded[i], plain[i]) << "page " << i / 16 << " offset " << i % 16;
    }
    EXPECT_EQ(plain[16 * 1 + CURR], 0xA7);
    EXPECT_EQ(plain[16 * 2 + P2_IMR], 0x15);
    EXPECT_EQ(plain[16 * 0 + CRDA1], 0x52);
}

TEST_F(ControllerTest, PortMapRoutesToControllerChipAndNothing) {
    // Undecoded offsets.
    for (unsigned offset : {0x11u, 0x12u, 0x13u, 0x1Au, 0x1Bu, 0x1Cu}) EXPECT_EQ(in(offset), 0xFF) << offset;
    // The interface chip's station address, also as two byte accesses.
    for (unsigned i = 0; i < 6; ++i) EXPECT_EQ(in(0x14 + i), station[i]) << i;
    EXPECT_EQ(inw(0x14), station[0] | station[1] << 8);
    // Status: connector A in use.
    EXPECT_EQ(in(0x1D) & 0x80, 0x80);
}

TEST_F(ControllerTest, RemovedCardReadsFfIgnoresWritesAndHoldsIntLow) {
    open();
    writeMemory(0x4100, {1, 2, 3, 4, 5, 6, 7, 8});
    out(IMR, RDC);
    completeRemoteRead();
    ASSERT_TRUE(machine.pic().line(description_.irq));
    // Pulled in the middle of a remote read.
    remote(0x4100, 8, RD_READ);
    ASSERT_EQ(inw(DATA), 0x0201);

    card.faults().setRemoved(true);
    for (unsigned offset = 0; offset < 32; ++offset) EXPECT_EQ(in(offset), 0xFF) << offset;
    EXPECT_EQ(inw(DATA), 0xFFFF);
    EXPECT_FALSE(card.interruptLine());
    EXPECT_FALSE(machine.pic().line(description_.irq));
    out(IMR, 0x00);
    out(CR, STP | RD_ABORT);
    in(RESET);

    card.faults().setRemoved(false);
    EXPECT_EQ(in(CR), STA | RD_READ);  // neither the stop nor the reset reached it
    EXPECT_EQ(inw(DATA), 0x0403) << "the word read while removed moved nothing";
    EXPECT_TRUE(card.controller().running());
    EXPECT_EQ(readPage2(P2_IMR), RDC);
    EXPECT_TRUE(machine.pic().line(description_.irq));
}

TEST_F(ControllerTest, ModelEventsGoToTheTrace) {
    machine.trace().enable(true);
    open(0, Ring{0x4C, 0x4E, 0x4C, 0x4D});
    card.receiveFromWire(withFcs(makeFrame(station, 60)));  // stored at 4D
    card.receiveFromWire(withFcs(makeFrame(station, 60)));  // would need page BNRY
    out(TCR, TCR_INTERNAL);
    transmit(Bytes(60, 0));
    out(CR, STA | TXP | RD_ABORT);  // while the frame is on its way
    machine.advance(milliseconds(1));
    in(RESET);

    std::vector<std::string> notes;
    for (const TraceRecord& r : machine.trace().records()) {
        if (r.kind == TraceKind::Note) notes.push_back(r.text);
    }
    const char* const expected[] = {
        "card@0x300: frame stored at page 0x4D",
        "card@0x300: ring overflow",
        "card@0x300: TXP ignored",
        "card@0x300: transmit done",
        "card@0x300: reset",
    };
    for (const char* prefix : expected) {
        bool found = std::any_of(notes.begin(), notes.end(),
                                 [&](const std::string& n) { return n.rfind(prefix, 0) == 0; });
        EXPECT_TRUE(found) << prefix;
    }
}

TEST(CardLifetime, ADestroyedCardLeavesNoPortsEventsOrRaisedLine) {
    Machine machine;
    CardDescription d;
    {
        Card card(machine, d);
        EXPECT_TRUE(card.attached());
        Card clash(machine, d);
        EXPECT_FALSE(clash.attached());

        auto out = [&](unsigned offset, std::uint8_t v) {
            machine.outByte(static_cast<std::uint16_t>(d.ioBase + offset), v);
        };
        out(CR, STA | RD_ABORT);
        out(TCR, TCR_INTERNAL);
        out(IMR, 0xFF);
        out(RBCR0, 0);
        out(RBCR1, 0);
        out(CR, STA | RD_READ);  // zero count: RDC at once, INT high
        out(TBCR0, 60);
        out(CR, STA | TXP | RD_ABORT);
        ASSERT_TRUE(machine.pic().line(d.irq));
        ASSERT_FALSE(machine.events().empty());
    }
    EXPECT_EQ(machine.bus().deviceAt(d.ioBase), nullptr);
    EXPECT_FALSE(machine.pic().line(d.irq));
    EXPECT_TRUE(machine.events().empty());
    machine.advance(milliseconds(1));
    EXPECT_EQ(machine.inByte(d.ioBase), 0xFF);
    Card again(machine, d);
    EXPECT_EQ(machine.bus().window().owner, &again) << "the window was not given back";
}

// Two cards on one machine each answer at their own ports (one of them
// reached past the bus), and a card restored to a point taken while it was
// out of its socket is out of it again at its ports.
TEST(CardPorts, TwoCardsAnswerApartAndARestoredRemovalHolds) {
    Machine machine;
    CardDescription da, db;
    db.ioBase = 0x340;
    db.irq = 5;
    Card a(machine, da), b(machine, db);
    ASSERT_TRUE(a.attached() && b.attached());
    auto in = [&](const CardDescription& d, unsigned offset) {
        return machine.inByte(static_cast<std::uint16_t>(d.ioBase + offset));
    };
    auto out = [&](const CardDescription& d, unsigned offset, std::uint8_t v) {
        machine.outByte(static_cast<std::uint16_t>(d.ioBase + offset), v);
    };
    out(da, IMR, 0x15);
    out(db, IMR, 0x2A);
    out(da, CR, PAGE2 | STP | RD_ABORT);
    out(db, CR, PAGE2 | STP | RD_ABORT);
    EXPECT_EQ(in(da, P2_IMR), 0x15);
    EXPECT_EQ(in(db, P2_IMR), 0x2A);
    out(da, CR, STP | RD_ABORT);
    out(db, CR, STP | RD_ABORT);

    a.faults().setRemoved(true);
    const Card::Snapshot removed = a.snapshot();
    a.faults().setRemoved(false);
    ASSERT_EQ(in(da, ISR), RST);
    a.restore(removed);
    EXPECT_EQ(in(da, ISR), 0xFF);
    out(da, IMR, 0x00);
    a.faults().setRemoved(false);
    EXPECT_EQ(a.controller().registers().imr, 0x15) << "a write reached the card while it was out";
    EXPECT_EQ(in(db, ISR), RST);
}

// The timelines see each change of INT, and a request to the PIC where a
// rise finds the line low and nothing requested yet.
TEST_F(ControllerTest, IntLineChangesGoToTheTraceWithTheRequestARiseMakes) {
    out(IMR, RDC);
    out(ISR, 0xFF);
    machine.trace().enable(true);
    remote(0x4000, 0, RD_READ);  // RDC at once
    out(ISR, RDC);
    // Writes that leave the level as it is show nothing.
    out(IMR, RDC | PRX);
    out(ISR, 0xFF);
    std::vector<std::pair<InterruptPhase, std::uint32_t>> seen;
    for (const TraceRecord& r : machine.trace().records()) {
        if (r.kind == TraceKind::Interrupt && r.port == description_.irq)
            seen.emplace_back(static_cast<InterruptPhase>(r.width), static_cast<std::uint32_t>(r.value));
    }
    const std::vector<std::pair<InterruptPhase, std::uint32_t>> expected = {
        {InterruptPhase::Line, 1}, {InterruptPhase::Request, 1}, {InterruptPhase::Line, 0}};
    EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace pcether::sim::cardtest
