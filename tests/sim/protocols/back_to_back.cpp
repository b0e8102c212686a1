/*
 * Simulates one shared wire on the machine's event queue. A station's send queues its frame behind
 * whatever is already going out; when that transmission ends, deliver logs the frame and indicates
 * it to the other bound ports whose filter accepts it. During the indication the receiving station
 * can fetch bytes past the lookahead through transferData. A port's filter starts at zero, so it
 * hears nothing until setInformation sets one.
 */
#include "back_to_back.h"

#include <algorithm>
#include <cstring>

namespace pcether::test {

// Destroys the stations while frames_ still exists; left to member order, frames_ would go first,
// being declared after ports_.
BackToBack::~BackToBack() { ports_.clear(); }

BackToBack::Port& BackToBack::addPort(std::string name, sim::MacAddress mac) {
    auto port = std::make_unique<Port>();
    port->wire = this;
    port->name = std::move(name);
    port->mac = mac;
    port->binding.name = port->name;
    // Ports live on the heap, so references handed out earlier stay valid when the vector grows.
    ports_.push_back(std::move(port));
    return *ports_.back();
}

sim::LwipStation& BackToBack::bind(Port& port, sim::StationConfig config) {
    config.name = port.name;
    port.station = std::make_unique<sim::LwipStation>(machine_, port, config);
    port.binding.protocol = port.station.get();
    port.station->open(port.binding);
    return *port.station;
}

sim::LwipStation& BackToBack::addStation(std::string name, sim::MacAddress mac, sim::StationConfig config) {
    return bind(addPort(std::move(name), mac), std::move(config));
}

void BackToBack::deliver(const std::string& from, std::vector<std::uint8_t> frame) {
    frames_.push_back({machine_.now(), from, frame});
    for (auto& port : ports_) {
        // Ports that share a name never hear each other. accepts has to come before the
        // subtraction below: it turns away frames under 14 bytes, whose size would wrap.
        if (port->name == from || !port->station || !port->accepts(frame)) continue;
        std::span<const std::uint8_t> bytes(frame);
        UINT size = static_cast<UINT>(frame.size() - 14);
        std::size_t lookahead = std::min<std::size_t>(port->lookahead, size);
        // Set only around receive, so a transferData call from receiveComplete is refused. A
        // 1000-byte frame with a lookahead of 256 shows 256 of its 986 data bytes here.
        port->indicating = &frame;
        port->station->receive(port->binding, port.get(), bytes.first(14), bytes.subspan(14, lookahead), size);
        port->indicating = nullptr;
        port->delivered.push_back(frame);
        port->station->receiveComplete(port->binding);
    }
}

NDIS_STATUS BackToBack::Port::send(sim::ProtocolBinding& b, sim::NdisPacket& packet) {
    sim::Machine& machine = wire->machine_;
    std::vector<std::uint8_t> frame = packet.bytes();
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < packet.bufferCount(); ++i) sizes.push_back(packet.bufferBytes(i).size());
    sentBuffers.push_back(sizes);
    // Runs before the wire time is worked out, so a changed length changes the timing, while
    // sentBuffers keeps the sizes as sent.
    if (mangle) mangle(frame);
    // Frames never overlap: two 60-byte frames sent at time 0 take 64000 ns each and end at 64000
    // and 128000.
    sim::Nanoseconds start = std::max(machine.now(), wire->busyUntil_);
    sim::Nanoseconds end = start + wireTime(frame.size());
    wire->busyUntil_ = end;
    PNDIS_PACKET handle = packet.ndis();
    if (!held.insert(handle).second) ++sentWhileHeld;
    packets.insert(handle);
    bool later = completion == Completion::Later;
    // The completion mode is fixed at send time, but sendStatus is read when the event runs. The
    // port and binding are held by address and must outlive the event. The packet leaves held
    // before sendComplete, so a station may send it again from there without raising
    // sentWhileHeld.
    machine.events().schedule(end, [this, &b, frame = std::move(frame), handle, later]() mutable {
        wire->deliver(name, std::move(frame));
        if (!later) return;
        held.erase(handle);
        station->sendComplete(b, handle, sendStatus);
    });
    switch (completion) {
    case Completion::Later:
        return NDIS_STATUS_PENDING;
    case Completion::DuringSend:
        held.erase(handle);
        station->sendComplete(b, handle, sendStatus);
        return sendStatus;
    // The returned status is the whole completion here, with no sendComplete call. The frame still
    // reaches the wire, even when sendStatus is a failure.
    case Completion::Immediate:
        held.erase(handle);
        return sendStatus;
    }
    return NDIS_STATUS_FAILURE;
}

