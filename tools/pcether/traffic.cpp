/*
 * Turns a scenario's stations and traffic into events on the virtual machine, and reads the
 * results back as reports. The constructor first puts an lwIP station with an HTTP server on each
 * running adapter the scenario names, and a peer, either lwIP or scripted, on its segment; only
 * then does it schedule traffic, because scripted frames need the addresses of stations already
 * built. An lwIP station sends through a chain of events, each scheduling the next, while a
 * scripted source is given ready-made frames with their times. Closures still queued in the
 * machine hold weak pointers to flags owned here, and do nothing once those are gone.
 */
#include "tools/pcether/traffic.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "sim/net/peer_station.h"
#include "sim/protocols/http_server.h"
#include "sim/protocols/lwip_peer.h"
#include "sim/protocols/wrapper_link.h"
#include "tools/pcether/counters.h"

namespace pcether::tools {
namespace {

constexpr sim::MacAddress kBroadcastMac{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr sim::Ipv4Address kBroadcastIp{255, 255, 255, 255};

sim::MacAddress groupMac(const sim::Ipv4Address& g) {
    return {0x01, 0x00, 0x5E, static_cast<std::uint8_t>(g[1] & 0x7F), g[2], g[3]};
}

// The payload of a datagram or echo: bytes counting up, so a damaged one shows.
std::vector<std::uint8_t> payload(std::uint32_t size, std::uint32_t index) {
    std::vector<std::uint8_t> p(size);
    // The cast wraps at 256: size 4 and index 254 give FE FF 00 01. That makes payload `index`
    // equal to a slice of payload 0, which the lwIP stations' sends rely on.
    for (std::uint32_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(index + i);
    return p;
}

// Stores in network byte order, high byte first. The buffer must already reach `at + 1`, since
// nothing here grows it.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

// The ones'-complement sum of 16-bit words, folded.
std::uint32_t sum16(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
    // Carries gather in the upper half of the 32-bit sum and are left for fold(). A sum may be
    // continued over several pieces, but every piece except the last must have an even length, or
    // the bytes after it would change places within their words.
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += static_cast<std::uint32_t>(p[i] << 8 | p[i + 1]);
    // An odd last byte counts as the high half of a word whose low half is zero.
    if (n & 1) sum += static_cast<std::uint32_t>(p[n - 1] << 8);
    return sum;
}
// Adding the carry back can itself carry, hence the loop: 0x1FFFF becomes 0x10000, then 0x0001,
// and the complement returned is 0xFFFE.
std::uint16_t fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

sim::FrameBytes ethernetHeader(const sim::MacAddress& to, const sim::MacAddress& from, std::uint16_t type) {
    sim::FrameBytes f(14);
    std::copy(to.begin(), to.end(), f.begin());
    std::copy(from.begin(), from.end(), f.begin() + 6);
    put16(f, 12, type);
    return f;
}

// Frames of a scripted source, built byte by byte: the source is no stack.
sim::FrameBytes ipv4Frame(const sim::MacAddress& toMac, const sim::MacAddress& fromMac, const sim::Ipv4Address& from,
                          const sim::Ipv4Address& to, std::uint8_t protocol, std::uint16_t id,
                          const std::vector<std::uint8_t>& body) {
    sim::FrameBytes f = ethernetHeader(toMac, fromMac, 0x0800);
    std::vector<std::uint8_t> ip(20);
    // Version 4 with a header of five 32-bit words, so 20 bytes and no options.
    ip[0] = 0x45;
    // The length leaves out the Ethernet header and the padding added below, which is how a
    // receiver tells padding from data.
    put16(ip, 2, static_cast<std::uint16_t>(20 + body.size()));
    put16(ip, 4, id);
    ip[8] = 64;
    ip[9] = protocol;
    std::copy(from.begin(), from.end(), ip.begin() + 12);
    std::copy(to.begin(), to.end(), ip.begin() + 16);
    // Has to come after the other fields are set, and while the checksum field itself is still
    // zero, because the sum covers the whole header.
    put16(ip, 10, fold(sum16(ip.data(), ip.size())));
    f.insert(f.end(), ip.begin(), ip.end());
    f.insert(f.end(), body.begin(), body.end());
    // Pads to Ethernet's minimum of 60 bytes before the frame check sequence. A datagram of 10
    // bytes makes 14 + 20 + 8 + 10 = 52, so 8 zeros follow it.
    if (f.size() < 60) f.resize(60, 0);
    return f;
}

// Builds the UDP header and data, with `port` as both source and destination. The IP addresses are
// needed only for the checksum.
std::vector<std::uint8_t> udpBody(const sim::Ipv4Address& from, const sim::Ipv4Address& to, std::uint16_t port,
                                  const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> u(8);
    put16(u, 0, port);
    put16(u, 2, port);
    put16(u, 4, static_cast<std::uint16_t>(8 + data.size()));
    u.insert(u.end(), data.begin(), data.end());
    // UDP's checksum also covers a pseudo-header of both addresses, the protocol number 17 and the
    // UDP length. Its sum is worked out directly and carried into the sum over the real bytes.
    std::uint32_t pseudo = sum16(from.data(), 4) + sum16(to.data(), 4) + 17 + static_cast<std::uint32_t>(u.size());
    std::uint16_t c = fold(sum16(u.data(), u.size(), pseudo));
    // In UDP over IPv4 a checksum field of zero means that none was computed, so a computed zero
    // is sent as its ones'-complement equal, 0xFFFF.
    put16(u, 6, c == 0 ? 0xFFFF : c);
    return u;
}

std::vector<std::uint8_t> echoBody(std::uint16_t id, std::uint16_t seq, const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> e(8);
    e[0] = 8;  // echo request
    put16(e, 4, id);
    put16(e, 6, seq);
    e.insert(e.end(), data.begin(), data.end());
    // ICMP has no pseudo-header: the sum covers just this header and the data, taken while its own
    // field is still zero.
    put16(e, 2, fold(sum16(e.data(), e.size())));
    return e;
}

sim::FrameBytes arpRequest(const sim::MacAddress& fromMac, const sim::Ipv4Address& from, const sim::Ipv4Address& to) {
    sim::FrameBytes f = ethernetHeader(kBroadcastMac, fromMac, 0x0806);
    // Hardware type 1 (Ethernet), protocol type 0x0800 (IPv4), address lengths 6 and 4, then
    // operation 1, a request.
    const std::uint8_t fixed[] = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x01};
    f.insert(f.end(), std::begin(fixed), std::end(fixed));
    f.insert(f.end(), fromMac.begin(), fromMac.end());
    f.insert(f.end(), from.begin(), from.end());
    // The target's hardware address is what the request asks for, so it goes out as zeros.
    f.insert(f.end(), 6, 0);
    f.insert(f.end(), to.begin(), to.end());
    f.resize(60, 0);
    return f;
}

// One item of an lwIP station's traffic: each send schedules the next, so a
// flood of many frames holds one closure, not one per frame. The pending
// event owns the item and hands it on to the next.
struct StackItem {
    sim::Machine& machine;
    // Not owned, and valid only while `alive` has not expired.
    sim::IpStation* station;
    sim::Traffic traffic;
    sim::Ipv4Address to;
    std::uint64_t count;
    // `start` is an absolute virtual time; each send is timed from it, not from the send before.
    sim::Nanoseconds start, interval;
    std::weak_ptr<bool> alive;  // gone with the stations
    // payload(size, 0) and 255 bytes more: datagram i's payload starts at i mod 256.
    std::vector<std::uint8_t> payloads = {};
};

// `item` is the running event's; it moves to the next event, if any.
void fire(std::unique_ptr<StackItem>& item, std::uint64_t i) {
    // This test must come before any use of the station: the event may still be in the machine's
    // queue after the stations have been destroyed.
    if (item->alive.expired()) return;
    const sim::Traffic& t = item->traffic;
    switch (t.kind) {
    case sim::TrafficKind::Arp: item->station->resolve(item->to); break;
    case sim::TrafficKind::Ping: item->station->ping(item->to, t.size); break;
    default:
        // The buffer holds size + 255 bytes, so even the highest start, 255, leaves a full
        // payload. Datagram 300 starts at 44, the same first byte that payload(size, 300) would
        // give.
        item->station->sendUdp(item->to, t.port, std::span(item->payloads).subspan(i % 256, t.size), t.port);
        break;
    }
    // Tested after the send, so an item sends at least once whatever its count.
    if (i + 1 >= item->count) return;
    sim::Machine& m = item->machine;
    // Counting from `start` keeps lateness from adding up. With start 1000 and interval 100,
    // datagram 5 is due at 1500; if it is already 1700 it goes at once, and later ones follow
    // without delay until the schedule is met again.
    sim::Nanoseconds next = std::max(m.now(), item->start + static_cast<sim::Nanoseconds>(i + 1) * item->interval);
    // `item` refers to the running closure's own pointer and is empty after this move, so the
    // machine and the time are taken from it beforehand. The lambda is mutable so that the next
    // call can move the item on in turn.
    m.events().schedule(next, [item = std::move(item), i]() mutable { fire(item, i + 1); });
}

}  // namespace

struct TrafficRun::Stack {
    std::string adapter;
    std::unique_ptr<sim::AdapterStation> station;
    std::unique_ptr<sim::HttpServer> http;  // goes before the station
    sim::HttpServer::Statistics httpStats;  // kept when it has gone
    // Declared after the server and the station, so on destruction it expires before either of
    // them goes.
    std::shared_ptr<bool> serving = std::make_shared<bool>(true);  // gone with the server
    std::vector<std::string> notes;
};

namespace {

// The page a stack's HTTP server answers GET / with: the adapter's counters,
// asked of the driver as a protocol asks (the request waits until none of the
// adapter's handlers runs).
void counterPage(sim::LwipStation& station, const std::string& adapter, std::weak_ptr<bool> serving,
                 std::function<void(std::string)> answer) {
    // The closure may run later than this call, so it keeps its own copies of the name and the
    // answer function. The station is held by reference, and is touched only after `serving` has
    // been checked.
    station.whenIdle([&station, adapter, serving, answer = std::move(answer)] {
        // Not once the server has gone: the adapter may be halted by now.
        if (serving.expired()) return;
        std::string rows;
        for (const CounterOid& c : kCounterOids) {
            ULONG value = 0;
            UINT written = 0;
            NDIS_STATUS status = station.query(
                c.oid, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&value), sizeof value), written);
            // The counter's name, with hyphens for spaces, becomes the id of the value's table
            // cell, so a page reader can find one counter by name.
            std::string id = c.name;
            std::replace(id.begin(), id.end(), ' ', '-');
            // A value is shown only if the query succeeded and filled all of it; a short write is
            // reported as refused, not as a partly filled number.
            std::string shown = status == NDIS_STATUS_SUCCESS && written == sizeof value ? std::to_string(value)
                                                                                         : std::string("refused");
            rows += fmt::format("<tr><td>{}</td><td>0x{:08X}</td><td id=\"{}\">{}</td></tr>\n", c.name, c.oid, id, shown);
        }
        answer(fmt::format("<!DOCTYPE html>\n<html><head><title>{0}</title></head><body>\n<h1>{0} at {1}</h1>\n"
                           "<p>virtual time {2:.3f} ms</p>\n<table>\n<tr><th>counter</th><th>OID</th><th>value</th></tr>\n"
                           "{3}</table>\n</body></html>\n",
                           adapter, sim::toString(station.ip().address),
                           static_cast<double>(station.machine().now()) / 1e6, rows));
    });
}

}  // namespace

