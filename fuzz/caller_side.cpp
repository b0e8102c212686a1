// The driver against a protocol that asks anything: queries and sets of
// fuzzed OIDs with fuzzed lengths and contents, TransferData with fuzzed
// offsets, lengths and buffer chains from inside an indication, and sends of
// fuzzed buffer chains. The card is a sound one.
//
// An input is a list of steps; the first byte of each says which:
//   0 query   oid, length
//   1 set     oid, length, then that many content bytes
//   2 frame   size (two bytes), offset, count, buffers: a frame arrives and
//             the protocol asks for part of it from inside the indication
//   3 send    buffers, then one size byte per buffer (to 1514 bytes in all)
//   4 time    how long
//   5 burst   count, then a size per frame (two bytes each): frames arrive
//             back to back
// A frame size picks any length from 60 to 1514 bytes, odd ones among them.
// An oid byte below 0x80 picks from the driver's own list; otherwise the next
// four bytes are the OID. What must hold: every answer within the buffer
// given, every listed OID answered, the filter, lookahead and multicast list
// taken as set (the list within the maximum list size), every frame to the
// station indicated exactly once, transfers copying exactly the frame's bytes
// asked for, every send completed once, the driver holding nothing and the
// wire idle within the wire time its sends need, and every packet completed
// with success on the wire as it was given (padded to 60 bytes); then the
// driver state checks of the card side.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "fuzz/running_adapter.h"
#include "sim/ndis/packets.h"
#include "sim/net/ethernet.h"

namespace {

using namespace pcether;

constexpr std::size_t kMinFrame = 60;
constexpr std::size_t kMaxPacket = 1514;

struct Input {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t at = 0;
    bool more() const { return at < size; }
    std::uint8_t byte() { return at < size ? data[at++] : 0; }
    ULONG dword() {
        ULONG v = 0;
        for (int k = 0; k < 4; ++k) v |= static_cast<ULONG>(byte()) << (8 * k);
        return v;
    }
    // Any frame length from 60 to 1514 bytes.
    std::size_t frameLength() {
        std::size_t v = byte();
        v |= static_cast<std::size_t>(byte()) << 8;
        return kMinFrame + v % (kMaxPacket - kMinFrame + 1);
    }
    // Small values mostly, now and then one past every bound.
    UINT quantity() {
        std::uint8_t b = byte();
        if (b < 0xF0) return b * 7u;
        return 0xFFFFFFFFu - (b & 0x0F);
    }
};

class TransferringProtocol : public sim::Protocol {
public:
    void receive(sim::ProtocolBinding& binding, NDIS_HANDLE context, std::span<const std::uint8_t>,
                 std::span<const std::uint8_t>, UINT packetSize) override {
        if (!armed) return;
        armed = false;
        UINT transferred = 0xDEADu;
        NDIS_STATUS status =
            binding.block->wrapper->transferData(binding, context, offset, count, into->ndis(), &transferred);
        const std::vector<std::uint8_t>& f = *frame;
        FUZZ_CHECK(packetSize + 14 == f.size() - 4, "the indicated size is not the frame's");
        if (offset > packetSize) {
            FUZZ_CHECK(status != NDIS_STATUS_SUCCESS, "TransferData from past the frame's end succeeded");
            return;
        }
        FUZZ_CHECK(status == NDIS_STATUS_SUCCESS, "TransferData within the frame failed");
        std::size_t want = std::min<std::size_t>({count, packetSize - offset, into->totalLength()});
        FUZZ_CHECK(transferred == want, "TransferData copied " + std::to_string(transferred) + " bytes, not " +
                                            std::to_string(want));
        std::vector<std::uint8_t> got = into->bytes();
        FUZZ_CHECK(std::equal(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(want),
                              f.begin() + 14 + static_cast<std::ptrdiff_t>(offset)),
                   "TransferData copied other bytes than the frame's");
        done = true;
    }
    void sendComplete(sim::ProtocolBinding&, PNDIS_PACKET packet, NDIS_STATUS status) override {
        completions.push_back({packet, status});
    }

