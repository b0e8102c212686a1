#include "sim/protocols/lwip_station.h"

#include <cassert>
#include <stdexcept>

#include "sim/protocols/lwip_stack.h"

namespace pcether::sim {
namespace {

constexpr std::size_t kMacHeaderSize = 14;

}  // namespace

LwipStation::LwipStation(Machine& machine, StationLink& link, const StationConfig& config)
    : IpStation(machine, config.name, config.ip), link_(link), config_(config) {}

MacAddress LwipStation::stationAddress() {
    if (config_.mac) return *config_.mac;
    MacAddress mac{};
    UINT written = 0;
    NDIS_STATUS status = link_.queryInformation(*binding_, OID_802_3_CURRENT_ADDRESS, mac, written);
    if (status != NDIS_STATUS_SUCCESS || written != mac.size())
        throw std::runtime_error(config_.name + ": the adapter did not give its station address");
    return mac;
}

void LwipStation::open(ProtocolBinding& binding) {
    if (binding_) throw std::logic_error(config_.name + ": opened twice");
    binding_ = &binding;
    MacAddress mac = stationAddress();
    setFilter(NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST);
    start(mac);
}

LwipStation::~LwipStation() = default;

void LwipStation::charge(Nanoseconds cost) {
    if (cost == 0) return;
    // Never while lwIP runs: the clock running on may call into it again.
    assert(!LwipStack::instance().inside());
    linkResults_.cpuTime += cost;
    machine().advance(cost);
}

void LwipStation::setFilter(ULONG filter) {
    ULONG value = filter;
    auto bytes = std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&value), sizeof value);
    if (link_.setInformation(*binding_, OID_GEN_CURRENT_PACKET_FILTER, bytes) == NDIS_STATUS_SUCCESS)
        filter_ = filter;
    else
        ++linkResults_.requestFailures;
}

void LwipStation::multicastListChanged() {
    std::vector<std::uint8_t> list;
    for (const MacAddress& mac : multicastList()) list.insert(list.end(), mac.begin(), mac.end());
    ULONG filter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST;
    if (!list.empty()) {
        // More groups than the adapter can filter: take every multicast
        // frame and let lwIP drop those of groups it has not joined.
        if (link_.setInformation(*binding_, OID_802_3_MULTICAST_LIST, list) == NDIS_STATUS_SUCCESS) {
            filter |= NDIS_PACKET_TYPE_MULTICAST;
        } else {
            ++linkResults_.requestFailures;
            filter |= NDIS_PACKET_TYPE_ALL_MULTICAST;
        }
    }
    if (filter != filter_) setFilter(filter);
}

void LwipStation::receive(ProtocolBinding&, NDIS_HANDLE receiveContext, std::span<const std::uint8_t> header,
                          std::span<const std::uint8_t> lookahead, UINT packetSize) {
    ++linkResults_.indications;
    if (!started() || header.size() != kMacHeaderSize) return;
    if (lookahead.size() > packetSize) lookahead = lookahead.first(packetSize);
    std::vector<std::uint8_t> frame(header.begin(), header.end());
    frame.insert(frame.end(), lookahead.begin(), lookahead.end());
    if (lookahead.size() < packetSize) {
        // The rest of the frame is still on the card.
        auto offset = static_cast<UINT>(lookahead.size());
        UINT rest = packetSize - offset;
        NdisPacket into = NdisPacket::ofSizes({rest});
        UINT transferred = 0;
        ++linkResults_.transfers;
        NDIS_STATUS status = link_.transferData(*binding_, receiveContext, offset, rest, into, transferred);
        if (status != NDIS_STATUS_SUCCESS || transferred != rest) {
            ++linkResults_.transferFailures;
            return;
        }
        std::vector<std::uint8_t> bytes = into.bytes();
        frame.insert(frame.end(), bytes.begin(), bytes.end());
    }
    charge(config_.receiveCost);
    input(frame);
}

void LwipStation::receiveComplete(ProtocolBinding&) { ++linkResults_.receiveCompletes; }

void LwipStation::transmit(std::vector<std::uint8_t> frame) {
    charge(config_.sendCost);
    // The MAC header in a buffer of its own, as a transport builds it.
    NdisPacket built = frame.size() > kMacHeaderSize ? NdisPacket::split(frame, {kMacHeaderSize})
                                                     : NdisPacket::split(frame, std::span<const std::size_t>{});
    PNDIS_PACKET key = built.ndis();
    NdisPacket& packet = outstanding_.emplace(key, std::move(built)).first->second;
    ++linkResults_.sends;
    NDIS_STATUS status = link_.send(*binding_, packet);
    if (status == NDIS_STATUS_PENDING) return;
    // Completed at once; if the wrapper also called sendComplete the packet
    // is gone already.
    if (outstanding_.erase(key)) ++(status == NDIS_STATUS_SUCCESS ? linkResults_.sendsCompleted : linkResults_.sendsFailed);
}

void LwipStation::sendComplete(ProtocolBinding&, PNDIS_PACKET packet, NDIS_STATUS status) {
    if (!outstanding_.erase(packet)) {
        ++linkResults_.unknownCompletions;
        return;
    }
    ++(status == NDIS_STATUS_SUCCESS ? linkResults_.sendsCompleted : linkResults_.sendsFailed);
}

}  // namespace pcether::sim
