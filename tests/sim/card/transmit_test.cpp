// The transmitter: wire timing, status, the loopback modes and what each
// connector's medium does to a frame.
#include <cctype>
#include <string>

#include "tests/sim/card/card_fixture.h"

namespace pcether::sim::cardtest {
namespace {

class TransmitTest : public CardTest {
protected:
    explicit TransmitTest(CardDescription d = {}) : CardTest(d) {
        card.onTransmit = [this](const Bytes& f) {
            sent.push_back(f);
            sentAt.push_back(machine.now());
        };
    }

    // Time of the TXP write that the last transmit() issued.
    Nanoseconds txpTime() const { return machine.now() - machine.timing().byteAccess; }
    std::uint8_t isr() const { return card.controller().registers().isr; }

    Bytes frame = makeFrame(CardDescription{}.stationAddress, 60);
    std::vector<Bytes> sent;
    std::vector<Nanoseconds> sentAt;
};

TEST(Fcs, ReferenceCrcMatchesTheKnownCheckValue) {
    Bytes counting(60);
    for (std::size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(referenceCrc(counting), 0xB0EC7FEEu);
    EXPECT_EQ(referenceCrc(Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xCBF43926u);
}

TEST_F(TransmitTest, LoopbackInsideTheControllerEndsWithPtxAfterTheWireTimeAndStoresNothing) {
    struct Case {
        const char* what;
        std::uint8_t tcr;
        std::uint8_t dcr;
    };
    const Case cases[] = {
        {"internal loopback", TCR_INTERNAL, DCR_WORD},
        {"loopback through the encoder", TCR_ENCODER, DCR_WORD},
        {"DCR.LS clear", TCR_EXTERNAL, DCR_WORD & ~0x08},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open();
        const Bytes ringBefore = card.memory().read(0x4C00, 0x400);
        writeMemory(0x4000, frame);
        out(TCR, c.tcr);
        out(DCR, c.dcr);
        startTransmit(0x40, frame.size());
        const Nanoseconds end = txpTime() + wireTime(60);
        machine.runUntil(end - 1);
        EXPECT_EQ(isr() & PTX, 0);
        EXPECT_TRUE(card.controller().transmitting());
        machine.runUntil(end);
        EXPECT_EQ(isr(), PTX);
        EXPECT_EQ(in(TSR), TSR_PTX);
        EXPECT_EQ(in(NCR), 0);
        EXPECT_EQ(curr(), 0x4D);
        EXPECT_EQ(card.memory().read(0x4C00, 0x400), ringBefore);
        EXPECT_TRUE(sent.empty());
    }
}

TEST_F(TransmitTest, NormalModeSendsTheFrameWithItsFcsAtTheEndOfTheWireTime) {
    open();
    transmit(frame);
    const Nanoseconds start = txpTime();
    machine.advance(milliseconds(1));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], withFcs(frame));
    EXPECT_EQ(sentAt[0], start + wireTime(60));
    EXPECT_EQ(in(ISR), PTX);
    EXPECT_EQ(in(TSR), TSR_PTX);
    EXPECT_EQ(curr(), 0x4D);  // the card does not take in its own frame

    // TCR.CRC: the frame goes out as it is in memory, four byte times shorter.
    out(ISR, 0xFF);
    out(TCR, TCR_NO_CRC);
    Bytes own = withFcs(frame);
    transmit(own);
    const Nanoseconds second = txpTime();
    machine.advance(milliseconds(1));
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], own);
    EXPECT_EQ(sentAt[1], second + (8 + own.size()) * 800);
}

TEST_F(TransmitTest, OneFramePerTxpSeparatedByTheInterframeGap) {
    open();
    out(TCR, TCR_INTERNAL);
    transmit(frame);
    const Nanoseconds first = txpTime();
    out(CR, STA | TXP | RD_ABORT);  // while the frame is on the wire: no effect
    machine.runUntil(first + wireTime(60));
    ASSERT_EQ(isr(), PTX);
    out(ISR, PTX);

    // Given inside the gap, the next frame starts when the gap has passed.
    out(CR, STA | TXP | RD_ABORT);
    const Nanoseconds secondEnd = first + wireTime(60) + 9600 + wireTime(60);
    machine.runUntil(secondEnd - 1);
    EXPECT_TRUE(card.controller().transmitting());
    EXPECT_EQ(isr(), 0);
    machine.runUntil(secondEnd);
    EXPECT_FALSE(card.controller().transmitting());
    EXPECT_EQ(isr(), PTX);

    out(ISR, PTX);
    machine.advance(milliseconds(1));
    EXPECT_EQ(isr(), 0);
}

