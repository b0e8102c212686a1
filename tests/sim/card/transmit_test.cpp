// The transmitter: wire timing, status, the loopback modes and what each
// connector's medium does to a frame.
#include <bit>
#include <cctype>
#include <functional>
#include <string>

#include "sim/net/peer_station.h"
#include "sim/net/recorder.h"
#include "sim/net/segment.h"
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
    // Lets time pass until the transmission has ended (at most `limit`).
    void finish(Nanoseconds limit = milliseconds(2000)) {
        const Nanoseconds until = machine.now() + limit;
        while (card.controller().transmitting() && machine.now() < until) {
            auto next = machine.events().nextTime();
            machine.runUntil(next ? std::min(*next, until) : until);
        }
    }
    void noisy(double collisionProbability, double crcErrors = 0, double alignmentErrors = 0) {
        NoisyMedium n;
        n.collisionProbability = collisionProbability;
        n.crcErrorRate = crcErrors;
        n.alignmentErrorRate = alignmentErrors;
        card.controller().setNoise(n);
        card.chip().setMedium(Connector::A, MediumState::Noisy);
    }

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

TEST_F(TransmitTest, TheFrameGoesOutAsTheControllerReadsMemory) {
    struct Case {
        const char* what;
        std::uint8_t page;
        std::size_t length;
        std::uint16_t stuckAt;  // 0: no stuck bit
    };
    const Case cases[] = {
        {"plain RAM", 0x40, 60, 0},
        {"a stuck bit in the buffer", 0x40, 60, 0x4005},
        {"a buffer running past the end of RAM", 0x7F, 300, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open();
        card.faults().ramFaults.clear();
        if (c.stuckAt) card.faults().ramFaults[c.stuckAt] = StuckBits{0x81, 0x81};
        const Bytes written = makeFrame(CardDescription{}.stationAddress, c.length);
        sent.clear();
        const std::size_t inRam = std::min<std::size_t>(c.length, 0x8000 - (std::size_t{c.page} << 8));
        writeMemory(static_cast<std::uint16_t>(c.page << 8), Bytes(written.begin(), written.begin() + inRam));
        startTransmit(c.page, c.length);
        machine.advance(milliseconds(2));
        Bytes expected = written;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const std::size_t address = (std::size_t{c.page} << 8) + i;
            if (address >= 0x8000) expected[i] = 0xFF;  // unmapped
            if (address == c.stuckAt) expected[i] |= 0x81;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], withFcs(expected));
    }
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
    // With the stop bit, or with no run bit at all (which leaves the
    // controller stopped): TXP does not read back.
    for (std::uint8_t cr : {std::uint8_t{STP | TXP | RD_ABORT}, std::uint8_t{TXP | RD_ABORT}}) {
        SCOPED_TRACE(unsigned{cr});
        out(CR, cr);
        EXPECT_EQ(in(CR), cr & ~TXP);
        EXPECT_FALSE(card.controller().transmitting());
        machine.advance(milliseconds(1));
        EXPECT_EQ(isr() & (PTX | TXE), 0);
    }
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

TEST_F(TransmitTest, TsrAndNcrAreClearedWhenTxpIsGiven) {
    noisy(0.5);
    open();
    for (int i = 0; i < 50 && !(in(TSR) & TSR_COL); ++i) {
        transmit(frame);
        finish();
    }
    ASSERT_EQ(in(TSR), TSR_PTX | TSR_COL);
    ASSERT_NE(in(NCR), 0);
    card.chip().setMedium(Connector::A, MediumState::Sound);
    machine.advance(microseconds(10));
    startTransmit(0x40, frame.size());
    EXPECT_EQ(in(TSR), 0x00);
    EXPECT_EQ(in(NCR), 0x00);
    finish();
    EXPECT_EQ(in(TSR), TSR_PTX);
}