    bool armed = false;
    bool done = false;
    UINT offset = 0;
    UINT count = 0;
    const std::vector<std::uint8_t>* frame = nullptr;
    sim::NdisPacket* into = nullptr;
    std::vector<std::pair<PNDIS_PACKET, NDIS_STATUS>> completions;
};

TransferringProtocol protocol;
fuzz::RunningAdapter* pc = nullptr;
std::vector<std::vector<std::uint8_t>> wire;

bool listed(NDIS_OID oid) { return std::find(std::begin(SupportedOidList), std::end(SupportedOidList), oid) != std::end(SupportedOidList); }

NDIS_OID readOid(Input& in) {
    std::uint8_t b = in.byte();
    if (b < 0x80) return SupportedOidList[b % std::size(SupportedOidList)];
    return in.dword();
}

// A buffer of exactly `length` bytes, so that a sanitizer sees any access
// past it; none at all for length 0.
std::unique_ptr<std::uint8_t[]> exactBuffer(ULONG length) {
    return length ? std::make_unique<std::uint8_t[]>(length) : nullptr;
}

void query(Input& in) {
    NDIS_OID oid = readOid(in);
    ULONG length = in.byte();
    auto buffer = exactBuffer(length);
    ULONG written = 0xDEAD, needed = 0xDEAD;
    NDIS_STATUS status = pc->wrapper().queryInformation(pc->binding(), oid, buffer.get(), length, &written, &needed);
    if (status == NDIS_STATUS_SUCCESS) FUZZ_CHECK(written <= length, "a query wrote past its buffer");
    if (status == NDIS_STATUS_INVALID_LENGTH)
        FUZZ_CHECK(needed > length, "a query refused a buffer as short that holds what it needs");
    if (listed(oid)) FUZZ_CHECK(status != NDIS_STATUS_NOT_SUPPORTED, "a listed OID was not answered");
}

void set(Input& in) {
    NDIS_OID oid = readOid(in);
    ULONG length = in.byte();
    auto buffer = exactBuffer(length);
    for (ULONG k = 0; k < length; ++k) buffer[k] = in.byte();
    ULONG read = 0xDEAD, needed = 0xDEAD;
    NDIS_STATUS status = pc->wrapper().setInformation(pc->binding(), oid, buffer.get(), length, &read, &needed);
    if (status != NDIS_STATUS_SUCCESS) return;
    FUZZ_CHECK(read <= length, "a set read past its buffer");
    // What was set reads back, within the limits the driver reports.
    auto readBack = [](NDIS_OID what, std::vector<std::uint8_t>& into) {
        into.resize(64);
        ULONG written = 0, needed = 0;
        NDIS_STATUS s = pc->wrapper().queryInformation(pc->binding(), what, into.data(),
                                                       static_cast<ULONG>(into.size()), &written, &needed);
        FUZZ_CHECK(s == NDIS_STATUS_SUCCESS, "a query of OID " + std::to_string(what) + " after a set failed: " + std::to_string(s));
        into.resize(written);
    };
    std::vector<std::uint8_t> back;
    const Adapter& a = pc->adapter();
    ULONG value = length == 4 ? (buffer[0] | buffer[1] << 8 | buffer[2] << 16 | static_cast<ULONG>(buffer[3]) << 24) : 0;
    if (oid == OID_GEN_CURRENT_PACKET_FILTER) {
        FUZZ_CHECK(a.PacketFilter == value, "a packet filter set is not the driver's");
    } else if (oid == OID_GEN_CURRENT_LOOKAHEAD) {
        readBack(oid, back);
        FUZZ_CHECK(back.size() == 4 && std::equal(back.begin(), back.end(), buffer.get()),
                   "a lookahead set does not read back");
    } else if (oid == OID_802_3_MULTICAST_LIST) {
        // The binding's list is the driver's: the only binding.
        std::set<std::vector<std::uint8_t>> given, held;
        for (ULONG k = 0; k + 6 <= length; k += 6) given.emplace(buffer.get() + k, buffer.get() + k + 6);
        FUZZ_CHECK(a.MulticastCount <= MAX_MULTICAST_ADDRESSES, "more multicast addresses held than fit");
        for (ULONG k = 0; k < a.MulticastCount; ++k) held.emplace(a.MulticastList[k], a.MulticastList[k] + 6);
        FUZZ_CHECK(held == given, "a multicast list set is not the driver's");
        std::vector<std::uint8_t> limit;
        readBack(OID_802_3_MAXIMUM_LIST_SIZE, limit);
        ULONG most = limit[0] | limit[1] << 8 | limit[2] << 16 | static_cast<ULONG>(limit[3]) << 24;
        FUZZ_CHECK(given.size() <= most, "a multicast list longer than the maximum list size was taken");
    }
}

std::vector<std::size_t> pieceSizes(Input& in, unsigned count) {
    std::vector<std::size_t> sizes;
    for (unsigned k = 0; k < count; ++k) {
        std::uint8_t b = in.byte();
        sizes.push_back(b < 0xF8 ? b : 256u * (b & 7));
    }
    return sizes;
}

void frameArrives(Input& in) {
    const std::size_t length = in.frameLength();
    protocol.offset = in.quantity();
    protocol.count = in.quantity();
    std::vector<std::size_t> sizes = pieceSizes(in, 1 + in.byte() % 4);
    std::vector<sim::BufferPiece> pieces;
    for (std::size_t s : sizes) pieces.push_back({std::vector<std::uint8_t>(s), std::nullopt});
    sim::NdisPacket into(std::move(pieces));

    std::vector<std::uint8_t> f(length);
    for (std::size_t k = 0; k < length; ++k) f[k] = static_cast<std::uint8_t>(k * 13 + in.at);
    const sim::MacAddress& station = pc->card().description().stationAddress;
    std::copy(station.begin(), station.end(), f.begin());
    f[6] = 0x02;
    sim::ethernet::appendFcs(f);
    protocol.frame = &f;
    protocol.into = &into;
    protocol.armed = true;
    protocol.done = false;
    const std::size_t before = pc->block().indications.size();
    pc->card().receiveFromWire(f);
    pc->machine().deliverInterrupts();
    pc->wrapper().runDeferred();
    // Under a filter that passes the frame it must have been indicated, once.
    if (pc->binding().packetFilter & (NDIS_PACKET_TYPE_PROMISCUOUS | NDIS_PACKET_TYPE_DIRECTED)) {
        FUZZ_CHECK(!protocol.armed, "a frame to the station was not indicated");
        FUZZ_CHECK(pc->block().indications.size() == before + 1,
                   "a " + std::to_string(length) + "-byte frame was indicated " +
                       std::to_string(pc->block().indications.size() - before) + " times");
    }
    protocol.armed = false;
}

// Frames arriving back to back before the driver is interrupted: every one
// the card stored is indicated once, in order, as it arrived.
void burst(Input& in) {
    const std::size_t before = pc->block().indications.size();
    const std::size_t recorded = pc->card().controller().frameRecord().size();
    const sim::MacAddress& station = pc->card().description().stationAddress;
    unsigned count = 1 + in.byte() % 16;
    for (unsigned k = 0; k < count; ++k) {
        std::vector<std::uint8_t> f(in.frameLength());
        for (std::size_t j = 0; j < f.size(); ++j) f[j] = static_cast<std::uint8_t>(j * 3 + k * 101 + in.at);
        std::copy(station.begin(), station.end(), f.begin());
        sim::ethernet::appendFcs(f);
        pc->card().receiveFromWire(f);
    }
    pc->machine().deliverInterrupts();
    pc->wrapper().runDeferred();
    const auto& record = pc->card().controller().frameRecord();
    const auto& indicated = pc->block().indications;
    std::size_t next = before;
    for (std::size_t r = recorded; r < record.size(); ++r) {
        if (record[r].fate != sim::FrameFate::Stored) continue;
        FUZZ_CHECK(next < indicated.size(), "a stored frame was not indicated");
        const sim::ReceiveIndication& ind = indicated[next++];
        const std::vector<std::uint8_t>& f = record[r].bytes;
        FUZZ_CHECK(ind.packetSize + 14 == f.size() - 4, "a frame was indicated with another length");
        FUZZ_CHECK(std::equal(ind.header.begin(), ind.header.end(), f.begin()) &&
                       std::equal(ind.lookahead.begin(), ind.lookahead.end(), f.begin() + 14),
                   "a frame was indicated with other bytes than arrived");
    }
    FUZZ_CHECK(next == indicated.size(), "more frames indicated than the card stored");
}

struct Sent {
    PNDIS_PACKET packet;
    std::vector<std::uint8_t> bytes;
};

void send(Input& in, std::deque<sim::NdisPacket>& packets, std::vector<Sent>& sent) {
    std::vector<std::size_t> sizes = pieceSizes(in, in.byte() % 8);
    std::vector<sim::BufferPiece> pieces;
    std::uint8_t tag = static_cast<std::uint8_t>(in.at);
    std::size_t total = 0;
    for (std::size_t s : sizes) {
        s = std::min(s, kMaxPacket - total);  // NDIS hands down nothing longer
        total += s;
        sim::BufferPiece p;
        p.bytes.resize(s);
        for (std::uint8_t& b : p.bytes) b = tag++;
        pieces.push_back(std::move(p));
    }
    packets.emplace_back(std::move(pieces));
    sent.push_back({packets.back().ndis(), packets.back().bytes()});
    pc->wrapper().send(pc->binding(), packets.back().ndis());
}

// How long the wire and the bus need at most for the frames not yet on the
// wire: each its wire time (preamble, FCS and gap; padded to 60 bytes), the
// copy into card memory a word at a time, and a millisecond for the handlers
// around it. Frames go out in the order they were handed down.
sim::Nanoseconds drainBound(const std::vector<Sent>& sent) {
    sim::Nanoseconds bound = sim::milliseconds(1);
    for (std::size_t k = std::min(wire.size(), sent.size()); k < sent.size(); ++k) {
        const std::size_t length = std::max(sent[k].bytes.size(), kMinFrame);
        bound += (8 + length + 4 + 12) * 800 + (length / 2 + 1) * 500 + sim::microseconds(100);
    }
    return bound;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    pc = new fuzz::RunningAdapter(protocol);
    pc->card().onTransmit = [](const std::vector<std::uint8_t>& f) { wire.push_back(f); };
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sim::Wrapper::Binding bound(pc->wrapper());
    Input in{data, size};
    std::deque<sim::NdisPacket> packets;
    std::vector<Sent> sent;
    wire.clear();
    protocol.completions.clear();

    while (in.more()) {
        switch (in.byte() % 6) {
        case 0: query(in); break;
        case 1: set(in); break;
        case 2: frameArrives(in); break;
        case 3: send(in, packets, sent); break;
        case 4: pc->run(sim::microseconds(10 * in.byte())); break;
        case 5: burst(in); break;
        }
        pc->checkState("after a step");
    }
    // Every send finishes on a sound card, and what the driver holds goes out
    // within the time the wire needs for the frames not yet sent.
    auto idle = [] {
        const Adapter& a = pc->adapter();
        return pc->block().sends.outstanding() == 0 && a.ActiveTxPage == -1 && a.SendQueueHead == nullptr &&
               !pc->card().controller().transmitting();
    };
    const sim::Nanoseconds drainTime = drainBound(sent);
    const sim::Nanoseconds start = pc->machine().now();
    while (!idle() && pc->machine().now() - start < drainTime) pc->run(sim::microseconds(100));
    FUZZ_CHECK(idle(), "the driver still holds " + std::to_string(pc->block().sends.outstanding()) +
                           " sends after " + std::to_string((pc->machine().now() - start) / 1000) +
                           " us, the wire time they need");
    FUZZ_CHECK(protocol.completions.size() == sent.size(), "not every send was completed once");

    // The packets completed with success went out in the order completed, as given.
    std::size_t w = 0;
    for (const auto& completion : protocol.completions) {
        if (completion.second != NDIS_STATUS_SUCCESS) continue;
        PNDIS_PACKET packet = completion.first;
        auto it = std::find_if(sent.begin(), sent.end(), [&](const Sent& s) { return s.packet == packet; });
        FUZZ_CHECK(it != sent.end(), "a completion of a packet never sent");
        FUZZ_CHECK(w < wire.size(), "a packet completed with success never went out");
        std::vector<std::uint8_t> expected = it->bytes;
        if (expected.size() < 60) expected.resize(60, 0x20);
        sim::ethernet::appendFcs(expected);
        FUZZ_CHECK(wire[w] == expected, "a packet went out other than it was given");
        ++w;
    }
    FUZZ_CHECK(w == wire.size(), "frames went out that no send completed with success");
    pc->checkState("at the end");
    pc->restore();
    // What this run kept is freed in it: the engine takes a run that leaves
    // more allocated than it found for a leak and checks it at length.
    std::vector<std::vector<std::uint8_t>>().swap(wire);
    return 0;
}
