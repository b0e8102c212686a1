// An interrupt taken while CardReset runs leaves a deferred handler queued
// that runs after the restart, with the card unmasked. Its receive pass
// selects page 1 to read CURR, where IMR's offset is MAR7: an interrupt in
// that window must not reach the card before page 0 is selected again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string_view>

#include "sim/card/crc32.h"
#include "sim/net/peer_station.h"
#include "tests/receive/receive_fixture.h"
#include "tests/support/driver_fixture.h"

namespace pcether::test {
namespace {

using ::testing::ElementsAreArray;

constexpr std::uint8_t kMar7 = 0x02;

std::vector<std::uint8_t> WithFcs(std::vector<std::uint8_t> frame) {
    std::uint32_t fcs = sim::frameCheckSequence(frame.data(), frame.size());
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(fcs >> (8 * i)));
    return frame;
}

std::vector<std::uint8_t> FrameToTheCard(std::size_t length, std::uint8_t tag) {
    const sim::MacAddress& station = sim::CardDescription{}.stationAddress;
    std::vector<std::uint8_t> f = TestFrame(length, tag);
    std::copy(station.begin(), station.end(), f.begin());
    return f;
}

struct RaceOutcome {
    std::uint8_t firstIsrRead = 0;  // the queued handler's first read of ISR
    std::uint8_t imrThen = 0;       // IMR as that handler began
    std::vector<Access> fromPageOne;  // the accesses from its first CR = 0x62 on
    std::uint8_t mar7 = 0;
    std::uint8_t imr = 0;
    std::size_t indicated = 0;
};

// The order of events: a peer's frame is arriving when CardReset stops the
// controller, so the stop lets it finish; it is stored, and the interrupt it
// raises (IMR still 0x1B) queues the deferred handler. The restart unmasks
// the card. Just before that handler's first ISR read a frame with a CRC
// error arrives (RXE only, which does not interrupt); the handler reads the
// tallies and starts a receive pass, and as that pass selects page 1 a frame
// for the card arrives, whose PRX interrupts at once.
RaceOutcome ResetThenRaceTheCurrRead() {
    DriverFixture f;
    Adapter& a = f.adapter();
    a.MulticastHash[7] = kMar7;  // loaded into MAR7 by the restart
    sim::PeerStation peer(f.segment(), sim::MacAddress{0x02, 0x00, 0x00, 0x00, 0x00, 0x77});
    sim::Machine& m = f.machine();
    const std::uint16_t base = f.card().description().ioBase;

    RaceOutcome out;
    std::optional<sim::Nanoseconds> handlerStart, pageOneAt;
    bool countersRead = false;
    f.wrapper().onHandlerPortAccess = [&](sim::MiniportBlock&, const char* handler, std::uint16_t port) {
        if (!handlerStart && std::string_view(handler) == "HandleInterrupt") {
            handlerStart = m.now();
            out.imrThen = f.regs().imr;
            std::vector<std::uint8_t> bad = WithFcs(FrameToTheCard(60, 1));
            bad.back() ^= 0x01;
            f.card().receiveFromWire(bad);
            return;
        }
        if (!handlerStart || pageOneAt) return;
        if (port == base + 0x0F) countersRead = true;  // CNTR2, the last tally
        if (countersRead && port == base + 0x00) {
            // The frame arrives during the page-1 select.
            pageOneAt = m.now();
            m.events().schedule(m.now() + 1, [&f] { f.card().receiveFromWire(WithFcs(FrameToTheCard(60, 2))); });
        }
    };

    peer.sendAt(m.now(), FrameToTheCard(1514, 3));
    m.advance(sim::microseconds(300));
    f.testbed().startTrace();
    EXPECT_EQ(f.reset(), NDIS_STATUS_SUCCESS);
    f.run(sim::milliseconds(1));
    f.wrapper().onHandlerPortAccess = nullptr;

    EXPECT_TRUE(handlerStart.has_value()) << "no deferred handler ran after the reset";
    EXPECT_TRUE(pageOneAt.has_value());
    std::vector<Access> accesses = f.testbed().cardAccesses();
    const auto& records = f.testbed().records();
    std::size_t k = 0;  // the index of each card access among the trace records
    bool started = false;
    for (const sim::TraceRecord& r : records) {
        if (r.port < base || r.port >= base + 0x20) continue;
        if (r.kind != sim::TraceKind::Read && r.kind != sim::TraceKind::Write) continue;
        if (handlerStart && r.time == *handlerStart && r.kind == sim::TraceKind::Read && r.port == base + 0x07)
            out.firstIsrRead = static_cast<std::uint8_t>(r.value);
        if (pageOneAt && r.time == *pageOneAt) started = true;
        if (started && out.fromPageOne.size() < 4) out.fromPageOne.push_back(accesses.at(k));
        ++k;
    }
    out.mar7 = f.regs().mar[7];
    out.imr = f.regs().imr;
    out.indicated = f.block().indications.size();
    return out;
}

TEST(ResetRaceTest, AnInterruptDuringTheCurrReadOfAHandlerQueuedInResetWaitsForPageZero) {
    RaceOutcome r = ResetThenRaceTheCurrRead();
    EXPECT_EQ(r.imrThen, 0x1B) << "the queued handler runs with the card unmasked";
    EXPECT_EQ(r.firstIsrRead, 0x04) << "its first ISR read shows only RXE";
    // The masking write of the interrupt lands on page 0, after CURR is read.
    EXPECT_THAT(r.fromPageOne, ElementsAreArray({W(0x00, 0x62), R(0x07, 0x4E), W(0x00, 0x22), W(0x0F, 0x00)}));
    EXPECT_EQ(r.mar7, kMar7);
    EXPECT_EQ(r.imr, 0x1B);
    // The frame in the race; the one the stop let finish went with the ring
    // the restart emptied.
    EXPECT_EQ(r.indicated, 1u);
}

// What the hold-off costs: two synchronized CURR reads a pass (the first, and
// the one that finds the ring empty), however many frames the pass takes.
class CurrReadCostTest : public receive::ReceiveFixture {};

TEST_F(CurrReadCostTest, APassSynchronizesTwiceWhateverItTakes) {
    for (int frames : {1, 5}) {
        SCOPED_TRACE(frames);
        for (int i = 0; i < frames; ++i) Arrive(receive::MakeFrame(60, static_cast<std::uint8_t>(i)));
        const int before = tb.wrapper().synchronizeCalls();
        EXPECT_TRUE(ProcessReceive(&a));
        EXPECT_EQ(tb.wrapper().synchronizeCalls() - before, 2);
    }
}

}  // namespace
}  // namespace pcether::test
