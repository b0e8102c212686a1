// Ring overflow under a flood at wire rate, with the transmitter in each of
// the states a recovery can find it in; the interrupt loop's cases that only
// the receive side reaches; and the chain of a reset and two overflows.
#include <algorithm>
#include <cctype>
#include <string>

#include "driver/handlers.h"
#include "receive/receive.h"
#include "tests/receive/traffic.h"

namespace pcether::test::receive {
namespace {

using sim::NdisPacket;

NdisPacket PacketOf(const std::vector<std::uint8_t>& data) { return NdisPacket::split(data, {9}); }

// Index of the first access at or after `from` that matches.
std::size_t Find(const std::vector<Access>& t, std::size_t from, bool write, unsigned offset, unsigned value) {
    for (std::size_t i = from; i < t.size(); ++i) {
        if (t[i].write == write && t[i].offset == offset && t[i].value == value) return i;
    }
    return t.size();
}

enum class Outstanding { Nothing, PtxPending, BackingOff, OnTheWire };

struct OverflowCase {
    const char* what;
    Outstanding outstanding;
    bool noisy;
    bool reissued;  // the recovery starts the frame again
};

class OverflowTest : public ::testing::TestWithParam<OverflowCase> {};

TEST_P(OverflowTest, RecoveryUnderAFloodLosesOnlyCountedFramesAndSendsTheFrameOnce) {
    const OverflowCase& c = GetParam();
    sim::CardDescription d;
    d.noise = {0.6, 0.0, 0.0};  // collisions only: every arriving frame stays intact
    Traffic t(d, 3);
    ASSERT_TRUE(t.f.up());
    if (c.noisy) t.f.card().chip().setMedium(t.f.card().chip().activeConnector(), sim::MediumState::Noisy);
    const std::vector<std::uint8_t> data = TestFrame(1000, 0x5A);
    NdisPacket packet = PacketOf(data);
    const bool sends = c.outstanding != Outstanding::Nothing;

    t.Mask();
    if (c.outstanding == Outstanding::PtxPending) {
        t.f.send(packet);
        t.Advance(sim::milliseconds(1));
        ASSERT_TRUE(t.f.regs().isr & ISR_PTX);
    }
    t.Flood(90, 60);  // 6 ms at wire rate: the ring's 51 free pages fill, the rest is missed
    if (c.outstanding == Outstanding::BackingOff) {
        t.Advance(sim::microseconds(700));
        t.f.send(packet);
    }
    t.Advance(sim::microseconds(6500));
    ASSERT_TRUE(t.f.regs().isr & ISR_OVW);
    if (c.outstanding == Outstanding::OnTheWire) t.f.send(packet);  // the segment is quiet: straight onto it
    t.Flood(40, 60);  // and the flood goes on through the recovery
    if (c.outstanding == Outstanding::BackingOff || c.outstanding == Outstanding::OnTheWire) {
        ASSERT_TRUE(t.f.card().controller().transmitting());
        ASSERT_FALSE(t.f.regs().isr & (ISR_PTX | ISR_TXE));
    }

    // What the recovery pass made of the transmission, as its indications see it.
    bool seen = false, busyInPass = true, deferredInPass = false;
    t.rx.onFrame = [&](sim::ProtocolBinding&, const sim::RecordingProtocol::Frame&) {
        if (seen || !t.adapter().OverflowRecovery) return;
        seen = true;
        busyInPass = t.adapter().TransmitBusy;
        deferredInPass = t.adapter().TransmitDeferred;
    };
    t.f.testbed().startTrace();
    t.Unmask();
    t.Run(sim::milliseconds(20));
    ASSERT_TRUE(seen);
    EXPECT_FALSE(busyInPass);
    EXPECT_EQ(deferredInPass, c.reissued);

    // The recovery: stop, 2 ms, RBCR cleared, internal loopback, start ...
    const std::vector<Access> trace = t.f.testbed().cardAccesses();
    const std::size_t stop = Find(trace, 0, true, NIC_CR, CR_STOP_ABORT);
    ASSERT_LT(stop, trace.size());
    std::size_t i = stop + 1;
    if (c.outstanding != Outstanding::PtxPending) {
        EXPECT_EQ(trace[i], R(NIC_ISR, trace[i].value)) << "ISR looked at for a completion";
        ++i;
    }
    ASSERT_LE(i + 4, trace.size());
    EXPECT_EQ(trace[i], W(NIC_RBCR1, 0));
    EXPECT_EQ(trace[i + 1], W(NIC_RBCR0, 0));
    EXPECT_EQ(trace[i + 2], W(NIC_TCR, TCR_INTERNAL_LOOPBACK));
    EXPECT_EQ(trace[i + 3], W(NIC_CR, CR_START_ABORT));
    const auto stalls = t.f.testbed().stalls();
    EXPECT_NE(std::find(stalls.begin(), stalls.end(), 2000u), stalls.end());
    // ... drain, TCR 0x00, and only then the frame again, if it was cut off.
    const std::size_t normal = Find(trace, i, true, NIC_TCR, TCR_NORMAL);
    ASSERT_LT(normal, trace.size());
    EXPECT_EQ(Find(trace, stop, true, NIC_CR, CR_START_TRANSMIT) > normal, true);
    const bool restarted = Find(trace, normal, true, NIC_CR, CR_START_TRANSMIT) == normal + 5;
    EXPECT_EQ(restarted, c.reissued);

    ASSERT_TRUE(t.f.runUntilIdle(sim::milliseconds(50)));
    t.Run(sim::milliseconds(5));
    EXPECT_EQ(t.TimesSent(data), sends ? 1u : 0u);
    EXPECT_EQ(t.adapter().FramesXmitOk, sends ? 1u : 0u);
    EXPECT_FALSE(t.adapter().TransmitDeferred);
    EXPECT_FALSE(t.adapter().OverflowRecovery);
    EXPECT_EQ(t.f.regs().tcr, TCR_NORMAL);
    // Reception resumed: the last frames of the second flood came in.
    ASSERT_FALSE(t.rx.frames.empty());
    EXPECT_EQ(SerialOf(t.rx.frames.back().bytes), 130u);

    Traffic::Ledger ledger = t.Account();
    EXPECT_GT(ledger.counts["missed"], 0u) << ledger.describe();
    EXPECT_GT(ledger.counts["unseen (stopped or loopback)"] + ledger.counts["indicated"], 0u);
    t.f.expectClean();
}

INSTANTIATE_TEST_SUITE_P(
    Transmitter, OverflowTest,
    ::testing::Values(OverflowCase{"nothing outstanding", Outstanding::Nothing, false, false},
                      OverflowCase{"PTX already pending", Outstanding::PtxPending, false, false},
                      OverflowCase{"in backoff on a noisy segment", Outstanding::BackingOff, true, true},
                      OverflowCase{"on the wire", Outstanding::OnTheWire, false, false}),
    [](const auto& param) {
        std::string n = param.param.what;
        n.erase(std::remove_if(n.begin(), n.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)); }),
                n.end());
        return n;
    });

