// A whole station for the reliability campaigns: a machine with one card on
// a segment with a peer, the driver loaded, and a recording protocol that is
// bound once Initialize has succeeded. Unlike the driver fixture it expects
// nothing of Initialize: a campaign may make it fail.
// With the NT image, as on NT, the adapter is added and initialized inside
// the image's DriverEntry, so both wait for Initialize().
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <vector>

#include "driver/handlers.h"
#include "nic/registers.h"
#include "sim/ndis/packets.h"
#include "sim/net/peer_station.h"
#include "sim/net/segment.h"
#include "sim/protocols/recording_protocol.h"
#include "tests/support/driver_fixture.h"
#include "tests/support/driver_state.h"
#include "tests/support/testbed.h"

namespace pcether::test::reliability {

constexpr sim::MacAddress kPeerAddress{0x02, 0x00, 0x00, 0x00, 0x00, 0x42};

class Station {
public:
    // With a Micro Channel slot the adapter is configured as a Micro Channel
    // one (BusType 3), and the slot's POS data say where the card is.
    explicit Station(std::uint64_t seed, sim::CardDescription d = {}, std::optional<sim::McaSlot> slot = std::nullopt,
                     Build build = Build::Host)
        : tb(d, seed), segment(tb.machine()), peer(segment, kPeerAddress), random(seed), slot_(slot) {
        tb.card().onTransmit = [this](const std::vector<std::uint8_t>& f) { wire.push_back(f); };
        peer.onReceive = [this](const sim::FrameBytes& f, bool) { heardByPeer.push_back(f); };
        if (build == Build::Image) {
            guest = std::make_unique<sim::guest::GuestDriver>(tb.wrapper(), NtImage());
            return;
        }
        EXPECT_EQ(tb.wrapper().loadDriver(DriverEntry), STATUS_SUCCESS);
        AddAdapter();
    }
    ~Station() {
        if (guest) Halt();  // the image goes before the wrapper
        tb.card().onTransmit = nullptr;
    }

    sim::Machine& machine() { return tb.machine(); }
    sim::Wrapper& wrapper() { return tb.wrapper(); }
    sim::Card& card() { return tb.card(); }
    bool running() const { return block && block->state == sim::MiniportBlock::State::Running; }
    // A field of the driver's adapter record, from whichever build runs.
    template <typename T>
    T Field(sim::guest::AdapterField field, T Adapter::*member) const {
        return AdapterValue(block->context, guest.get(), field, member);
    }
    // The image's first fault, if any; empty for the host build.
    std::string GuestFault() const { return guest ? guest->fault() : std::string(); }

    // Initialize through the wrapper; on success the card is plugged into
    // the segment and the protocol bound.
    NDIS_STATUS Initialize() {
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        auto initialize = [&] {
            if (!block) AddAdapter();
            status = wrapper().initializeAdapter(*block);
        };
        if (guest) {
            guest->onRegistered = initialize;
            wrapper().loadDriver(guest->entryRoutine());
            guest->onRegistered = nullptr;
        } else {
            initialize();
        }
        if (status == NDIS_STATUS_SUCCESS) {
            card().plug(card().chip().activeConnector(), &segment);
            binding = &wrapper().bindProtocol(*block, rx, "receiver");
            binding->packetFilter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST;
            block->filterAddress = card().description().stationAddress;
        }
        return status;
    }
    void Halt() {
        if (running()) wrapper().haltAdapter(*block);
    }

    std::size_t Below(std::size_t n) { return static_cast<std::size_t>(random() % n); }

