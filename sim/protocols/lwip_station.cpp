#include "sim/protocols/lwip_station.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <stdexcept>

#include "sim/ndis/wrapper.h"
#include "sim/protocols/lwip_stack.h"

namespace pcether::sim {
namespace {

constexpr std::size_t kMacHeaderSize = 14;
constexpr UINT kMaxPayload = 1500;  // what an 802.3 frame carries behind its header
// How often held calls look whether the adapter's handler has returned.
constexpr Nanoseconds kRetryInterval = microseconds(10);

// Counts a call of the station into the driver while it runs.
struct LinkCall {
    explicit LinkCall(int& calls) : calls_(calls) { ++calls_; }
    ~LinkCall() { --calls_; }
    int& calls_;
};

}  // namespace

LwipStation::LwipStation(Machine& machine, StationLink& link, const StationConfig& config)
    : IpStation(machine, config.name, config.ip), link_(link), config_(config) {}

MacAddress LwipStation::stationAddress() {
    if (config_.mac) return *config_.mac;
    MacAddress mac{};
    UINT written = 0;
    LinkCall call(linkCalls_);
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

LwipStation::~LwipStation() {
    if (retryEvent_) machine().events().cancel(retryEvent_);
}

bool LwipStation::adapterFree(bool idle) const {
    if (linkCalls_ > 0) return false;  // a clock event inside our own call into the driver
    if (machine().cpu().atInterruptLevel()) return false;  // inside an interrupt service
    if (inIndication_) return !idle;
    return !binding_->block || binding_->block->activeHandlers == 0;
}

void LwipStation::whenFree(std::function<void()> call, bool idle) {
    if (held_.empty() && adapterFree(idle)) {
        // Busy until done: what the clock brings meanwhile (a CPU charge runs
        // it on) queues behind this call.
        LinkCall busy(linkCalls_);
        call();
        return;
    }
    ++linkResults_.deferredCalls;
    held_.push_back({std::move(call), idle});
    runHeld();
}

void LwipStation::whenIdle(std::function<void()> call) { whenFree(std::move(call), true); }

NDIS_STATUS LwipStation::query(NDIS_OID oid, std::span<std::uint8_t> data, UINT& written) {
    LinkCall call(linkCalls_);
    return link_.queryInformation(*binding_, oid, data, written);
}

void LwipStation::runHeld() {
    while (!held_.empty() && adapterFree(held_.front().idle)) {
        auto call = std::move(held_.front().call);
        held_.pop_front();
        LinkCall busy(linkCalls_);
        call();
    }
    if (held_.empty() || retryEvent_) return;
    retryEvent_ = machine().events().schedule(machine().now() + kRetryInterval, [this] {
        retryEvent_ = 0;
        runHeld();
    });
}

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
    LinkCall call(linkCalls_);
    if (link_.setInformation(*binding_, OID_GEN_CURRENT_PACKET_FILTER, bytes) == NDIS_STATUS_SUCCESS)
        filter_ = filter;
    else
        ++linkResults_.requestFailures;
}

void LwipStation::multicastListChanged() {
    whenFree([this] { applyMulticastList(); });
}

// The list as lwIP has it when the driver may be called.
void LwipStation::applyMulticastList() {
    std::vector<std::uint8_t> list;
    for (const MacAddress& mac : multicastList()) list.insert(list.end(), mac.begin(), mac.end());
    ULONG filter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST;
    if (!list.empty()) {
        NDIS_STATUS status;
        {
            LinkCall call(linkCalls_);
            status = link_.setInformation(*binding_, OID_802_3_MULTICAST_LIST, list);
        }
        if (status == NDIS_STATUS_SUCCESS) {
            filter |= NDIS_PACKET_TYPE_MULTICAST;
        } else {
            // More groups than the adapter can filter: take every multicast
            // frame and let lwIP drop those of groups it has not joined.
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
    if (packetSize > kMaxPayload) {
        ++linkResults_.oversized;
        return;
    }
    if (lookahead.size() > packetSize) lookahead = lookahead.first(packetSize);
    // Gathered straight into lwIP's buffer, before the stack's time is charged.
    pbuf* frame = frameBuffer(kMacHeaderSize + packetSize);
    if (!frame) return;
    fillFrame(frame, 0, header);
    fillFrame(frame, kMacHeaderSize, lookahead);
    if (lookahead.size() < packetSize) {
        // The rest of the frame is still on the card.
        auto offset = static_cast<UINT>(lookahead.size());
        UINT rest = packetSize - offset;
        // One zero-filled buffer of the rest's size, in the packet kept from the last frame.
        static constexpr std::array<std::uint8_t, kMaxPayload> kZeros{};
        const std::span<const std::uint8_t> zeros = std::span(kZeros).first(rest);
        NdisPacket into = transferPacket_ ? std::move(*transferPacket_) : NdisPacket::split(zeros, {});
        if (transferPacket_) {
            transferPacket_.reset();
            into.refill(zeros, {});
        }
        UINT transferred = 0;
        ++linkResults_.transfers;
        NDIS_STATUS status;
        {
            LinkCall call(linkCalls_);
            status = link_.transferData(*binding_, receiveContext, offset, rest, into, transferred);
        }
        const bool complete = status == NDIS_STATUS_SUCCESS && transferred == rest;
        if (complete) fillFrame(frame, kMacHeaderSize + offset, into.bufferBytes(0));
        transferPacket_ = std::move(into);
        if (!complete) {
            dropFrame(frame);
            ++linkResults_.transferFailures;
            return;
        }
    }
    // The driver waits in its indication while the stack works; what the
    // stack sends now goes down from in here.
    inIndication_ = true;
    charge(config_.receiveCost);
    input(frame);
    inIndication_ = false;
    runHeld();
}

void LwipStation::receiveComplete(ProtocolBinding&) { ++linkResults_.receiveCompletes; }

void LwipStation::transmit(std::vector<std::uint8_t>& frame) {
    // As whenFree() would, without wrapping the frame in a call when it goes now.
    if (held_.empty() && adapterFree()) {
        LinkCall busy(linkCalls_);
        sendFrame(frame);
        return;
    }
    whenFree([this, frame = std::move(frame)] { sendFrame(frame); });
}

void LwipStation::sendFrame(const std::vector<std::uint8_t>& frame) {
    charge(config_.sendCost);
    // The MAC header in a buffer of its own, as a transport builds it.
    static constexpr std::size_t kHeaderCut[] = {kMacHeaderSize};
    const auto cuts = frame.size() > kMacHeaderSize ? std::span<const std::size_t>(kHeaderCut)
                                                    : std::span<const std::size_t>{};
    if (spare_.empty()) {
        outstanding_.push_back(NdisPacket::split(frame, cuts));
    } else {
        outstanding_.splice(outstanding_.end(), spare_, spare_.begin());
        outstanding_.back().refill(frame, cuts);
    }
    NdisPacket& packet = outstanding_.back();
    PNDIS_PACKET key = packet.ndis();
    ++linkResults_.sends;
    NDIS_STATUS status;
    {
        LinkCall call(linkCalls_);
        status = link_.send(*binding_, packet);
    }
    if (status == NDIS_STATUS_PENDING) return;
    // Completed at once; if the wrapper also called sendComplete the packet
    // is back already.
    if (release(key)) ++(status == NDIS_STATUS_SUCCESS ? linkResults_.sendsCompleted : linkResults_.sendsFailed);
}

bool LwipStation::release(PNDIS_PACKET packet) {
    auto it = std::find_if(outstanding_.begin(), outstanding_.end(),
                           [packet](const NdisPacket& p) { return p.ndis() == packet; });
    if (it == outstanding_.end()) return false;
    spare_.splice(spare_.begin(), outstanding_, it);
    return true;
}

void LwipStation::sendComplete(ProtocolBinding&, PNDIS_PACKET packet, NDIS_STATUS status) {
    if (!release(packet)) {
        ++linkResults_.unknownCompletions;
        return;
    }
    ++(status == NDIS_STATUS_SUCCESS ? linkResults_.sendsCompleted : linkResults_.sendsFailed);
}

}  // namespace pcether::sim