// A protocol that answers from inside an indication of the recovery pass:
// the frame is copied and completed, but the transmitter is not touched
// until the recovery has put the controller back into normal operation.
TEST(OverflowSendTest, ASendFromInsideTheRecoveryPassIsHeldUntilItEnds) {
    Traffic t;
    ASSERT_TRUE(t.f.up());
    const std::vector<std::uint8_t> data = TestFrame(300, 0x33);
    NdisPacket reply = PacketOf(data);
    bool sent = false;
    std::size_t sentAt = 0;
    t.rx.onFrame = [&](sim::ProtocolBinding& b, const sim::RecordingProtocol::Frame&) {
        if (sent || !t.adapter().OverflowRecovery) return;
        sent = true;
        t.f.wrapper().send(b, reply.ndis());
        EXPECT_EQ(t.rx.sendCompletions.size(), 1u) << "copied and completed at once";
        EXPECT_TRUE(t.adapter().TransmitDeferred);
        EXPECT_FALSE(t.adapter().TransmitBusy);
        EXPECT_NE(t.adapter().ActiveTxPage, -1);
        sentAt = t.f.testbed().cardAccesses().size();
    };
    t.Mask();
    t.Flood(70, 60);
    t.Advance(sim::milliseconds(5));
    t.f.testbed().startTrace();
    t.Unmask();
    t.Run(sim::milliseconds(10));
    ASSERT_TRUE(sent);
    ASSERT_EQ(t.rx.sendCompletions.size(), 1u);
    EXPECT_EQ(t.rx.sendCompletions[0].status, NDIS_STATUS_SUCCESS);

    const std::vector<Access> trace = t.f.testbed().cardAccesses();
    const std::size_t normal = Find(trace, sentAt, true, NIC_TCR, TCR_NORMAL);
    ASSERT_LT(normal, trace.size());
    for (std::size_t i = sentAt; i < normal; ++i) {
        EXPECT_FALSE(trace[i].write && (trace[i].offset == NIC_TPSR || trace[i].offset == NIC_TBCR0 ||
                                        trace[i].offset == NIC_TBCR1 || trace[i].value == CR_START_TRANSMIT))
            << "access " << i << " " << ::testing::PrintToString(trace[i]);
    }
    EXPECT_EQ(Find(trace, normal, true, NIC_CR, CR_START_TRANSMIT), normal + 5);
    ASSERT_TRUE(t.f.runUntilIdle());
    EXPECT_EQ(t.TimesSent(data), 1u);
    t.Account();
    t.f.expectClean();
}

