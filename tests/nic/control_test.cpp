/*
 * Drives the routines that stop, open, quiesce and restart the network controller on a simulated
 * card, and compares the port accesses they make, in exact order, with lists built here. A test
 * brings the Adapter and card into a chosen state, starts the trace so that set-up accesses stay
 * out of the comparison, and then makes the call under test. Recorded stalls show how it waited,
 * and the simulated registers show what the card was left with. Refusals are provoked by removing
 * the card or by a shim that fakes what a register reads. Tests that loop over cases build a fresh
 * Testbed each time, so nothing carries over.
 */
#include <gtest/gtest.h>

#include <array>
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "nic/control.h"
#include "nic/registers.h"
#include "tests/nic/nic_test_support.h"
#include "tests/support/testbed.h"

namespace pcether::test::nic {
namespace {

constexpr std::array<UCHAR, 6> kStation{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
// Neither all ones nor all zeros, and different when reversed, so the MAR checks can tell the hash
// from the all-ones filter and notice a wrong byte order.
constexpr std::array<UCHAR, 8> kHash{0x01, 0x00, 0x80, 0x00, 0x00, 0x40, 0x00, 0x02};

// tb has to be declared before the reference taken from it, because members are initialised in
// declaration order. The constructor's settings reach only this Adapter; a test that makes its own
// Testbed must set the fields it depends on.
struct Control : ::testing::Test {
    Testbed tb;
    Adapter& a = tb.adapter();

    Control() {
        std::memcpy(a.StationAddress, kStation.data(), kStation.size());
        std::memcpy(a.MulticastHash, kHash.data(), kHash.size());
        a.ReceiveConfig = RCR_AB | RCR_AM;
        a.PacketFilter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST | NDIS_PACKET_TYPE_MULTICAST;
    }
    const sim::ControllerRegisters& regs() { return tb.card().controller().registers(); }
};

// NicOpen after its CR test, with the MAR values it must write.
std::vector<Step> OpenSequence(const Adapter& a, const std::array<UCHAR, 8>& mar) {
    // Thirty steps in all: 13 here, 6 for PAR, 8 for MAR and 3 to finish. The first two are the
    // stop and its read-back, and a refused open ends after them.
    std::vector<Step> s{Wr(NIC_CR, 0x21),    Rd(NIC_CR, 0x21),        Wr(NIC_DCR, 0x49),
                        Wr(NIC_RBCR1, 0x00), Wr(NIC_RBCR0, 0x00),     Wr(NIC_RCR, a.ReceiveConfig),
                        Wr(NIC_TCR, 0x02),   Wr(NIC_BNRY, 0x4C),      Wr(NIC_PSTART, 0x4C),
                        Wr(NIC_PSTOP, 0x80), Wr(NIC_ISR, 0xFF),       Wr(NIC_IMR, 0x1B),
                        Wr(NIC_CR, 0x61)};
    // CR 0x61 has switched to register page 1, where PAR, MAR and CURR live. On page 0 the same
    // port offsets reach other registers, so these writes must stay between it and the CR 0x21
    // that switches back.
    for (unsigned i = 0; i < 6; ++i) s.push_back(Wr(NIC_PAR0 + i, a.StationAddress[i]));
    for (unsigned i = 0; i < 8; ++i) s.push_back(Wr(NIC_MAR0 + i, mar[i]));
    // CURR starts one page past BNRY, 0x4D after 0x4C, which means an empty ring. The start
    // command comes last, once everything is loaded.
    Append(s, {Wr(NIC_CURR, 0x4D), Wr(NIC_CR, 0x21), Wr(NIC_CR, 0x22)});
    return s;
}

// A bare stop: no read-back and no stall, unlike NicQuiesce, which goes on to poll for the reset
// state.
TEST_F(Control, NicStopWritesOnlyTheStopCommand) {
    tb.startTrace();
    NicStop(&a);
    EXPECT_TRUE(SameSequence(tb.cardAccesses(), {Wr(NIC_CR, 0x21)}));
    EXPECT_TRUE(tb.stalls().empty());
}

TEST_F(Control, NicOpenProgramsTheControllerInOrder) {
    constexpr std::array<UCHAR, 8> kAllOnes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    struct Case {
        const char* what;
        ULONG filter;
        std::array<UCHAR, 8> mar;
    };
    // ALL_MULTICAST or PROMISCUOUS turns MAR into all ones; otherwise the stored hash is written.
    // ReceiveConfig is the same in each case, so the filter shows only in MAR.
    const Case cases[] = {
        {"multicast through the hash", NDIS_PACKET_TYPE_MULTICAST, kHash},
        {"no multicast filter bit: the hash all the same", NDIS_PACKET_TYPE_DIRECTED, kHash},
        {"all multicast", NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_ALL_MULTICAST, kAllOnes},
        {"promiscuous", NDIS_PACKET_TYPE_PROMISCUOUS, kAllOnes},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Testbed bed;
        Adapter& ad = bed.adapter();
        std::memcpy(ad.StationAddress, kStation.data(), kStation.size());
        std::memcpy(ad.MulticastHash, kHash.data(), kHash.size());
        ad.ReceiveConfig = RCR_AB | RCR_AM;
        ad.PacketFilter = c.filter;
        // The open has to clear this flag and move both ring pages to 0x4D. Starting from other
        // values is what gives the checks at the end their meaning.
        ad.OverflowRecovery = TRUE;
        ad.NextRxPage = 0x60;
        ad.CurrentRxPage = 0x61;

        bed.startTrace();
        EXPECT_EQ(NicOpen(&ad), TRUE);
        EXPECT_TRUE(SameSequence(bed.cardAccesses(), OpenSequence(ad, c.mar)));
        EXPECT_TRUE(bed.stalls().empty());

        // What the card now holds, and the driver's empty ring.
        const sim::ControllerRegisters& r = bed.card().controller().registers();
        EXPECT_TRUE(std::equal(kStation.begin(), kStation.end(), r.par.begin()));
        EXPECT_TRUE(std::equal(c.mar.begin(), c.mar.end(), r.mar.begin()));
        EXPECT_EQ(r.curr, 0x4D);
        EXPECT_EQ(r.bnry, 0x4C);
        EXPECT_EQ(r.imr, 0x1B);
        EXPECT_EQ(r.tcr, 0x02);
        EXPECT_EQ(r.cr, 0x22);
        EXPECT_TRUE(bed.card().controller().running());
        EXPECT_EQ(ad.NextRxPage, 0x4D);
        EXPECT_EQ(ad.CurrentRxPage, 0x4D);
        EXPECT_EQ(ad.OverflowRecovery, FALSE);
    }
}

TEST_F(Control, NicOpenTestsOnlyStopAndAbortInTheReadBack) {
    // The rule is (value & 0x21) == 0x21, with 0xFF refused separately. 0x23 and 0xFB keep 0x21
    // under the mask and open; 0x22 leaves 0x20 and 0x01 leaves 0x01, so both fail.
    struct Case {
        UCHAR readBack;
        BOOLEAN opens;
    };
    // 0xFF is what a removed card reads on every port: it does not answer.
    const Case cases[] = {{0x21, TRUE},  {0x23, TRUE},  {0xFB, TRUE}, {0xFF, FALSE},
                          {0x22, FALSE}, {0x00, FALSE}, {0x01, FALSE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "CR reads 0x" << std::hex << unsigned{c.readBack});
        Testbed bed;
        Adapter& ad = bed.adapter();
        ad.NextRxPage = 0x60;
        ad.OverflowRecovery = TRUE;
        // A byte copy of the whole Adapter, taken after the fields above are set, catches a change
        // to any field without naming it.
        std::vector<unsigned char> before(sizeof(Adapter));
        std::memcpy(before.data(), &ad, sizeof(Adapter));
        // Declared after bed so that it is destroyed first, while the bus on which it puts the
        // card back still exists.
        ReadOverride cr(bed, NIC_CR, c.readBack);

        bed.startTrace();
        EXPECT_EQ(NicOpen(&ad), c.opens);
        std::vector<Access> accesses = bed.cardAccesses();
        if (c.opens) {
            // Only the length is compared, since OpenSequence expects CR to read 0x21 and the shim
            // may return 0x23 or 0xFB. The empty MAR argument does not alter the count.
            EXPECT_EQ(accesses.size(), OpenSequence(ad, {}).size());
        } else {
            EXPECT_TRUE(SameSequence(accesses, {Wr(NIC_CR, 0x21), Rd(NIC_CR, c.readBack)}));
            EXPECT_EQ(std::memcmp(before.data(), &ad, sizeof(Adapter)), 0) << "a failed open changed the Adapter";
        }
    }
}

TEST_F(Control, NicOpenOnARemovedCardStopsAfterTheReadBack) {
    // A removed card reads 0xFF, which shows both tested bits but is no answer.
    tb.card().faults().setRemoved(true);
    a.OverflowRecovery = TRUE;
    tb.startTrace();
    EXPECT_EQ(NicOpen(&a), FALSE);
    EXPECT_TRUE(SameSequence(tb.cardAccesses(), {Wr(NIC_CR, 0x21), Rd(NIC_CR, 0xFF)}));
    EXPECT_EQ(a.OverflowRecovery, TRUE) << "a failed open changed the Adapter";
}

// Each ISR read without RST is followed by a stall of 500, the fourth included. If RST never
// shows, NicQuiesce still goes on to select loopback and start the controller.
TEST_F(Control, NicQuiescePollsForTheResetStateAtMostFourTimes) {
    struct Case {
        const char* what;
        bool resetStateShows;
        std::vector<std::uint32_t> stalls;
    };
    const Case cases[] = {
        {"RST at the first poll", true, {}},
        {"RST never", false, {500, 500, 500, 500}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Testbed bed;
        Adapter& ad = bed.adapter();
        ASSERT_EQ(NicOpen(&ad), TRUE);
        std::optional<ReadOverride> isr;
        if (!c.resetStateShows) isr.emplace(bed, NIC_ISR, 0x00);

        bed.startTrace();
        NicQuiesce(&ad);
        std::vector<Step> expected{Wr(NIC_CR, 0x21), Wr(NIC_RBCR1, 0x00), Wr(NIC_RBCR0, 0x00)};
        std::size_t reads = c.resetStateShows ? 1 : 4;
        for (std::size_t i = 0; i < reads; ++i) expected.push_back(Rd(NIC_ISR));
        // TCR is written before the start command, so the controller is already in loopback when
        // it begins to run.
        Append(expected, {Wr(NIC_TCR, 0x02), Wr(NIC_CR, 0x22)});
        EXPECT_TRUE(SameSequence(bed.cardAccesses(), expected));
        EXPECT_EQ(bed.stalls(), c.stalls);

        // Started in internal loopback, the interrupt mask untouched.
        const sim::ControllerRegisters& r = bed.card().controller().registers();
        EXPECT_EQ(r.tcr, 0x02);
        EXPECT_EQ(r.imr, 0x1B);
        EXPECT_TRUE(bed.card().controller().running());
    }
}

TEST_F(Control, NicQuiesceWaitsForAFrameInProgress) {
    // A transmission in loopback is still on when the stop comes: RST shows
    // only once the frame has finished, after some but not all of the polls.
    ASSERT_EQ(NicOpen(&a), TRUE);
    NicWriteRegister(a.IoPort, NIC_TPSR, 0x40);
    // The length goes in as two bytes: 0x05EA is 1514, a full-size Ethernet frame without its
    // checksum, long enough to outlast the first poll.
    NicWriteRegister(a.IoPort, NIC_TBCR0, 0xEA);
    NicWriteRegister(a.IoPort, NIC_TBCR1, 0x05);
    NicWriteRegister(a.IoPort, NIC_CR, CR_START_TRANSMIT);

    tb.startTrace();
    NicQuiesce(&a);
    std::vector<std::uint32_t> stalls = tb.stalls();
    EXPECT_GE(stalls.size(), 1u);
    EXPECT_LT(stalls.size(), 4u);
    // Each poll without RST costs one read and one stall, and the successful poll adds a read
    // alone. Had RST never shown, both counts would be 4.
    EXPECT_EQ(CountOf(tb.cardAccesses(), Rd(NIC_ISR)), stalls.size() + 1) << "the last poll saw RST";
}

TEST_F(Control, NicRestartReloadsTheControllerAndRunsNormally) {
    ASSERT_EQ(NicOpen(&a), TRUE);
    // NicOpen leaves the controller in loopback, so normal operation is selected here to give the
    // restart a card in use.
    NicWriteRegister(a.IoPort, NIC_TCR, TCR_NORMAL);
    // The card masked, as the interrupt handlers leave it; settings changed
    // since the last open, and a ring in use.
    NicWriteRegister(a.IoPort, NIC_IMR, IMR_MASKED);
    constexpr std::array<UCHAR, 6> kOther{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::memcpy(a.StationAddress, kOther.data(), kOther.size());
    a.PacketFilter = NDIS_PACKET_TYPE_ALL_MULTICAST;
    a.NextRxPage = 0x70;
    a.CurrentRxPage = 0x71;

    tb.startTrace();
    EXPECT_EQ(NicRestart(&a), TRUE);

    const sim::ControllerRegisters& r = regs();
    EXPECT_EQ(r.tcr, 0x00);
    EXPECT_EQ(r.imr, a.InterruptMask);
    EXPECT_TRUE(std::equal(kOther.begin(), kOther.end(), r.par.begin()));
    EXPECT_TRUE(std::all_of(r.mar.begin(), r.mar.end(), [](std::uint8_t m) { return m == 0xFF; }));
    EXPECT_EQ(r.curr, 0x4D);
    EXPECT_EQ(r.bnry, 0x4C);
    EXPECT_EQ(a.NextRxPage, 0x4D);
    EXPECT_TRUE(tb.card().controller().running());
    EXPECT_TRUE(tb.wrapper().errorLog().empty());

    std::vector<Access> accesses = tb.cardAccesses();
    ASSERT_FALSE(accesses.empty());
    // Loopback is left in the very last access, after the addresses, ring and interrupt mask are
    // loaded.
    EXPECT_TRUE(Wr(NIC_TCR, 0x00).matches(accesses.back()));
    EXPECT_EQ(tb.stalls(), (std::vector<std::uint32_t>{2000}));
}

TEST_F(Control, NicRestartThatCannotReopenLogsOnceAndStaysStopped) {
    ASSERT_EQ(NicOpen(&a), TRUE);
    NicWriteRegister(a.IoPort, NIC_TCR, TCR_NORMAL);
    ReadOverride cr(tb, NIC_CR, 0x22);

    tb.startTrace();
    EXPECT_EQ(NicRestart(&a), FALSE);

    ASSERT_EQ(tb.wrapper().errorLog().size(), 1u);
    const sim::ErrorLogEntry& entry = tb.wrapper().errorLog()[0];
    EXPECT_EQ(entry.code, 0xC000138Au);
    EXPECT_EQ(entry.values, (std::vector<ULONG>{0, 1}));

    // A refused NicOpen writes nothing but CR, so the loopback value was in place before the
    // reopen. These checks look at the simulated registers directly, past the shim that makes CR
    // read 0x22.
    EXPECT_EQ(regs().tcr, 0x02);
    EXPECT_EQ(regs().cr, 0x21);
    // Nothing after the failed read-back of the reopen.
    std::vector<Access> accesses = tb.cardAccesses();
    // Guards the index below: with fewer than two accesses, size() - 2 would wrap around.
    ASSERT_GE(accesses.size(), 2u);
    EXPECT_TRUE(Wr(NIC_CR, 0x21).matches(accesses[accesses.size() - 2]));
    EXPECT_TRUE(Rd(NIC_CR, 0x22).matches(accesses.back()));
}

}  // namespace
}  // namespace pcether::test::nic