// One station on a segment. Exactly one of `stack` and `source` is set, according to the setup's
// kind, and adapter() depends on that.
struct TrafficRun::Peer {
    // Points into the scenario, which must therefore outlive this object.
    const sim::PeerSetup* setup = nullptr;
    std::unique_ptr<sim::LwipPeer> stack;
    std::unique_ptr<sim::PeerStation> source;  // scripted
    std::vector<std::string> notes;
    std::vector<std::string> replays;  // what each replay sent
    std::uint64_t framesGiven = 0;
    sim::PeerStation& adapter() { return stack ? stack->adapter() : *source; }
};

TrafficRun::TrafficRun(const sim::Scenario& s, sim::Wrapper& wrapper, const std::vector<sim::MiniportBlock*>& running,
                       const SegmentLookup& segment)
    : scenario_(s), wrapper_(wrapper), machine_(wrapper.machine()), start_(wrapper.machine().now()) {
    // Every station listens on every port the scenario's datagrams go to.
    std::set<std::uint16_t> ports;
    // Only kinds that send UDP contribute a port. The set drops duplicates, so a station listens
    // once on a port that several items share.
    auto collect = [&](const std::vector<sim::Traffic>& items) {
        for (const sim::Traffic& t : items) {
            if (t.kind == sim::TrafficKind::Udp || t.kind == sim::TrafficKind::Multicast ||
                t.kind == sim::TrafficKind::Broadcast || t.kind == sim::TrafficKind::Flood)
                ports.insert(t.port);
        }
    };
    for (const sim::StackSetup& st : s.stacks) collect(st.traffic);
    for (const sim::PeerSetup& p : s.peers) collect(p.traffic);
    auto listen = [&](sim::IpStation& station) {
        for (std::uint16_t port : ports) station.listenUdp(port);
    };

    for (const sim::StackSetup& st : s.stacks) {
        sim::MiniportBlock* block = nullptr;
        for (sim::MiniportBlock* b : running) {
            if (sim::equalsIgnoringCase(b->name(), st.adapter)) block = b;
        }
        if (!block) {
            // A setup without a running adapter gets a note and no station. Its traffic is dropped
            // too, since scheduling walks only the stacks that were built.
            notes_.push_back(fmt::format("the stack for {} was not bound: the adapter did not start", st.adapter));
            continue;
        }
        auto stack = std::make_unique<Stack>();
        stack->adapter = block->name();
        sim::StationConfig config;
        config.name = block->name();
        config.ip.address = st.ip;
        config.ip.netmask = st.netmask;
        config.receiveCost = s.receiveIndicationCost;
        config.sendCost = s.sendCost;
        stack->station = std::make_unique<sim::AdapterStation>(wrapper, *block, config);
        sim::LwipStation& station = stack->station->station();
        // A run reports counts, so that its memory stays flat however long it is.
        station.keepDatagrams(false);
        listen(station);
        for (const sim::Ipv4Address& g : st.groups) {
            if (!station.joinGroup(g)) stack->notes.push_back("lwIP would not join " + sim::toString(g));
        }
        // The page callback holds a weak pointer, because a strong one inside a waiting page
        // request would keep `serving` from expiring.
        stack->http = std::make_unique<sim::HttpServer>(
            station, kHttpPort,
            [&station, name = stack->adapter, serving = std::weak_ptr<bool>(stack->serving)](
                std::function<void(std::string)> answer) { counterPage(station, name, serving, std::move(answer)); });
        stacks_.push_back(std::move(stack));
    }
    for (const sim::PeerSetup& p : s.peers) {
        auto peer = std::make_unique<Peer>();
        peer->setup = &p;
        sim::Segment* g = segment(p.segment);
        if (p.kind == sim::PeerSetup::Kind::Stack) {
            sim::PeerConfig config;
            config.name = p.name;
            config.mac = p.mac;
            config.ip.address = p.ip;
            config.ip.netmask = p.netmask;
            peer->stack = std::make_unique<sim::LwipPeer>(*g, config);
            peer->stack->keepDatagrams(false);
            peer->stack->adapter().keepOutcomes = false;
            listen(*peer->stack);
            for (const sim::Ipv4Address& grp : p.groups) {
                if (!peer->stack->joinGroup(grp)) peer->notes.push_back("lwIP would not join " + sim::toString(grp));
            }
        } else {
            peer->source = std::make_unique<sim::PeerStation>(*g, p.mac);
            peer->source->keepOutcomes = false;
        }
        peers_.push_back(std::move(peer));
    }

    // A separate pass, after all stations exist: scheduling a scripted item searches both lists
    // for the destination's hardware address.
    for (std::size_t i = 0; i < stacks_.size(); ++i) {
        const sim::StackSetup* st = nullptr;
        for (const sim::StackSetup& x : s.stacks) {
            if (sim::equalsIgnoringCase(x.adapter, stacks_[i]->adapter)) st = &x;
        }
        for (const sim::Traffic& t : st->traffic)
            schedule(t, &stacks_[i]->station->station(), nullptr, stacks_[i]->adapter, stacks_[i]->notes);
    }
    for (auto& peer : peers_) {
        for (const sim::Traffic& t : peer->setup->traffic) {
            // Handled here for both kinds of peer, since a replay goes straight to the adapter,
            // below any stack. Frame times add up: a run starting at 5 ms, a replay at 10 ms and a
            // frame 2 ms into the capture give 17 ms.
            if (t.kind == sim::TrafficKind::Replay) {
                // The reader has read the capture whole and refused any it could not send.
                for (const sim::CapturedFrame& f : t.capture->frames) peer->adapter().sendAt(start_ + t.at + f.at, f.bytes);
                peer->framesGiven += t.capture->frames.size();
                peer->replays.push_back(fmt::format("{}: {} frames{}", t.file, t.capture->frames.size(),
                                                    t.capture->padded
                                                        ? fmt::format(", {} of them under 60 bytes, padded to 60", t.capture->padded)
                                                        : ""));
                continue;
            }
            schedule(t, peer->stack.get(), peer->source.get(), peer->setup->name, peer->notes);
        }
    }
}