// RXE does not interrupt; it is seen when the deferred handler runs for
// something else, or as here, on its own.
TEST(InterruptLoopReceiveTest, RxeAloneAddsTheTalliesRunsOnePassAndEnds) {
    Traffic t;
    ASSERT_TRUE(t.f.up());
    std::vector<std::uint8_t> bad = t.PeerFrame(100);
    sim::ethernet::appendFcs(bad);
    bad.back() ^= 0x01;
    t.peer.sendAt(t.machine().now(), bad, sim::PeerStation::FcsMode::AsGiven);
    t.Run(sim::milliseconds(1));
    ASSERT_EQ(t.f.regs().isr & 0x7F, ISR_RXE);
    ASSERT_EQ(t.f.block().deferredCount, 0) << "RXE raised no interrupt";

    Adapter& a = t.adapter();
    t.f.testbed().startTrace();
    t.f.wrapper().callHandler(&t.f.block(), "HandleInterrupt", [&] { CardHandleInterrupt(&a); });
    EXPECT_EQ(a.CrcErrors, 1u);
    EXPECT_EQ(a.InterruptStatus & (ISR_PRX | ISR_RXE), 0);
    EXPECT_EQ(t.f.regs().isr & 0x7F, 0);
    const std::vector<Access> trace = t.f.testbed().cardAccesses();
    std::size_t passes = 0;
    for (std::size_t i = 0; i < trace.size(); ++i) passes += trace[i].write && trace[i].offset == NIC_CR && trace[i].value == 0x62;
    EXPECT_EQ(passes, 2u) << "one pass over an empty ring reads CURR twice";
    EXPECT_EQ(t.rx.frames.size(), 0u);
    t.Account();
    t.f.expectClean();
}

// The chain a reset's clearing of the transmit state is there for: a reset
// with a frame outstanding, an overflow, then an overflow with PTX pending.
TEST(OverflowChainTest, AResetAndTwoOverflowsSendEachFrameExactlyOnce) {
    Traffic t;
    ASSERT_TRUE(t.f.up());
    const std::vector<std::uint8_t> first = TestFrame(1200, 0x01), second = TestFrame(800, 0x02);
    NdisPacket p1 = PacketOf(first), p2 = PacketOf(second);

    t.f.send(p1);  // on the wire
    EXPECT_EQ(t.f.reset(), NDIS_STATUS_SUCCESS);
    t.Run(sim::milliseconds(3));

    t.Mask();  // an overflow with nothing outstanding
    t.Flood(70, 60);
    t.Advance(sim::milliseconds(5));
    t.Unmask();
    t.Run(sim::milliseconds(5));
    EXPECT_FALSE(t.adapter().TransmitDeferred);

    t.Mask();  // an overflow with PTX pending
    t.f.send(p2);
    t.Advance(sim::milliseconds(1));
    ASSERT_TRUE(t.f.regs().isr & ISR_PTX);
    t.Flood(70, 60);
    t.Advance(sim::milliseconds(5));
    t.Unmask();
    ASSERT_TRUE(t.f.runUntilIdle());
    t.Run(sim::milliseconds(5));

    EXPECT_EQ(t.TimesSent(first), 1u);
    EXPECT_EQ(t.TimesSent(second), 1u);
    EXPECT_EQ(t.f.frames.size(), 2u) << "nothing else left the card";
    t.Account();
    t.f.expectClean();
}

}  // namespace
}  // namespace pcether::test::receive
