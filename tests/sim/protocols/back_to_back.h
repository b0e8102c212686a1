// lwIP stations wired back to back through a small in-test segment that acts
// as the wrapper below each of them: it applies each station's packet filter
// and multicast list, indicates a header and lookahead, serves TransferData
// from the frame being indicated, and completes sends when the frame has
// gone out (or as a test tells it to).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/protocols/lwip_station.h"

namespace pcether::test {

struct WireFrame {
    sim::Nanoseconds at = 0;  // end of transmission
    std::string from;
    std::vector<std::uint8_t> bytes;
};

class BackToBack {
public:
    // 10 Mbit/s: 800 ns a byte, preamble and gap included.
    static constexpr sim::Nanoseconds kByteTime = 800;
    static sim::Nanoseconds wireTime(std::size_t frameLength) { return (frameLength + 8 + 12) * kByteTime; }

    enum class Completion { Later, DuringSend, Immediate };

    struct Port : sim::StationLink {
        BackToBack* wire = nullptr;
        std::string name;
        sim::MacAddress mac{};
        sim::ProtocolBinding binding;
        std::unique_ptr<sim::LwipStation> station;

        // How the adapter below behaves.
        UINT lookahead = 256;
        std::size_t maxMulticast = 5;
        Completion completion = Completion::Later;
        NDIS_STATUS sendStatus = NDIS_STATUS_SUCCESS;
        bool refuseTransfer = false;
        bool refuseAddressQuery = false;
        // Changes each frame the station sends before it goes on the wire.
        std::function<void(std::vector<std::uint8_t>&)> mangle;

        // What the station asked of it.
        ULONG filter = 0;
        std::vector<sim::MacAddress> multicast;
        std::vector<NDIS_OID> sets;
        std::vector<ULONG> filters;  // every packet filter set, in order
        struct Transfer {
            UINT offset, length;
        };
        std::vector<Transfer> transfers;
        std::vector<std::vector<std::uint8_t>> delivered;  // frames indicated to the station
        std::vector<std::vector<std::size_t>> sentBuffers;  // buffer sizes of each packet sent
        std::set<PNDIS_PACKET> held;       // packets sent and not yet completed
        std::set<PNDIS_PACKET> packets;    // every packet ever sent
        std::size_t sentWhileHeld = 0;     // sends of a packet not yet completed

        // The frame being indicated.
        const std::vector<std::uint8_t>* indicating = nullptr;

        NDIS_STATUS send(sim::ProtocolBinding& b, sim::NdisPacket& packet) override;
        NDIS_STATUS transferData(sim::ProtocolBinding& b, NDIS_HANDLE context, UINT offset, UINT length,
                                 sim::NdisPacket& packet, UINT& transferred) override;
        NDIS_STATUS setInformation(sim::ProtocolBinding& b, NDIS_OID oid, std::span<const std::uint8_t> data) override;
        NDIS_STATUS queryInformation(sim::ProtocolBinding& b, NDIS_OID oid, std::span<std::uint8_t> data,
                                     UINT& written) override;
        bool accepts(const std::vector<std::uint8_t>& frame) const;
    };

    explicit BackToBack(sim::Machine& machine) : machine_(machine) {}
    ~BackToBack();

    // Adds a port (not yet a station): a test may shape the adapter first.
    Port& addPort(std::string name, sim::MacAddress mac);
    // Binds a station above the port.
    sim::LwipStation& bind(Port& port, sim::StationConfig config);
    // Both at once, with the defaults.
    sim::LwipStation& addStation(std::string name, sim::MacAddress mac, sim::StationConfig config);

    const std::vector<WireFrame>& frames() const { return frames_; }
    Port& port(std::size_t i) { return *ports_.at(i); }

private:
    void deliver(const std::string& from, std::vector<std::uint8_t> frame);

    sim::Machine& machine_;
    std::vector<std::unique_ptr<Port>> ports_;
    std::vector<WireFrame> frames_;
    sim::Nanoseconds busyUntil_ = 0;
};

}  // namespace pcether::test
