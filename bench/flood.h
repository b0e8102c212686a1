// A saturated segment for the benchmarks and the trace-identity test: one
// card brought up through the wrapper, a peer station flooding it back to
// back, and above the driver a protocol that takes every frame (TransferData
// of the rest) and keeps the driver's send queue full. No CPU time is charged
// for the protocol's work: what the run measures is the driver and the bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/adapter.h"
#include "driver/handlers.h"
#include "sim/card/card.h"
#include "sim/guest/guest_driver.h"
#include "sim/ndis/packets.h"
#include "sim/ndis/protocol.h"
#include "sim/ndis/wrapper.h"
#include "sim/net/ethernet.h"
#include "sim/net/peer_station.h"
#include "sim/net/segment.h"

namespace pcether::bench {

// Time on the wire of a frame of `bytes` (FCS included): preamble and SFD,
// the frame, and the interframe gap, at 10 Mbit/s.
constexpr sim::Nanoseconds wireTime(std::size_t bytes) { return (8 + bytes) * 800 + 9600; }

// Takes every frame indicated to it (the rest through TransferData, into one
// packet kept for the purpose) and sends from a pool of packets, handing
// each one down again as soon as it is completed.
class FloodProtocol : public sim::Protocol {
public:
    void receive(sim::ProtocolBinding& binding, NDIS_HANDLE receiveContext, std::span<const std::uint8_t> header,
                 std::span<const std::uint8_t> lookahead, UINT packetSize) override {
        (void)header;
        ++received;
        receivedBytes += 14 + packetSize;
        auto offset = static_cast<UINT>(lookahead.size());
        if (packetSize <= offset) return;
        UINT wanted = packetSize - offset;
        if (!rest_ || rest_->totalLength() < wanted) rest_ = std::make_unique<sim::NdisPacket>(sim::NdisPacket::ofSizes({wanted}));
        UINT transferred = 0;
        NDIS_STATUS s = binding.block->wrapper->transferData(binding, receiveContext, offset, wanted, rest_->ndis(),
                                                               &transferred);
        if (s != NDIS_STATUS_SUCCESS || transferred != wanted) ++transferFailures;
    }
    void receiveComplete(sim::ProtocolBinding&) override { ++receiveCompletes; }
    void sendComplete(sim::ProtocolBinding& binding, PNDIS_PACKET packet, NDIS_STATUS status) override {
        ++sendCompletions;
        if (status != NDIS_STATUS_SUCCESS) ++sendFailures;
        free_.push_back(packet);
        pump(binding);
    }

    // Starts sending `frame` (no FCS) from `depth` packets.
    void startSending(sim::ProtocolBinding& binding, const std::vector<std::uint8_t>& frame, std::size_t depth) {
        for (std::size_t i = 0; i < depth; ++i) {
            pool_.push_back(std::make_unique<sim::NdisPacket>(sim::NdisPacket::split(frame, {})));
            free_.push_back(pool_.back()->ndis());
        }
        sending_ = true;
        pump(binding);
    }
    void stopSending() { sending_ = false; }

    std::size_t received = 0;
    std::uint64_t receivedBytes = 0;
    std::size_t receiveCompletes = 0;
    std::size_t transferFailures = 0;
    std::size_t sendCompletions = 0;
    std::size_t sendFailures = 0;

private:
    // Sends from the free list; a completion inside a send only refills it.
    // A driver slower than the wire completes each packet before the card
    // needs the next, so the list never runs dry: after a millisecond the
    // rest is left to an event, and the run can end.
    void pump(sim::ProtocolBinding& binding) {
        if (pumping_) return;
        pumping_ = true;
        sim::Machine& machine = binding.block->wrapper->machine();
        const sim::Nanoseconds began = machine.now();
        while (sending_ && !free_.empty()) {
            if (machine.now() - began > sim::milliseconds(1)) {
                machine.events().schedule(machine.now(), [this, &binding] { pump(binding); });
                break;
            }
            PNDIS_PACKET p = free_.back();
            free_.pop_back();
            binding.block->wrapper->send(binding, p);
        }
        pumping_ = false;
    }

