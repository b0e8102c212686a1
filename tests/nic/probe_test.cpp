/*
 * Exercises the start-up probe: the presence check, the hardware set-up with its memory test, and
 * the reading of the station address from the card's PROM. Expected accesses are put together from
 * a set-up list and one block per memory group, then compared in order with the trace of a
 * simulated card. ISA takes a longer path than Micro Channel, with resets and a second, stricter
 * stop check. Early failures are described by cutting the same set-up list short, so a change to
 * its order also means changing the indexes used there. The address read relies on the state the
 * set-up leaves behind.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

#include "nic/probe.h"
#include "nic/registers.h"
#include "tests/nic/nic_test_support.h"
#include "tests/support/testbed.h"

namespace pcether::test::nic {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Apart from the two zeros the bytes all differ, so a swapped or repeated byte shows up in the
// address checks.
constexpr sim::MacAddress kProm{0x02, 0x00, 0x00, 0x9A, 0xBC, 0xDE};
// The BusType for which NicHardwareInit skips the resets and the PROM read between them; the tests
// use 0 for ISA.
constexpr UCHAR kMicroChannel = 3;

sim::CardDescription Card() {
    sim::CardDescription d;
    d.stationAddress = kProm;
    return d;
}

// A card as Initialize has it when the probe runs: the memory fields not yet known.
struct Probe : ::testing::Test {
    Testbed tb{Card()};
    Adapter& a = tb.adapter();
    Probe() {
        // Zeros make the outcome visible: a passed memory test sets both fields to 0x4000, and a
        // failed one leaves them alone.
        a.CardMemoryStart = 0;
        a.CardMemorySize = 0;
    }
    const sim::ControllerRegisters& regs() { return tb.card().controller().registers(); }
};

// NicHardwareInit up to the start of the memory test.
std::vector<Step> SetUpSequence(bool microChannel) {
    // Positions matter: index 14 is the first CR read-back and index 20 the one after the reset,
    // and the failure tests cut and patch the list there. CR 0x41 selects page 1 just for CURR,
    // and 0x01 returns to page 0.
    std::vector<Step> s{
        Wr(NIC_CR, 0x21),    Wr(NIC_DCR, 0x50),   Wr(NIC_TPSR, 0xA0),  Wr(NIC_TCR, 0x00),   Wr(NIC_RCR, 0x20),
        Wr(NIC_PSTART, 0x04), Wr(NIC_PSTOP, 0xFF), Wr(NIC_BNRY, 0x04),  Wr(NIC_TBCR0, 0x3C), Wr(NIC_TBCR1, 0x00),
        Wr(NIC_ISR, 0xFF),   Wr(NIC_CR, 0x41),    Wr(NIC_CURR, 0x04),  Wr(NIC_CR, 0x01),    Rd(NIC_CR, 0x01),
        Wr(NIC_RBCR0, 0x37), Wr(NIC_CR, 0x0A),
    };
    if (!microChannel) {
        Append(s, {Rd(NIC_RESET_PORT), Wr(NIC_RESET_PORT, 0xFF), Wr(NIC_CR, 0x21), Rd(NIC_CR, 0x21),
                   Wr(NIC_DCR, 0x48), Wr(NIC_IMR, 0x00), Wr(NIC_ISR, 0xFF)});
        Append(s, RemoteDma(0x0000, 0x20));
        s.push_back(Wr(NIC_CR, 0x0A));
        // With DCR at 0x48 the count of 0x20 is used up by 32 reads, one per byte. With DCR at
        // 0x49, NicReadStationAddress gets through two bytes per read.
        for (int i = 0; i < 32; ++i) s.push_back(RdData());
        Append(s, {Rd(NIC_RESET_PORT), Wr(NIC_RESET_PORT, 0xFF)});
    }
    // Both buses join again here and end with the controller started in loopback, ready for the
    // memory test. RBCR0 is written before RBCR1, the reverse of NicQuiesce, and the comparison is
    // strict about order.
    Append(s, {Wr(NIC_IMR, 0x00), Wr(NIC_CR, 0x00), Wr(NIC_DCR, 0x49), Wr(NIC_TCR, 0x00), Wr(NIC_RCR, 0x00),
               Wr(NIC_ISR, 0xFF), Wr(NIC_CR, 0x21), Wr(NIC_RBCR0, 0x00), Wr(NIC_RBCR1, 0x00), Rd(NIC_ISR),
               Wr(NIC_TCR, 0x02), Wr(NIC_CR, 0x22)});
    return s;
}

// One group of the memory test on a sound card: the pattern written, read back.
void AppendMemoryTestGroup(std::vector<Step>& s, unsigned address) {
    Append(s, Priming(address));
    s.push_back(Wr(NIC_CR, 0x00));
    Append(s, RemoteDma(address, 4));
    // Each word is stored low byte first, so 0x55AA and 0x00FF become AA 55 FF 00 in card memory.
    Append(s, {Wr(NIC_CR, 0x12), WrData(0x55AA), WrData(0x00FF), CompletionPoll()});
    Append(s, {Rd(NIC_CR), Wr(NIC_CR, 0x00)});
    Append(s, RemoteDma(address, 4));
    // The words read back are fixed values, so this block describes only a group that passes.
    Append(s, {Wr(NIC_CR, 0x0A), RdData(0x55AA), RdData(0x00FF), CompletionPoll(), Wr(NIC_CR, 0x22)});
}

// Both bits of 0x21 must show: 0x23 has them, while 0x22 lacks the low one. The absent card's 0xFF
// has them too and is still refused.
TEST_F(Probe, CheckPresentAcceptsOnlyAStoppedController) {
    struct Case {
        const char* what;
        std::optional<UCHAR> readBack;  // unset: the card as it is
        bool removed;
        BOOLEAN present;
    };
    const Case cases[] = {
        {"sound card", std::nullopt, false, TRUE},
        {"stopped, start bit showing", 0x23, false, TRUE},
        {"started", 0x22, false, FALSE},
        {"no command bits", 0x00, false, FALSE},
        {"absent card", std::nullopt, true, FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Testbed bed;
        bed.card().faults().setRemoved(c.removed);
        std::optional<ReadOverride> cr;
        if (c.readBack) cr.emplace(bed, NIC_CR, *c.readBack);

        bed.startTrace();
        EXPECT_EQ(NicCheckPresent(&bed.adapter()), c.present);
        // The value expected in the trace: the shim's if there is one, 0xFF from a removed card,
        // or else the 0x21 that the check itself has just written.
        UCHAR seen = c.readBack ? *c.readBack : (c.removed ? 0xFF : 0x21);
        EXPECT_TRUE(SameSequence(bed.cardAccesses(), {Wr(NIC_IMR, 0x00), Wr(NIC_CR, 0x21), Rd(NIC_CR, seen)}));
        EXPECT_EQ(bed.stalls(), (std::vector<std::uint32_t>{2000}));
    }
}

TEST(ProbeHardwareInit, SetsUpResetsAndTestsTheWholeMemory) {
    for (bool microChannel : {false, true}) {
        SCOPED_TRACE(microChannel ? "Micro Channel" : "ISA");
        Testbed tb{Card()};
        Adapter& a = tb.adapter();
        a.CardMemoryStart = 0;
        a.CardMemorySize = 0;
        a.BusType = microChannel ? kMicroChannel : 0;

        tb.startTrace();
        EXPECT_EQ(NicHardwareInit(&a), TRUE);

        std::vector<Step> s = SetUpSequence(microChannel);
        // 0x4000 bytes in groups of four give 4096 blocks, the last at 0x7FFC.
        for (unsigned address = 0x4000; address < 0x8000; address += 4) AppendMemoryTestGroup(s, address);
        s.push_back(Wr(NIC_CR, 0x21));
        EXPECT_TRUE(SameSequence(tb.cardAccesses(), s));
        // Parentheses matter: this form means two or three stalls of 2000 each, while braces would
        // list the two numbers as elements.
        EXPECT_EQ(tb.stalls(), std::vector<std::uint32_t>(microChannel ? 2 : 3, 2000));

        EXPECT_EQ(a.CardMemoryStart, 0x4000u);
        EXPECT_EQ(a.CardMemorySize, 0x4000u);
        EXPECT_EQ(tb.card().controller().registers().cr, 0x21);
        EXPECT_EQ(tb.card().controller().registers().dcr, 0x49);
        EXPECT_FALSE(tb.card().controller().running());
        Bytes ram = tb.card().memory().read(0x4000, 0x4000);
        for (std::size_t i = 0; i < ram.size(); i += 4) {
            // ASSERT ends the test at the first bad group instead of reporting up to 4096 of them.
            // The printed offset counts from 0x4000.
            ASSERT_EQ(Bytes(ram.begin() + i, ram.begin() + i + 4), (Bytes{0xAA, 0x55, 0xFF, 0x00})) << i;
        }
    }
}

TEST_F(Probe, ResetCheckTakesOnlyAnExactStop) {
    // CR reading 0x23 passes the set-up's stop test but not the check after
    // the reset, which Micro Channel cards do not run.
    struct Case {
        UCHAR busType;
        BOOLEAN result;
    };
    for (const Case& c : {Case{0, FALSE}, Case{kMicroChannel, TRUE}}) {
        SCOPED_TRACE(c.busType == kMicroChannel ? "Micro Channel" : "ISA");
        Testbed bed{Card()};
        Adapter& ad = bed.adapter();
        ad.CardMemoryStart = 0;
        ad.CardMemorySize = 0;
        ad.BusType = c.busType;
        // Answers each CR read with 0x23, including the one in every memory group, where the value
        // does not affect the result.
        ReadOverride cr(bed, NIC_CR, 0x23);

        bed.startTrace();
        EXPECT_EQ(NicHardwareInit(&ad), c.result);
        std::vector<Access> accesses = bed.cardAccesses();
        if (!c.result) {
            std::vector<Step> s = SetUpSequence(false);
            s.resize(21);  // through the reset check's read of CR
            s[14] = Rd(NIC_CR, 0x23);
            s[20] = Rd(NIC_CR, 0x23);
            // A failed reset check adds a stop of its own, unlike a failure at the first
            // read-back, which ends without one.
            s.push_back(Wr(NIC_CR, 0x21));
            EXPECT_TRUE(SameSequence(accesses, s));
            EXPECT_EQ(ad.CardMemorySize, 0u);
        }
        EXPECT_EQ(bed.card().controller().registers().cr, 0x21);
    }
}

TEST_F(Probe, HardwareInitStopsAtOnceWhenTheStopDoesNotShow) {
    ReadOverride cr(tb, NIC_CR, 0x22);
    tb.startTrace();
    EXPECT_EQ(NicHardwareInit(&a), FALSE);

    std::vector<Step> s = SetUpSequence(false);
    // Keeps indexes 0 to 14, ending with the CR read-back, whose expected value is then replaced
    // by the shim's 0x22.
    s.resize(15);
    s[14] = Rd(NIC_CR, 0x22);
    EXPECT_TRUE(SameSequence(tb.cardAccesses(), s));
    // Left as the set-up wrote it: stopped on page 0, no further stop.
    EXPECT_EQ(regs().cr, 0x01);
    EXPECT_EQ(a.CardMemoryStart, 0u);
}

TEST_F(Probe, MemoryFaultEndsTheTestAtItsGroup) {
    // The cell at 0x6000 reads 0xAB where 0xAA was written.
    tb.card().faults().ramFaults[0x6000] = sim::StuckBits{0x01, 0x01};
    tb.startTrace();
    EXPECT_EQ(NicHardwareInit(&a), FALSE);

    EXPECT_EQ(a.CardMemoryStart, 0u);
    EXPECT_EQ(a.CardMemorySize, 0u);
    EXPECT_EQ(regs().cr, 0x21);
    EXPECT_FALSE(tb.card().controller().running());
    std::vector<Access> accesses = tb.cardAccesses();
    EXPECT_TRUE(Wr(NIC_CR, 0x21).matches(accesses.back()));
    // 0x2000 / 4 is 2048 good groups, and the faulty one makes 2049, since its pattern is written
    // before the read back finds the error.
    EXPECT_EQ(CountOf(accesses, Wr(NIC_CR, 0x12)), (0x6000u - 0x4000u) / 4 + 1) << "groups written";

    sim::CardMemory& memory = tb.card().memory();
    EXPECT_EQ(memory.read(0x5FFC, 4), (Bytes{0xAA, 0x55, 0xFF, 0x00}));
    EXPECT_EQ(memory.read(0x6000, 4), (Bytes{0xAB, 0x55, 0xFF, 0x00}));
    // The next group still holds zeros, so not even its pattern was written.
    EXPECT_EQ(memory.read(0x6004, 4), (Bytes{0x00, 0x00, 0x00, 0x00})) << "tested past the fault";
}

TEST(ProbeStationAddress, ComesFromThePromUnlessOneIsConfigured) {
    using Address = std::array<UCHAR, 6>;
    const Address prom{kProm[0], kProm[1], kProm[2], kProm[3], kProm[4], kProm[5]};
    // One non-zero byte anywhere is enough to count as configured, as the case with only the last
    // byte set shows.
    struct Case {
        const char* what;
        Address configured;
        Address station;
    };
    const Case cases[] = {
        {"configured address kept", {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}},
        {"only the last byte configured", {0, 0, 0, 0, 0, 0x07}, {0, 0, 0, 0, 0, 0x07}},
        {"none configured", {}, prom},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Testbed tb{Card()};
        Adapter& a = tb.adapter();
        std::memcpy(a.StationAddress, c.configured.data(), 6);
        ASSERT_EQ(NicCheckPresent(&a), TRUE);
        // The read below does not write DCR itself, so it depends on the 0x49 that the set-up
        // leaves there.
        ASSERT_EQ(NicHardwareInit(&a), TRUE);

        tb.startTrace();
        NicReadStationAddress(&a);
        // The count of 0x0C is 12 bytes, read as six words, one for each address byte.
        std::vector<Step> s{Wr(NIC_RBCR0, 0x0C), Wr(NIC_RBCR1, 0x00), Wr(NIC_RSAR0, 0x00), Wr(NIC_RSAR1, 0x00),
                            Wr(NIC_CR, 0x0A)};
        // Each PROM byte appears in both halves of its word, so 0x9A reads as 0x9A9A.
        for (UCHAR byte : prom) s.push_back(RdData(byte | byte << 8));
        EXPECT_TRUE(SameSequence(tb.cardAccesses(), s));
        EXPECT_TRUE(tb.stalls().empty());

        // The PROM is read and PermanentAddress filled even when a configured address is kept;
        // only StationAddress depends on the case.
        EXPECT_EQ(Address(std::to_array(a.PermanentAddress)), prom);
        EXPECT_EQ(Address(std::to_array(a.StationAddress)), c.station);
    }
}

}  // namespace
}  // namespace pcether::test::nic
