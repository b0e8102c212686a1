// The receive side of the wrapper: the Ethernet filter database, which hands
// each frame the driver indicates to the bindings whose own packet filter and
// multicast list ask for it; TransferData from inside such an indication; and
// the receive-complete indication.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "sim/ndis/wrapper.h"

namespace pcether::sim {
namespace {

constexpr UINT kMacHeaderSize = 14;

MiniportBlock* blockOfFilter(std::vector<std::unique_ptr<MiniportBlock>>& adapters, PETH_FILTER filter) {
    for (auto& a : adapters) {
        if (&a->filter == filter) return a.get();
    }
    return nullptr;
}

// Six bytes compared as two loads, not a call.
bool sameAddress(const std::uint8_t* a, const std::uint8_t* b) {
    std::uint32_t a4, b4;
    std::uint16_t a2, b2;
    std::memcpy(&a4, a, 4);
    std::memcpy(&b4, b, 4);
    std::memcpy(&a2, a + 4, 2);
    std::memcpy(&b2, b + 4, 2);
    return a4 == b4 && a2 == b2;
}

bool isBroadcast(const std::uint8_t* d) {
    static constexpr std::uint8_t kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    return sameAddress(d, kBroadcast);
}

// The indication's span opens with what was indicated. Out of line: only
// with the trace on.
[[gnu::noinline]] void traceIndicationStart(Wrapper& wrapper, MiniportBlock& b, UINT headerSize, UINT lookaheadSize,
                                            UINT packetSize) {
    wrapper.traceHandler(&b, "IndicateReceive", HandlerLevel::Nested, true,
                         fmt::format("frame {}, {} + {} of {} bytes", b.indicationSerial, headerSize, lookaheadSize,
                                     headerSize + packetSize));
}

// Bytes that a packet's buffers can hold.
UINT packetCapacity(PNDIS_PACKET packet) {
    UINT total = 0;
    for (PNDIS_BUFFER b = packet->Private.Head; b != nullptr; b = b->Next) total += b->Length;
    return total;
}

}  // namespace

bool Wrapper::filterPasses(const ProtocolBinding& binding, const std::uint8_t* d) {
    const ULONG f = binding.packetFilter;
    if (!binding.open) return false;
    if (f & NDIS_PACKET_TYPE_PROMISCUOUS) return true;
    if (!(d[0] & 0x01)) {
        if (!(f & NDIS_PACKET_TYPE_DIRECTED)) return false;
        const auto& own = binding.block->filterAddress;
        return !own || sameAddress(d, own->data());
    }
    if (isBroadcast(d)) return f & NDIS_PACKET_TYPE_BROADCAST;
    if (f & NDIS_PACKET_TYPE_ALL_MULTICAST) return true;
    if (!(f & NDIS_PACKET_TYPE_MULTICAST)) return false;
    // The card's hash passes groups no binding asked for; only the list counts.
    return std::any_of(binding.multicastList.begin(), binding.multicastList.end(),
                       [&](const MacAddress& m) { return sameAddress(d, m.data()); });
}

void Wrapper::indicateReceive(PETH_FILTER filter, NDIS_HANDLE receiveContext, PCHAR address, PVOID header,
                              UINT headerSize, PVOID lookahead, UINT lookaheadSize, UINT packetSize) {
    MiniportBlock* b = blockOfFilter(adapters_, filter);
    if (!b) [[unlikely]] {
        verifierFault("EthFilterDprIndicateReceive with a filter database that is no adapter's");
        return;
    }
    if (machine_.cpu().atInterruptLevel() || (headerSize && !header) || (lookaheadSize && !lookahead) ||
        b->indicating.binding || lookaheadSize > packetSize) [[unlikely]] {
        if (!indicationRulesKept(*b, header, headerSize, lookahead, lookaheadSize, packetSize)) return;
    }
    const auto* h = static_cast<const std::uint8_t*>(header);
    const auto* l = static_cast<const std::uint8_t*>(lookahead);
    ++b->counts.indications;
    const bool kept = b->keepRecords;
    std::size_t index = 0;
    if (kept) {
        index = b->indications.size();
        ReceiveIndication& r = b->indications.emplace_back();
        r.receiveContext = receiveContext;
        r.addressIsHeader = address == header;
        r.header.assign(h, h + headerSize);
        r.lookahead.assign(l, l + lookaheadSize);
        r.packetSize = packetSize;
        r.time = machine_.now();
    }

    if (headerSize != kMacHeaderSize) [[unlikely]] {
        verifierFault(fmt::format("{}: receive indicated with a {}-byte header", b->name(), headerSize));
        return;
    }
    // Every protocol refusing the frame looks, to the miniport, like nothing.
    if (shouldFail(WrapperOperation::IndicateReceive)) return;
    // The indication is a span: what the protocols do with the frame
    // (TransferData, a send) nests inside it.
    ++b->indicationSerial;
    const bool traced = machine_.trace().enabled();
    if (traced) [[unlikely]]
        traceIndicationStart(*this, *b, headerSize, lookaheadSize, packetSize);
    // Indexes, not iterators: a protocol may bind another from in here.
    for (std::size_t i = 0; i < b->bindings.size(); ++i) {
        ProtocolBinding& binding = *b->bindings[i];
        if (!filterPasses(binding, h)) continue;
        // By index: a protocol's own work may have grown the records.
        if (kept) ++b->indications[index].bindingsIndicated;
        b->indicating = MiniportBlock::IndicationInProgress{receiveContext, packetSize, &binding};
        binding.protocol->receive(binding, receiveContext, std::span<const std::uint8_t>(h, headerSize),
                                  std::span<const std::uint8_t>(l, lookaheadSize), packetSize);
        b->indicating.binding = nullptr;
    }
    // The span closes after what the protocols did inside it.
    if (traced) [[unlikely]]
        traceHandler(b, "IndicateReceive", HandlerLevel::Nested, false, {});
}

// The findings of an indication that breaks the rules, in the order they are
// checked; false where the indication goes no further.
bool Wrapper::indicationRulesKept(MiniportBlock& b, const void* header, UINT headerSize, const void* lookahead,
                                  UINT lookaheadSize, UINT packetSize) {
    if (machine_.cpu().atInterruptLevel())
        verifierFault(fmt::format("{}: receive indicated at interrupt level", b.name()));
    if ((headerSize && !header) || (lookaheadSize && !lookahead)) {
        verifierFault(fmt::format("{}: receive indicated with a length but no buffer", b.name()));
        return false;
    }
    if (b.indicating.binding) {
        verifierFault(fmt::format("{}: receive indicated from inside a receive indication", b.name()));
        return false;
    }
    if (lookaheadSize > packetSize)
        verifierFault(fmt::format("{}: receive indicated with {} lookahead bytes of a {}-byte frame", b.name(),
                                  lookaheadSize, packetSize));
    return true;
}

void Wrapper::indicateReceiveComplete(PETH_FILTER filter) {
    MiniportBlock* b = blockOfFilter(adapters_, filter);
    if (!b) [[unlikely]] {
        verifierFault("EthFilterDprIndicateReceiveComplete with a filter database that is no adapter's");
        return;
    }
    if (b->indicating.binding) [[unlikely]]
        verifierFault(fmt::format("{}: receive complete from inside a receive indication", b->name()));
    ++b->receiveCompletes;
    if (machine_.trace().enabled()) [[unlikely]]
        traceEvent(*b, "ReceiveComplete()");
    for (std::size_t i = 0; i < b->bindings.size(); ++i) {
        ProtocolBinding& binding = *b->bindings[i];
        if (binding.open) binding.protocol->receiveComplete(binding);
    }
}

NDIS_STATUS Wrapper::transferData(ProtocolBinding& binding, NDIS_HANDLE receiveContext, UINT byteOffset,
                                  UINT bytesToTransfer, PNDIS_PACKET packet, UINT* transferred) {
    MiniportBlock& b = *binding.block;
    *transferred = 0;
    if (b.indicating.binding != &binding) {
        verifierFault(fmt::format("{}: {} asked for TransferData outside a receive indication to it", b.name(),
                                  binding.name));
        return NDIS_STATUS_FAILURE;
    }
    if (receiveContext != b.indicating.receiveContext) {
        verifierFault(fmt::format("{}: {} asked for TransferData with a receive context it was not given", b.name(),
                                  binding.name));
        return NDIS_STATUS_FAILURE;
    }
    if (!packet || !characteristics_.TransferDataHandler) return NDIS_STATUS_FAILURE;

    const UINT frameSize = b.indicating.packetSize;
    UINT copied = 0xFFFFFFFFu;  // a driver that never sets the count shows it
    NDIS_STATUS status = callHandler(
        &b, "TransferData",
        [&] {
            return characteristics_.TransferDataHandler(packet, &copied, b.context, receiveContext, byteOffset,
                                                        bytesToTransfer);
        },
        HandlerLevel::Nested, [&](bool entering) {
            return entering ? fmt::format("frame {}, offset {}, {} bytes", b.indicationSerial, byteOffset,
                                          bytesToTransfer)
                            : fmt::format("{} copied", copied);
        });

    // What any answer must respect: the indicated frame, the request and the
    // packet's room. Compared in 64 bits, so a huge offset or length cannot
    // wrap past the checks.
    const std::uint64_t left = byteOffset > frameSize ? 0 : std::uint64_t{frameSize} - byteOffset;
    const std::uint64_t most = std::min<std::uint64_t>({left, bytesToTransfer, packetCapacity(packet)});
    if (status == NDIS_STATUS_SUCCESS) {
        if (byteOffset > frameSize)
            verifierFault(fmt::format("{}: TransferData at offset {} of a {}-byte frame succeeded", b.name(),
                                      byteOffset, frameSize));
        if (copied > most)
            verifierFault(fmt::format("{}: TransferData of {} bytes at offset {} ({}-byte frame) reported {}",
                                      b.name(), bytesToTransfer, byteOffset, frameSize, copied));
    } else if (status != NDIS_STATUS_PENDING && copied != 0) {
        verifierFault(fmt::format("{}: TransferData failed but reported {} bytes", b.name(), copied));
    }
    ++b.counts.transfers;
    b.counts.bytesTransferred += copied;
    if (b.keepRecords) b.transfers.push_back({&binding, byteOffset, bytesToTransfer, status, copied});
    *transferred = copied;
    return status;
}

}  // namespace pcether::sim
