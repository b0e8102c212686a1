// Reset in the middle of traffic, and of a card that is gone: the transmit
// state and the queue are emptied, and the packets the driver dropped from
// its queue come back to the protocol once, from the wrapper.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "nic/registers.h"
#include "tests/support/driver_fixture.h"

namespace pcether::test {
namespace {

using sim::NdisPacket;

NdisPacket PacketOf(std::size_t length, std::uint8_t tag) {
    std::vector<std::uint8_t> data = TestFrame(length, tag);
    return NdisPacket::split(data, {9});
}

bool AllPagesFree(const Adapter& a) {
    return std::all_of(a.TxPageState, a.TxPageState + TRANSMIT_PAGES, [](ULONG s) { return s == 0; });
}

std::size_t DriverCompletionsOf(sim::MiniportBlock& block, PNDIS_PACKET packet) {
    return static_cast<std::size_t>(std::count_if(block.sendCompletions.begin(), block.sendCompletions.end(),
                                                  [&](const sim::SendCompletion& c) { return c.packet == packet; }));
}

// Frames at pages 3-5 (on the wire) and 6-7, three packets of six pages
// waiting for room.
struct MidTraffic {
    DriverFixture f;
    Adapter& a = f.adapter();
    NdisPacket onWire = PacketOf(600, 1);
    NdisPacket waitingInArea = PacketOf(500, 2);
    std::vector<NdisPacket> queued;

