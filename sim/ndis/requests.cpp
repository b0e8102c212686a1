// Requests from protocols (query and set information) and the combined
// filter: what every open binding asked for, merged before it reaches the
// driver, as the wrapper's Ethernet filter database does.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "sim/ndis/wrapper.h"

namespace pcether::sim {
namespace {

// Passes protocols' queries and sets to the miniport's handlers and lets several bindings share
// one driver-side setting. Queries go straight through. A new packet filter or multicast list is
// first stored in the asking binding, then merged over the block's open bindings, and the driver
// is called only if the result differs from driverPacketFilter or driverMulticastList. Those two
// are updated here only after the driver accepts, and a refusal restores the binding's old value.
// narrowCombinedFilter repeats the merge and comparison without a protocol's request.
constexpr ULONG kAddressLength = 6;

// The tests run left to right, so block is known to be non-null before its state is read. Callers
// dereference binding.block only after this returns true.
bool requestable(const ProtocolBinding& binding, const Wrapper& wrapper) {
    return binding.open && binding.block && binding.block->state == MiniportBlock::State::Running &&
           wrapper.miniportRegistered();
}

// Copies raw bytes, six to an address, so 12 bytes give two entries. An empty list skips the copy
// because buffer may then be null.
std::vector<MacAddress> parseList(const void* buffer, ULONG length) {
    std::vector<MacAddress> list(length / kAddressLength);
    if (!list.empty()) std::memcpy(list.data(), buffer, list.size() * kAddressLength);
    return list;
}

// The first occurrence keeps its place. Merged lists therefore hold no repeats, even if one
// binding names an address twice, and sameAddresses depends on that.
void addOnce(std::vector<MacAddress>& list, const MacAddress& address) {
    if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
}

// The same addresses, in whatever order: the card's hash does not depend on it.
bool sameAddresses(const std::vector<MacAddress>& a, const std::vector<MacAddress>& b) {
    // With no repeats on either side, equal sizes and a one-way search prove equality: {A, B}
    // matches {B, A}, but not {A, C}.
    if (a.size() != b.size()) return false;
    for (const MacAddress& m : a) {
        if (std::find(b.begin(), b.end(), m) == b.end()) return false;
    }
    return true;
}

}  // namespace

// Bits are ORed, so open bindings asking for 0x1 and 0x4 give 0x5. With none open the result is 0.
ULONG Wrapper::combinedPacketFilter(const MiniportBlock& block) const {
    ULONG filter = 0;
    for (const auto& b : block.bindings) {
        if (b->open) filter |= b->packetFilter;
    }
    return filter;
}

std::vector<MacAddress> Wrapper::combinedMulticastList(const MiniportBlock& block) const {
    std::vector<MacAddress> list;
    for (const auto& b : block.bindings) {
        // A closed binding may still hold a list, which must not keep addresses alive in the
        // driver.
        if (!b->open) continue;
        for (const MacAddress& a : b->multicastList) addOnce(list, a);
    }
    return list;
}

namespace {

// A request's arguments, and the counts the driver returned.
std::string requestText(bool entering, NDIS_OID oid, ULONG length, PULONG done, PULONG needed) {
    if (entering) return fmt::format("{}, {} bytes", oidName(oid), length);
    return fmt::format("{} bytes, {} needed", done ? *done : 0, needed ? *needed : 0);
}

// One SetInformation call of the driver, with the checks NDIS makes on what
// comes back.
NDIS_STATUS callSet(Wrapper& wrapper, MiniportBlock& block, NDIS_OID oid, PVOID buffer, ULONG length,
                    PULONG bytesRead, PULONG bytesNeeded) {
    // Counts calls made to the driver, refused ones included. Sets answered from the merged state
    // never get here.
    ++block.setRequests;
    const NDIS_MINIPORT_CHARACTERISTICS& table = wrapper.characteristics();
    NDIS_STATUS status = wrapper.callHandler(
        &block, "SetInformation",
        [&] { return table.SetInformationHandler(block.context, oid, buffer, length, bytesRead, bytesNeeded); },
        HandlerLevel::Deferred, [&](bool entering) { return requestText(entering, oid, length, bytesRead, bytesNeeded); });
    // A pended status is reported but still returned, so callers take it as not accepted and leave
    // the driver-side record as it was.
    if (status == NDIS_STATUS_PENDING)
        wrapper.verifierFault(fmt::format("{}: SetInformation of OID 0x{:08X} pended; this miniport completes "
                                          "requests at once",
                                          block.name(), oid));
    return status;
}

}  // namespace

NDIS_STATUS Wrapper::queryInformation(ProtocolBinding& binding, NDIS_OID oid, PVOID buffer, ULONG length,
                                      PULONG bytesWritten, PULONG bytesNeeded) {
    if (!requestable(binding, *this) || !characteristics_.QueryInformationHandler) return NDIS_STATUS_FAILURE;
    // Handlers call back into the NDIS routines, which find their wrapper through
    // Wrapper::current(), so the binding must be in place before the driver runs.
    Binding bind(*this);
    MiniportBlock& block = *binding.block;
    ++block.queryRequests;
    NDIS_STATUS status = callHandler(
        &block, "QueryInformation",
        [&] {
            return characteristics_.QueryInformationHandler(block.context, oid, buffer, length, bytesWritten,
                                                            bytesNeeded);
        },
        HandlerLevel::Deferred,
        [&](bool entering) { return requestText(entering, oid, length, bytesWritten, bytesNeeded); });
    if (status == NDIS_STATUS_PENDING)
        verifierFault(fmt::format("{}: QueryInformation of OID 0x{:08X} pended; this miniport completes requests "
                                  "at once",
                                  block.name(), oid));
    // The count is only compared after success; a failed query may report other numbers. For
    // example, 8 bytes written into a buffer of 4 is a fault.
    if (status == NDIS_STATUS_SUCCESS && bytesWritten && *bytesWritten > length)
        verifierFault(fmt::format("{}: QueryInformation of OID 0x{:08X} wrote {} bytes into a buffer of {}",
                                  block.name(), oid, *bytesWritten, length));
    return status;
}

NDIS_STATUS Wrapper::setInformation(ProtocolBinding& binding, NDIS_OID oid, PVOID buffer, ULONG length,
                                    PULONG bytesRead, PULONG bytesNeeded) {
    if (!requestable(binding, *this) || !characteristics_.SetInformationHandler) return NDIS_STATUS_FAILURE;
    Binding bind(*this);
    MiniportBlock& block = *binding.block;

    // A filter of any other length, or without a buffer, falls through to the plain call below, so
    // the driver itself judges it and nothing is recorded.
    if (oid == OID_GEN_CURRENT_PACKET_FILTER && length == sizeof(ULONG) && buffer) {
        ULONG asked;
        // Copied bytewise, since the protocol's buffer need not be aligned for a ULONG.
        std::memcpy(&asked, buffer, sizeof asked);
        ULONG previous = binding.packetFilter;
        // Stored before merging, because combinedPacketFilter reads the bindings and must see the
        // new request.
        binding.packetFilter = asked;
        ULONG combined = combinedPacketFilter(block);
        NDIS_STATUS status = NDIS_STATUS_SUCCESS;
        *bytesRead = sizeof(ULONG);
        *bytesNeeded = 0;
        // If the driver holds 0x5 for bindings of 0x1 and 0x4, and the first now asks for 0x5, the
        // union is unchanged and the request succeeds without a driver call.
        if (combined != block.driverPacketFilter) {
            status = callSet(*this, block, oid, &combined, sizeof combined, bytesRead, bytesNeeded);
            if (status == NDIS_STATUS_SUCCESS) block.driverPacketFilter = combined;
        }
        // Without this, a refused filter would slip into the next merge made for some other
        // binding.
        if (status != NDIS_STATUS_SUCCESS) binding.packetFilter = previous;
        return status;
    }

    // A length of 0 is a valid request that clears this binding's list. A length such as 10 is no
    // whole number of addresses and goes to the driver unmerged.
    if (oid == OID_802_3_MULTICAST_LIST && length % kAddressLength == 0 && (buffer || length == 0)) {
        std::vector<MacAddress> previous = std::move(binding.multicastList);
        binding.multicastList = parseList(buffer, length);
        std::vector<MacAddress> combined = combinedMulticastList(block);
        NDIS_STATUS status = NDIS_STATUS_SUCCESS;
        if (!sameAddresses(combined, block.driverMulticastList)) {
            // The driver gets the union, not the caller's buffer. If the union is empty the length
            // is 0, which clears the driver's list.
            status = callSet(*this, block, oid, combined.data(), static_cast<ULONG>(combined.size() * kAddressLength),
                             bytesRead, bytesNeeded);
            if (status == NDIS_STATUS_SUCCESS) block.driverMulticastList = combined;
        }
        if (status == NDIS_STATUS_SUCCESS) {
            // The protocol's whole list was taken, whatever the union's length.
            *bytesRead = length;
            *bytesNeeded = 0;
        } else {
            // The old list was moved out above, so it has to be moved back for the binding to
            // match what the driver still has.
            binding.multicastList = std::move(previous);
        }
        return status;
    }

    // Everything else reaches the driver exactly as the protocol gave it, with no merging between
    // bindings.
    NDIS_STATUS status = callSet(*this, block, oid, buffer, length, bytesRead, bytesNeeded);
    if (status == NDIS_STATUS_SUCCESS && oid == OID_GEN_CURRENT_LOOKAHEAD && length == sizeof(ULONG))
        std::memcpy(&binding.lookahead, buffer, sizeof(ULONG));
    return status;
}

// Does nothing unless the adapter is running and the driver can take a set, so there is no status
// to return.
void Wrapper::narrowCombinedFilter(MiniportBlock& block) {
    if (block.state != MiniportBlock::State::Running || !registered_ || !characteristics_.SetInformationHandler)
        return;
    Binding bind(*this);
    ULONG bytesRead = 0;
    ULONG bytesNeeded = 0;

    ULONG filter = combinedPacketFilter(block);
    // On refusal driverPacketFilter keeps its old value, so the next comparison still sees a
    // difference and tries again.
    if (filter != block.driverPacketFilter) {
        NDIS_STATUS status = callSet(*this, block, OID_GEN_CURRENT_PACKET_FILTER, &filter, sizeof filter,
                                     &bytesRead, &bytesNeeded);
        if (status == NDIS_STATUS_SUCCESS)
            block.driverPacketFilter = filter;
        else
            machine_.note(fmt::format("ndis: {} refused the narrowed packet filter 0x{:X}: 0x{:08X}", block.name(),
                                      filter, static_cast<std::uint32_t>(status)));
    }

    // Handled separately from the filter: a refusal above does not stop the list from being
    // brought up to date.
    std::vector<MacAddress> list = combinedMulticastList(block);
    if (!sameAddresses(list, block.driverMulticastList)) {
        NDIS_STATUS status = callSet(*this, block, OID_802_3_MULTICAST_LIST, list.data(),
                                     static_cast<ULONG>(list.size() * kAddressLength), &bytesRead, &bytesNeeded);
        if (status == NDIS_STATUS_SUCCESS)
            block.driverMulticastList = list;
        else
            machine_.note(fmt::format("ndis: {} refused the narrowed multicast list of {}: 0x{:08X}", block.name(),
                                      list.size(), static_cast<std::uint32_t>(status)));
    }
}

}  // namespace pcether::sim
