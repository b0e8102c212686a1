/*
 * Runs one IPv4 station as an interface of the lwIP instance that all stations share. Frames lwIP
 * sends are copied into a queue, and work deferred through LwipStack hands them to transmit() one
 * at a time. Received frames come in through input(), which drops datagrams meant for other hosts
 * before lwIP sees them. lwIP's callbacks find their station through the interface state or the
 * pcb argument and write what happened into results_. start() must come before traffic, and the
 * methods hold an LwipStack::Entry while they work with lwIP's interfaces, pcbs and tables.
 */
#include "sim/protocols/ip_station.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

#include "sim/net/ethernet.h"
#include "sim/protocols/lwip_stack.h"

extern "C" {
#include "lwip/etharp.h"
#include "lwip/igmp.h"
#include "lwip/inet_chksum.h"
#include "lwip/ip.h"
#include "lwip/netif.h"
#include "lwip/pbuf.h"
#include "lwip/prot/icmp.h"
#include "lwip/prot/ip4.h"
#include "lwip/raw.h"
#include "lwip/udp.h"
#include "netif/ethernet.h"
}

namespace pcether::sim {
namespace {

ip4_addr_t toLwip4(const Ipv4Address& a) {
    ip4_addr_t r;
    IP4_ADDR(&r, a[0], a[1], a[2], a[3]);
    return r;
}

ip_addr_t toLwip(const Ipv4Address& a) {
    ip_addr_t r;
    IP_ADDR4(&r, a[0], a[1], a[2], a[3]);
    return r;
}

Ipv4Address fromLwip4(const ip4_addr_t* a) {
    return {ip4_addr1(a), ip4_addr2(a), ip4_addr3(a), ip4_addr4(a)};
}

// Into `bytes`, whose storage is kept where it has room.
void copyOut(const pbuf* p, std::vector<std::uint8_t>& bytes) {
    // Room for the padding and FCS a peer adds on the wire, so neither moves it.
    bytes.reserve(std::max<std::size_t>(p->tot_len, ethernet::kMinFrameWithFcs - ethernet::kFcsBytes) +
                  ethernet::kFcsBytes);
    // Clearing keeps the capacity, so a recycled vector with enough room is filled without a new
    // allocation.
    bytes.clear();
    // tot_len bounds the copy to this one packet, even if the chain is linked on to another.
    std::size_t left = p->tot_len;
    for (const pbuf* q = p; q && left > 0; q = q->next) {
        const auto* from = static_cast<const std::uint8_t*>(q->payload);
        const std::size_t n = std::min<std::size_t>(q->len, left);
        bytes.insert(bytes.end(), from, from + n);
        left -= n;
    }
}

std::vector<std::uint8_t> copyOut(const pbuf* p) {
    std::vector<std::uint8_t> bytes;
    copyOut(p, bytes);
    return bytes;
}

// How many sent frames' storage a station keeps for the next ones.
constexpr std::size_t kSpareFrames = 4;

// What a ping carries: a pattern that shows a corrupted reply.
std::uint8_t pingByte(std::uint16_t sequence, std::size_t i) {
    // Cut to 8 bits: sequence 1 gives 1, 8, 15, and byte 37 is 260, stored as 4. The sequence
    // shifts the pattern, so the payload of a neighbouring ping does not match.
    return static_cast<std::uint8_t>(sequence + i * 7);
}

}  // namespace

std::optional<Ipv4Address> parseIpv4(std::string_view text) {
    Ipv4Address a{};
    for (std::size_t i = 0; i < 4; ++i) {
        unsigned v = 0;
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
        std::size_t used = static_cast<std::size_t>(end - text.data());
        // Counting the characters used rejects "0001", whose value alone would pass. A sign or a
        // space already fails in from_chars, which accepts only digits for an unsigned value.
        if (ec != std::errc{} || used == 0 || used > 3 || v > 255) return std::nullopt;
        a[i] = static_cast<std::uint8_t>(v);
        text.remove_prefix(used);
        if (i < 3) {
            if (text.empty() || text.front() != '.') return std::nullopt;
            text.remove_prefix(1);
        }
    }
    // Anything after the fourth number fails, such as "10.0.0.1.5" or a trailing space.
    if (!text.empty()) return std::nullopt;
    return a;
}

std::string toString(const Ipv4Address& a) {
    return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

std::size_t StationResults::pingsAnswered() const {
    return static_cast<std::size_t>(
        std::count_if(pings.begin(), pings.end(), [](const PingRecord& r) { return r.roundTrip.has_value(); }));
}

std::vector<Nanoseconds> StationResults::roundTrips() const {
    std::vector<Nanoseconds> out;
    for (const auto& r : pings)
        if (r.roundTrip) out.push_back(*r.roundTrip);
    return out;
}

// Unanswered pings are left out. Round trips of 10, 20 and 30 give count 3, min 10, max 30 and
// mean 60 / 3 = 20.
RoundTrips StationResults::roundTripSummary() const {
    RoundTrips r;
    Nanoseconds total = 0;
    for (Nanoseconds t : roundTrips()) {
        // The first value replaces the initial 0, which would otherwise stay the minimum.
        r.min = r.count == 0 ? t : std::min(r.min, t);
        r.max = std::max(r.max, t);
        total += t;
        ++r.count;
    }
    if (r.count) r.mean = total / r.count;
    return r;
}

// lwIP's callbacks, with its own signatures.
struct IpStationCallbacks {
    // The state pointer is the `this` that start() passes to netif_add().
    static IpStation& of(netif* nif) { return *static_cast<IpStation*>(nif->state); }

    // Runs inside netif_add(), so start() has to set mac_ before that call.
    static err_t init(netif* nif) {
        IpStation& s = of(nif);
        nif->name[0] = 'e';
        nif->name[1] = 'n';
        nif->hwaddr_len = ETH_HWADDR_LEN;
        std::memcpy(nif->hwaddr, s.mac_.data(), ETH_HWADDR_LEN);
        nif->mtu = 1500;
        nif->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET | NETIF_FLAG_IGMP;
        nif->output = etharp_output;
        nif->linkoutput = linkOutput;
        // Has to be installed here: once init returns, netif_add() starts IGMP, which already
        // reports the all-systems group to the filter.
        netif_set_igmp_mac_filter(nif, igmpFilter);
        return ERR_OK;
    }

    // The pbuf stays lwIP's, so its bytes are copied before returning. transmit() is not called
    // from here because lwIP is still running.
    static err_t linkOutput(netif* nif, pbuf* p) {
        IpStation& s = of(nif);
        std::vector<std::uint8_t>& queued = s.outgoing_.emplace_back();
        if (!s.spareFrames_.empty()) {
            queued = std::move(s.spareFrames_.back());
            s.spareFrames_.pop_back();
        }
        copyOut(p, queued);
        // One sendNext is queued for each frame put in outgoing_, which is why sendNext can take
        // the front without checking for an empty queue.
        LwipStack::instance().after(sendNext, &s);
        return ERR_OK;
    }

    // Hands the oldest frame lwIP sent to transmit(), outside lwIP.
    static void sendNext(void* station) {
        IpStation& s = *static_cast<IpStation*>(station);
        // The frame leaves the queue before transmit() runs, so a later sendNext finds the next
        // frame at the front.
        std::vector<std::uint8_t> frame = std::move(s.outgoing_.front());
        s.outgoing_.pop_front();
        ++s.results_.framesSent;
        s.transmit(frame);
        // No capacity means transmit() took the storage. Once kSpareFrames vectors are held,
        // further storage is simply released.
        if (frame.capacity() == 0 || s.spareFrames_.size() == kSpareFrames) return;
        frame.clear();
        s.spareFrames_.push_back(std::move(frame));
    }

    static err_t igmpFilter(netif* nif, const ip4_addr_t* group, enum netif_mac_filter_action action) {
        IpStation& s = of(nif);
        // 01-00-5E and the group's low 23 bits.
        MacAddress mac{0x01, 0x00, 0x5E, static_cast<std::uint8_t>(ip4_addr2(group) & 0x7F), ip4_addr3(group),
                       ip4_addr4(group)};
        if (action == NETIF_ADD_MAC_FILTER) {
            ++s.groupMacs_[mac];
        } else {
            auto it = s.groupMacs_.find(mac);
            if (it != s.groupMacs_.end() && --it->second == 0) s.groupMacs_.erase(it);
        }
        std::vector<MacAddress> list;
        // The map iterates in key order, so the same set of addresses gives an equal list and no
        // needless notification.
        for (const auto& [m, count] : s.groupMacs_) list.push_back(m);
        if (list == s.multicast_) return ERR_OK;
        s.multicast_ = std::move(list);
        // Deferred so that the owner is told outside lwIP. multicast_ is already updated, so
        // multicastList() is current when the call comes.
        LwipStack::instance().after([&s] { s.multicastListChanged(); });
        return ERR_OK;
    }

    // Sees every ICMP message for the station before lwIP's own ICMP does:
    // takes the replies to its pings, counts the requests and lets lwIP
    // answer them.
    static u8_t rawReceive(void* arg, raw_pcb*, pbuf* p, const ip_addr_t*) {
        // Returning 0 leaves the pbuf to lwIP for further processing. Returning 1 claims it, and
        // then this callback must have freed it.
        IpStation& s = *static_cast<IpStation*>(arg);
        std::vector<std::uint8_t> packet = copyOut(p);
        if (packet.empty()) return 0;
        // A raw pcb receives the IP header too. Its low nibble counts 32-bit words: 5 means 20
        // bytes, and more means options are present.
        std::size_t ihl = static_cast<std::size_t>(packet[0] & 0x0F) * 4;
        if (packet.size() < ihl + sizeof(icmp_echo_hdr)) return 0;
        std::span<const std::uint8_t> icmp(packet.data() + ihl, packet.size() - ihl);
        if (icmp[0] == ICMP_ECHO) {
            ++s.results_.echoRequestsSeen;
            return 0;
        }
        if (icmp[0] != ICMP_ER) return 0;
        std::uint16_t id = static_cast<std::uint16_t>(icmp[4] << 8 | icmp[5]);
        std::uint16_t seq = static_cast<std::uint16_t>(icmp[6] << 8 | icmp[7]);
        if (id != s.pingId_) return 0;
        // From here on the reply is this station's, valid or not, so it is freed and claimed. The
        // checks below read the copy.
        pbuf_free(p);
        // Summing a message together with its own checksum field gives 0 when it is intact.
        if (inet_chksum(icmp.data(), static_cast<u16_t>(icmp.size())) != 0) return 1;
        // Sequence numbers start at 1, so sequence 1 belongs to pings[0].
        if (seq == 0 || seq > s.results_.pings.size()) return 1;
        PingRecord& record = s.results_.pings[seq - 1];
        std::span<const std::uint8_t> payload = icmp.subspan(sizeof(icmp_echo_hdr));
        // A duplicate reply does not overwrite the first round trip.
        if (record.roundTrip || payload.size() != record.payloadSize) return 1;
        for (std::size_t i = 0; i < payload.size(); ++i)
            if (payload[i] != pingByte(seq, i)) return 1;
        record.roundTrip = s.machine_.now() - record.sentAt;
        return 1;
    }

    // lwIP hands the pbuf over to this callback, so both paths free it.
    static void udpReceive(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port) {
        IpStation& s = *static_cast<IpStation*>(arg);
        ++s.results_.udpCount;
        if (!s.results_.keepDatagrams) {
            pbuf_free(p);
            return;
        }
        UdpDatagram d;
        d.from = fromLwip4(ip_2_ip4(addr));
        d.fromPort = port;
        // The current destination is only valid while lwIP is delivering this packet. It tells a
        // group or broadcast datagram from one sent to the station's own address.
        d.to = fromLwip4(ip4_current_dest_addr());
        d.toPort = pcb->local_port;
        d.payload = copyOut(p);
        d.at = s.machine_.now();
        pbuf_free(p);
        s.results_.udpReceived.push_back(std::move(d));
    }
};

IpStation::IpStation(Machine& machine, std::string name, IpConfig ip)
    : machine_(machine), name_(std::move(name)), ip_(ip), netif_(std::make_unique<netif>()) {
    LwipStack::instance().attach(machine);
    LwipStack::instance().stationAdded();
}

void IpStation::start(const MacAddress& mac) {
    if (started_) throw std::logic_error(name_ + ": started twice");
    started_ = true;
    mac_ = mac;
    // The echo identifier: one per station, the same in every run.
    pingId_ = static_cast<std::uint16_t>(mac[4] << 8 | mac[5]);
    LwipStack::Entry entry;
    ip4_addr_t address = toLwip4(ip_.address), mask = toLwip4(ip_.netmask), gateway = toLwip4(ip_.gateway);
    if (!netif_add(netif_.get(), &address, &mask, &gateway, this, IpStationCallbacks::init, ethernet_input))
        throw std::runtime_error(name_ + ": lwIP refused the interface");
    icmp_ = raw_new(IP_PROTO_ICMP);
    // Binding to the interface keeps other stations' ICMP away from this callback.
    raw_bind_netif(icmp_, netif_.get());
    raw_recv(icmp_, IpStationCallbacks::rawReceive, this);
    netif_set_link_up(netif_.get());
    // With link and interface both up, lwIP now sends its gratuitous ARP, which goes through
    // linkOutput and the queue.
    netif_set_up(netif_.get());
}

IpStation::~IpStation() {
    if (started_) {
        LwipStack::Entry entry;
        // The pcbs carry `this` as their callback argument and are bound to the interface, so they
        // go before it does.
        for (auto& [port, pcb] : udp_) udp_remove(pcb);
        raw_remove(icmp_);
        netif_remove(netif_.get());
    }
    LwipStack::instance().stationRemoved();
}

// The library is built to forward between interfaces, and every station is
// an interface of it: a datagram that reached this station for someone else
// would leave through another station. A host drops it.
bool IpStation::forSomeoneElse(const pbuf* p) const {
    // 14 bytes of Ethernet header and 20 of IPv4 header; the destination is bytes 30 to 33.
    // Shorter frames are left for lwIP to judge.
    if (p->tot_len < 34) return false;
    std::array<std::uint8_t, 34> front;
    const std::uint8_t* frame = static_cast<const std::uint8_t*>(p->payload);
    if (p->len < front.size()) frame = static_cast<const std::uint8_t*>(pbuf_get_contiguous(p, front.data(), front.size(), front.size(), 0));
    // Other EtherTypes, ARP among them, go on to lwIP.
    if (frame[12] != 0x08 || frame[13] != 0x00) return false;
    Ipv4Address to{frame[30], frame[31], frame[32], frame[33]};
    if (to == ip_.address || (to[0] & 0xF0) == 0xE0) return false;  // ours, or a group
    bool broadcast = true, subnetBroadcast = true;
    for (std::size_t i = 0; i < 4; ++i) {
        broadcast = broadcast && to[i] == 0xFF;
        subnetBroadcast = subnetBroadcast && (to[i] | ip_.netmask[i]) == 0xFF &&
                          (to[i] & ip_.netmask[i]) == (ip_.address[i] & ip_.netmask[i]);
    }
    return !broadcast && !subnetBroadcast;
}

pbuf* IpStation::frameBuffer(std::size_t size) {
    // pbuf lengths are 16 bits, so a larger size would be cut short by the cast below.
    if (!started_ || size > 0xFFFF) return nullptr;
    // Only memory: no lwIP state is touched.
    return pbuf_alloc(PBUF_RAW, static_cast<u16_t>(size), PBUF_RAM);
}

void IpStation::fillFrame(pbuf* p, std::size_t offset, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    // A buffer of lwIP's heap is one piece; the chain walk is for any other.
    if (offset + bytes.size() <= p->len) {
        std::memcpy(static_cast<std::uint8_t*>(p->payload) + offset, bytes.data(), bytes.size());
        return;
    }
    pbuf_take_at(p, bytes.data(), static_cast<u16_t>(bytes.size()), static_cast<u16_t>(offset));
}

void IpStation::dropFrame(pbuf* p) { pbuf_free(p); }

// Takes over the pbuf on every path: freed here when dropped or refused, and by lwIP when
// accepted.
void IpStation::input(pbuf* p) {
    if (forSomeoneElse(p)) {
        ++results_.notForStation;
        pbuf_free(p);
        return;
    }
    LwipStack::Entry entry;
    ++results_.framesReceived;
    if (netif_->input(p, netif_.get()) != ERR_OK) pbuf_free(p);
}

void IpStation::input(std::span<const std::uint8_t> frame) {
    pbuf* p = frameBuffer(frame.size());
    if (!p) return;
    fillFrame(p, 0, frame);
    input(p);
}

std::size_t IpStation::ping(const Ipv4Address& target, std::size_t payloadSize) {
    if (!started_) throw std::logic_error(name_ + ": ping before the station started");
    // An MTU of 1500 less 20 bytes of IP header and 8 of ICMP header leaves 1472.
    if (payloadSize > 1472) throw std::invalid_argument(name_ + ": ping payload larger than one frame");
    LwipStack::Entry entry;
    auto seq = static_cast<std::uint16_t>(results_.pings.size() + 1);
    // Recorded before sending, so a ping that gets no buffer or is refused by lwIP still counts as
    // sent and stays unanswered.
    results_.pings.push_back({seq, target, payloadSize, machine_.now(), std::nullopt});

    auto length = static_cast<u16_t>(sizeof(icmp_echo_hdr) + payloadSize);
    pbuf* p = pbuf_alloc(PBUF_IP, length, PBUF_RAM);
    if (!p) return seq - 1u;
    auto* bytes = static_cast<std::uint8_t*>(p->payload);
    // The checksum field must be zero while the sum is computed.
    std::memset(bytes, 0, sizeof(icmp_echo_hdr));
    bytes[0] = ICMP_ECHO;
    bytes[4] = static_cast<std::uint8_t>(pingId_ >> 8);
    bytes[5] = static_cast<std::uint8_t>(pingId_);
    bytes[6] = static_cast<std::uint8_t>(seq >> 8);
    bytes[7] = static_cast<std::uint8_t>(seq);
    for (std::size_t i = 0; i < payloadSize; ++i) bytes[sizeof(icmp_echo_hdr) + i] = pingByte(seq, i);
    u16_t sum = inet_chksum(bytes, length);
    std::memcpy(bytes + 2, &sum, 2);  // already in network order
    ip_addr_t to = toLwip(target);
    raw_sendto(icmp_, p, &to);
    pbuf_free(p);
    return seq - 1u;
}

// Callers hold the LwipStack::Entry. A port is opened once and its pcb kept in udp_ until the
// station is destroyed.
udp_pcb* IpStation::udpPort(std::uint16_t port) {
    if (auto it = udp_.find(port); it != udp_.end()) return it->second;
    udp_pcb* pcb = udp_new();
    if (!pcb) return nullptr;
    // Stations share lwIP: the same port may be open on several netifs.
    ip_set_option(pcb, SOF_BROADCAST | SOF_REUSEADDR);
    udp_bind_netif(pcb, netif_.get());
    if (udp_bind(pcb, IP4_ADDR_ANY, port) != ERR_OK) {
        udp_remove(pcb);
        return nullptr;
    }
    udp_recv(pcb, IpStationCallbacks::udpReceive, this);
    udp_[port] = pcb;
    return pcb;
}

void IpStation::listenUdp(std::uint16_t port) {
    if (!started_) throw std::logic_error(name_ + ": UDP before the station started");
    LwipStack::Entry entry;
    if (!udpPort(port)) throw std::runtime_error(name_ + ": lwIP would not open UDP port " + std::to_string(port));
}

bool IpStation::sendUdp(const Ipv4Address& to, std::uint16_t toPort, std::span<const std::uint8_t> payload,
                        std::uint16_t fromPort) {
    if (!started_) throw std::logic_error(name_ + ": UDP before the station started");
    LwipStack::Entry entry;
    // Opening the source port also installs udpReceive, so answers to this port are recorded
    // without listenUdp().
    udp_pcb* pcb = udpPort(fromPort);
    pbuf* p = (pcb && payload.size() <= 0xFFFF)
                  ? pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(payload.size()), PBUF_RAM)
                  : nullptr;
    if (!p) {
        ++results_.udpSendErrors;
        return false;
    }
    fillFrame(p, 0, payload);
    ip_addr_t dest = toLwip(to);
    err_t err = udp_sendto(pcb, p, &dest, toPort);
    pbuf_free(p);
    ++(err == ERR_OK ? results_.udpSent : results_.udpSendErrors);
    return err == ERR_OK;
}

bool IpStation::joinGroup(const Ipv4Address& group) {
    if (!started_) throw std::logic_error(name_ + ": group join before the station started");
    LwipStack::Entry entry;
    ip4_addr_t g = toLwip4(group);
    // A join reaches igmpFilter, which updates the multicast list and tells the owner.
    return igmp_joingroup_netif(netif_.get(), &g) == ERR_OK;
}

bool IpStation::leaveGroup(const Ipv4Address& group) {
    if (!started_) return false;
    LwipStack::Entry entry;
    ip4_addr_t g = toLwip4(group);
    return igmp_leavegroup_netif(netif_.get(), &g) == ERR_OK;
}

bool IpStation::resolve(const Ipv4Address& address) {
    if (!started_) throw std::logic_error(name_ + ": ARP before the station started");
    LwipStack::Entry entry;
    ip4_addr_t a = toLwip4(address);
    // Success means the request was sent, not answered; knowsAddress() shows whether an answer
    // came.
    return etharp_request(netif_.get(), &a) == ERR_OK;
}

bool IpStation::knowsAddress(const Ipv4Address& address) const {
    if (!started_) return false;
    LwipStack::Entry entry;
    ip4_addr_t a = toLwip4(address);
    eth_addr* mac = nullptr;
    const ip4_addr_t* found = nullptr;
    // lwIP returns the table index, or -1 when there is no entry or it still awaits its reply.
    return etharp_find_addr(netif_.get(), &a, &mac, &found) >= 0;
}

}  // namespace pcether::sim
