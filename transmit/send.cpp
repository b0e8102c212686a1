// Send handler. The send queue and transmit area are not built yet: every
// packet is refused, so no protocol believes it was sent.
#include "driver/adapter.h"
#include "driver/handlers.h"

NDIS_API NDIS_STATUS CardSend(NDIS_HANDLE MiniportAdapterContext, PNDIS_PACKET Packet, UINT Flags) {
    (void)MiniportAdapterContext;
    (void)Packet;
    (void)Flags;
    return NDIS_STATUS_FAILURE;
}
