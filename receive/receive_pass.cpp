// One receive pass: drains the ring up to the controller's write pointer, at
// most 11 frames at a time, indicating each frame and moving BNRY behind it.
#include "nic/card_memory.h"
#include "nic/registers.h"
#include "receive/receive.h"

namespace {
constexpr ULONG RECEIVE_BATCH_LIMIT = 10;  // a pass ends once more frames than this were taken
constexpr ULONG MAC_HEADER_SIZE = 14;
constexpr ULONG RX_HEADER_SIZE = 4;
}  // namespace

BOOLEAN ProcessReceive(Adapter* adapter) {
    BOOLEAN drained;
    adapter->ReceiveIndicated = FALSE;
    ReadCurrentPage(adapter);
    if (adapter->OverflowRecovery) BeginOverflowRecovery(adapter);

    for (;;) {
        // CURR is read again only when the cached value says the ring is empty.
        if (adapter->NextRxPage == adapter->CurrentRxPage) {
            ReadCurrentPage(adapter);
            if (adapter->NextRxPage == adapter->CurrentRxPage) {
                drained = TRUE;
                break;
            }
        }
        adapter->ReceiveBatchCount++;

        BOOLEAN skip = TRUE;
        if (ReadReceiveHeader(adapter)) {
            ULONG count = static_cast<ULONG>(adapter->RxHeader[3]) * 256 + adapter->RxHeader[2];
            ULONG lookahead = count - RX_HEADER_SIZE;
            if (lookahead > adapter->CurrentLookahead) lookahead = adapter->CurrentLookahead;
            CardReadMemory(adapter, adapter->Lookahead, adapter->RxDataAddress, lookahead + MAC_HEADER_SIZE);
            skip = IndicateFrame(adapter) != 0;
            adapter->FramesRcvOk++;
        }
        if (skip) {
            // A header that cannot be trusted gives no way to the next frame:
            // everything up to the controller's write pointer is dropped.
            ReadCurrentPage(adapter);
            adapter->NextRxPage = adapter->CurrentRxPage;
        } else {
            adapter->NextRxPage = adapter->RxHeader[1];
        }
        UpdateBoundary(adapter);

        if (adapter->ReceiveBatchCount > RECEIVE_BATCH_LIMIT) {
            adapter->ReceiveBatchCount = 0;
            drained = FALSE;
            break;
        }
    }

    if (adapter->OverflowRecovery) EndOverflowRecovery(adapter);
    if (adapter->ReceiveIndicated) {
        EthFilterDprIndicateReceiveComplete(NdisMiniportEthDB(adapter->MiniportAdapterHandle));
        adapter->ReceiveIndicated = FALSE;
    }
    return drained;
}
