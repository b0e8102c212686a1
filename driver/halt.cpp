// Halt: the controller to rest, the interrupt and ports given back, the
// record unlinked and freed.
#include "driver/adapter.h"
#include "driver/handlers.h"
#include "nic/control.h"
#include "nic/registers.h"

NDIS_API VOID CardHalt(NDIS_HANDLE MiniportAdapterContext) {
    Adapter* adapter = static_cast<Adapter*>(MiniportAdapterContext);

    NicQuiesce(adapter);
    NdisMDeregisterInterrupt(&adapter->Interrupt);
    // Lets a deferred handler that was already queued for the card run out
    // before its ports go away.
    KeStallExecutionProcessor(250000);
    NdisMDeregisterIoPortRange(adapter->MiniportAdapterHandle, adapter->IoBaseAddress, NIC_PORT_COUNT,
                               adapter->IoPort);
    RemoveFromAdapterList(adapter);
    NdisFreeMemory(adapter, sizeof(Adapter), 0);
}
