// What the wrapper does around the real driver's Initialize and Halt: it
// learns the adapter's own address for its filter database, and it turns
// protocols' sends away once a halt has begun.
#include <gtest/gtest.h>

#include <optional>

#include "driver/handlers.h"
#include "sim/ndis/packets.h"
#include "sim/protocols/recording_protocol.h"
#include "tests/support/testbed.h"

namespace pcether::test {
namespace {

constexpr sim::MacAddress kProm{0x02, 0x00, 0x00, 0x00, 0x00, 0x10};

// Shared start for the tests here: loads the driver, points it at the testbed's card and runs
// Initialize. The config is taken by value because its name and two resource keywords are
// overwritten. Its checks are EXPECT, since a gtest ASSERT cannot be used in a function that
// returns a value; a failed bring-up is therefore reported, but the caller still gets the block
// and carries on.
sim::MiniportBlock& bringUp(Testbed& tb, sim::AdapterConfig config) {
    EXPECT_EQ(tb.wrapper().loadDriver(DriverEntry), NDIS_STATUS_SUCCESS);
    config.name = "Pcether1";
    const sim::CardDescription& d = tb.card().description();
    config.setDword("IoBaseAddress", d.ioBase).setDword("InterruptNumber", static_cast<std::uint32_t>(d.irq));
    sim::MiniportBlock& block = tb.wrapper().addAdapter(config);
    EXPECT_EQ(tb.wrapper().initializeAdapter(block), NDIS_STATUS_SUCCESS);
    return block;
}

TEST(BringUp, TheFilterDatabaseLearnsTheAddressTheDriverAnswersWith) {
    struct Case {
        const char* name;
        const char* networkAddress;  // the registry's string, or none
        sim::MacAddress learned;
    };
    // The two addresses differ in the last byte, 0x10 against 0x77, so the second row passes only
    // if the registry string wins over the PROM, which holds kProm in both rows.
    const Case cases[] = {
        {"station PROM", nullptr, kProm},
        {"NetworkAddress", "02-00-00-00-00-77", {0x02, 0x00, 0x00, 0x00, 0x00, 0x77}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::CardDescription d;
        d.stationAddress = kProm;
        Testbed tb(d);
        sim::AdapterConfig config;
        if (c.networkAddress) config.setString("NetworkAddress", c.networkAddress);
        // Sampled before bringUp, so that the difference taken below covers loading as well as
        // Initialize.
        int before = tb.wrapper().handlerCalls();
        sim::MiniportBlock& block = bringUp(tb, config);
        ASSERT_TRUE(block.filterAddress.has_value());
        EXPECT_EQ(*block.filterAddress, c.learned);
        // Initialize and the one query; a protocol's requests are counted apart.
        EXPECT_EQ(tb.wrapper().handlerCalls() - before, 2);
        EXPECT_EQ(block.queryRequests, 0);
        EXPECT_TRUE(tb.wrapper().verifierFaults().empty());
        tb.wrapper().haltAdapter(block);
    }
}

TEST(BringUp, ASendOnceTheHaltHasBegunIsRefusedAndNeverReachesTheDriver) {
    Testbed tb;
    sim::MiniportBlock& block = bringUp(tb, {});
    sim::RecordingProtocol protocol;
    sim::ProtocolBinding& binding = tb.wrapper().bindProtocol(block, protocol, "late");
    std::vector<std::uint8_t> frame(60, 0x55);
    sim::NdisPacket packet = sim::NdisPacket::split(frame, {14});
    // The Halt handler stalls; a protocol's send comes due meanwhile.
    std::optional<NDIS_STATUS> status;
    sim::Machine& m = tb.machine();
    // Nothing runs the machine between this line and haltAdapter, so the event can come due only
    // if the halt itself lets a simulated millisecond pass.
    m.events().schedule(m.now() + sim::milliseconds(1), [&] { status = tb.wrapper().send(binding, packet.ndis()); });
    // Read after binding and just before the halt, so an unchanged serial afterwards means the
    // late send was not handed down.
    std::uint64_t handedDown = block.sendSerial;
    tb.wrapper().haltAdapter(block);
    // An empty status means the event never fired. This has to stop the test, because the next
    // line dereferences the optional.
    ASSERT_TRUE(status.has_value()) << "the halt took no time";
    EXPECT_EQ(*status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(block.sendSerial, handedDown);
    EXPECT_TRUE(tb.wrapper().verifierFaults().empty()) << ::testing::PrintToString(tb.wrapper().verifierFaults());
    tb.wrapper().unbindProtocol(binding);
}

// The wrapper counts how the driver completed each packet, kept records or not.
TEST(BringUp, CompletionsAreCountedBySuccessAndFailure) {
    Testbed tb;
    sim::MiniportBlock& block = bringUp(tb, {});
    block.keepRecords = false;
    sim::RecordingProtocol protocol;
    sim::ProtocolBinding& binding = tb.wrapper().bindProtocol(block, protocol, "p");
    // 1515 is one byte more than the largest Ethernet frame without its checksum, 14 header bytes
    // plus 1500 of payload; 60 is the smallest. One packet should therefore complete well and the
    // other fail.
    std::vector<std::uint8_t> frame(60, 0x55), tooLong(1515, 0x55);
    sim::NdisPacket good = sim::NdisPacket::split(frame, {14});
    sim::NdisPacket bad = sim::NdisPacket::split(tooLong, {14});
    sim::Machine& m = tb.machine();
    m.events().schedule(m.now() + sim::milliseconds(1), [&] {
        tb.wrapper().send(binding, good.ndis());
        tb.wrapper().send(binding, bad.ndis());
    });
    // Five milliseconds take in the event at one and leave four for the good frame to complete
    // before the counts are read.
    tb.wrapper().run(sim::milliseconds(5));
    EXPECT_EQ(block.counts.sentOk, 1u);
    EXPECT_EQ(block.counts.sentFailed, 1u);
    tb.wrapper().haltAdapter(block);
    tb.wrapper().unbindProtocol(binding);
}

}  // namespace
}  // namespace pcether::test
