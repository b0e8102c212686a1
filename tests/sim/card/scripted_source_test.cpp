// The fault plan's scripted source (reports from a byte script) and the
// card's snapshot.
#include <gtest/gtest.h>

#include "tests/sim/card/card_fixture.h"

namespace pcether::sim::cardtest {
namespace {

using ScriptedCardTest = CardTest;

TEST_F(ScriptedCardTest, ReportsTakeTheScriptInTurnThenTheCardIsQuiet) {
    open();
    card.receiveFromWire(withFcs(makeFrame(station, 60)));  // the card's own ISR: PRX
    completeRemoteRead();                                   // and RDC
    out(IMR, PRX | PTX);
    const std::uint8_t script[] = {0x05, 0x11, 0x03, 0x37, 0x81, 0x82, 0x83};
    card.faults().loadScript(script, sizeof script);
    card.controller().updateInterruptLine();
    EXPECT_TRUE(card.interruptLine()) << "a scripted card with bytes left interrupts when unmasked";
    out(IMR, 0);
    EXPECT_FALSE(card.interruptLine()) << "but not when masked";
    out(IMR, PRX | PTX);

    EXPECT_EQ(in(ISR), 0x05);
    EXPECT_EQ(in(TSR), 0x11);
    EXPECT_EQ(in(NCR), 0x03);
    EXPECT_EQ(curr(), 0x4C + 0x37 % (0x80 - 0x4C)) << "CURR stays a page of the ring";
    EXPECT_EQ(in(CNTR0), 0x81);
    EXPECT_EQ(in(CNTR1), 0x82);
    EXPECT_EQ(in(CNTR2), 0x83);
    EXPECT_EQ(card.faults().script.used, sizeof script);
    EXPECT_FALSE(machine.pic().line(card.description().irq)) << "the read that takes the last byte drops the line";

    // Used up: no cause shows, only RDC; the rest is the card's own.
    EXPECT_EQ(in(ISR), RDC);
    EXPECT_FALSE(card.interruptLine());
    EXPECT_EQ(curr(), 0x4E);
    EXPECT_EQ(in(TSR), 0x00);

    card.faults().endScript();
    EXPECT_EQ(in(ISR), PRX | RDC);
    EXPECT_TRUE(card.interruptLine());
}

// A script loaded leaves the line where it was until the host's next
// register write, whichever register it writes.
TEST_F(ScriptedCardTest, AnyRegisterWriteWorksOutTheLineOnceTheScriptIsLoaded) {
    open();
    out(IMR, PRX);
    const std::uint8_t script[] = {0x01, 0x02};
    const std::uint8_t bnry = card.controller().registers().bnry;
    const std::uint8_t writes[][2] = {{BNRY, bnry}, {RSAR0, 0x00}, {TCR, TCR_INTERNAL}, {CR, STA | RD_ABORT}};
    for (const auto& [offset, value] : writes) {
        SCOPED_TRACE(offset);
        card.faults().loadScript(script, sizeof script);
        ASSERT_FALSE(machine.pic().line(card.description().irq));
        out(offset, value);
        EXPECT_TRUE(machine.pic().line(card.description().irq));
        card.faults().endScript();
        out(IMR, PRX);  // the card's own line again: low
    }
}

// A write that changes ISR or IMR leaves a scripted card's line at the
// script's level, never passing through the level the card's own status
// would give (a rise on the way would be a request).
TEST_F(ScriptedCardTest, AStatusWriteDrivesAScriptedLineToTheScriptsLevelAlone) {
    const int irq = card.description().irq;
    struct Case {
        const char* what;
        std::uint8_t offset, value;
    };
    const Case cases[] = {
        {"IMR unmasking a cause that is set", IMR, PRX},
        {"ISR clearing a cause other than the one set", ISR, PTX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open();
        card.receiveFromWire(withFcs(makeFrame(station, 60)));  // the card's own ISR: PRX
        ASSERT_EQ(in(ISR) & PRX, PRX);
        out(IMR, c.offset == IMR ? 0 : PRX);
        // Used up at once: quiet, so the scripted line is low.
        const std::uint8_t script[] = {0x00};
        card.faults().loadScript(script, sizeof script);
        in(ISR);
        out(RCR, 0);
        ASSERT_FALSE(machine.pic().line(irq));
        machine.pic().acknowledge(irq);
        ASSERT_FALSE(machine.pic().requested(irq));
        out(c.offset, c.value);
        EXPECT_FALSE(machine.pic().line(irq));
        EXPECT_FALSE(machine.pic().requested(irq)) << "the line rose on the way";
        card.faults().endScript();
        out(ISR, 0xFF);
    }
}

TEST_F(ScriptedCardTest, StoredHeaderBytesComeFromTheScriptAsFarAsItReaches) {
    const Bytes frame = withFcs(makeFrame(station, 568));  // count 0x023C, pages 0x4D..0x4F
    struct Case {
        const char* what;
        Bytes script;
        Bytes header;
    };
    const Case cases[] = {
        {"whole header", {0xAA, 0xBB, 0xCC, 0xDD}, {0xAA, 0xBB, 0xCC, 0xDD}},
        {"status and next page only", {0x22, 0x99}, {0x22, 0x99, 0x3C, 0x02}},
        {"no script", {}, {RSR_PRX, 0x50, 0x3C, 0x02}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        card.controller().clearFrameRecord();
        open();
        card.faults().loadScript(c.script.data(), c.script.size());
        card.receiveFromWire(frame);
        card.faults().endScript();
        EXPECT_EQ(card.memory().read(0x4D00, 4), c.header);
        EXPECT_EQ(card.memory().read(0x4D04, frame.size()), frame);
        EXPECT_EQ(curr(), 0x50);
        EXPECT_EQ(card.controller().frameRecord()[0].headerAltered, !c.script.empty());
    }
}

TEST_F(ScriptedCardTest, RestoredCardIsTheCardAtItsSnapshotAndItsTransmissionIsDropped) {
    open();
    card.receiveFromWire(withFcs(makeFrame(station, 100)));
    out(IMR, PRX);
    const Card::Snapshot point = card.snapshot();
    const ControllerRegisters before = card.controller().registers();
    const Bytes ring = card.memory().read(0x4C00, 0x3400);

    int sent = 0;
    card.onTransmit = [&](const Bytes&) { ++sent; };
    card.receiveFromWire(withFcs(makeFrame(station, 300, 9)));
    out(BNRY, 0x60);
    out(IMR, 0x7F);
    transmit(makeFrame(station, 200));
    card.faults().remoteDmaStuck = true;
    ASSERT_TRUE(card.controller().transmitting());
    out(CR, PAGE1 | STA | RD_ABORT | TXP);

    card.restore(point);
    const ControllerRegisters& after = card.controller().registers();
    EXPECT_EQ(after.curr, before.curr);
    EXPECT_EQ(after.bnry, before.bnry);
    EXPECT_EQ(after.imr, before.imr);
    EXPECT_EQ(after.isr, before.isr);
    EXPECT_EQ(after.tsr, before.tsr);
    EXPECT_EQ(card.memory().read(0x4C00, 0x3400), ring);
    EXPECT_FALSE(card.faults().remoteDmaStuck);
    EXPECT_EQ(card.controller().frameRecord().size(), 1u);
    EXPECT_FALSE(card.controller().transmitting());
    EXPECT_TRUE(card.interruptLine());  // PRX under IMR, as at the snapshot
    EXPECT_EQ(in(BNRY), before.bnry);    // on page 0 again, as at the snapshot
    machine.advance(wireTime(200) * 2);
    EXPECT_EQ(sent, 0);
    EXPECT_EQ(in(ISR) & (PTX | TXE), 0);
}

}  // namespace
}  // namespace pcether::sim::cardtest
