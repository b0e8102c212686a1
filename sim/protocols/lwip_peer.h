// A peer station on the segment that is an lwIP station: it answers ARP and
// echo requests, pings, sends and receives UDP, joins groups and sends
// broadcasts, through lwIP. Its adapter sends like any station on the
// segment (deferral, collisions, backoff), pads short frames and adds the
// FCS, and takes in the frames addressed to it, broadcasts and the groups
// lwIP joined, if their FCS is good.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "sim/net/peer_station.h"
#include "sim/protocols/ip_station.h"

namespace pcether::sim {

struct PeerConfig {
    std::string name = "peer";
    MacAddress mac{0x02, 0x00, 0x00, 0x00, 0x01, 0x01};
    IpConfig ip;
};

class LwipPeer : public IpStation {
public:
    // Plugs the peer into the segment and starts lwIP on it.
    LwipPeer(Segment& segment, const PeerConfig& config);
    ~LwipPeer() override;

    PeerStation& adapter() { return adapter_; }
    // Frames the adapter dropped for a bad FCS.
    std::uint64_t badFrames() const { return badFrames_; }

protected:
    void transmit(std::vector<std::uint8_t>& frame) override;

private:
    void arrived(const FrameBytes& frameWithFcs);
    bool wanted(const FrameBytes& frame) const;

    PeerStation adapter_;
    // The frames put on the wire, taken in turn and filled again once no
    // receiver keeps them (a receiver may keep frames for a while: a record
    // read out now and then).
    std::array<std::shared_ptr<FrameBytes>, 32> sent_;
    std::size_t nextSent_ = 0;
    std::uint64_t badFrames_ = 0;
};

}  // namespace pcether::sim
