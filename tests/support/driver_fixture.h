// A card brought up the way NDIS brings it up: both its connectors plugged
// into one segment with a recorder on it, the driver loaded, the adapter
// initialized through the wrapper from its registry parameters, and a
// protocol bound above it that sends packets and keeps their completions.
// What initialization itself put on the cable (media selection's loopback
// frames) is cleared from the records.
// Tests drive the driver through the wrapper (send, reset, run) and may look
// at the driver's own record.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "driver/adapter.h"
#include "sim/ndis/packets.h"
#include "sim/ndis/protocol.h"
#include "sim/net/recorder.h"
#include "sim/net/segment.h"
#include "tests/support/testbed.h"

namespace pcether::test {

// A protocol that keeps every send completion it is given.
class RecordingProtocol : public sim::Protocol {
public:
    struct Completion {
        PNDIS_PACKET packet = nullptr;
        NDIS_STATUS status = NDIS_STATUS_SUCCESS;
        sim::Nanoseconds time = 0;
    };
    explicit RecordingProtocol(sim::Machine& machine) : machine_(machine) {}

    void sendComplete(sim::ProtocolBinding& binding, PNDIS_PACKET packet, NDIS_STATUS status) override;

    std::vector<Completion> completions;
    // Called after each completion has been recorded.
    std::function<void(PNDIS_PACKET, NDIS_STATUS)> onSendComplete;

    std::size_t completionsOf(PNDIS_PACKET packet) const;
    // The status of the packet's only completion; fails the test otherwise.
    NDIS_STATUS statusOf(PNDIS_PACKET packet) const;

private:
    sim::Machine& machine_;
};

// A frame as it left the card, FCS included.
struct WireFrame {
    std::vector<std::uint8_t> bytes;
    sim::Nanoseconds time = 0;  // when its last bit left
};

class DriverFixture {
public:
    explicit DriverFixture(sim::CardDescription card = {}, std::uint64_t seed = 1);
    ~DriverFixture();
    DriverFixture(const DriverFixture&) = delete;
    DriverFixture& operator=(const DriverFixture&) = delete;

    // False if Initialize failed (the test has then been failed already).
    bool up() const { return up_; }

    Testbed& testbed() { return tb_; }
    sim::Machine& machine() { return tb_.machine(); }
    sim::Wrapper& wrapper() { return tb_.wrapper(); }
    sim::Card& card() { return tb_.card(); }
    const sim::ControllerRegisters& regs() { return tb_.card().controller().registers(); }
    sim::MiniportBlock& block() { return *block_; }
    // The driver's record for the card.
    Adapter& adapter() { return *static_cast<Adapter*>(block_->context); }
    RecordingProtocol& protocol() { return protocol_; }
    sim::Segment& segment() { return *segment_; }
    // Every frame that passed on the segment, the card's and other stations'.
    sim::Recorder& recorder() { return *recorder_; }
    sim::ProtocolBinding& binding() { return *binding_; }

    // Hands the packet down through the binding.
    NDIS_STATUS send(const sim::NdisPacket& packet);
    NDIS_STATUS reset() { return wrapper().resetAdapter(*block_); }
    void run(sim::Nanoseconds duration) { wrapper().run(duration); }
    // Lets time pass until the transmitter is idle with nothing queued or in
    // the transmit area, at most `limit`. False if it is not idle by then.
    bool runUntilIdle(sim::Nanoseconds limit = sim::milliseconds(200));
    // Halts the adapter (the destructor does it otherwise).
    void halt();

    // Frames that left the card on its cable, in order.
    std::vector<WireFrame> frames;

    // Every packet handed down was completed, and neither the wrapper's
    // verifier nor its memory accounting saw a fault.
    void expectClean();

private:
    Testbed tb_;
    std::unique_ptr<sim::Segment> segment_;
    std::unique_ptr<sim::Recorder> recorder_;
    RecordingProtocol protocol_;
    sim::MiniportBlock* block_ = nullptr;
    sim::ProtocolBinding* binding_ = nullptr;
    bool up_ = false;
};

// A test frame of `length` bytes: to a station that is not on the segment,
// from `source`, with the length in the type field and bytes from `tag` on.
std::vector<std::uint8_t> TestFrame(std::size_t length, std::uint8_t tag,
                                    const sim::MacAddress& source = sim::CardDescription{}.stationAddress);
// The frame with its pad (to 60 bytes, 0x20 each, as the driver pads) and a
// valid FCS: what must appear on the wire.
std::vector<std::uint8_t> OnTheWire(std::span<const std::uint8_t> frame);
// Whether the last four bytes are the FCS of the others.
bool FcsValid(std::span<const std::uint8_t> frameWithFcs);

}  // namespace pcether::test