// On a noisy medium: frames leave after n collisions with TSR = PTX|COL and
// NCR = n; those that collide 16 times are aborted. The collisions the card
// reports are exactly those the segment saw, and the run follows the seed.
TEST(NoisyMedium, CollisionCountsAndAbortsFollowTheProbabilityAndTheSeed) {
    struct Outcome {
        std::uint8_t tsr, ncr, isr;
        bool operator==(const Outcome&) const = default;
    };
    auto run = [](std::uint64_t seed) {
        Machine machine(seed);
        Card card(machine, CardDescription{});
        Segment segment(machine);
        Recorder recorder(segment);
        card.plug(Connector::A, &segment);
        NoisyMedium n;
        n.collisionProbability = 0.8;
        card.controller().setNoise(n);
        card.chip().setMedium(Connector::A, MediumState::Noisy);
        const std::uint16_t base = CardDescription{}.ioBase;
        auto out = [&](unsigned o, std::uint8_t v) { machine.outByte(static_cast<std::uint16_t>(base + o), v); };
        auto in = [&](unsigned o) { return machine.inByte(static_cast<std::uint16_t>(base + o)); };
        out(CR, STA | RD_ABORT);
        out(TCR, TCR_NORMAL);
        out(DCR, DCR_WORD);
        out(TPSR, 0x40);
        out(TBCR0, 60);
        out(TBCR1, 0);
        std::vector<Outcome> outcomes;
        for (int i = 0; i < 400; ++i) {
            out(CR, STA | TXP | RD_ABORT);
            while (card.controller().transmitting()) machine.runUntil(*machine.events().nextTime());
            outcomes.push_back({in(TSR), in(NCR), static_cast<std::uint8_t>(in(ISR) & (PTX | TXE))});
            out(ISR, 0xFF);
        }
        std::uint64_t reported = 0;
        std::size_t aborted = 0, clean = 0, sent = 0;
        for (const Outcome& o : outcomes) {
            if (o.tsr & TSR_ABT) {
                ++aborted;
                reported += 16;
                EXPECT_EQ(o.tsr, TSR_ABT | TSR_COL);
                EXPECT_EQ(o.ncr, 0);
                EXPECT_EQ(o.isr, TXE);
                continue;
            }
            ++sent;
            reported += o.ncr;
            EXPECT_EQ(o.isr, PTX);
            EXPECT_EQ(o.tsr, o.ncr ? TSR_PTX | TSR_COL : TSR_PTX) << unsigned{o.ncr};
            if (o.ncr == 0) ++clean;
        }
        EXPECT_EQ(reported, segment.statistics().collisions);
        EXPECT_EQ(recorder.frames().size(), sent);
        // P(no collision) = 0.2, P(abort) = 0.8^16 = 2.8%.
        EXPECT_GT(clean, 50u);
        EXPECT_LT(clean, 110u);
        EXPECT_GT(aborted, 2u);
        EXPECT_LT(aborted, 25u);
        return outcomes;
    };
    const std::vector<Outcome> first = run(21);
    EXPECT_TRUE(run(21) == first);
    EXPECT_FALSE(run(22) == first);
}

// Frames from the segment reach a card on a noisy medium with CRC and
// alignment errors at the configured rates. In monitor mode the receiver
// counts every frame it takes (intact ones as missed, the others as errors),
// and with every address filter open it takes them all, damaged
// destination addresses included.
TEST_F(TransmitTest, FramesArrivingOnANoisyMediumCarryErrorsAtTheConfiguredRates) {
    Segment segment(machine);
    PeerStation peer(segment, MacAddress{0x02, 0, 0, 0, 0, 0x77});
    card.plug(Connector::A, &segment);
    noisy(0, 0.10, 0.05);
    std::array<std::uint8_t, 8> everyGroup;
    everyGroup.fill(0xFF);
    open(RCR_MON | RCR_PRO | RCR_AM | RCR_AB, Ring{}, everyGroup);
    const std::size_t count = 2000;
    peer.flood(machine.now(), count, PeerStation::kBackToBack, [&](std::size_t i) {
        return peer.frameTo(station, 60, static_cast<std::uint8_t>(i));
    });
    unsigned alignment = 0, crc = 0, missed = 0;
    while (!peer.idle()) {
        machine.advance(milliseconds(5));  // under 100 frames: no counter saturates
        alignment += in(CNTR0);
        crc += in(CNTR1);
        missed += in(CNTR2);
    }
    EXPECT_EQ(alignment + crc + missed, count);
    EXPECT_NEAR(crc, 200, 45);
    EXPECT_NEAR(alignment, 100, 30);
}