TrafficRun::~TrafficRun() {
    // Goes first, so that sends still queued in the machine find it expired and never touch a
    // destroyed station.
    alive_.reset();
    stacks_.clear();
    peers_.clear();
}

// Schedules one traffic item. Exactly one of `station` and `source` is given; whatever cannot be
// run is recorded in `notes` and does not stop the others.
void TrafficRun::schedule(const sim::Traffic& t, sim::IpStation* station, sim::PeerStation* source,
                          const std::string& who, std::vector<std::string>& notes) {
    using K = sim::TrafficKind;
    sim::Nanoseconds at = start_ + t.at;
    if (t.kind == K::Replay) {
        notes.push_back(fmt::format("replay of {} not run: a stack above an adapter sends only what lwIP makes", t.file));
        return;
    }
    sim::Machine& m = machine_;
    std::uint64_t count = t.kind == K::Arp ? 1 : t.count;
    sim::Nanoseconds interval = t.interval;
    // A rate of 1000 per second for 2.5 ms works out at 2.5, cut to 2 frames, 1,000,000 ns apart.
    // A flood too short for one frame still sends one.
    if (t.kind == K::Flood) {
        // The whole duration at the rate: the reader bounds both.
        count = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(t.rate * static_cast<double>(t.duration) / 1e9));
        interval = static_cast<sim::Nanoseconds>(1e9 / t.rate);
    }
    sim::Ipv4Address to = t.to.value_or(kBroadcastIp);
    if (t.kind == K::Multicast) to = t.group;
    if (t.kind == K::Broadcast) to = kBroadcastIp;

    if (station) {
        auto item = std::make_unique<StackItem>(StackItem{m, station, t, to, count, at, interval, alive_});
        // Built once per item; each datagram then sends a slice of it, so a long flood allocates
        // no new payload here.
        if (t.kind != K::Arp && t.kind != K::Ping) item->payloads = payload(t.size + 255, 0);
        m.events().schedule(at, [item = std::move(item)]() mutable { fire(item, 0); });
        return;
    }

    // A scripted source: frames made here, handed to its adapter at their times.
    const sim::PeerSetup* setup = nullptr;
    for (const sim::PeerSetup& p : scenario_.peers) {
        if (p.name == who) setup = &p;
    }
    sim::Ipv4Address from = setup->ip;
    // The destination's station address, looked up when the frame is made:
    // a stack's address is the driver's, known once it is up.
    auto macOf = [this](const sim::Ipv4Address& ip) -> std::optional<sim::MacAddress> {
        if (ip == kBroadcastIp) return kBroadcastMac;
        if ((ip[0] & 0xF0) == 0xE0) return groupMac(ip);
        for (const auto& st : stacks_) {
            if (st->station->station().ip().address == ip) return st->station->station().mac();
        }
        for (const auto& p : peers_) {
            if (p->setup->ip == ip) return p->setup->mac;
        }
        return std::nullopt;
    };
    // Resolved once, here, and copied into all of the item's frames. An ARP request is broadcast,
    // so it runs even for an address that no station has.
    std::optional<sim::MacAddress> toMac = t.kind == K::Arp ? kBroadcastMac : macOf(to);
    if (!toMac) {
        notes.push_back(fmt::format("{} to {} not run: no station of the scenario has that address", sim::toString(t.kind),
                                    sim::toString(to)));
        return;
    }
    sim::MacAddress fromMac = source->address();
    // The last two bytes of the source's address, so echo requests from sources that differ there
    // can be told apart.
    std::uint16_t echoId = static_cast<std::uint16_t>(fromMac[4] << 8 | fromMac[5]);
    std::uint16_t firstId = ipId_;
    // Reserves a run of IP identifications, so the next item, from whichever source, continues
    // after this one. It wraps at 16 bits: 65530 plus 10 frames leaves 4.
    ipId_ = static_cast<std::uint16_t>(ipId_ + count);
    // Captures by copy, so making a frame depends on none of this call's locals. Each frame is
    // built from its index alone.
    source->flood(at, count, interval, [=](std::size_t i) {
        auto index = static_cast<std::uint32_t>(i);
        auto id = static_cast<std::uint16_t>(firstId + i);
        switch (t.kind) {
        case K::Arp: return arpRequest(fromMac, from, to);
        case K::Ping:
            return ipv4Frame(*toMac, fromMac, from, to, 1, id,
                             echoBody(echoId, static_cast<std::uint16_t>(i + 1), payload(t.size, index)));
        default: return ipv4Frame(*toMac, fromMac, from, to, 17, id, udpBody(from, to, t.port, payload(t.size, index)));
        }
    });
    for (auto& p : peers_) {
        // Counts the frames when they are handed over, not when they reach the wire.
        if (p->source.get() == source) p->framesGiven += count;
    }
}

