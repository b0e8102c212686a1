// TransferData handler. Not built yet: every request fails.
#include "driver/adapter.h"
#include "driver/handlers.h"

NDIS_API NDIS_STATUS CardTransferData(PNDIS_PACKET Packet, PUINT BytesTransferred, NDIS_HANDLE MiniportAdapterContext,
                                      NDIS_HANDLE MiniportReceiveContext, UINT ByteOffset, UINT BytesToTransfer) {
    (void)Packet;
    (void)MiniportAdapterContext;
    (void)MiniportReceiveContext;
    (void)ByteOffset;
    (void)BytesToTransfer;
    *BytesTransferred = 0;
    return NDIS_STATUS_FAILURE;
}