// The noise is on the card's own cable: the bits it damages are its own copy.
// The other stations hear the frame as sent, and a flood of one frame keeps
// sending it intact.
TEST_F(TransmitTest, ANoisyCableDamagesOnlyWhatThisCardHears) {
    Segment segment(machine);
    PeerStation peer(segment, MacAddress{0x02, 0, 0, 0, 0, 0x77});
    card.plug(Connector::A, &segment);
    Recorder recorder(segment);
    noisy(0, 1.0);
    open(RCR_PRO);  // a damaged destination still counts as an error
    const Bytes original = peer.frameTo(station, 100, 3);
    peer.flood(machine.now(), 10, PeerStation::kBackToBack, original);
    while (!peer.idle()) machine.advance(milliseconds(1));
    const Bytes onWire = withFcs(original);
    ASSERT_EQ(recorder.frames().size(), 10u);
    for (const Recorder::Entry& e : recorder.frames()) EXPECT_EQ(e.frame, onWire);
    const auto& record = card.controller().frameRecord();
    ASSERT_EQ(record.size(), 10u);
    for (const FrameRecord& r : record) {
        EXPECT_EQ(r.fate, FrameFate::Error);
        ASSERT_EQ(r.bytes.size(), onWire.size());
        unsigned bits = 0;
        for (std::size_t i = 0; i < onWire.size(); ++i)
            bits += static_cast<unsigned>(std::popcount(static_cast<unsigned>(r.bytes[i] ^ onWire[i])));
        EXPECT_EQ(bits, 1u);
    }
}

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

// The card plugged into a segment with a recorder and a peer station.
class SegmentTransmitTest : public TransmitTest {
protected:
    SegmentTransmitTest() { card.plug(Connector::A, &segment); }

    static constexpr MacAddress kPeer{0x02, 0, 0, 0, 0, 0x77};
    Segment segment{machine};
    Recorder recorder{segment};
    PeerStation peer{segment, kPeer};
};

TEST_F(SegmentTransmitTest, TheTransmitterReadsMemoryWhileItSendsSoAWriteInFlightChangesWhatIsNotYetSent) {
    // A word written at `offset` at time start + `at`; byte i of the frame
    // leaves from (8 + i) byte times after the attempt's start.
    struct Case {
        const char* what;
        std::size_t offset;
        Nanoseconds at;
        bool firstChanged, secondChanged;
    };
    const Nanoseconds b = 800;
    const Case cases[] = {
        {"byte 0, during the preamble", 0, 8 * b - 1, true, true},
        {"byte 0, as it goes out", 0, 8 * b, false, true},
        {"byte 100, just before it goes", 100, 108 * b - 1, true, true},
        {"byte 100, as it goes", 100, 108 * b, false, true},
        {"byte 100, as byte 101 goes", 100, 109 * b, false, false},
        {"last two bytes, just before", 198, 206 * b - 1, true, true},
        {"after the frame", 198, wireTime(200) + 1, false, false},
    };
    Bytes original = makeFrame(kPeer, 200, 0x10);
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeMemory(0x4000, original);
        recorder.clear();
        startTransmit(0x40, original.size());
        const Nanoseconds start = txpTime();
        remote(static_cast<std::uint16_t>(0x4000 + c.offset), 2, RD_WRITE);
        ASSERT_LT(machine.now(), start + c.at);
        machine.runUntil(start + c.at);
        outw(DATA, 0xEEDD);
        finish();
        machine.advance(microseconds(20));

        Bytes expected = original;
        if (c.firstChanged) expected[c.offset] = 0xDD;
        if (c.secondChanged) expected[c.offset + 1] = 0xEE;
        ASSERT_EQ(recorder.frames().size(), 1u);
        const Recorder::Entry& e = recorder.frames()[0];
        EXPECT_EQ(e.start, start);
        EXPECT_EQ(e.withoutFcs(), expected);
        EXPECT_TRUE(e.fcsGood);  // computed over what was sent
        EXPECT_EQ(e.fcs, referenceCrc(expected));
        EXPECT_EQ(card.memory().read(static_cast<std::uint16_t>(0x4000 + c.offset), 2), (Bytes{0xDD, 0xEE}));
        out(ISR, 0xFF);
    }
}