// Ends the HTTP servers but leaves the stations, so results() still works afterwards. A second
// call finds no server and keeps the saved statistics.
void TrafficRun::stopServers() {
    for (auto& st : stacks_) {
        if (!st->http) continue;
        // Copied before the reset, as the statistics go with the server.
        st->httpStats = st->http->statistics();
        st->http.reset();
        // Makes a page request still waiting for the adapter to be idle return without querying
        // the driver.
        st->serving.reset();
    }
}

std::vector<StationReport> TrafficRun::results() const {
    std::vector<StationReport> out;
    auto fill = [](StationReport& r, const sim::IpStation& s) {
        const sim::StationResults& x = s.results();
        r.ip = sim::toString(s.ip().address);
        r.mac = s.mac();
        r.pingsSent = x.pingsSent();
        r.pingsAnswered = x.pingsAnswered();
        r.roundTrips = x.roundTrips();
        r.echoRequestsSeen = x.echoRequestsSeen;
        r.udpSent = x.udpSent;
        r.udpSendErrors = x.udpSendErrors;
        r.udpDelivered = x.udpDelivered();
        r.framesSent = x.framesSent;
        r.framesReceived = x.framesReceived;
    };
    for (const auto& st : stacks_) {
        StationReport r;
        r.name = st->adapter;
        r.role = "stack";
        r.where = st->adapter;
        sim::LwipStation& s = st->station->station();
        fill(r, s);
        r.link = s.linkResults();
        r.sendsOutstanding = s.sendsOutstanding();
        // Works before or after stopServers(): the live server's figures while there is one, else
        // the saved copy.
        const sim::HttpServer::Statistics& h = st->http ? st->http->statistics() : st->httpStats;
        // Left unset when no connection was accepted or refused, so an unused server does not
        // appear in the report.
        if (h.accepted || h.refused) r.http = h;
        r.notes = st->notes;
        out.push_back(std::move(r));
    }
    for (const auto& p : peers_) {
        StationReport r;
        r.name = p->setup->name;
        r.where = p->setup->segment;
        if (p->stack) {
            r.role = "peer";
            fill(r, *p->stack);
            r.badFrames = p->stack->badFrames();
            r.framesAborted = p->stack->adapter().framesAborted();
        } else {
            // A scripted source has no stack behind it, so only its address and frame counts are
            // filled in; the ping and UDP figures keep their defaults.
            r.role = "scripted";
            r.mac = p->source->address();
            if (p->setup->ip != sim::Ipv4Address{}) r.ip = sim::toString(p->setup->ip);
            r.framesSent = p->source->framesSent();
            r.framesAborted = p->source->framesAborted();
        }
        r.notes = p->notes;
        r.replays = p->replays;
        out.push_back(std::move(r));
    }
    return out;
}

}  // namespace pcether::tools
