/*
 * Brings one simulated card up under the NDIS wrapper and records what leaves it and what
 * completes. The constructor works in a fixed order: cable and transmit hook, DriverEntry,
 * adapter, initialization, and last the binding through which send() passes packets down.
 * Completions return through RecordingProtocol and transmitted frames through the card's hook,
 * both stamped from the same machine's clock so their times can be compared. The free functions
 * build test frames and the bytes expected on the wire.
 */
#include "tests/support/driver_fixture.h"

#include <gtest/gtest.h>

#include "driver/handlers.h"
#include "sim/card/crc32.h"

namespace pcether::test {

void RecordingProtocol::sendComplete(sim::ProtocolBinding& binding, PNDIS_PACKET packet, NDIS_STATUS status) {
    (void)binding;
    // Recorded before the callback runs, so a callback that counts completions already sees this
    // one.
    completions.push_back({packet, status, machine_.now()});
    if (onSendComplete) onSendComplete(packet, status);
}

std::size_t RecordingProtocol::completionsOf(PNDIS_PACKET packet) const {
    std::size_t n = 0;
    for (const Completion& c : completions) n += c.packet == packet ? 1 : 0;
    return n;
}

NDIS_STATUS RecordingProtocol::statusOf(PNDIS_PACKET packet) const {
    // A non-fatal check, so the function still returns: the first status if there are duplicates,
    // NDIS_STATUS_PENDING if there is no completion.
    EXPECT_EQ(completionsOf(packet), 1u);
    for (const Completion& c : completions) {
        if (c.packet == packet) return c.status;
    }
    return NDIS_STATUS_PENDING;
}

DriverFixture::DriverFixture(sim::CardDescription card, std::uint64_t seed)
    : tb_(card, seed),
      segment_(std::make_unique<sim::Segment>(tb_.machine())),
      recorder_(std::make_unique<sim::Recorder>(*segment_)),
      protocol_(tb_.machine()) {
    tb_.card().plug(sim::Connector::A, segment_.get());
    tb_.card().plug(sim::Connector::B, segment_.get());
    tb_.card().onTransmit = [this](const std::vector<std::uint8_t>& frame) {
        frames.push_back({frame, machine().now()});
    };
    EXPECT_EQ(wrapper().loadDriver(DriverEntry), STATUS_SUCCESS);
    sim::AdapterConfig config;
    config.name = "Pcether1";
    config.setDword("IoBaseAddress", card.ioBase).setDword("InterruptNumber", static_cast<std::uint32_t>(card.irq));
    block_ = &wrapper().addAdapter(config);
    NDIS_STATUS status = wrapper().initializeAdapter(*block_);
    EXPECT_EQ(status, NDIS_STATUS_SUCCESS) << "the card did not come up";
    up_ = status == NDIS_STATUS_SUCCESS;
    frames.clear();
    recorder_->clear();
    binding_ = &wrapper().bindProtocol(*block_, protocol_, "Recorder");
}

DriverFixture::~DriverFixture() {
    // Detached before the halt, so a frame sent while halting is not added to frames.
    tb_.card().onTransmit = nullptr;
    if (block_->state == sim::MiniportBlock::State::Running) wrapper().haltAdapter(*block_);
}

NDIS_STATUS DriverFixture::send(const sim::NdisPacket& packet) { return wrapper().send(*binding_, packet.ndis()); }

bool DriverFixture::runUntilIdle(sim::Nanoseconds limit) {
    sim::Nanoseconds end = machine().now() + limit;
    constexpr sim::Nanoseconds kStep = sim::microseconds(100);
    for (;;) {
        const Adapter& a = adapter();
        if (a.ActiveTxPage == -1 && a.SendQueueHead == nullptr && !card().controller().transmitting()) return true;
        // Tested after the idle check, so a limit of 0 still reports an idle transmitter. Time
        // moves in 100 us steps: with a limit of 250 us the last look is at 300 us.
        if (machine().now() >= end) return false;
        run(kStep);
    }
}

void DriverFixture::halt() {
    if (block_->state == sim::MiniportBlock::State::Running) wrapper().haltAdapter(*block_);
}

void DriverFixture::expectClean() {
    EXPECT_EQ(wrapper().checkSendsCompleted(), 0);
    EXPECT_TRUE(wrapper().verifierFaults().empty()) << ::testing::PrintToString(wrapper().verifierFaults());
    EXPECT_TRUE(wrapper().memoryFaults().empty()) << ::testing::PrintToString(wrapper().memoryFaults());
}

// The length field holds the whole frame's length, high byte first: 300 gives 0x01, 0x2C. Payload
// bytes wrap modulo 256; with tag 1, byte 14 is 1 + 98 = 99.
std::vector<std::uint8_t> TestFrame(std::size_t length, std::uint8_t tag, const sim::MacAddress& source) {
    static constexpr sim::MacAddress kElsewhere{0x02, 0x00, 0x00, 0x00, 0xEE, 0x01};
    std::vector<std::uint8_t> frame(length);
    for (std::size_t i = 0; i < length; ++i) {
        if (i < 6) frame[i] = kElsewhere[i];
        else if (i < 12) frame[i] = source[i - 6];
        else if (i == 12) frame[i] = static_cast<std::uint8_t>(length >> 8);
        else if (i == 13) frame[i] = static_cast<std::uint8_t>(length);
        else frame[i] = static_cast<std::uint8_t>(tag + i * 7);
    }
    return frame;
}

std::vector<std::uint8_t> OnTheWire(std::span<const std::uint8_t> frame) {
    std::vector<std::uint8_t> out(frame.begin(), frame.end());
    if (out.size() < 60) out.resize(60, 0x20);
    // Computed after padding, so the FCS covers the pad, and appended low byte first: 14 bytes
    // become 60, then 64.
    std::uint32_t fcs = sim::frameCheckSequence(out.data(), out.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(fcs >> (8 * i)));
    return out;
}

bool FcsValid(std::span<const std::uint8_t> frame) {
    // Keeps the unsigned subtraction below from wrapping.
    if (frame.size() < 4) return false;
    std::size_t n = frame.size() - 4;
    std::uint32_t fcs = sim::frameCheckSequence(frame.data(), n);
    for (int i = 0; i < 4; ++i) {
        if (frame[n + static_cast<std::size_t>(i)] != static_cast<std::uint8_t>(fcs >> (8 * i))) return false;
    }
    return true;
}

}  // namespace pcether::test
