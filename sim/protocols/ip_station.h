// One IPv4 station on lwIP: its netif, the pcbs it pings and exchanges UDP
// with, and the record of what it did. How frames leave and arrive is up to
// the owner: a protocol bound above an adapter, or a peer on the segment.
// ARP, IP, ICMP, IGMP and UDP are lwIP's.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sim/card/card_description.h"
#include "sim/machine/machine.h"

struct netif;
struct pbuf;
struct raw_pcb;
struct udp_pcb;

namespace pcether::sim {

using Ipv4Address = std::array<std::uint8_t, 4>;

// "10.0.0.1"; nullopt for anything else.
std::optional<Ipv4Address> parseIpv4(std::string_view text);
std::string toString(const Ipv4Address& address);

struct IpConfig {
    Ipv4Address address{};
    Ipv4Address netmask{255, 255, 255, 0};
    Ipv4Address gateway{};
};

struct PingRecord {
    std::uint16_t sequence = 0;
    Ipv4Address target{};
    std::size_t payloadSize = 0;
    Nanoseconds sentAt = 0;
    std::optional<Nanoseconds> roundTrip;  // set when the reply came back intact
};

struct UdpDatagram {
    Ipv4Address from{};
    std::uint16_t fromPort = 0;
    Ipv4Address to{};  // the destination: this station, a group or broadcast
    std::uint16_t toPort = 0;
    std::vector<std::uint8_t> payload;
    Nanoseconds at = 0;
};

struct RoundTrips {
    std::size_t count = 0;
    Nanoseconds min = 0, max = 0, mean = 0;  // 0 when none came back
};

struct StationResults {
    std::vector<PingRecord> pings;
    std::uint64_t echoRequestsSeen = 0;  // echo requests that reached this station
    std::uint64_t udpSent = 0;           // datagrams lwIP accepted for sending
    std::uint64_t udpSendErrors = 0;     // datagrams lwIP refused
    std::vector<UdpDatagram> udpReceived;  // kept unless keepDatagrams is off
    std::uint64_t udpCount = 0;            // datagrams delivered, kept or not
    bool keepDatagrams = true;
    std::uint64_t framesSent = 0;
    std::uint64_t framesReceived = 0;  // frames handed to lwIP
    std::uint64_t notForStation = 0;   // IPv4 datagrams for another address, dropped

    std::size_t pingsSent() const { return pings.size(); }
    std::uint64_t udpDelivered() const { return udpCount; }
    std::size_t pingsAnswered() const;
    std::vector<Nanoseconds> roundTrips() const;
    RoundTrips roundTripSummary() const;
};

class IpStation {
public:
    // Puts the one lwIP instance on the machine's clock; the station joins
    // it when started. A station must go before its machine.
    IpStation(Machine& machine, std::string name, IpConfig ip);
    virtual ~IpStation();
    IpStation(const IpStation&) = delete;
    IpStation& operator=(const IpStation&) = delete;

    const std::string& name() const { return name_; }
    const MacAddress& mac() const { return mac_; }
    const IpConfig& ip() const { return ip_; }
    Machine& machine() const { return machine_; }
    const StationResults& results() const { return results_; }
    // Off: datagrams delivered are only counted, for floods that would
    // otherwise keep every payload.
    void keepDatagrams(bool on) { results_.keepDatagrams = on; }

    // Sends one ICMP echo request (lwIP resolves the address first); its
    // record is results().pings[returned index].
    std::size_t ping(const Ipv4Address& target, std::size_t payloadSize = 32);
    // Opens a UDP port on this station; datagrams to it are recorded.
    void listenUdp(std::uint16_t port);
    // Sends a datagram from `fromPort` (opened if need be). Broadcast and
    // group destinations are allowed. False if lwIP refused it.
    bool sendUdp(const Ipv4Address& to, std::uint16_t toPort, std::span<const std::uint8_t> payload,
                 std::uint16_t fromPort);
    // Joins or leaves an IPv4 multicast group through IGMP.
    bool joinGroup(const Ipv4Address& group);
    bool leaveGroup(const Ipv4Address& group);
    // Ethernet multicast addresses lwIP wants to receive.
    const std::vector<MacAddress>& multicastList() const { return multicast_; }
    // Asks for the address's station address with an ARP request (lwIP
    // keeps the answer). False if lwIP refused.
    bool resolve(const Ipv4Address& address);
    // Whether lwIP has the address in its ARP table.
    bool knowsAddress(const Ipv4Address& address) const;

    // The station's lwIP interface, for services of its own (its pcbs bound
    // to it). Null before the station started.
    netif* lwipInterface() const { return started_ ? netif_.get() : nullptr; }

protected:
    // A frame lwIP sends, MAC header first, unpadded. Called outside lwIP.
    // The station may take the frame's storage (move from it); storage left
    // to it is used again for a later frame.
    virtual void transmit(std::vector<std::uint8_t>& frame) = 0;
    // The multicast list changed. Called outside lwIP.
    virtual void multicastListChanged() {}
    // Hands a received frame (MAC header first) to lwIP.
    void input(std::span<const std::uint8_t> frame);
    // The same in two steps, for a frame gathered from pieces: lwIP's buffer
    // for a frame of `size` bytes (null if the station has not started, the
    // frame is too long for lwIP, or lwIP has no memory), filled with
    // fillFrame() and then handed over with input(), or given back with
    // dropFrame(). Neither of the first two enters lwIP.
    pbuf* frameBuffer(std::size_t size);
    static void fillFrame(pbuf* frame, std::size_t offset, std::span<const std::uint8_t> bytes);
    void input(pbuf* frame);
    static void dropFrame(pbuf* frame);
    // Adds the netif with this station address and brings it up (lwIP
    // announces the address with a gratuitous ARP), once the owner can
    // transmit.
    void start(const MacAddress& mac);
    bool started() const { return started_; }

private:
    friend struct IpStationCallbacks;
    udp_pcb* udpPort(std::uint16_t port);
    bool forSomeoneElse(const pbuf* frame) const;

    Machine& machine_;
    std::string name_;
    MacAddress mac_{};
    IpConfig ip_;
    std::unique_ptr<netif> netif_;
    bool started_ = false;
    raw_pcb* icmp_ = nullptr;
    std::map<std::uint16_t, udp_pcb*> udp_;
    std::uint16_t pingId_ = 0;
    std::map<MacAddress, int> groupMacs_;  // lwIP adds and removes by group
    std::vector<MacAddress> multicast_;
    // Frames lwIP has sent, waiting for the stack's queued work to hand each
    // to transmit() in turn (the work itself holds only the station).
    std::deque<std::vector<std::uint8_t>> outgoing_;
    // Storage of sent frames that transmit() left, for the next frames lwIP sends.
    std::vector<std::vector<std::uint8_t>> spareFrames_;
    StationResults results_;
};

}  // namespace pcether::sim