    MidTraffic() {
        a.NextTxPage = 3;
        a.OldestTxPage = 3;
        f.send(onWire);
        f.send(waitingInArea);
        for (int i = 0; i < 3; ++i) {
            queued.push_back(PacketOf(1514, static_cast<std::uint8_t>(10 + i)));
            f.send(queued.back());
        }
        f.run(sim::microseconds(100));
    }
};

TEST(ResetTest, MidTrafficEverythingIsClearedAndTheNextPacketGoesToPageZero) {
    MidTraffic m;
    Adapter& a = m.a;
    DriverFixture& f = m.f;
    ASSERT_TRUE(f.card().controller().transmitting());
    ASSERT_EQ(a.ActiveTxPage, 3);
    ASSERT_EQ(a.TxPageState[7], 2u);
    ASSERT_NE(a.SendQueueHead, nullptr);
    ASSERT_EQ(a.TransmitBusy, TRUE);
    a.TransmitDeferred = TRUE;  // as a recovery that took a frame back would leave it

    EXPECT_EQ(f.reset(), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(f.block().addressingReset) << "the restart reloads the addressing itself";
    EXPECT_TRUE(AllPagesFree(a));
    EXPECT_EQ(a.ActiveTxPage, -1);
    EXPECT_EQ(a.NextTxPage, 0u);
    EXPECT_EQ(a.OldestTxPage, 0u);
    EXPECT_EQ(a.SendQueueHead, nullptr);
    EXPECT_EQ(a.SendQueueTail, nullptr);
    EXPECT_EQ(a.TransmitBusy, FALSE);
    EXPECT_EQ(a.TransmitDeferred, FALSE);
    EXPECT_EQ(a.InterruptMask, 0x1B);
    EXPECT_EQ(f.regs().tcr, 0x00);
    EXPECT_EQ(f.regs().imr, 0x1B);
    EXPECT_TRUE(f.card().controller().running());

    // The queued packets: not completed by the driver, once by the wrapper.
    for (const NdisPacket& p : m.queued) {
        EXPECT_EQ(DriverCompletionsOf(f.block(), p.ndis()), 0u);
        EXPECT_EQ(f.protocol().statusOf(p.ndis()), sim::kSendAbortedStatus);
    }
    EXPECT_EQ(f.block().sendsAbortedByWrapper, 3);
    // The frames that were in the area had been completed when copied.
    EXPECT_EQ(f.protocol().statusOf(m.onWire.ndis()), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(f.protocol().statusOf(m.waitingInArea.ndis()), NDIS_STATUS_SUCCESS);

    std::size_t before = f.frames.size();
    NdisPacket next = PacketOf(200, 20);
    f.send(next);
    EXPECT_EQ(a.ActiveTxPage, 0);
    EXPECT_EQ(f.regs().tpsr, 0x40);
    ASSERT_TRUE(f.runUntilIdle());
    ASSERT_EQ(f.frames.size(), before + 1) << "only the new frame goes out after the reset";
    EXPECT_EQ(f.frames.back().bytes, OnTheWire(next.bytes()));
    EXPECT_EQ(f.adapter().FramesXmitOk, 1u) << "no completion for a frame the reset dropped";
    EXPECT_TRUE(f.wrapper().errorLog().empty());
    f.expectClean();
}

TEST(ResetTest, ARemovedCardFailsWithOneEntryAndTheTransmitStateCleared) {
    MidTraffic m;
    m.f.card().faults().setRemoved(true);

    EXPECT_EQ(m.f.reset(), NDIS_STATUS_FAILURE);
    ASSERT_EQ(m.f.wrapper().errorLog().size(), 1u);
    EXPECT_EQ(m.f.wrapper().errorLog()[0].code, 0xC000138Au);
    EXPECT_EQ(m.f.wrapper().errorLog()[0].values, (std::vector<ULONG>{0, 1}));
    EXPECT_TRUE(AllPagesFree(m.a));
    EXPECT_EQ(m.a.ActiveTxPage, -1);
    EXPECT_EQ(m.a.NextTxPage, 0u);
    EXPECT_EQ(m.a.OldestTxPage, 0u);
    EXPECT_EQ(m.a.SendQueueHead, nullptr);
    EXPECT_EQ(m.a.TransmitBusy, FALSE);
    for (const NdisPacket& p : m.queued) EXPECT_EQ(m.f.protocol().statusOf(p.ndis()), sim::kSendAbortedStatus);
    m.f.halt();
    m.f.expectClean();
}

// --- The wrapper's bookkeeping of sends ---------------------------------------------------

TEST(SendBookkeepingTest, WhatNdisWouldCatchIsAVerifierFault) {
    DriverFixture f;
    ASSERT_TRUE(f.up());
    NdisPacket sent = PacketOf(100, 1);
    f.send(sent);
    ASSERT_EQ(f.protocol().completionsOf(sent.ndis()), 1u);
    ASSERT_TRUE(f.wrapper().verifierFaults().empty());

    // Completed again, a packet never handed down, and one sent again while the driver holds it.
    NdisMSendComplete(f.adapter().MiniportAdapterHandle, sent.ndis(), NDIS_STATUS_SUCCESS);
    NdisPacket stranger = PacketOf(100, 2);
    NdisMSendComplete(f.adapter().MiniportAdapterHandle, stranger.ndis(), NDIS_STATUS_SUCCESS);
    f.adapter().TxPageState[f.adapter().NextTxPage] = 2;  // no room: the next packet stays queued
    NdisPacket held = PacketOf(100, 3);
    EXPECT_EQ(f.send(held), NDIS_STATUS_PENDING);
    EXPECT_EQ(f.send(held), NDIS_STATUS_FAILURE);
    EXPECT_EQ(f.wrapper().checkSendsCompleted(), 1);

    const std::vector<std::string>& faults = f.wrapper().verifierFaults();
    ASSERT_EQ(faults.size(), 4u) << ::testing::PrintToString(faults);
    EXPECT_NE(faults[0].find("completed twice"), std::string::npos);
    EXPECT_NE(faults[1].find("never handed"), std::string::npos);
    EXPECT_NE(faults[2].find("again before it was completed"), std::string::npos);
    EXPECT_NE(faults[3].find("never completed"), std::string::npos);
    EXPECT_EQ(f.protocol().completions.size(), 1u) << "a faulty completion reached the protocol";

    // Halt leaves the held packet to the wrapper, which completes it once.
    f.halt();
    EXPECT_EQ(f.protocol().statusOf(held.ndis()), sim::kSendAbortedStatus);
    EXPECT_EQ(f.wrapper().checkSendsCompleted(), 0);
    EXPECT_EQ(f.send(sent), NDIS_STATUS_FAILURE) << "a halted adapter takes no packet";
    EXPECT_EQ(f.wrapper().verifierFaults().size(), 4u);
}

TEST(SendBookkeepingTest, ASendRunsAfterTheDeferredHandlerAlreadyQueued) {
    DriverFixture f;
    ASSERT_TRUE(f.up());
    NdisPacket first = PacketOf(100, 1), second = PacketOf(100, 2);
    f.send(first);
    // The frame goes out and interrupts; its deferred handling is queued but not yet run.
    f.machine().advance(sim::milliseconds(1));
    ASSERT_EQ(f.block().dpcQueued, 1);
    ASSERT_EQ(f.adapter().FramesXmitOk, 0u);

    ULONG okWhenSent = 99;
    LONG activeWhenSent = 99;
    f.protocol().onSendComplete = [&](PNDIS_PACKET packet, NDIS_STATUS) {
        if (packet != second.ndis()) return;
        okWhenSent = f.adapter().FramesXmitOk;
        activeWhenSent = f.adapter().ActiveTxPage;
    };
    f.send(second);
    f.protocol().onSendComplete = nullptr;
    EXPECT_EQ(okWhenSent, 1u) << "Send ran before the completion NDIS had queued";
    EXPECT_EQ(activeWhenSent, 1) << "the second frame goes behind the first, which had finished";
    ASSERT_TRUE(f.runUntilIdle());
    f.expectClean();
}

}  // namespace
}  // namespace pcether::test
