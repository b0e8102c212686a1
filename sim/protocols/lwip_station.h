// An lwIP station bound above an adapter as a protocol. What it sends leaves
// as NDIS packets (the MAC header in a buffer of its own, the rest in a
// second), each kept until its send completes; what the adapter indicates
// (header and lookahead, with TransferData for the rest of a longer frame)
// becomes lwIP's input. It sets the adapter's packet filter to directed and
// broadcast frames and the multicast list to the groups lwIP joined.
//
// The calls into the wrapper go through a StationLink, so the glue can be
// run over a test double as well as over the wrapper.
//
// The driver is called only where NDIS would call it: from inside a receive
// indication to this station, or when none of the adapter's handlers runs.
// lwIP's timers fire on the machine's clock, which may be in the middle of a
// handler's port accesses; what the station would send then waits until the
// handler is done.
//
// A PC of the era spent time in its protocol stack: the station charges a
// configurable CPU cost per receive indication and per send by letting the
// machine's clock run on, as a stall does, so that the card's interrupts
// arrive meanwhile and frames keep landing in the ring.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/ndis/packets.h"
#include "sim/ndis/protocol.h"
#include "sim/protocols/ip_station.h"

namespace pcether::sim {

// The station's view of the adapter below it.
class StationLink {
public:
    virtual ~StationLink() = default;
    // Hands a packet to the adapter: NDIS_STATUS_PENDING if its completion
    // is to come through Protocol::sendComplete, else its final status.
    virtual NDIS_STATUS send(ProtocolBinding& binding, NdisPacket& packet) = 0;
    // During a receive indication: copies `length` bytes of the frame, from
    // `offset` bytes behind its MAC header, into the packet's buffers.
    virtual NDIS_STATUS transferData(ProtocolBinding& binding, NDIS_HANDLE receiveContext, UINT offset,
                                     UINT length, NdisPacket& packet, UINT& transferred) = 0;
    virtual NDIS_STATUS setInformation(ProtocolBinding& binding, NDIS_OID oid, std::span<const std::uint8_t> data) = 0;
    virtual NDIS_STATUS queryInformation(ProtocolBinding& binding, NDIS_OID oid, std::span<std::uint8_t> data,
                                         UINT& written) = 0;
};

struct StationConfig {
    std::string name = "station";
    IpConfig ip;
    // The station address; queried from the adapter (OID_802_3_CURRENT_ADDRESS) if unset.
    std::optional<MacAddress> mac;
    // CPU time of the stack above the driver.
    Nanoseconds receiveCost = 0;  // per receive indication
    Nanoseconds sendCost = 0;     // per packet sent
};

struct LinkResults {
    std::uint64_t indications = 0;
    std::uint64_t receiveCompletes = 0;
    std::uint64_t transfers = 0;          // TransferData calls
    std::uint64_t transferFailures = 0;   // refused or short; the frame was dropped
    std::uint64_t oversized = 0;          // indications of more than a frame can carry, dropped
    std::uint64_t sends = 0;              // packets handed to the adapter
    std::uint64_t sendsCompleted = 0;     // with NDIS_STATUS_SUCCESS
    std::uint64_t sendsFailed = 0;        // completed with another status
    std::uint64_t unknownCompletions = 0; // completions of packets not outstanding
    std::uint64_t requestFailures = 0;    // filter or multicast sets refused
    std::uint64_t deferredCalls = 0;      // sends and sets held while a handler ran
    Nanoseconds cpuTime = 0;              // charged to the machine
};

class LwipStation : public Protocol, public IpStation {
public:
    // The link belongs to the caller and outlives the station.
    LwipStation(Machine& machine, StationLink& link, const StationConfig& config);
    ~LwipStation() override;

    // Once bound above the adapter (the binding outlives the station): reads
    // the station address from the adapter if the configuration has none,
    // sets the packet filter, and starts lwIP on the interface. Throws if the
    // adapter does not give its address.
    void open(ProtocolBinding& binding);

    // Protocol
    void receive(ProtocolBinding& binding, NDIS_HANDLE receiveContext, std::span<const std::uint8_t> header,
                 std::span<const std::uint8_t> lookahead, UINT packetSize) override;
    void receiveComplete(ProtocolBinding& binding) override;
    void sendComplete(ProtocolBinding& binding, PNDIS_PACKET packet, NDIS_STATUS status) override;

    // Runs `call` once none of the adapter's handlers runs and no indication
    // is in progress, after the calls held before it: a request of the
    // station's own (query()) may be made from there.
    void whenIdle(std::function<void()> call);
    // An OID query of the adapter, from a whenIdle call.
    NDIS_STATUS query(NDIS_OID oid, std::span<std::uint8_t> data, UINT& written);

    const LinkResults& linkResults() const { return linkResults_; }
    std::size_t sendsOutstanding() const { return outstanding_.size(); }
    ULONG packetFilter() const { return filter_; }

protected:
    void transmit(std::vector<std::uint8_t>& frame) override;
    void multicastListChanged() override;

private:
    MacAddress stationAddress();
    void charge(Nanoseconds cost);
    void setFilter(ULONG filter);
    void applyMulticastList();
    // Whether the driver may be called now; `idle`: for a request, which
    // may not be made from inside an indication.
    bool adapterFree(bool idle = false) const;
    // Runs `call` (a call into the driver) now if the adapter is free, else
    // once it is, after the calls held before it.
    void whenFree(std::function<void()> call, bool idle = false);
    void runHeld();
    void sendFrame(const std::vector<std::uint8_t>& frame);
    // Moves a packet the adapter has given back to the spares; false if it is not outstanding.
    bool release(PNDIS_PACKET packet);

    StationLink& link_;
    ProtocolBinding* binding_ = nullptr;
    StationConfig config_;
    ULONG filter_ = 0;
    // Packets handed to the adapter and not yet completed, oldest first (as
    // they usually complete); completed ones are kept and sent from again,
    // moved between the lists without allocating.
    std::list<NdisPacket> outstanding_;
    std::list<NdisPacket> spare_;
    // The packet TransferData fills, kept for the next frame; null while in use.
    std::optional<NdisPacket> transferPacket_;
    LinkResults linkResults_;
    int linkCalls_ = 0;         // calls of this station into the driver in progress
    bool inIndication_ = false;  // inside receive(): the driver waits for us
    struct Held {
        std::function<void()> call;
        bool idle;
    };
    std::deque<Held> held_;
    EventQueue::EventId retryEvent_ = 0;
};

}  // namespace pcether::sim