    std::unique_ptr<sim::NdisPacket> rest_;
    std::vector<std::unique_ptr<sim::NdisPacket>> pool_;
    std::vector<PNDIS_PACKET> free_;
    bool sending_ = false;
    bool pumping_ = false;
};

struct FloodOptions {
    std::size_t frameBytes = 64;    // with FCS
    bool receive = true;            // the peer floods the card
    bool send = false;              // the protocol keeps the driver sending
    std::size_t sendDepth = 4;      // packets the protocol keeps handed down
    std::uint64_t seed = 1;
    bool traceInitialization = false;
    // Frame `i` of the peer's flood, when set (otherwise all frameBytes long).
    std::function<std::size_t(std::size_t index)> peerFrameBytes;
    // The NT image to run on the emulated i386 instead of the host build,
    // and, with a clock rate, its instructions charged in virtual time.
    std::string driverImage;
    double chargeMegahertz = 0;
    double chargeClocksPerInstruction = 2;
    // The bus's access times: slower ones make the host build, too, fall
    // behind the wire.
    sim::BusTiming timing;
};

// A frame the card did not take for want of the driver: missed (a full ring,
// counted in CNTR2) or unseen (the controller stopped to recover from one).
inline bool notTaken(const sim::FrameRecord& r) {
    return r.fate == sim::FrameFate::Missed || r.fate == sim::FrameFate::Unseen;
}

// Runs `duration` of a flood in 1 ms slices and returns the frames the card
// did not take. After each slice, `afterSlice` runs, and what a long flood would
// pile up is forgotten: the card's record of the frames it received and the
// wrapper's of the packets completed (those it still needs, the packets
// outstanding, it keeps).
template <typename AfterSlice>
std::size_t runInSlices(sim::Wrapper& wrapper, sim::Card& card, sim::MiniportBlock& block, sim::Nanoseconds duration,
                        AfterSlice&& afterSlice) {
    constexpr sim::Nanoseconds kSlice = sim::milliseconds(1);
    std::size_t missed = 0;
    for (sim::Nanoseconds done = 0; done < duration; done += kSlice) {
        card.controller().clearFrameRecord();
        wrapper.run(kSlice);
        for (const sim::FrameRecord& r : card.controller().frameRecord()) missed += notTaken(r);
        card.controller().clearFrameRecord();
        block.sends.forgetCompleted();
        afterSlice();
    }
    return missed;
}

// Loads the driver, brings `card` up as adapter Pcether1 and plugs its
// connector in use into `segment`; null if Initialize failed. With `guest`,
// the image's DriverEntry runs and Initialize inside its registration, as on NT.
inline sim::MiniportBlock* bringUp(sim::Wrapper& wrapper, sim::Card& card, sim::Segment& segment,
                                   sim::guest::GuestDriver* guest = nullptr) {
    const sim::CardDescription& d = card.description();
    sim::MiniportBlock* block = nullptr;
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    auto initialize = [&] {
        sim::AdapterConfig config;
        config.name = "Pcether1";
        config.setDword("IoBaseAddress", d.ioBase).setDword("InterruptNumber", static_cast<std::uint32_t>(d.irq));
        block = &wrapper.addAdapter(config);
        status = wrapper.initializeAdapter(*block);
    };
    if (guest) {
        guest->onRegistered = initialize;
        wrapper.loadDriver(guest->entryRoutine());
        guest->onRegistered = nullptr;
    } else {
        wrapper.loadDriver(DriverEntry);
        initialize();
    }
    if (status != NDIS_STATUS_SUCCESS) return nullptr;
    card.plug(card.chip().activeConnector(), &segment);
    return block;
}

class Flood {
public:
    static constexpr sim::MacAddress kPeer{0x02, 0x00, 0x00, 0x00, 0x00, 0x42};
    static constexpr sim::MacAddress kElsewhere{0x02, 0x00, 0x00, 0x00, 0x00, 0x77};

    explicit Flood(FloodOptions o)
        : options(std::move(o)), machine(options.seed, options.timing), card(machine, d), wrapper(machine), bind(wrapper) {
        machine.trace().enable(options.traceInitialization);
        if (!options.driverImage.empty()) {
            guest = std::make_unique<sim::guest::GuestDriver>(wrapper, options.driverImage);
            if (options.chargeMegahertz > 0)
                guest->chargeProcessor(options.chargeMegahertz, options.chargeClocksPerInstruction);
        }
        block = bringUp(wrapper, card, segment, guest.get());
        ok = block != nullptr;
        if (!ok) return;
        binding = &wrapper.bindProtocol(*block, protocol, "flood");
        binding->packetFilter = NDIS_PACKET_TYPE_DIRECTED;
        block->filterAddress = d.stationAddress;
        // The protocol counts what the run needs.
        block->keepRecords = false;
        peer.keepOutcomes = false;
        sink.keepOutcomes = false;
    }
    ~Flood() { halt(); }
    void halt() {
        if (!ok) return;
        protocol.stopSending();
        wrapper.haltAdapter(*block);
        ok = false;
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;

    // Starts the traffic: `frames` frames from the peer (if receiving), and
    // the send pump (if sending), which runs until stop().
    void start(std::size_t frames) {
        if (options.receive) {
            auto lengthOf = options.peerFrameBytes;
            std::size_t fixed = options.frameBytes;
            sim::MacAddress to = d.stationAddress;
            sim::PeerStation* p = &peer;
            if (lengthOf) {
                peer.flood(machine.now(), frames, sim::PeerStation::kBackToBack, [=](std::size_t i) {
                    return p->frameTo(to, lengthOf(i) - 4, static_cast<std::uint8_t>(i));
                });
            } else {
                // One frame, its FCS worked out once and its bytes shared.
                peer.flood(machine.now(), frames, sim::PeerStation::kBackToBack, peer.frameTo(to, fixed - 4));
            }
        }
        if (options.send) {
            std::vector<std::uint8_t> frame = sink.frameTo(kElsewhere, options.frameBytes - 4);
            for (std::size_t i = 0; i < 6; ++i) frame[6 + i] = d.stationAddress[i];
            protocol.startSending(*binding, frame, options.sendDepth);
        }
    }
    void stop() { protocol.stopSending(); }
    void run(sim::Nanoseconds duration) {
        wrapper.run(duration);
        // Packets completed are remembered until sent again; the pool's few
        // stay few, but a long run forgets them all the same.
        block->sends.forgetCompleted();
    }
    // The host build's adapter record (not the image's: that lies in guest memory).
    const Adapter& adapter() const { return *static_cast<const Adapter*>(block->context); }

    FloodOptions options;
    sim::Machine machine;
    sim::CardDescription d;
    sim::Card card;
    sim::Wrapper wrapper;
    sim::Wrapper::Binding bind;
    std::unique_ptr<sim::guest::GuestDriver> guest;  // halted before it goes
    sim::Segment segment{machine};
    sim::PeerStation peer{segment, kPeer};
    sim::PeerStation sink{segment, kElsewhere};  // the station the card sends to
    FloodProtocol protocol;
    sim::MiniportBlock* block = nullptr;
    sim::ProtocolBinding* binding = nullptr;
    bool ok = false;
};

}  // namespace pcether::bench