// A run of words written in one go over a frame on the wire reaches the
// frame's bytes just as the same words written one at a time do: only those
// the transmitter has not yet read change.
TEST_F(SegmentTransmitTest, AWordRunOverAFrameInFlightChangesWhatTheSameWordsOneAtATimeChange) {
    struct Case {
        const char* what;
        std::uint16_t address;
        std::size_t words;
        Nanoseconds after;  // from TXP to the run
        bool changes;       // the frame sent differs from the one written
    };
    const Case cases[] = {
        // From 0x4080 through the frame's first 384 bytes.
        {"over the frame, begun in its 40th byte", 0x4080, 0x100, 40 * 800, true},
        // The frame's first word is the run's last, reached only after
        // the transmitter has read it.
        {"up to the frame's first word, begun in the preamble", 0x40DA, 20, 0, false},
    };
    const Bytes original = makeFrame(kPeer, 300, 0x10);
    open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint16_t> words(c.words);
        for (std::size_t k = 0; k < words.size(); ++k) words[k] = static_cast<std::uint16_t>(0xC000 + k);
        std::vector<Bytes> frames;
        for (bool block : {false, true}) {
            SCOPED_TRACE(block ? "as a run" : "one access at a time");
            writeMemory(0x4100, original);
            recorder.clear();
            startTransmit(0x41, original.size());
            const Nanoseconds start = txpTime();
            remote(c.address, static_cast<std::uint16_t>(2 * words.size()), RD_WRITE);
            machine.runUntil(start + c.after);
            if (block) machine.outWords(static_cast<std::uint16_t>(base + DATA), words.data(), words.size());
            else for (std::uint16_t w : words) outw(DATA, w);
            finish();
            machine.advance(microseconds(20));
            ASSERT_EQ(recorder.frames().size(), 1u);
            frames.push_back(recorder.frames()[0].withoutFcs());
            EXPECT_TRUE(recorder.frames()[0].fcsGood);
            out(ISR, 0xFF);
        }
        EXPECT_EQ(frames[1], frames[0]);
        EXPECT_EQ(frames[0] != original, c.changes);
        EXPECT_EQ(frames[0][31], original[31]);  // already gone when the writes began, or never written
    }
}

TEST_F(SegmentTransmitTest, TheCardDefersToCarrierAndBacksOffAfterACollision) {
    open();
    // A 1000-byte frame of the peer's is on the wire when TXP comes.
    peer.sendAt(machine.now(), peer.frameTo(station, 1000));
    machine.advance(microseconds(100));
    transmit(frame);
    EXPECT_TRUE(card.controller().transmitDeferring());
    finish();
    ASSERT_EQ(recorder.frames().size(), 2u);
    EXPECT_EQ(recorder.frames()[1].start, recorder.frames()[0].end + 9600);
    EXPECT_EQ(recorder.frames()[1].frame, withFcs(frame));
    EXPECT_EQ(in(TSR), TSR_PTX);
    EXPECT_EQ(curr(), 0x51);  // and it took in the peer's frame meanwhile

    // Both defer to a third frame, start together and collide.
    out(ISR, 0xFF);
    recorder.clear();
    PeerStation third(segment, MacAddress{0x02, 0, 0, 0, 0, 0x33});
    third.sendAt(machine.now(), third.frameTo(kPeer, 500));
    machine.advance(microseconds(50));
    peer.sendAt(machine.now(), peer.frameTo(MacAddress{0x02, 0, 0, 0, 0, 0x33}, 60));
    transmit(frame);
    finish(milliseconds(50));
    machine.advance(milliseconds(5));
    EXPECT_GE(segment.statistics().collisions, 1u);
    ASSERT_EQ(recorder.frames().size(), 3u);
    EXPECT_EQ(in(TSR), TSR_PTX | TSR_COL);
    EXPECT_EQ(in(NCR), segment.statistics().collisions);
    EXPECT_EQ(peer.outcomes().back().collisions, segment.statistics().collisions);
}

TEST_F(SegmentTransmitTest, AReceiverThatKeepsASentFrameKeepsItsBytesWhenTheCardSendsAgain) {
    struct Keeper : Attachment {
        std::vector<SharedFrame> kept;
        void frameArrived(const FrameBytes&, bool) override {}
        void frameArrivedShared(const SharedFrame& f, bool) override { kept.push_back(f); }
    } keeper;
    segment.attach(keeper);
    open();
    const Bytes second = makeFrame(kPeer, 60, 0x55);
    transmit(frame);
    finish();
    out(ISR, 0xFF);
    transmit(second);
    finish();
    ASSERT_EQ(keeper.kept.size(), 2u);
    EXPECT_EQ(*keeper.kept[0], withFcs(frame));
    EXPECT_EQ(*keeper.kept[1], withFcs(second));
}