NDIS_STATUS BackToBack::Port::transferData(sim::ProtocolBinding&, NDIS_HANDLE context, UINT offset, UINT length,
                                           sim::NdisPacket& packet, UINT& transferred) {
    transferred = 0;
    if (refuseTransfer || !indicating || context != this) return NDIS_STATUS_FAILURE;
    transfers.push_back({offset, length});
    std::size_t from = 14 + offset;
    // Offsets count from after the 14-byte header, and a request past the end is cut short yet
    // succeeds: offset 80, length 20 in a 100-byte frame transfers 6 bytes.
    std::size_t left = std::min<std::size_t>(length, indicating->size() > from ? indicating->size() - from : 0);
    for (std::size_t i = 0; i < packet.bufferCount() && left > 0; ++i) {
        auto into = packet.bufferBytes(i);
        std::size_t n = std::min(left, into.size());
        std::memcpy(into.data(), indicating->data() + from, n);
        from += n;
        left -= n;
        transferred += static_cast<UINT>(n);
    }
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS BackToBack::Port::setInformation(sim::ProtocolBinding&, NDIS_OID oid, std::span<const std::uint8_t> data) {
    sets.push_back(oid);
    if (oid == OID_GEN_CURRENT_PACKET_FILTER) {
        if (data.size() != 4) return NDIS_STATUS_INVALID_LENGTH;
        std::memcpy(&filter, data.data(), 4);
        filters.push_back(filter);
        return NDIS_STATUS_SUCCESS;
    }
    if (oid == OID_802_3_MULTICAST_LIST) {
        // A refused list leaves the old one in force; an empty one clears it. With maxMulticast at
        // 5, 36 bytes make six addresses and are refused.
        if (data.size() % 6 || data.size() / 6 > maxMulticast) return NDIS_STATUS_INVALID_LENGTH;
        multicast.clear();
        for (std::size_t i = 0; i < data.size(); i += 6) {
            sim::MacAddress m;
            std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(i), 6, m.begin());
            multicast.push_back(m);
        }
        return NDIS_STATUS_SUCCESS;
    }
    return NDIS_STATUS_INVALID_OID;
}

NDIS_STATUS BackToBack::Port::queryInformation(sim::ProtocolBinding&, NDIS_OID oid, std::span<std::uint8_t> data,
                                               UINT& written) {
    written = 0;
    if (oid != OID_802_3_CURRENT_ADDRESS || refuseAddressQuery) return NDIS_STATUS_FAILURE;
    if (data.size() < 6) return NDIS_STATUS_INVALID_LENGTH;
    std::copy(mac.begin(), mac.end(), data.begin());
    written = 6;
    return NDIS_STATUS_SUCCESS;
}

bool BackToBack::Port::accepts(const std::vector<std::uint8_t>& frame) const {
    if (frame.size() < 14) return false;
    sim::MacAddress to;
    std::copy_n(frame.begin(), 6, to.begin());
    if (to == mac) return filter & NDIS_PACKET_TYPE_DIRECTED;
    // Tested before the group bit, which the broadcast address also has set.
    if (std::all_of(to.begin(), to.end(), [](std::uint8_t b) { return b == 0xFF; }))
        return filter & NDIS_PACKET_TYPE_BROADCAST;
    if (to[0] & 1) {
        if (filter & NDIS_PACKET_TYPE_ALL_MULTICAST) return true;
        return (filter & NDIS_PACKET_TYPE_MULTICAST) && std::find(multicast.begin(), multicast.end(), to) != multicast.end();
    }
    return false;
}

}  // namespace pcether::test
