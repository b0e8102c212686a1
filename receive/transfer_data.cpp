// TransferData: copies a range of the frame being indicated from the receive
// ring into a protocol's packet, one remote-DMA read per piece that stays
// within one buffer and within the ring.
#include "driver/adapter.h"
#include "driver/handlers.h"
#include "nic/card_memory.h"

namespace {
constexpr ULONG MAC_HEADER_SIZE = 14;
}

NDIS_API NDIS_STATUS CardTransferData(PNDIS_PACKET Packet, PUINT BytesTransferred, NDIS_HANDLE MiniportAdapterContext,
                                      NDIS_HANDLE MiniportReceiveContext, UINT ByteOffset, UINT BytesToTransfer) {
    (void)MiniportAdapterContext;
    Adapter* adapter = static_cast<Adapter*>(MiniportReceiveContext);

    // Compared against what is left of the frame, so that no sum of a large
    // offset or length can wrap around and pass.
    ULONG available = adapter->RxFrameLength - MAC_HEADER_SIZE;
    if (ByteOffset > available) {
        *BytesTransferred = 0;
        return NDIS_STATUS_FAILURE;
    }
    ULONG count = available - ByteOffset;
    if (BytesToTransfer < count) count = BytesToTransfer;

    ULONG address = adapter->RxDataAddress + ByteOffset + MAC_HEADER_SIZE;
    if (address > adapter->RxRingEndAddress) address = address - adapter->RxRingEndAddress + adapter->RxRingAddress;

    PNDIS_BUFFER buffer = nullptr;
    NdisQueryPacket(Packet, nullptr, nullptr, &buffer, nullptr);
    PVOID virtualAddress = nullptr;
    UINT length = 0;
    if (buffer != nullptr) NdisQueryBuffer(buffer, &virtualAddress, &length);
    UINT offset = 0;
    ULONG remaining = count;

    while (remaining > 0 && buffer != nullptr) {
        ULONG chunk = length - offset;
        if (chunk > remaining) chunk = remaining;
        if (address + chunk > adapter->RxRingEndAddress) chunk = adapter->RxRingEndAddress - address;
        CardReadMemory(adapter, static_cast<PUCHAR>(virtualAddress) + offset, address, chunk);
        address += chunk;
        remaining -= chunk;
        if (remaining == 0) break;
        if (address == adapter->RxRingEndAddress) address = adapter->RxRingAddress;
        offset += chunk;
        if (offset == length) {
            NdisGetNextBuffer(buffer, &buffer);
            if (buffer == nullptr) break;
            NdisQueryBuffer(buffer, &virtualAddress, &length);
            offset = 0;
        }
    }
    *BytesTransferred = count - remaining;
    return NDIS_STATUS_SUCCESS;
}