TEST_F(SegmentTransmitTest, ExternalLoopbackPutsTheFrameOnTheMediumForOthersToSee) {
    std::vector<Bytes> heard;
    peer.onReceive = [&](const FrameBytes& f, bool) { heard.push_back(f); };
    open();
    out(TCR, TCR_EXTERNAL);
    transmit(frame);
    finish();
    ASSERT_EQ(recorder.frames().size(), 1u);
    EXPECT_EQ(recorder.frames()[0].frame, withFcs(frame));
    EXPECT_EQ(heard, std::vector<Bytes>{withFcs(frame)});
    EXPECT_EQ(isr(), PRX | PTX);
    EXPECT_EQ(curr(), 0x4E);  // and it came back in
}

TEST_F(SegmentTransmitTest, TheCardHearsOnlyTheSegmentOfTheConnectorInUse) {
    Segment other(machine);
    PeerStation stranger(other, MacAddress{0x02, 0, 0, 0, 0, 0x44});
    card.plug(Connector::B, &other);
    open();
    stranger.sendAt(machine.now(), stranger.frameTo(station, 60));
    peer.sendAt(machine.now(), peer.frameTo(station, 60));
    machine.advance(milliseconds(1));
    EXPECT_EQ(curr(), 0x4E);  // only the peer's frame, on connector A
    EXPECT_EQ(card.controller().segmentOf(Connector::B), &other);
    transmit(frame);
    finish();
    EXPECT_EQ(recorder.frames().size(), 2u);
}

TEST_F(SegmentTransmitTest, TheResetPortCutsOffATransmissionOnTheSegment) {
    struct Case {
        const char* what;
        bool peerFirst;  // the card defers to a frame of the peer's
    };
    for (const Case& c : {Case{"deferring", true}, Case{"on the wire", false}}) {
        SCOPED_TRACE(c.what);
        open();
        recorder.clear();
        if (c.peerFirst) {
            peer.sendAt(machine.now(), peer.frameTo(station, 300));
            machine.advance(microseconds(20));
        }
        transmit(makeFrame(kPeer, 1000));
        machine.advance(microseconds(50));
        if (!c.peerFirst) peer.sendAt(machine.now(), peer.frameTo(station, 60));  // defers to the card
        const Nanoseconds resetAt = machine.now();
        in(RESET);
        machine.advance(milliseconds(5));
        EXPECT_FALSE(card.controller().transmitting());
        ASSERT_EQ(recorder.frames().size(), 1u) << "only the peer's frame";
        EXPECT_EQ(recorder.frames()[0].frame[6 + 5], 0x77);
        // Cut off mid-frame, the card's carrier ends at the reset.
        if (!c.peerFirst) {
            EXPECT_EQ(recorder.frames()[0].start, resetAt + 9600);
        }
    }
}

