// One read of 0xFF from a card that is still there (a glitch on its bus) in
// the middle of the deferred handler's loop. The receiver is locked by an
// overflow; the first ISR read shows the overflow among other causes and is
// acknowledged, which clears it in the card; the counter cause is served
// first, and the next read is the glitch. Nothing raises the overflow again
// (IMR does not enable CNT or RXE, and a locked receiver stores nothing to
// raise PRX), so only the handler itself can bring the receiver back: with no
// further traffic from the host, the peer's next frames must be received.
#include <algorithm>
#include <optional>

#include "tests/receive/traffic.h"
#include "tests/support/scripted_reads.h"

namespace pcether::test::reliability {
namespace {

TEST(BusGlitch, AReceiverLockedByAnOverflowComesBackAfterOneIsrReadOfFF) {
    receive::Traffic t;
    ASSERT_TRUE(t.f.up());
    // The host is late and the ring overflows: the receiver locks.
    t.Mask();
    t.Flood(40, 600);
    t.Advance(sim::milliseconds(30));
    ASSERT_TRUE(t.f.regs().isr & ISR_OVW) << "the flood did not overflow the ring";
    ASSERT_EQ(t.f.card().controller().frameRecord().back().fate, sim::FrameFate::Missed);
    {
        // What the three committed card-side inputs made the card report.
        ScriptedReads card(t.machine(), t.f.card());
        card.script(NIC_ISR, {ISR_RST | ISR_RDC | ISR_CNT | ISR_OVW | ISR_RXE | ISR_PRX, 0xFF});
        t.Unmask();
        t.Run(sim::milliseconds(1));
        ASSERT_TRUE(card.used(NIC_ISR)) << "the handler did not run";
    }
    EXPECT_EQ(t.adapter().InterruptStatus & 0x3F, 0) << "a cause left pending";
    const std::size_t indicatedBefore = t.rx.frames.size();
    const std::size_t recordedBefore = t.f.card().controller().frameRecord().size();

    // No send, no interrupt forced: only the peer's frames.
    std::vector<std::vector<std::uint8_t>> later;
    for (int i = 0; i < 3; ++i) {
        later.push_back(t.PeerFrame(200));
        t.peer.sendAt(t.machine().now() + sim::milliseconds(1 + i), later.back());
    }
    t.Run(sim::milliseconds(10));
    const auto& record = t.f.card().controller().frameRecord();
    ASSERT_EQ(record.size(), recordedBefore + later.size());
    for (std::size_t i = recordedBefore; i < record.size(); ++i)
        EXPECT_EQ(record[i].fate, sim::FrameFate::Stored) << "frame " << i - recordedBefore << " after the glitch";
    std::size_t found = 0;
    for (std::size_t k = indicatedBefore; k < t.rx.frames.size(); ++k)
        found += std::count(later.begin(), later.end(), t.rx.frames[k].bytes);
    EXPECT_EQ(found, later.size()) << "the frames after the glitch were not all indicated";
    t.f.halt();
    t.f.expectClean();
}

}  // namespace
}  // namespace pcether::test::reliability
