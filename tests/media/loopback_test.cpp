// The loopback self-test against the card model, with a shim on the card's
// ports where a test needs the card to answer what a sound one would not.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "media/loopback.h"
#include "media/select.h"
#include "nic/registers.h"
#include "sim/card/crc32.h"
#include "tests/media/media_support.h"
#include "tests/support/testbed.h"

namespace pcether::test::media {
namespace {

constexpr std::uint16_t kBase = 0x300;
constexpr sim::MacAddress kChipAddress{0x02, 0x60, 0x8C, 0x11, 0x22, 0x33};

// Describes a card set to the given connector, with the given medium on that connector. The other
// one keeps its default state.
sim::CardDescription card(sim::Connector on = sim::Connector::A, sim::MediumState medium = sim::MediumState::Sound,
                          int irq = 10) {
    sim::CardDescription d;
    d.ioBase = kBase;
    d.irq = irq;
    d.chipStationAddress = kChipAddress;
    // Word 4 of the EEPROM selects the connector: 0x0002 for A, 0x0000 for B.
    d.eeprom[4] = on == sim::Connector::A ? 0x0002 : 0x0000;
    (on == sim::Connector::A ? d.connectorA : d.connectorB) = medium;
    return d;
}

// What MediaSelect sets up before any self-test.
void prepareStatics(UCHAR irq) {
    MediaIrq = irq;
    for (std::size_t i = 0; i < kChipAddress.size(); ++i) ChipStationAddress[i] = kChipAddress[i];
}

// The card sends to itself: its own address stands as both destination and source. The length
// field 0x002E is 46, the number of 0xA5 bytes that bring the 14-byte header to 60.
std::vector<std::uint8_t> expectedFrame() {
    std::vector<std::uint8_t> f(kChipAddress.begin(), kChipAddress.end());
    f.insert(f.end(), kChipAddress.begin(), kChipAddress.end());
    f.push_back(0x00);
    f.push_back(0x2E);
    f.resize(60, 0xA5);
    return f;
}

TEST(LoopbackTest, PassesOnASoundMedium) {
    for (sim::Connector on : {sim::Connector::A, sim::Connector::B}) {
        SCOPED_TRACE(on == sim::Connector::A ? "connector A" : "connector B");
        Testbed bed(card(on));
        // If the EEPROM word had not selected the connector, the rest would test the wrong medium.
        ASSERT_EQ(bed.card().chip().activeConnector(), on);
        prepareStatics(10);
        bed.startTrace();
        EXPECT_EQ(LoopbackTest(kBase), 0);

        // The frame went from page 0x40 to the first page of the test ring.
        const sim::CardMemory& mem = bed.card().memory();
        // A page is 256 bytes, so page 0x40 starts at 0x4000. In the ring the frame sits at
        // 0x4D04, behind the four-byte receive header at the start of page 0x4D.
        EXPECT_EQ(mem.read(0x4000, 60), expectedFrame());
        EXPECT_EQ(mem.read(0x4D04, 60), expectedFrame());
        EXPECT_EQ(std::vector<std::uint8_t>(TestRxBuffer, TestRxBuffer + 60), expectedFrame());
        EXPECT_EQ(TestFrameLength, 60);
        EXPECT_EQ(TestFramePage, 0x40);
        // Header, frame and CRC take 4 + 60 + 4 = 68 bytes, which fit in page 0x4D, so the next
        // frame would start at 0x4E.
        EXPECT_EQ(TestNextPage, 0x4E);

        // Left running in loopback with every source enabled and ISR clear.
        const sim::ControllerRegisters& regs = bed.card().controller().registers();
        EXPECT_EQ(regs.imr, IMR_ALL);
        EXPECT_EQ(regs.isr, 0);
        EXPECT_EQ(regs.tcr, TCR_EXTERNAL_LOOPBACK);
        // The boundary stays one page behind the next page, 0x4E - 1.
        EXPECT_EQ(regs.bnry, 0x4D);
        EXPECT_TRUE(bed.card().controller().running());
        EXPECT_TRUE(bed.stalls().empty());
    }
}

// How a shim alters the card's answers during one self-test.
using Alteration = std::function<std::uint8_t(const SelfTestProgress&, unsigned offset, std::uint8_t value)>;

// A card whose read answers pass through an alteration while progress follows the self-test. The
// bed must be declared before the shim, which is built on its machine.
struct ShimmedCard {
    Testbed bed;
    PortShim shim;
    SelfTestProgress progress;