// A stop while the transmitter waits ends the transmission at once; with a
// frame on the wire it takes effect when the attempt ends, and a frame
// coming in is taken first. Either way RST comes within one maximum frame time.
TEST_F(SegmentTransmitTest, AStopDuringATransmission) {
    struct Case {
        const char* what;
        std::function<void()> prepare;  // ends just before STP
        std::uint8_t tsr;
        std::uint8_t interrupt;  // PTX, or nothing
        bool frameSent;
        Nanoseconds rstAfter;    // from STP; 0: at once
    };
    Bytes longFrame = makeFrame(kPeer, 1514);
    Nanoseconds frameEnd = 0;
    const Case cases[] = {
        {"deferring to carrier: the stop waits for the frame coming in",
         [&] {
             frameEnd = machine.now() + wireTime(1514);
             peer.sendAt(machine.now(), peer.frameTo(station, 1514));
             machine.advance(microseconds(100));
             transmit(frame);
             machine.advance(microseconds(100));
             ASSERT_TRUE(card.controller().transmitDeferring());
         },
         0x00, 0, false, 0},
        {"backing off after collisions",
         [&] {
             noisy(1.0);
             transmit(frame);
             for (int i = 0; i < 100000 && !card.controller().transmitBackingOff(); ++i) machine.advance(microseconds(1));
             machine.advance(microseconds(1));
             ASSERT_TRUE(card.controller().transmitBackingOff());
         },
         TSR_COL, 0, false, 0},
        {"on the wire, the attempt succeeds",
         [&] {
             transmit(longFrame);
             frameEnd = txpTime() + wireTime(1514);
             machine.advance(microseconds(100));
         },
         TSR_PTX, PTX, true, 0},
        {"on the wire, the attempt collides",
         [&] {
             noisy(1.0);
             transmit(frame);
             frameEnd = txpTime() + (8 + 4) * 800;  // preamble and jam
             machine.advance(microseconds(2));
             ASSERT_TRUE(card.controller().transmitOnWire());
         },
         TSR_COL, 0, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        card.chip().setMedium(Connector::A, MediumState::Sound);
        open();
        recorder.clear();
        frameEnd = 0;
        const std::uint64_t collisionsBefore = segment.statistics().collisions;
        c.prepare();
        if (HasFatalFailure()) return;
        const std::uint64_t attempts = segment.statistics().attempts;
        const std::uint64_t collisions = segment.statistics().collisions - collisionsBefore;
        const Nanoseconds stp = machine.now();
        out(CR, STP | RD_ABORT);
        const Nanoseconds expectedRst = frameEnd ? frameEnd : stp;
        while (!(isr() & RST) && machine.now() < stp + milliseconds(2)) machine.advance(nanoseconds(100));
        EXPECT_EQ(isr() & RST, RST);
        EXPECT_LE(machine.now() - stp, microseconds(1230));
        EXPECT_LE(machine.now() - expectedRst, nanoseconds(100) + (frameEnd ? 0 : microseconds(1)));
        EXPECT_FALSE(card.controller().transmitting());
        EXPECT_FALSE(card.controller().running());
        EXPECT_EQ(in(CR), STP | RD_ABORT);  // TXP has fallen
        EXPECT_EQ(in(TSR), c.tsr);
        EXPECT_EQ(in(NCR), collisions);  // the card's own: the peer sends alone
        EXPECT_EQ(isr() & (PTX | TXE), c.interrupt);
        // No attempt follows.
        machine.advance(milliseconds(100));
        EXPECT_EQ(segment.statistics().attempts, attempts);
        bool cardSent = false;
        for (const Recorder::Entry& e : recorder.frames()) cardSent = cardSent || e.frame[7] == 0x03;  // makeFrame's source
        EXPECT_EQ(cardSent, c.frameSent);
    }
}

}  // namespace
}  // namespace pcether::sim::cardtest

namespace pcether::sim::cardtest {
namespace {

// A start (CR = STA with the DMA field at abort, as a driver gives it) after
// each way the controller leaves steady running brings it back on line: a
// start is never taken for a mere page select while the controller is
// stopped, a stop waits, or a restore has stopped it.
TEST_F(SegmentTransmitTest, AStartAfterEachKindOfStopBringsTheControllerBack) {
    struct Case {
        const char* what;
        std::function<void()> leave;  // leaves steady running
        Nanoseconds wait;             // then lets this much time pass
        bool pending;                 // a stop waits, rather than the controller stopped
    };
    auto stopWhileAFrameComesIn = [&] {
        peer.sendAt(machine.now(), peer.frameTo(station, 1514));
        machine.advance(microseconds(100));
        out(CR, STP | RD_ABORT);
    };
    const Case cases[] = {
        {"stopped while idle", [&] { out(CR, STP | RD_ABORT); }, 0, false},
        {"stopped by the reset port", [&] { in(RESET); }, 0, false},
        {"a stop waiting for the frame on the wire",
         [&] {
             transmit(makeFrame(kPeer, 1514));
             machine.advance(microseconds(100));
             out(CR, STP | RD_ABORT);
         },
         0, true},
        {"a stop waiting for the frame coming in", stopWhileAFrameComesIn, 0, true},
        {"a stop that waited for the frame coming in", stopWhileAFrameComesIn, wireTime(1514), false},
        {"restored to a point taken while stopped",
         [&] {
             out(CR, STP | RD_ABORT);
             const Card::Snapshot stopped = card.snapshot();
             out(CR, STA | RD_ABORT);
             card.restore(stopped);
         },
         0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        card.chip().setMedium(Connector::A, MediumState::Sound);
        open();
        c.leave();
        machine.advance(c.wait);
        ASSERT_EQ(card.controller().stopPending(), c.pending);
        ASSERT_EQ(card.controller().running(), c.pending);
        out(CR, STA | RD_ABORT);
        EXPECT_TRUE(card.controller().running());
        EXPECT_FALSE(card.controller().stopPending());
        EXPECT_EQ(in(ISR) & RST, 0);
        machine.advance(milliseconds(3));
        EXPECT_TRUE(card.controller().running()) << "a stop still waiting took effect";
        out(ISR, 0xFF);
    }
}

}  // namespace
}  // namespace pcether::sim::cardtest
