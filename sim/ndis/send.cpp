// The send side: protocols hand packets down, the driver completes them, and
// the wrapper keeps every packet it handed down until then. What NDIS would
// notice is a verifier fault: a packet completed twice, a completion of a
// packet the driver was never given, a packet sent again while the driver
// still holds it, and (checkSendsCompleted) packets never completed.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "sim/ndis/wrapper.h"

namespace pcether::sim {
namespace {
constexpr std::uint8_t kReservedFill = 0xCD;
}  // namespace

NDIS_STATUS Wrapper::send(ProtocolBinding& binding, PNDIS_PACKET packet) {
    Binding bind(*this);
    MiniportBlock& block = *binding.block;
    if (!binding.open) {
        verifierFault(fmt::format("{}: {} sends after it was unbound", block.name(), binding.name));
        return NDIS_STATUS_FAILURE;
    }
    if (block.state != MiniportBlock::State::Running || !characteristics_.SendHandler) return NDIS_STATUS_FAILURE;
    if (!packet) {
        verifierFault(fmt::format("{}: {} sends no packet", block.name(), binding.name));
        return NDIS_STATUS_FAILURE;
    }
    // One look into the held packets: the place is taken for this send
    // unless the driver still holds the packet.
    const auto [held, fresh] = block.outstandingSends.try_emplace(packet);
    if (!fresh) {
        verifierFault(fmt::format("{}: {} sends packet #{} again before it was completed", block.name(), binding.name,
                                  held->second.serial));
        return NDIS_STATUS_FAILURE;
    }
    if (!block.completedSends.empty()) block.completedSends.erase(packet);
    // The miniport's part of the packet holds nothing it may rely on.
    std::memset(packet->MiniportReserved, kReservedFill, sizeof packet->MiniportReserved);
    std::uint64_t serial = ++block.sendSerial;
    held->second = {&binding, machine_.now(), serial};

    // A protocol may send from inside a receive indication or a completion
    // of this adapter: the driver is then called within its own handler.
    HandlerLevel level = block.activeHandlers > 0 ? HandlerLevel::Nested : HandlerLevel::Deferred;
    NDIS_STATUS status = callHandler(
        &block, "Send", [&] { return characteristics_.SendHandler(block.context, packet, 0); }, level,
        [&](bool entering) {
            return entering ? fmt::format("packet {}", serial) : std::string();
        });

    if (status != NDIS_STATUS_PENDING) {
        // Done at once: the packet is back with NDIS, which tells the protocol.
        auto it = block.outstandingSends.find(packet);
        if (it == block.outstandingSends.end() || it->second.serial != serial) {
            verifierFault(fmt::format("{}: Send returned 0x{:08X} for packet #{} that it had already completed",
                                      block.name(), static_cast<std::uint32_t>(status), serial));
        } else {
            block.outstandingSends.erase(it);
            block.completedSends.insert(packet);
            ++(status == NDIS_STATUS_SUCCESS ? block.counts.sentOk : block.counts.sentFailed);
            if (binding.open) binding.protocol->sendComplete(binding, packet, status);
        }
    }
    return status;
}

void Wrapper::sendComplete(NDIS_HANDLE handle, PNDIS_PACKET packet, NDIS_STATUS status) {
    MiniportBlock* b = findAdapter(handle);
    if (!b) {
        verifierFault("NdisMSendComplete with an unknown adapter handle");
        return;
    }
    if (!packet) {
        verifierFault(fmt::format("{}: NdisMSendComplete without a packet", b->name()));
        return;
    }
    if (machine_.cpu().atInterruptLevel()) [[unlikely]]
        verifierFault(fmt::format("{}: NdisMSendComplete at interrupt level", b->name()));
    if (b->keepRecords) b->sendCompletions.push_back({packet, status, machine_.now()});

    auto it = b->outstandingSends.find(packet);
    if (machine_.trace().enabled()) [[unlikely]]
        traceEvent(*b, fmt::format("SendComplete(packet {}, {})",
                                   it == b->outstandingSends.end() ? 0 : it->second.serial, statusText(status)));
    if (it == b->outstandingSends.end()) {
        verifierFault(b->completedSends.count(packet)
                          ? fmt::format("{}: a packet completed twice", b->name())
                          : fmt::format("{}: NdisMSendComplete of a packet never handed to the driver", b->name()));
        return;
    }
    ProtocolBinding* binding = it->second.binding;
    b->outstandingSends.erase(it);
    b->completedSends.insert(packet);
    ++(status == NDIS_STATUS_SUCCESS ? b->counts.sentOk : b->counts.sentFailed);
    if (binding && binding->open) binding->protocol->sendComplete(*binding, packet, status);
}

NDIS_STATUS Wrapper::resetAdapter(MiniportBlock& block) {
    Binding bind(*this);
    if (block.state != MiniportBlock::State::Running || !characteristics_.ResetHandler) {
        verifierFault(fmt::format("{}: Reset asked for an adapter that is not running", block.name()));
        return NDIS_STATUS_FAILURE;
    }
    BOOLEAN addressingReset = FALSE;
    NDIS_STATUS status = callHandler(
        &block, "Reset", [&] { return characteristics_.ResetHandler(&addressingReset, block.context); },
        HandlerLevel::Deferred, [&](bool entering) {
            return entering ? std::string() : std::string(addressingReset ? "addressing reset" : "no addressing reset");
        });
    if (status == NDIS_STATUS_PENDING)
        verifierFault(fmt::format("{}: Reset pended; this NDIS has no NdisMResetComplete", block.name()));
    block.resetStatus = status;
    block.addressingReset = addressingReset != FALSE;
    abortOutstandingSends(block, "Reset");
    return status;
}

// In hand-down order, so a protocol sees its packets back as it sent them.
void Wrapper::abortOutstandingSends(MiniportBlock& block, const char* after) {
    std::vector<std::pair<std::uint64_t, PNDIS_PACKET>> held;
    for (const auto& [packet, send] : block.outstandingSends) held.emplace_back(send.serial, packet);
    std::sort(held.begin(), held.end());
    if (!held.empty())
        machine_.note(fmt::format("ndis: {}: {} packets still in the driver after {} completed as aborted",
                                  block.name(), held.size(), after));
    for (const auto& [serial, packet] : held) {
        auto it = block.outstandingSends.find(packet);
        if (it == block.outstandingSends.end() || it->second.serial != serial) continue;
        ProtocolBinding* binding = it->second.binding;
        block.outstandingSends.erase(it);
        block.completedSends.insert(packet);
        ++block.sendsAbortedByWrapper;
        if (machine_.trace().enabled()) [[unlikely]]
            traceEvent(block, fmt::format("packet {} completed by the wrapper after {}", serial, after));
        if (binding && binding->open) binding->protocol->sendComplete(*binding, packet, kSendAbortedStatus);
    }
}

int Wrapper::checkSendsCompleted() {
    int missing = 0;
    for (auto& b : adapters_) {
        for (const auto& [packet, send] : b->outstandingSends) {
            verifierFault(fmt::format("{}: packet #{} sent by {} at {} ns was never completed", b->name(),
                                      send.serial, send.binding ? send.binding->name : std::string("?"),
                                      send.handedDown));
            ++missing;
        }
    }
    return missing;
}

}  // namespace pcether::sim