TEST_F(TransmitTest, TxpIsIgnoredWhileStopped) {
    open();
    out(TCR, TCR_INTERNAL);
    writeMemory(0x4000, frame);
    out(TPSR, 0x40);
    out(TBCR0, 60);
    out(TBCR1, 0);
    out(CR, STP | RD_ABORT);
    out(CR, STP | TXP | RD_ABORT);
    EXPECT_EQ(in(CR), STP | RD_ABORT);
    EXPECT_FALSE(card.controller().transmitting());
    machine.advance(milliseconds(1));
    EXPECT_EQ(isr() & (PTX | TXE), 0);
}

TEST_F(TransmitTest, ExternalLoopbackOnASoundMediumStoresTheFrameBeforePtx) {
    open();
    out(TCR, TCR_EXTERNAL);
    out(IMR, 0xFF);
    writeMemory(0x4000, frame);
    out(DCR, DCR_BYTE);
    startTransmit(0x40, frame.size());

    std::uint8_t seen = 0;
    for (int i = 0; i < 1000 && !(seen & PTX); ++i) {
        seen = in(ISR);
        if (seen & PTX) {
            EXPECT_EQ(seen & PRX, PRX) << "PTX came before PRX";
        }
    }
    EXPECT_EQ(in(ISR), PRX | PTX);
    EXPECT_EQ(in(TSR), TSR_PTX);
    EXPECT_EQ(in(RSR), RSR_PRX);
    EXPECT_EQ(curr(), 0x4E);
    EXPECT_EQ(card.memory().read(0x4D00, 4), (Bytes{0x01, 0x4E, 64, 0x00}));
    EXPECT_EQ(card.memory().read(0x4D04, 64), withFcs(frame));
    EXPECT_EQ(sent, std::vector<Bytes>{withFcs(frame)});  // it left on the cable too
}

struct UnsoundCase {
    const char* what;
    Connector connector;
    MediumState state;
    std::uint8_t tsr;
    std::uint8_t isr;
    std::uint8_t ncr;
};

CardDescription onConnector(Connector c) {
    CardDescription d;
    d.eeprom[4] = c == Connector::A ? 0x0002 : 0x0000;
    return d;
}

class UnsoundMediumTest : public TransmitTest, public ::testing::WithParamInterface<UnsoundCase> {
protected:
    UnsoundMediumTest() : TransmitTest(onConnector(GetParam().connector)) {}
};

TEST_P(UnsoundMediumTest, FrameIsNotDeliveredAndEndsWithTheConnectorsStatus) {
    const UnsoundCase& c = GetParam();
    ASSERT_EQ(card.chip().activeConnector(), c.connector);
    card.chip().setMedium(c.connector, c.state);
    for (std::uint8_t tcr : {TCR_NORMAL, TCR_EXTERNAL}) {
        SCOPED_TRACE(tcr == TCR_NORMAL ? "normal operation" : "external loopback");
        open();
        out(TCR, tcr);
        transmit(frame);
        machine.advance(milliseconds(2000));
        EXPECT_EQ(in(ISR), c.isr);
        EXPECT_EQ(in(TSR), c.tsr);
        EXPECT_EQ(in(NCR), c.ncr);
        EXPECT_EQ(curr(), 0x4D);
        EXPECT_TRUE(sent.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Connectors, UnsoundMediumTest,
    ::testing::Values(
        UnsoundCase{"twisted pair without link", Connector::A, MediumState::Faulty, TSR_PTX | TSR_CRS, PTX, 0},
        UnsoundCase{"nothing on connector A", Connector::A, MediumState::None, TSR_PTX | TSR_CRS, PTX, 0},
        // NCR is 4 bits wide: 16 collisions leave 0.
        UnsoundCase{"open coax", Connector::B, MediumState::Faulty, TSR_ABT | TSR_COL, TXE, 0},
        UnsoundCase{"nothing on connector B", Connector::B, MediumState::None, TSR_ABT | TSR_COL, TXE, 0}),
    [](const ::testing::TestParamInfo<UnsoundCase>& p) {
        std::string name = p.param.what;
        for (char& ch : name) {
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return name;
    });

TEST_F(TransmitTest, ConnectorATimingWithoutLinkIsTheNormalWireTime) {
    card.chip().setMedium(Connector::A, MediumState::Faulty);
    open();
    transmit(frame);
    const Nanoseconds end = txpTime() + wireTime(60);
    machine.runUntil(end - 1);
    EXPECT_EQ(isr() & PTX, 0);
    machine.runUntil(end);
    EXPECT_EQ(isr(), PTX);
}

}  // namespace
}  // namespace pcether::sim::cardtest
