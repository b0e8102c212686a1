// Reset handler. Emptying the transmit state comes with the send queue; until
// then a reset is refused rather than pretending the card was restarted.
#include "driver/adapter.h"
#include "driver/handlers.h"

NDIS_API NDIS_STATUS CardReset(PBOOLEAN AddressingReset, NDIS_HANDLE MiniportAdapterContext) {
    (void)AddressingReset;
    (void)MiniportAdapterContext;
    return NDIS_STATUS_FAILURE;
}