    ShimmedCard(sim::CardDescription d, Alteration alter) : bed(d), shim(bed.machine(), d.ioBase) {
        // Both callbacks hold this, so the object has to stay where it was constructed.
        shim.onWrite = [this](unsigned offset, std::uint8_t value) { progress.sawWrite(offset, value); };
        // A null alteration passes the card's own value through.
        shim.onRead = [this, alter](unsigned offset, std::uint8_t value) {
            // A read of the reset port is recorded before the alteration runs, other reads after
            // it. That way dataIndex still names the byte now being read, with 0 for the first.
            if (offset == NIC_RESET_PORT) progress.sawRead(offset);
            std::uint8_t v = alter ? alter(progress, offset, value) : value;
            if (offset != NIC_RESET_PORT) progress.sawRead(offset);
            return v;
        };
    }
};

// The page has to be checked because the same offset reaches a different register on another page.
bool isIsrRead(const SelfTestProgress& p, unsigned offset) { return p.page == 0 && offset == NIC_ISR; }

// A byte of the n-th remote read (1: the receive header, 2: the frame).
Alteration dataByte(int remoteRead, unsigned index, std::uint8_t replacement) {
    return [=](const SelfTestProgress& p, unsigned offset, std::uint8_t v) {
        // The index counts from 0 within that remote read, so 13 in the second one is the low byte
        // of the frame's length field.
        bool hit = offset == NIC_DATA_PORT && p.remoteReads == remoteRead && p.dataIndex == index;
        return hit ? replacement : v;
    };
}

// ISR as read after the transmission was started and before the frame is read.
Alteration isrAfterTransmit(std::uint8_t replacement) {
    return [=](const SelfTestProgress& p, unsigned offset, std::uint8_t v) {
        // Stops once the first remote read has begun, so that later ISR polls see the card's real
        // status.
        return isIsrRead(p, offset) && p.transmitted && p.remoteReads == 0 ? replacement : v;
    };
}

Alteration pageZeroRead(unsigned reg, std::uint8_t replacement) {
    return [=](const SelfTestProgress& p, unsigned offset, std::uint8_t v) {
        // Stays in effect from the transmit command to the end of the test, unlike the ISR
        // alteration.
        return p.page == 0 && offset == reg && p.transmitted ? replacement : v;
    };
}

TEST(LoopbackTest, JudgesEveryPartOfTheOutcome) {
    struct Case {
        const char* name;
        sim::Connector on;
        sim::MediumState medium;
        Alteration alter;
        LONG result;
        int remoteReads;  // 0: the frame was not checked; 1: header only; 2: header and frame
    };
    // The result and the number of remote reads together show where the test stopped. A bad status
    // ends it before anything is read, a bad byte count after the header, and a bad frame after
    // both. Two altered answers must still pass: RSR 0x81, and a change to the 61st byte, which
    // lies past the 60 that are compared.
    const Case cases[] = {
        {"sound", sim::Connector::A, sim::MediumState::Sound, nullptr, 0, 2},
        {"no link on A", sim::Connector::A, sim::MediumState::Faulty, nullptr, 1, 0},
        {"open segment on B", sim::Connector::B, sim::MediumState::Faulty, nullptr, 1, 0},
        {"ISR 0x43", sim::Connector::A, sim::MediumState::Sound, isrAfterTransmit(0x43), 1, 0},
        {"ISR 0x07", sim::Connector::A, sim::MediumState::Sound, isrAfterTransmit(0x07), 1, 0},
        {"ISR 0x02", sim::Connector::A, sim::MediumState::Sound, isrAfterTransmit(0x02), 1, 0},
        {"TSR without PTX", sim::Connector::A, sim::MediumState::Sound, pageZeroRead(NIC_TSR, 0x00), 1, 0},
        {"RSR 0x81", sim::Connector::A, sim::MediumState::Sound, pageZeroRead(NIC_RSR, 0x81), 0, 2},
        {"RSR 0x03", sim::Connector::A, sim::MediumState::Sound, pageZeroRead(NIC_RSR, 0x03), 1, 0},
        {"length field 0x002F", sim::Connector::A, sim::MediumState::Sound, dataByte(2, 13, 0x2F), 1, 2},
        {"length field 0x012E", sim::Connector::A, sim::MediumState::Sound, dataByte(2, 12, 0x01), 1, 2},
        {"first byte differs", sim::Connector::A, sim::MediumState::Sound, dataByte(2, 0, 0x03), 1, 2},
        {"60th byte differs", sim::Connector::A, sim::MediumState::Sound, dataByte(2, 59, 0x5A), 1, 2},
        {"61st byte (CRC) differs", sim::Connector::A, sim::MediumState::Sound, dataByte(2, 60, 0x00), 0, 2},
        {"byte count 1530", sim::Connector::A, sim::MediumState::Sound,
         [](const SelfTestProgress& p, unsigned offset, std::uint8_t v) {
             if (offset != NIC_DATA_PORT || p.remoteReads != 1) return v;
             // The count is stored low byte first at header bytes 2 and 3, so 0xFA and 0x05 make
             // 0x05FA = 1530, the first value refused. The header alone is read then.
             return p.dataIndex == 2 ? std::uint8_t{0xFA} : p.dataIndex == 3 ? std::uint8_t{0x05} : v;
         },
         1, 1},
        {"byte count 1529", sim::Connector::A, sim::MediumState::Sound,
         [](const SelfTestProgress& p, unsigned offset, std::uint8_t v) {
             if (offset != NIC_DATA_PORT || p.remoteReads != 1) return v;
             // 0x05F9 = 1529 is still accepted. The frame is read, and its first 60 bytes match as
             // usual.
             return p.dataIndex == 2 ? std::uint8_t{0xF9} : p.dataIndex == 3 ? std::uint8_t{0x05} : v;
         },
         0, 2},
        {"ISR not clearing", sim::Connector::A, sim::MediumState::Sound,
         [](const SelfTestProgress& p, unsigned offset, std::uint8_t v) {
             // The frame has been found good by now, but a status bit that stays set after the
             // final acknowledge must fail the test on its own.
             return isIsrRead(p, offset) && p.finalAcknowledge ? std::uint8_t{ISR_RDC} : v;
         },
         1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShimmedCard sc(card(c.on, c.medium), c.alter);
        prepareStatics(10);
        sc.bed.startTrace();
        EXPECT_EQ(LoopbackTest(kBase), c.result);
        EXPECT_EQ(sc.progress.remoteReads, c.remoteReads);
        int frameBytes = 0;
        {
            // Counts data port reads after the second remote read command. They are frame bytes,
            // as the first command fetches the header.
            int reads = 0;
            for (const Access& a : sc.bed.cardAccesses()) {
                if (a.write && a.offset == NIC_CR && a.value == CR_START_REMOTE_READ) ++reads;
                if (!a.write && a.offset == NIC_DATA_PORT && reads == 2) ++frameBytes;
            }
        }
        if (c.remoteReads < 2) {
            EXPECT_EQ(frameBytes, 0) << "the frame is not read";
        }
        // Whatever the outcome, the controller's status is cleared and the
        // 8259 mask put back.
        EXPECT_EQ(sc.bed.machine().pic().slaveMask(), 0xFF);
        EXPECT_EQ(sc.bed.card().controller().registers().isr & 0x7F, 0);
    }
}

TEST(LoopbackTest, PollsTheTransmissionAtMost40960Times) {
    // PTX and TXE are hidden from the first n ISR reads after the transmit
    // command; the read after the poll decides.
    struct Case {
        int hidden;
        LONG result;
        int isrReads;  // from the transmit command to the end of SendTestFrame
    };
    // With 40960 reads hidden the poll uses them all up and read 40961, made after it, sees the
    // real status. With 100 hidden, read 101 ends the poll and read 102 decides.
    const Case cases[] = {
        {40960, 0, 40961},  // the poll runs out; the last read sees PRX and PTX
        {40961, 1, 40961},  // the last read too sees no PTX: the test fails
        {100, 0, 102},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hidden);
        int seen = 0;
        // The alteration is copied into the shim's callback, so the count is kept outside it and
        // reached by pointer.
        int* counter = &seen;
        ShimmedCard sc(card(), [counter, c](const SelfTestProgress& p, unsigned offset, std::uint8_t v) {
            // Leaves out reads before the transmit command and after the first remote read,
            // matching the span that isrReads covers.
            if (!isIsrRead(p, offset) || !p.transmitted || p.remoteReads > 0) return v;
            // Counts before comparing, so exactly the first c.hidden reads lose the two bits.
            return ++*counter <= c.hidden ? static_cast<std::uint8_t>(v & ~(ISR_PTX | ISR_TXE)) : v;
        });
        prepareStatics(10);
        EXPECT_EQ(LoopbackTest(kBase), c.result);
        EXPECT_EQ(seen, c.isrReads);
    }
}

TEST(LoopbackTest, MasksTheCardsIrqAndRestoresTheMaskExactly) {
    struct Case {
        int irq;
        std::uint16_t port;
        std::uint16_t otherPort;
        std::uint8_t bit;
    };
    const Case cases[] = {{5, 0x21, 0xA1, 0x20}, {10, 0xA1, 0x21, 0x04}, {3, 0x21, 0xA1, 0x08},
                          {7, 0x21, 0xA1, 0x80}, {8, 0xA1, 0x21, 0x01}};
    // The tested lines must be open here, or setting their bit would change nothing. The other
    // closed lines show that the mask is restored and not simply cleared.
    constexpr std::uint8_t kMaster = 0x52;  // cascade (line 2), 3, 5 and 7 open
    constexpr std::uint8_t kSlave = 0xCA;   // 8 and 10 open
    for (const Case& c : cases) {
        // The mask has to come back whether the test passes or fails, so both ways out are run.
        for (sim::MediumState medium : {sim::MediumState::Sound, sim::MediumState::Faulty}) {
            SCOPED_TRACE(c.irq);
            SCOPED_TRACE(medium == sim::MediumState::Sound ? "passing" : "failing");
            Testbed bed(card(sim::Connector::A, medium, c.irq));
            sim::Machine& m = bed.machine();
            // Written before tracing starts, so these two writes are not mistaken for the driver's
            // own.
            m.outByte(0x21, kMaster);
            m.outByte(0xA1, kSlave);
            std::uint8_t before = c.port == 0x21 ? kMaster : kSlave;
            prepareStatics(static_cast<UCHAR>(c.irq));
            bed.startTrace();
            EXPECT_EQ(LoopbackTest(kBase), medium == sim::MediumState::Sound ? 0 : 1);

            // Port accesses in order, the 8259's and the card's.
            struct Port {
                bool write;
                std::uint16_t port;
                std::uint16_t value;
            };
            std::vector<Port> accesses;
            // Uses the raw records with absolute ports, as the order between the 8259 and the card
            // is the point here.
            for (const sim::TraceRecord& r : bed.records()) {
                if (r.kind == sim::TraceKind::Read || r.kind == sim::TraceKind::Write)
                    accesses.push_back({r.kind == sim::TraceKind::Write, r.port, r.value});
            }
            // Three accesses at the front and two at the end are looked at below, and they must be
            // different ones.
            ASSERT_GE(accesses.size(), 5u);
            // Masked first, before the reset that starts the test...
            EXPECT_FALSE(accesses[0].write);
            EXPECT_EQ(accesses[0].port, c.port);
            EXPECT_TRUE(accesses[1].write);
            EXPECT_EQ(accesses[1].port, c.port);
            // For IRQ 10 this is 0xCA | 0x04 = 0xCE, and the last write puts 0xCA back.
            EXPECT_EQ(accesses[1].value, before | c.bit);
            EXPECT_EQ(accesses[2].port, kBase + NIC_RESET_PORT);
            // ...and restored last, after the controller's status was cleared.
            const Port& last = accesses.back();
            const Port& clear = accesses[accesses.size() - 2];
            EXPECT_TRUE(last.write);
            EXPECT_EQ(last.port, c.port);
            EXPECT_EQ(last.value, before);
            EXPECT_TRUE(clear.write);
            EXPECT_EQ(clear.port, kBase + NIC_ISR);
            EXPECT_EQ(clear.value, ISR_ACK_ALL);
            for (const Port& p : accesses) EXPECT_NE(p.port, c.otherPort);

            EXPECT_EQ(m.pic().masterMask(), kMaster);
            EXPECT_EQ(m.pic().slaveMask(), kSlave);
            // The card's line was high while masked; unmasking it low raises nothing.
            EXPECT_EQ(m.cpu().spuriousCount(), 0);
        }
    }
}

TEST(LoopbackTest, TakesOnlyItsOwnFrame) {
    // A frame from the network arrives while the test frame is being copied
    // into card memory; the receiver must not store it.
    struct Case {
        const char* name;
        sim::MacAddress destination;
    };
    const Case cases[] = {
        {"another station", {0x02, 0x60, 0x8C, 0x99, 0x99, 0x99}},
        {"broadcast", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> frame(c.destination.begin(), c.destination.end());
        // Six bytes of source address and two of type complete the 14-byte header.
        frame.insert(frame.end(), {0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00});
        frame.resize(60, 0x11);
        std::uint32_t fcs = sim::frameCheckSequence(frame.data(), frame.size());
        // The FCS goes on low byte first. With it the frame is valid, so a bad checksum cannot be
        // the reason it is not stored.
        for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(fcs >> (8 * i)));
        Testbed bed(card());
        sim::Machine& m = bed.machine();
        sim::Card& theCard = bed.card();
        PortShim shim(m, kBase);
        // The start of the remote write marks the beginning of the copy into card memory, and the
        // frame is scheduled to arrive 5 microseconds later. It is captured by value because the
        // event runs after this callback returns.
        shim.onWrite = [&](unsigned offset, std::uint8_t value) {
            if (offset == NIC_CR && value == CR_START_REMOTE_WRITE)
                m.events().schedule(m.now() + sim::microseconds(5), [&theCard, frame] { theCard.receiveFromWire(frame); });
        };
        prepareStatics(10);
        EXPECT_EQ(LoopbackTest(kBase), 0);
        // This is where the first frame received is stored, so a network frame let in earlier
        // would be found here in place of the test frame.
        EXPECT_EQ(theCard.memory().read(0x4D04, 60), expectedFrame());
    }
}

TEST(LoopbackTest, MovesTheBoundaryBehindTheFrame) {
    struct Case {
        std::uint8_t nextPage;
        std::uint8_t bnry;
    };
    // The boundary is the next page less one. A result below the ring's first page 0x4D wraps to
    // its last, 0x5F: 0x4E gives 0x4D, but 0x4D and 0x4C both give 0x5F.
    const Case cases[] = {{0x4E, 0x4D}, {0x4D, 0x5F}, {0x4C, 0x5F}, {0x5F, 0x5E}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nextPage);
        // Byte 1 of the receive header is the next page, so replacing it moves the boundary
        // without touching the frame itself.
        ShimmedCard sc(card(), dataByte(1, 1, c.nextPage));
        prepareStatics(10);
        sc.bed.startTrace();
        EXPECT_EQ(LoopbackTest(kBase), 0);
        // Checks both the driver's last write and the value the controller holds at the end.
        EXPECT_EQ(lastWrite(sc.bed.cardAccesses(), "BNRY"), c.bnry);
        EXPECT_EQ(sc.bed.card().controller().registers().bnry, c.bnry);
        EXPECT_EQ(TestNextPage, c.nextPage);
    }
}

}  // namespace
}  // namespace pcether::test::media
