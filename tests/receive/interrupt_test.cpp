// The interrupt handlers: what each level writes, and the deferred handler's
// loop over ISR with its priority order.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "driver/handlers.h"
#include "nic/registers.h"
#include "sim/net/ethernet.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/scripted_reads.h"

namespace pcether::test {
namespace {

// The second argument of split is empty here, so the packet is made from the data alone; `length`
// counts the bytes before any FCS.
sim::NdisPacket PacketOf(std::size_t length) {
    std::vector<std::uint8_t> data = TestFrame(length, 0x33);
    return sim::NdisPacket::split(data, {});
}

// Returns accesses.size() when nothing matches, so an absent access compares as later than every
// real one, and callers rely on that. Only byte-wide accesses count, which keeps word transfers at
// the same offset from matching. Pass `from` to look past an earlier hit, as for the second IMR
// write below.
std::size_t IndexOf(const std::vector<Access>& accesses, bool write, unsigned offset, std::size_t from = 0) {
    for (std::size_t i = from; i < accesses.size(); ++i) {
        if (accesses[i].write == write && accesses[i].offset == offset && accesses[i].width == 1) return i;
    }
    return accesses.size();
}

// A card brought up, with ISR cleared of what initialization left in it.
struct Interrupts : ::testing::Test {
    DriverFixture f;
    Adapter& a = f.adapter();
    Interrupts() { NicWriteRegister(a.IoPort, NIC_ISR, ISR_ACK_ALL); }
    // The trace starts just before the call, so what comes back holds only the handler's own
    // accesses and none from the setup or from sends made earlier in the test.
    std::vector<Access> handle() {
        f.testbed().startTrace();
        CardHandleInterrupt(&a);
        return f.testbed().cardAccesses();
    }
};

// The exact list also proves that none of the three reads a register: CardIsr claims the interrupt
// and asks for the deferred handler without looking at ISR. The unmasking value 0x1B is PRX, PTX,
// TXE and OVW (0x01 + 0x02 + 0x08 + 0x10), so RXE and CNT never interrupt by themselves.
TEST_F(Interrupts, InterruptLevelHandlersOnlyMaskTheCard) {
    f.testbed().startTrace();
    BOOLEAN recognized = FALSE, queue = FALSE;
    CardIsr(&recognized, &queue, &a);
    EXPECT_EQ(recognized, TRUE);
    EXPECT_EQ(queue, TRUE);
    CardDisableInterrupt(&a);
    CardEnableInterrupt(&a);
    EXPECT_EQ(f.testbed().cardAccesses(), (std::vector<Access>{W(NIC_IMR, 0x00), W(NIC_IMR, 0x00), W(NIC_IMR, 0x1B)}));
}

// With nothing taken earlier and nothing in ISR, one read ends the call. An acknowledging write of
// zero would show up here as a second access.
TEST_F(Interrupts, AFirstReadOfZeroWritesNothing) {
    EXPECT_EQ(handle(), (std::vector<Access>{R(NIC_ISR, 0x00)}));
    EXPECT_EQ(a.InterruptStatus, 0);
}

TEST_F(Interrupts, CountersComeBeforeAReceivedFrame) {
    ScriptedReads card(f.machine(), f.card());
    // One read delivers both causes (0x20 | 0x01 = 0x21) and one write acknowledges them together;
    // the second scripted value, zero, is what lets the loop end.
    card.script(NIC_ISR, {ISR_CNT | ISR_PRX, 0x00});
    card.script(NIC_CNTR0, {3});
    card.script(NIC_CNTR1, {0x80});
    card.script(NIC_CNTR2, {5});
    // Starts close to the top of the range so that the tally carries over: 0xFFFFFFF0 + 0x80 =
    // 0x100000070, which leaves 0x70 in 32 bits.
    a.CrcErrors = 0xFFFFFFF0u;
    std::vector<Access> accesses = handle();
    ASSERT_GE(accesses.size(), 5u);
    // Only the first five accesses are fixed, because the receive pass for PRX follows them with
    // accesses of its own that this test does not care about.
    EXPECT_EQ(std::vector<Access>(accesses.begin(), accesses.begin() + 5),
              (std::vector<Access>{R(NIC_ISR, 0x21), W(NIC_ISR, 0x21), R(NIC_CNTR0, 3), R(NIC_CNTR1, 0x80),
                                   R(NIC_CNTR2, 5)}));
    EXPECT_EQ(a.FrameAlignmentErrors, 3u);
    EXPECT_EQ(a.CrcErrors, 0x70u) << "a 32-bit sum that wraps";
    EXPECT_EQ(a.MissedPackets, 5u);
    EXPECT_EQ(a.InterruptStatus, 0) << "both causes served";
    EXPECT_TRUE(accesses.back() == R(NIC_ISR, 0x00)) << "ends on a fresh read of ISR";
}

TEST(InterruptLoop, TransmitCausesComeInPriorityOrder) {
    // Where the counter reads must fall relative to the read of TSR: not at all, ahead of it, or
    // behind it.
    enum class Tallies { None, BeforeTsr, AfterTsr };
    struct Case {
        const char* what;
        // Values that successive reads of ISR return. The closing zeros tell the loop that no new
        // cause has come.
        std::deque<std::uint8_t> isr;
        ULONG ok, bad;
        Tallies tallies;
    };
    const Case cases[] = {
        {"PTX", {ISR_PTX, 0}, 1, 0, Tallies::None},
        {"TXE", {ISR_TXE, 0}, 0, 1, Tallies::None},
        {"CNT with PTX: counters first", {ISR_CNT | ISR_PTX, 0, 0}, 1, 0, Tallies::BeforeTsr},
        {"RXE with PTX: the transmit case first, then the tallies", {ISR_RXE | ISR_PTX, 0, 0}, 1, 0,
         Tallies::AfterTsr},
        {"PRX with RXE: the receive case serves both, no tallies", {ISR_PTX | ISR_PRX | ISR_RXE, 0, 0}, 1, 0,
         Tallies::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh fixture for each case keeps the exact totals below valid: FramesXmitOk and
        // FramesXmitBad must not carry over from the case before.
        DriverFixture g;
        Adapter& ad = g.adapter();
        NicWriteRegister(ad.IoPort, NIC_ISR, ISR_ACK_ALL);
        // A frame on its way, so that a completion has something to complete.
        sim::NdisPacket p = PacketOf(300);
        g.send(p);
        ASSERT_EQ(ad.ActiveTxPage, 0);
        ScriptedReads card(g.machine(), g.card());
        card.script(NIC_ISR, c.isr);
        // Two equal values are scripted so that a completion that reads TSR more than once sees
        // the same status each time: 0x08 for a failed frame, 0x01 for a good one.
        card.script(NIC_TSR, {static_cast<std::uint8_t>(c.bad ? 0x08 : 0x01), static_cast<std::uint8_t>(c.bad ? 0x08 : 0x01)});
        g.testbed().startTrace();
        CardHandleInterrupt(&ad);
        std::vector<Access> accesses = g.testbed().cardAccesses();
        EXPECT_EQ(ad.FramesXmitOk, c.ok);
        EXPECT_EQ(ad.FramesXmitBad, c.bad);
        EXPECT_EQ(ad.ActiveTxPage, -1);
        EXPECT_EQ(ad.TransmitBusy, FALSE);
        EXPECT_EQ(ad.InterruptStatus, 0);
        EXPECT_TRUE(card.used(NIC_ISR)) << "the loop stopped before ISR showed nothing";
        std::size_t tsr = IndexOf(accesses, false, NIC_TSR);
        std::size_t cntr = IndexOf(accesses, false, NIC_CNTR0);
        // Must hold before the switch: if TSR were never read, tsr would equal accesses.size() and
        // the BeforeTsr comparison could pass for the wrong reason.
        ASSERT_LT(tsr, accesses.size());
        switch (c.tallies) {
        case Tallies::BeforeTsr: EXPECT_LT(cntr, tsr); break;
        case Tallies::AfterTsr:
            EXPECT_GT(cntr, tsr);
            // Needed beside the check above it, since counters that were never read give
            // accesses.size(), which is also greater than tsr.
            EXPECT_LT(cntr, accesses.size());
            break;
        case Tallies::None: EXPECT_EQ(cntr, accesses.size()) << "counters read without a cause"; break;
        }
        g.halt();
        g.expectClean();
    }
}

// PTX and PRX together: the finished frame is completed and the next one
// started before the receive pass reads CURR and indicates anything.
TEST_F(Interrupts, ATransmitCompletionComesBeforeFramesReceived) {
    sim::NdisPacket first = PacketOf(300), second = PacketOf(300);
    f.send(first);
    f.send(second);  // waits in the transmit area
    ASSERT_EQ(a.ActiveTxPage, 0);
    std::vector<std::uint8_t> frame = TestFrame(60, 0x44);
    const sim::MacAddress& station = f.card().description().stationAddress;
    // The station's own address goes into the first six bytes, the destination field, so the card
    // takes the frame as addressed to it. This has to come before appendFcs, because the FCS
    // covers those bytes.
    std::copy(station.begin(), station.end(), frame.begin());
    sim::ethernet::appendFcs(frame);
    f.card().receiveFromWire(frame);
    f.card().receiveFromWire(frame);
    ScriptedReads card(f.machine(), f.card());
    card.script(NIC_ISR, {ISR_PTX | ISR_PRX, 0});
    card.script(NIC_TSR, {TSR_PTX});
    f.testbed().startTrace();
    CardHandleInterrupt(&a);
    const std::vector<Access> accesses = f.testbed().cardAccesses();
    const auto& records = f.testbed().records();

    const std::size_t tsr = IndexOf(accesses, false, NIC_TSR);
    const std::size_t tpsr = IndexOf(accesses, true, NIC_TPSR);
    // CR 0x26 is the transmit command and CR 0x62 selects page 1, where CURR is read. Both
    // searches give accesses.size() when the write is missing.
    const std::size_t transmit = static_cast<std::size_t>(
        std::find(accesses.begin(), accesses.end(), W(NIC_CR, 0x26)) - accesses.begin());
    const std::size_t curr = static_cast<std::size_t>(
        std::find(accesses.begin(), accesses.end(), W(NIC_CR, 0x62)) - accesses.begin());
    EXPECT_LT(tsr, tpsr);
    EXPECT_LT(tpsr, transmit);
    EXPECT_LT(transmit, curr);
    // Closes the chain: tsr < tpsr < transmit < curr, so once curr is a real index the smaller
    // ones are real too.
    ASSERT_LT(curr, accesses.size());
    ASSERT_EQ(f.block().indications.size(), 2u);
    // The time of the transmit command, from the trace.
    sim::Nanoseconds started = 0;
    for (const sim::TraceRecord& r : records) {
        if (r.kind == sim::TraceKind::Write && r.port == a.IoBaseAddress + NIC_CR && r.value == 0x26) {
            started = r.time;
            break;
        }
    }
    EXPECT_GT(f.block().indications[0].time, started);
    // A 300-byte frame takes two 256-byte pages of the transmit area, so the frame behind the one
    // at page 0 starts at page 2.
    EXPECT_EQ(a.ActiveTxPage, 2) << "the second frame started";
}

// The tallies are read as the overflow or RXE case is chosen, before the
// receive pass selects page 1 for CURR.
TEST_F(Interrupts, TalliesAreReadBeforeThePassReadsCurr) {
    for (std::uint8_t cause : {ISR_OVW, ISR_RXE}) {
        SCOPED_TRACE(cause == ISR_OVW ? "OVW" : "RXE");
        ScriptedReads card(f.machine(), f.card());
        card.script(NIC_ISR, {cause, 0});
        const std::vector<Access> accesses = handle();
        const std::size_t cntr2 = IndexOf(accesses, false, NIC_CNTR2);
        const std::size_t page1 = static_cast<std::size_t>(
            std::find(accesses.begin(), accesses.end(), W(NIC_CR, 0x62)) - accesses.begin());
        ASSERT_LT(page1, accesses.size());
        EXPECT_LT(cntr2, page1);
        // The three counters are read back to back, CNTR0 two accesses before CNTR2, with nothing
        // in between. The equation also fails if neither was read.
        EXPECT_EQ(IndexOf(accesses, false, NIC_CNTR0), cntr2 - 2);
    }
}

// A card that keeps raising causes, as under a flood faster than the
// processor. After 32 the handler leaves new ones unacknowledged in ISR, but
// only once two reads show one the mask lets interrupt (CNT and RXE raise
// none, and one read may be a glitch), and only with every cause it took
// served: nothing acknowledged may wait for an interrupt that never comes.
TEST(InterruptLoop, ACardThatNeverRunsOutOfCausesIsLeftToInterruptAgain) {
    struct Case {
        const char* what;
        std::deque<std::uint8_t> isr;
        // Exact numbers of writes to ISR, reads of CNTR0 and reads of TSR during the one call.
        long acknowledged, tallies, transmitStatus;
        // The last accesses of the call, which show how the handler left. An empty list checks
        // nothing.
        std::vector<Access> tail;
        std::size_t frames = 0;  // stored in the ring beforehand, all to be indicated
    };
    // Builds a script of n equal reads followed by the values in `then`: repeat(2, ISR_PTX, {0})
    // gives PTX, PTX, 0.
    auto repeat = [](std::size_t n, std::uint8_t v, std::deque<std::uint8_t> then = {}) {
        std::deque<std::uint8_t> d(n, v);
        d.insert(d.end(), then.begin(), then.end());
        return d;
    };
    const std::uint8_t cntPtx = ISR_CNT | ISR_PTX;
    // How the counts arise: past 32 causes ISR is read twice per turn. Forty reads of CNT are thus
    // 32 single ones and 4 pairs, 36 acknowledgements. With CNT and PTX at every read the counters
    // win each turn, so 32 PTX acknowledgements collapse into one pending bit and one TSR read. In
    // the fourth case reads 33 and 34 show PTX and then CNT, nothing common to both, so the loop
    // goes on and one more cause, CNT, is taken: 33.
    const Case cases[] = {
        {"PTX at every read: 32 taken, the next left in ISR", repeat(100, ISR_PTX), 32, 0, 32,
         {W(NIC_ISR, ISR_PTX), R(NIC_TSR, 0x01), R(NIC_ISR, ISR_PTX), R(NIC_ISR, ISR_PTX)}},
        {"CNT with PTX at every read: the PTX taken is served before leaving", repeat(100, cntPtx), 32, 32, 1,
         {R(NIC_ISR, cntPtx), R(NIC_ISR, cntPtx), R(NIC_TSR, 0x01)}},
        {"CNT raises no interrupt: served until the card has no more", repeat(40, ISR_CNT), 36, 36, 0,
         {R(NIC_CNTR2, 0), R(NIC_ISR, 0), R(NIC_ISR, 0)}},
        {"a cause in one read only is not sure to interrupt: the loop goes on",
         repeat(32, ISR_PTX, {ISR_PTX, ISR_CNT, ISR_CNT}), 33, 1, 32,
         {R(NIC_CNTR2, 0), R(NIC_ISR, 0), R(NIC_ISR, 0)}},
        {"PRX starved to the limit, only PTX left in ISR: the ring is drained, not left for a PRX to come",
         repeat(32, ISR_PTX | ISR_PRX, {ISR_PTX, ISR_PTX, ISR_PTX, ISR_PTX}), 32, 0, 32, {}, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DriverFixture g;
        Adapter& ad = g.adapter();
        NicWriteRegister(ad.IoPort, NIC_ISR, ISR_ACK_ALL);
        std::vector<std::uint8_t> frame = TestFrame(60, 0x66);
        const sim::MacAddress& station = g.card().description().stationAddress;
        std::copy(station.begin(), station.end(), frame.begin());
        sim::ethernet::appendFcs(frame);
        // The 30 frames of the last case need three receive passes (11 + 11 + 8). Every
        // acknowledgement has already cleared PRX, so stopping after one pass would strand the
        // rest.
        for (std::size_t k = 0; k < c.frames; ++k) g.card().receiveFromWire(frame);
        // Done before the trace starts, so this IMR write is not counted among the handler's
        // accesses.
        CardDisableInterrupt(&ad);
        ScriptedReads card(g.machine(), g.card());
        card.script(NIC_ISR, c.isr);
        // No frame is sent here, so TSR and CNTR2 get fixed values, enough for the longest case,
        // to make the reads in `tail` exact.
        card.script(NIC_TSR, std::deque<std::uint8_t>(100, 0x01));
        card.script(NIC_CNTR2, std::deque<std::uint8_t>(100, 0));
        g.testbed().startTrace();
        CardHandleInterrupt(&ad);
        const std::vector<Access> accesses = g.testbed().cardAccesses();
        auto count = [&](bool write, unsigned offset) {
            return std::count_if(accesses.begin(), accesses.end(),
                                 [&](const Access& x) { return x.write == write && x.offset == offset; });
        };
        EXPECT_EQ(count(true, NIC_ISR), c.acknowledged);
        EXPECT_EQ(count(false, NIC_CNTR0), c.tallies);
        EXPECT_EQ(count(false, NIC_TSR), c.transmitStatus);
        ASSERT_GE(accesses.size(), c.tail.size());
        EXPECT_EQ(std::vector<Access>(accesses.end() - static_cast<long>(c.tail.size()), accesses.end()), c.tail);
        // RDC and RST are left out of the check: they may stay set without a cause being lost.
        EXPECT_EQ(ad.InterruptStatus & ~(ISR_RDC | ISR_RST), 0) << "a cause taken and left waiting";
        EXPECT_EQ(g.block().indications.size(), c.frames);
    }
}

// Stands on the card's ports and lets a frame arrive each time the driver
// moves BNRY past one: the ring refills exactly as fast as it is drained.
class RefillingRing : public sim::PortDevice {
public:
    // The ports have one owner at a time, so the card must release them before this device can
    // claim them. The machine and the card are only referenced and must outlive this object.
    RefillingRing(sim::Machine& machine, sim::Card& card, std::vector<std::uint8_t> frame, int frames)
        : machine_(machine), card_(card), frame_(std::move(frame)), left_(frames) {
        machine_.bus().release(&card_);
        EXPECT_TRUE(machine_.bus().claim(card_.description().ioBase, sim::Card::kPortCount, this));
    }
    // Hands the ports back in the same order, release then claim, so that the fixture talks to the
    // card directly again.
    ~RefillingRing() override {
        machine_.bus().release(this);
        machine_.bus().claim(card_.description().ioBase, sim::Card::kPortCount, &card_);
    }
    std::uint8_t readByte(std::uint16_t port) override { return card_.readByte(port); }
    // The card gets the value first, so the page has been freed before the new frame arrives. The
    // page test matters because the same offset is a different register on the other pages.
    // `left_` bounds the refill, so even a handler that never gave up would run dry.
    void writeByte(std::uint16_t port, std::uint8_t value) override {
        card_.writeByte(port, value);
        if (port - card_.description().ioBase == NIC_BNRY && card_.controller().page() == 0 && left_ > 0) {
            --left_;
            card_.receiveFromWire(frame_);
        }
    }
    std::uint16_t readWord(std::uint16_t port) override { return card_.readWord(port); }
    void writeWord(std::uint16_t port, std::uint16_t value) override { card_.writeWord(port, value); }

private:
    sim::Machine& machine_;
    sim::Card& card_;
    std::vector<std::uint8_t> frame_;
    int left_;
};

// Each receive pass ends at its frame limit and never drains the ring; past
// the cause limit, with PRX in ISR, the handler returns and leaves the rest
// to the next call rather than taking frames for as long as they come.
TEST_F(Interrupts, ARingThatRefillsAsFastAsItDrainsIsLeftToTheNextCall) {
    std::vector<std::uint8_t> frame = TestFrame(60, 0x55);
    const sim::MacAddress& station = f.card().description().stationAddress;
    std::copy(station.begin(), station.end(), frame.begin());
    sim::ethernet::appendFcs(frame);
    // Twelve is one more than the 11 frames a pass may take, so no pass can find the ring empty
    // while each frame taken is replaced at once.
    for (int k = 0; k < 12; ++k) f.card().receiveFromWire(frame);
    {
        // The 5000 frames far exceed the 33 * 11 = 363 the handler may take, so it must stop by
        // its own limit and not for want of frames. The block ends before the checks, which gives
        // the ports back to the card.
        RefillingRing ring(f.machine(), f.card(), frame, 5000);
        CardDisableInterrupt(&a);  // as at interrupt level: the call runs masked
        CardHandleInterrupt(&a);
    }
    // 32 passes of 11 frames, and the one that ends past the limit.
    EXPECT_LE(f.block().indications.size(), 33u * 11u);
    // 352 at least: leaving sooner would mean the handler gave up before its 32 causes were
    // served.
    EXPECT_GE(f.block().indications.size(), 32u * 11u);
    EXPECT_EQ(a.InterruptStatus & (ISR_PRX | ISR_RXE), 0) << "a cause taken and left waiting";
    EXPECT_NE(f.regs().isr & ISR_PRX, 0) << "PRX left in ISR to interrupt again";
}

TEST_F(Interrupts, PtxAndTxeTogetherCompleteTwoFrames) {
    sim::NdisPacket first = PacketOf(300), second = PacketOf(300), third = PacketOf(300);
    f.send(first);
    f.send(second);
    f.send(third);
    ScriptedReads card(f.machine(), f.card());
    card.script(NIC_ISR, {ISR_PTX | ISR_TXE, 0});
    // The first completion uses up both 0x08 values and counts one failed frame; the second reads
    // 0x01 and counts a good one. Two causes from one read of ISR must therefore finish two
    // frames.
    card.script(NIC_TSR, {0x08, 0x08, 0x01});
    handle();
    EXPECT_EQ(a.FramesXmitBad, 1u);
    EXPECT_EQ(a.FramesXmitOk, 1u);
    // Each 300-byte frame takes two pages, so the three stand at pages 0, 2 and 4.
    EXPECT_EQ(a.ActiveTxPage, 4) << "the third frame started";
    EXPECT_EQ(a.TransmitBusy, TRUE);
}

// 0xFF is what a removed card reads; one such read is taken for a glitch and
// ISR read again, two in a row for a card that is gone.
TEST(InterruptLoop, TwoIsrReadsOfFFEndTheHandlerWithNothingPendingAndOneIsReadAgain) {
    // `isr` holds the scripted reads, after which the card's own ISR answers; `ok` is the number
    // of frames completed well; `gone` says whether the handler must conclude that the card was
    // removed.
    struct Case {
        const char* what;
        UCHAR taken;  // already in Adapter.InterruptStatus
        std::deque<std::uint8_t> isr;
        ULONG ok;
        bool gone;
    };
    const Case cases[] = {
        {"card gone at the first read, causes taken dropped", ISR_PRX | ISR_CNT, {0xFF, 0xFF}, 0, true},
        {"card gone after a completion", 0, {ISR_PTX, 0xFF, 0xFF}, 1, true},
        {"one 0xFF, then the card's own ISR: the counter cause taken is served", ISR_CNT, {0xFF}, 0, false},
        {"one 0xFF after a completion, then a quiet card", ISR_CNT, {ISR_PTX, 0xFF, 0x00}, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DriverFixture g;
        Adapter& ad = g.adapter();
        NicWriteRegister(ad.IoPort, NIC_ISR, ISR_ACK_ALL);
        sim::NdisPacket p = PacketOf(300);
        g.send(p);
        // Stands for causes acknowledged by an earlier call: they exist only in this field and no
        // longer in ISR, so dropping them for a single glitch would lose them for good.
        ad.InterruptStatus = c.taken;
        ScriptedReads card(g.machine(), g.card());
        card.script(NIC_ISR, c.isr);
        card.script(NIC_TSR, {TSR_PTX, TSR_PTX});
        g.testbed().startTrace();
        CardHandleInterrupt(&ad);
        std::vector<Access> accesses = g.testbed().cardAccesses();
        EXPECT_EQ(ad.InterruptStatus & 0x3F, 0) << "a cause left pending";
        EXPECT_EQ(ad.FramesXmitOk, c.ok);
        EXPECT_TRUE(card.used(NIC_ISR));
        // Acknowledging 0xFF would clear every cause in ISR, including real ones the glitch had
        // hidden.
        EXPECT_EQ(std::count(accesses.begin(), accesses.end(), W(NIC_ISR, 0xFF)), 0);
        const bool counted = IndexOf(accesses, false, NIC_CNTR0) != accesses.size();
        if (c.gone) {
            ASSERT_GE(accesses.size(), 2u);
            EXPECT_TRUE(accesses.back() == R(NIC_ISR, 0xFF) && accesses[accesses.size() - 2] == R(NIC_ISR, 0xFF))
                << "nothing after the second read of 0xFF";
            EXPECT_FALSE(counted) << "a counter cause served for a card that is gone";
        } else {
            EXPECT_TRUE(counted) << "the counter cause taken before the 0xFF was lost";
        }
        g.halt();
        g.expectClean();
    }
}

TEST_F(Interrupts, ARemovedCardEndsTheHandlerAfterTwoReads) {
    sim::NdisPacket packet = PacketOf(300);
    f.send(packet);
    f.card().faults().setRemoved(true);
    // A completion is already pending, yet ISR is read before it is served, so the two reads of
    // 0xFF discard it and TSR is never touched.
    a.InterruptStatus = ISR_PTX;
    EXPECT_EQ(handle(), (std::vector<Access>{R(NIC_ISR, 0xFF), R(NIC_ISR, 0xFF)}));
    EXPECT_EQ(a.InterruptStatus, 0);
    EXPECT_EQ(a.FramesXmitOk, 0u);
    EXPECT_EQ(a.ActiveTxPage, 0) << "no frame completed for a card that is gone";
}

TEST_F(Interrupts, TheCardStaysMaskedUntilEnableInterrupt) {
    // A real completion through the interrupt path: DisableInterrupt at
    // interrupt level, then HandleInterrupt and EnableInterrupt.
    sim::NdisPacket packet = PacketOf(600);
    f.testbed().startTrace();
    f.send(packet);
    ASSERT_TRUE(f.runUntilIdle());
    std::vector<Access> accesses = f.testbed().cardAccesses();
    std::vector<unsigned> imrWrites;
    for (const Access& x : accesses) {
        if (x.write && x.offset == NIC_IMR) imrWrites.push_back(x.value);
    }
    // Exactly one masking and one unmasking write across the whole path; a handler that wrote IMR
    // itself would add to the list.
    EXPECT_EQ(imrWrites, (std::vector<unsigned>{0x00, 0x1B})) << "IMR written inside the deferred handler";
    std::size_t masked = IndexOf(accesses, true, NIC_IMR);
    // Searching from masked + 1 skips the masking write, so this finds the write that lets the
    // card interrupt again.
    std::size_t enabled = IndexOf(accesses, true, NIC_IMR, masked + 1);
    std::size_t tsr = IndexOf(accesses, false, NIC_TSR, masked);
    EXPECT_LT(masked, tsr);
    EXPECT_LT(tsr, enabled) << "the completion ran with the card masked";
    EXPECT_EQ(f.block().deferredCount, 1);
    EXPECT_EQ(f.adapter().FramesXmitOk, 1u);

    // Called directly, the deferred handler leaves IMR as it found it.
    NicWriteRegister(a.IoPort, NIC_IMR, IMR_MASKED);
    CardHandleInterrupt(&a);
    EXPECT_EQ(f.regs().imr, 0x00);
    CardEnableInterrupt(&a);
    EXPECT_EQ(f.regs().imr, 0x1B);
    f.expectClean();
}

}  // namespace
}  // namespace pcether::test
