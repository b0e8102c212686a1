// Interrupt handlers. Not built yet: they recognise nothing and do nothing,
// so NDIS never runs a deferred handler that would pretend to serve the card.
#include "driver/adapter.h"
#include "driver/handlers.h"

NDIS_API VOID CardDisableInterrupt(NDIS_HANDLE MiniportAdapterContext) { (void)MiniportAdapterContext; }

NDIS_API VOID CardEnableInterrupt(NDIS_HANDLE MiniportAdapterContext) { (void)MiniportAdapterContext; }

NDIS_API VOID CardIsr(PBOOLEAN InterruptRecognized, PBOOLEAN QueueMiniportHandleInterrupt,
                      NDIS_HANDLE MiniportAdapterContext) {
    (void)MiniportAdapterContext;
    *InterruptRecognized = FALSE;
    *QueueMiniportHandleInterrupt = FALSE;
}

NDIS_API VOID CardHandleInterrupt(NDIS_HANDLE MiniportAdapterContext) { (void)MiniportAdapterContext; }
