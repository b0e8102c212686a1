/*
 * Forwards a station's sends, transfers and requests to the Wrapper, and ties an lwIP station to
 * one adapter for the lifetime of an AdapterStation. The link is built before the station that
 * uses it, and the binding follows once both exist.
 */
#include "sim/protocols/wrapper_link.h"

namespace pcether::sim {

NDIS_STATUS WrapperLink::send(ProtocolBinding& binding, NdisPacket& packet) {
    return wrapper_.send(binding, packet.ndis());
}

NDIS_STATUS WrapperLink::transferData(ProtocolBinding& binding, NDIS_HANDLE receiveContext, UINT offset, UINT length,
                                      NdisPacket& packet, UINT& transferred) {
    // Cleared first, so the caller reads 0 if the wrapper leaves the count alone.
    transferred = 0;
    return wrapper_.transferData(binding, receiveContext, offset, length, packet.ndis(), &transferred);
}

NDIS_STATUS WrapperLink::setInformation(ProtocolBinding& binding, NDIS_OID oid, std::span<const std::uint8_t> data) {
    ULONG read = 0, needed = 0;
    // The request does not write a set's buffer.
    return wrapper_.setInformation(binding, oid, const_cast<std::uint8_t*>(data.data()),
                                   static_cast<ULONG>(data.size()), &read, &needed);
}

NDIS_STATUS WrapperLink::queryInformation(ProtocolBinding& binding, NDIS_OID oid, std::span<std::uint8_t> data,
                                          UINT& written) {
    ULONG bytesWritten = 0, needed = 0;
    NDIS_STATUS status =
        wrapper_.queryInformation(binding, oid, data.data(), static_cast<ULONG>(data.size()), &bytesWritten, &needed);
    written = bytesWritten;
    return status;
}

AdapterStation::AdapterStation(Wrapper& wrapper, MiniportBlock& block, const StationConfig& config)
    : wrapper_(wrapper), link_(wrapper), station_(wrapper.machine(), link_, config) {
    binding_ = &wrapper.bindProtocol(block, station_, config.name);
    try {
        // open needs the binding, so it follows bindProtocol. When it throws, the destructor does
        // not run for the half-built object, hence the unbind in the handler.
        station_.open(*binding_);
    } catch (...) {
        wrapper.unbindProtocol(*binding_);
        throw;
    }
}

AdapterStation::~AdapterStation() { wrapper_.unbindProtocol(*binding_); }

}  // namespace pcether::sim
