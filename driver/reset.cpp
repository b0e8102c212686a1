// Reset: the transmit state and the send queue emptied, then the controller
// restarted from the settings kept in the Adapter (station address, filter
// and multicast registers included, so NDIS need not set them again).
#include "driver/adapter.h"
#include "driver/handlers.h"
#include "nic/control.h"
#include "nic/registers.h"

NDIS_API NDIS_STATUS CardReset(PBOOLEAN AddressingReset, NDIS_HANDLE MiniportAdapterContext) {
    Adapter* adapter = static_cast<Adapter*>(MiniportAdapterContext);
    *AddressingReset = FALSE;

    adapter->NextTxPage = 0;
    adapter->OldestTxPage = 0;
    adapter->ActiveTxPage = -1;
    // Queued packets are dropped without a completion: NDIS still holds them
    // as sent to this card and completes them itself.
    adapter->SendQueueHead = nullptr;
    adapter->SendQueueTail = nullptr;
    for (ULONG page = 0; page < adapter->TransmitPageCount; page++) {
        adapter->TxPageState[page] = 0;
    }
    // No transmission survives the restart; a flag left set would later
    // re-send, or free the pages of, a frame that is no longer there.
    adapter->TransmitBusy = FALSE;
    adapter->TransmitDeferred = FALSE;
    adapter->InterruptMask = IMR_NORMAL;

    return NicRestart(adapter) ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}
