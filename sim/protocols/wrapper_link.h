// The station link over the simulated NDIS wrapper: sends, TransferData and
// requests go through the wrapper to the driver, as NdisSend,
// NdisTransferData and NdisRequest would.
#pragma once

#include <string>

#include "sim/ndis/wrapper.h"
#include "sim/protocols/lwip_station.h"

namespace pcether::sim {

class WrapperLink : public StationLink {
public:
    explicit WrapperLink(Wrapper& wrapper) : wrapper_(wrapper) {}

    NDIS_STATUS send(ProtocolBinding& binding, NdisPacket& packet) override;
    NDIS_STATUS transferData(ProtocolBinding& binding, NDIS_HANDLE receiveContext, UINT offset, UINT length,
                             NdisPacket& packet, UINT& transferred) override;
    NDIS_STATUS setInformation(ProtocolBinding& binding, NDIS_OID oid, std::span<const std::uint8_t> data) override;
    NDIS_STATUS queryInformation(ProtocolBinding& binding, NDIS_OID oid, std::span<std::uint8_t> data,
                                 UINT& written) override;

private:
    Wrapper& wrapper_;
};

// An lwIP station bound above an adapter of the wrapper. It must go before
// the wrapper; unbinding it (by destroying it) leaves the adapter running.
// Halt the adapter first if packets may still be in the driver: the wrapper
// then completes them while the station still holds them.
class AdapterStation {
public:
    AdapterStation(Wrapper& wrapper, MiniportBlock& block, const StationConfig& config);
    ~AdapterStation();
    AdapterStation(const AdapterStation&) = delete;
    AdapterStation& operator=(const AdapterStation&) = delete;

    LwipStation& station() { return station_; }
    ProtocolBinding& binding() { return *binding_; }

private:
    Wrapper& wrapper_;
    WrapperLink link_;
    LwipStation station_;
    ProtocolBinding* binding_ = nullptr;
};

}  // namespace pcether::sim