    // A frame from the host to the peer, numbered so that it can be found on
    // the wire; handed down in two buffers.
    void Send(std::size_t length) {
        if (!running() || !binding) return;
        std::vector<std::uint8_t> f = TestFrame(length, static_cast<std::uint8_t>(hostSerial));
        std::copy(kPeerAddress.begin(), kPeerAddress.end(), f.begin());
        for (int i = 0; i < 4; ++i) f[14 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(hostSerial >> (8 * i));
        ++hostSerial;
        sentByHost.push_back(f);
        packets.push_back(sim::NdisPacket::split(sentByHost.back(), {14}));
        wrapper().send(*binding, packets.back().ndis());
    }
    // A frame from the peer to the card, numbered in bytes 14..17.
    std::vector<std::uint8_t> PeerFrame(std::size_t length) {
        std::vector<std::uint8_t> f = peer.frameTo(card().description().stationAddress, length,
                                                   static_cast<std::uint8_t>(peerSerial));
        for (int i = 0; i < 4; ++i) f[14 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(peerSerial >> (8 * i));
        sentByPeer[peerSerial++] = f;
        return f;
    }
    void Flood(std::size_t count, std::size_t length) {
        std::size_t first = flood.size();
        for (std::size_t i = 0; i < count; ++i) flood.push_back(PeerFrame(length));
        peer.flood(machine().now(), count, sim::PeerStation::kBackToBack,
                   [this, first](std::size_t i) { return flood[first + i]; });
    }
    // The host is late: the card cannot interrupt until Unmask.
    void Mask() { Out(NIC_IMR, IMR_MASKED); }
    void Unmask() {
        if (running()) Out(NIC_IMR, Field(sim::guest::AdapterField::InterruptMask, &Adapter::InterruptMask));
    }
    void Out(unsigned offset, std::uint8_t v) {
        machine().outByte(static_cast<std::uint16_t>(card().description().ioBase + offset), v);
    }
    std::uint8_t In(unsigned offset) {
        return machine().inByte(static_cast<std::uint16_t>(card().description().ioBase + offset));
    }

    // How often each packet handed down was completed, by the driver or by
    // the wrapper after a reset or halt.
    std::map<PNDIS_PACKET, int> CompletionsPerPacket() const {
        std::map<PNDIS_PACKET, int> n;
        for (const auto& p : packets) n[p.ndis()] = 0;
        for (const auto& c : rx.sendCompletions) ++n[c.packet];
        return n;
    }

    // Frames that reached the protocol whole and as the peer sent them.
    std::size_t IntactIndications() const {
        std::size_t n = 0;
        for (const auto& f : rx.frames) {
            if (f.bytes.size() < 18) continue;
            std::uint32_t serial = static_cast<std::uint32_t>(f.bytes[14]) | f.bytes[15] << 8 | f.bytes[16] << 16 |
                                   static_cast<std::uint32_t>(f.bytes[17]) << 24;
            auto it = sentByPeer.find(serial);
            n += f.complete && it != sentByPeer.end() && it->second == f.bytes;
        }
        return n;
    }

    Testbed tb;
    std::unique_ptr<sim::guest::GuestDriver> guest;  // the NT image, when it runs
    sim::Segment segment;
    sim::PeerStation peer;
    sim::RecordingProtocol rx;
    sim::MiniportBlock* block = nullptr;
    sim::ProtocolBinding* binding = nullptr;
    std::mt19937_64 random;  // the scenario's own choices; the machine has its own source

    std::deque<sim::NdisPacket> packets;
    std::vector<std::vector<std::uint8_t>> sentByHost;
    std::map<std::uint32_t, std::vector<std::uint8_t>> sentByPeer;
    std::vector<std::vector<std::uint8_t>> wire;
    std::vector<sim::FrameBytes> heardByPeer;

private:
    void AddAdapter() {
        const sim::CardDescription& d = card().description();
        sim::AdapterConfig config;
        config.name = "Pcether1";
        config.setDword("IoBaseAddress", d.ioBase).setDword("InterruptNumber", static_cast<std::uint32_t>(d.irq));
        if (slot_) config.setDword("BusType", 3);
        block = &tb.wrapper().addAdapter(config, slot_);
    }

    std::optional<sim::McaSlot> slot_;
    std::uint32_t hostSerial = 0x10000000;
    std::uint32_t peerSerial = 1;
    std::deque<std::vector<std::uint8_t>> flood;
};

}  // namespace pcether::test::reliability
