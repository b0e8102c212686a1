// A running adapter taken back to a point: the card's snapshot, the
// wrapper's adapter snapshot and a copy of the driver's record together make
// the PC behave again as it did from that point.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sim/net/ethernet.h"
#include "tests/support/driver_fixture.h"

namespace pcether::test {
namespace {

// The evidence one pass leaves behind, taken from the wire, the wrapper, the card's registers and
// the driver's own record, so that two passes can be compared as one value.
struct Outcome {
    std::vector<std::vector<std::uint8_t>> indicated;  // header and lookahead
    std::vector<std::vector<std::uint8_t>> sent;
    ULONG framesRcvOk, framesXmitOk;
    UCHAR nextRxPage;
    std::uint8_t curr, bnry;
    std::size_t completions;
    int deferredRuns;

    // Defaulted, so a field added here joins the comparison, and Exercise must then fill it, since
    // the scalars have no initial values.
    bool operator==(const Outcome&) const = default;
};

// Frames in, packets out, a filter change: what the PC does from here.
Outcome Exercise(DriverFixture& f) {
    // Lengths before the FCS are 100, 400 and 700 bytes for i = 0, 1 and 2, so the three receives
    // differ in size.
    for (std::uint8_t i = 0; i < 3; ++i) {
        std::vector<std::uint8_t> frame = TestFrame(100 + 300 * i, i);
        const sim::MacAddress station = f.card().description().stationAddress;
        // The destination becomes the card's own address, which the directed filter set by the
        // caller lets through.
        std::copy(station.begin(), station.end(), frame.begin());
        // Must follow the address change, because the checksum covers the destination bytes.
        sim::ethernet::appendFcs(frame);
        f.card().receiveFromWire(frame);
        f.run(sim::microseconds(100));
    }
    sim::NdisPacket a = sim::NdisPacket::split(TestFrame(64, 1), {10});
    sim::NdisPacket b = sim::NdisPacket::split(TestFrame(900, 2), {});
    f.send(a);
    f.send(b);
    // Both packets are locals of this function, so the sends have to finish before it returns.
    EXPECT_TRUE(f.runUntilIdle());
    Outcome o;
    for (const sim::ReceiveIndication& r : f.block().indications) {
        std::vector<std::uint8_t> bytes = r.header;
        bytes.insert(bytes.end(), r.lookahead.begin(), r.lookahead.end());
        o.indicated.push_back(bytes);
    }
    // Takes everything in f.frames, including what was there before the call; a caller comparing
    // two passes must empty it in between.
    for (const WireFrame& w : f.frames) o.sent.push_back(w.bytes);
    // These are running totals, not differences, so they match only if the second pass starts from
    // the same counts.
    o.framesRcvOk = f.adapter().FramesRcvOk;
    o.framesXmitOk = f.adapter().FramesXmitOk;
    o.nextRxPage = f.adapter().NextRxPage;
    o.curr = f.regs().curr;
    o.bnry = f.regs().bnry;
    o.completions = f.protocol().completions.size();
    o.deferredRuns = f.block().deferredCount;
    return o;
}

TEST(AdapterSnapshot, RestoredPcRepeatsWhatItDidFromThePoint) {
    DriverFixture f;
    ASSERT_TRUE(f.up());
    ULONG filter = NDIS_PACKET_TYPE_DIRECTED;
    ULONG read = 0, needed = 0;
    ASSERT_EQ(f.wrapper().setInformation(f.binding(), OID_GEN_CURRENT_PACKET_FILTER, &filter, sizeof filter, &read,
                                         &needed),
              NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(f.runUntilIdle());

    const sim::Card::Snapshot card = f.card().snapshot();
    const sim::Wrapper::AdapterSnapshot wrapper = f.wrapper().snapshotAdapter(f.block());
    Adapter record;
    // A bytewise copy, meant to go back to the same address in the same fixture, where pointers
    // held in the record still apply.
    std::memcpy(&record, &f.adapter(), sizeof record);

    const Outcome first = Exercise(f);
    // These three checks keep the comparison from passing on two idle runs: traffic really flowed
    // and the receive ring moved on.
    ASSERT_EQ(first.indicated.size(), 3u);
    ASSERT_EQ(first.sent.size(), 2u);
    ASSERT_NE(first.nextRxPage, record.NextRxPage);

    f.card().restore(card);
    f.wrapper().restoreAdapter(f.block(), wrapper);
    std::memcpy(&f.adapter(), &record, sizeof record);
    EXPECT_TRUE(f.block().indications.empty());
    EXPECT_TRUE(f.block().sendCompletions.empty());
    EXPECT_EQ(f.block().deferredCount, wrapper.deferredCount);
    EXPECT_EQ(f.regs().curr, card.controller.regs.curr);
    EXPECT_EQ(f.binding().packetFilter, NDIS_PACKET_TYPE_DIRECTED);
    // The three restores leave these test-side lists alone. Uncleared, the second pass would
    // report four sent frames against two.
    f.frames.clear();
    f.protocol().completions.clear();

    EXPECT_EQ(Exercise(f), first);
    f.expectClean();
}

TEST(AdapterSnapshot, BindingFiltersTheErrorLogAndTheBookOfSendsGoBack) {
    DriverFixture f;
    ASSERT_TRUE(f.up());
    // Taken before any filter is set, hence the expected value 0 after the restore.
    const sim::Wrapper::AdapterSnapshot point = f.wrapper().snapshotAdapter(f.block());
    ULONG filter = NDIS_PACKET_TYPE_PROMISCUOUS;
    ULONG read = 0, needed = 0;
    ASSERT_EQ(f.wrapper().setInformation(f.binding(), OID_GEN_CURRENT_PACKET_FILTER, &filter, sizeof filter, &read,
                                         &needed),
              NDIS_STATUS_SUCCESS);
    NdisWriteErrorLogEntry(&f.block().head, NDIS_ERROR_CODE_ADAPTER_NOT_FOUND, 0);
    ASSERT_EQ(f.wrapper().errorLog().size(), 1u);
    sim::NdisPacket sent = sim::NdisPacket::split(TestFrame(64, 1), {});
    f.send(sent);
    ASSERT_TRUE(f.runUntilIdle());
    ASSERT_TRUE(f.block().sends.wasCompleted(sent.ndis()));

    // Only the wrapper goes back here; the card and the driver's record stay as they are, so the
    // checks below look at wrapper state alone.
    f.wrapper().restoreAdapter(f.block(), point);
    EXPECT_EQ(f.binding().packetFilter, 0u);
    EXPECT_EQ(f.block().driverPacketFilter, point.driverPacketFilter);
    EXPECT_EQ(f.block().setRequests, point.setRequests);
    EXPECT_TRUE(f.wrapper().errorLog().empty());
    EXPECT_FALSE(f.block().sends.wasCompleted(sent.ndis())) << "the point knew nothing of the packet";
    EXPECT_EQ(f.block().sendSerial, point.sendSerial);
}

}  // namespace
}  // namespace pcether::test
