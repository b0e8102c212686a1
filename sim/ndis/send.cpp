// The send side: protocols hand packets down, the driver completes them, and
// the wrapper keeps every packet it handed down until then. What NDIS would
// notice is a verifier fault: a packet completed twice, a completion of a
// packet the driver was never given, a packet sent again while the driver
// still holds it, and (checkSendsCompleted) packets never completed.
#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "sim/ndis/wrapper.h"

namespace pcether::sim {
namespace {
constexpr std::uint8_t kReservedFill = 0xCD;

// A finding, worded out of line: the path of a send that keeps the rules
// stays short.
template <typename... Args>
[[gnu::cold, gnu::noinline]] void fault(Wrapper& wrapper, fmt::format_string<Args...> text, Args&&... args) {
    wrapper.verifierFault(fmt::format(text, std::forward<Args>(args)...));
}
}  // namespace

NDIS_STATUS Wrapper::send(ProtocolBinding& binding, PNDIS_PACKET packet) {
    Binding bind(*this);
    MiniportBlock& block = *binding.block;
    if (!binding.open) {
        fault(*this, "{}: {} sends after it was unbound", block.name(), binding.name);
        return NDIS_STATUS_FAILURE;
    }
    if (block.state != MiniportBlock::State::Running || !characteristics_.SendHandler) return NDIS_STATUS_FAILURE;
    if (!packet) {
        fault(*this, "{}: {} sends no packet", block.name(), binding.name);
        return NDIS_STATUS_FAILURE;
    }
    // One look into the book: the packet is held for this send unless the
    // driver still holds it.
    SendBook::Entry& entry = block.sends.entry(packet);
    if (entry.held) {
        fault(*this, "{}: {} sends packet #{} again before it was completed", block.name(), binding.name,
              entry.send.serial);
        return NDIS_STATUS_FAILURE;
    }
    // The miniport's part of the packet holds nothing it may rely on.
    std::memset(packet->MiniportReserved, kReservedFill, sizeof packet->MiniportReserved);
    std::uint64_t serial = ++block.sendSerial;
    block.sends.hold(entry, {&binding, machine_.now(), serial});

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
        // Looked up again: sends made meanwhile may have moved the entry.
        SendBook::Entry* held = block.sends.find(packet);
        if (!held || !held->held || held->send.serial != serial) {
            fault(*this, "{}: Send returned 0x{:08X} for packet #{} that it had already completed", block.name(),
                  static_cast<std::uint32_t>(status), serial);
        } else {
            block.sends.release(*held);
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
        fault(*this, "{}: NdisMSendComplete without a packet", b->name());
        return;
    }
    if (machine_.cpu().atInterruptLevel()) [[unlikely]]
        fault(*this, "{}: NdisMSendComplete at interrupt level", b->name());
    if (b->keepRecords) b->sendCompletions.push_back({packet, status, machine_.now()});

    SendBook::Entry* entry = b->sends.find(packet);
    const bool held = entry && entry->held;
    if (machine_.trace().enabled()) [[unlikely]]
        traceEvent(*b, fmt::format("SendComplete(packet {}, {})", held ? entry->send.serial : 0, statusText(status)));
    if (!held) {
        if (entry) fault(*this, "{}: a packet completed twice", b->name());
        else fault(*this, "{}: NdisMSendComplete of a packet never handed to the driver", b->name());
        return;
    }
    ProtocolBinding* binding = entry->send.binding;
    b->sends.release(*entry);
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
    const auto held = block.sends.heldInOrder();
    if (!held.empty())
        machine_.note(fmt::format("ndis: {}: {} packets still in the driver after {} completed as aborted",
                                  block.name(), held.size(), after));
    for (const auto& [serial, packet] : held) {
        // A protocol's completion may have sent it again meanwhile.
        SendBook::Entry* entry = block.sends.find(packet);
        if (!entry || !entry->held || entry->send.serial != serial) continue;
        ProtocolBinding* binding = entry->send.binding;
        block.sends.release(*entry);
        ++block.sendsAbortedByWrapper;
        if (machine_.trace().enabled()) [[unlikely]]
            traceEvent(block, fmt::format("packet {} completed by the wrapper after {}", serial, after));
        if (binding && binding->open) binding->protocol->sendComplete(*binding, packet, kSendAbortedStatus);
    }
}

int Wrapper::checkSendsCompleted() {
    int missing = 0;
    for (auto& b : adapters_) {
        for (const auto& [serial, packet] : b->sends.heldInOrder()) {
            const SendBook::Send& send = b->sends.find(packet)->send;
            verifierFault(fmt::format("{}: packet #{} sent by {} at {} ns was never completed", b->name(), serial,
                                      send.binding ? send.binding->name : std::string("?"), send.handedDown));
            ++missing;
        }
    }
    return missing;
}

}  // namespace pcether::sim
