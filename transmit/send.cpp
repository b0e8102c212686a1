// Send handler, send queue and transmit area. Frames are copied into the area
// in queue order and sent one at a time from its oldest frame; a packet is
// completed as soon as its data is in card memory, long before the wire.
#include "transmit/send.h"

#include "driver/handlers.h"
#include "nic/card_memory.h"
#include "nic/registers.h"

namespace {

constexpr ULONG TX_PAGE_FREE = 0;
constexpr ULONG TX_PAGE_USED = 2;  // part of a frame waiting or being sent
constexpr ULONG TX_PAGE_BYTES = 256;
constexpr LONG NO_ACTIVE_PAGE = -1;

// Frames shorter than the Ethernet minimum are padded in card memory and
// sent with this length; the controller does not pad.
constexpr ULONG MIN_FRAME_LENGTH = 60;
// The largest frame NDIS may hand down (the maximum total size reported).
constexpr ULONG MAX_FRAME_LENGTH = 1514;

// Value of the error-log entry of a completion with no frame outstanding.
constexpr ULONG NO_ACTIVE_FRAME = 4;

// The queue threads through the packets: the link to the next one is kept in
// the first pointer-sized slot of MiniportReserved.
PNDIS_PACKET QueueLink(PNDIS_PACKET packet) {
    PNDIS_PACKET next;
    NdisMoveMemory(&next, packet->MiniportReserved, sizeof next);
    return next;
}

VOID SetQueueLink(PNDIS_PACKET packet, PNDIS_PACKET next) {
    NdisMoveMemory(packet->MiniportReserved, &next, sizeof next);
}

ULONG PagesFor(ULONG length) { return (length + TX_PAGE_BYTES - 1) / TX_PAGE_BYTES; }

PNDIS_PACKET TakeQueueHead(Adapter* adapter) {
    PNDIS_PACKET packet = adapter->SendQueueHead;
    adapter->SendQueueHead = QueueLink(packet);
    if (packet == adapter->SendQueueTail) {
        adapter->SendQueueTail = nullptr;
    }
    return packet;
}

VOID SetPageStates(Adapter* adapter, ULONG first, ULONG count, ULONG state) {
    for (ULONG page = first; page < first + count; page++) {
        adapter->TxPageState[page] = state;
    }
}

// Whether P pages fit at the fill point; may move the fill point to page 0
// when the frame would run past the last page, even when it then does not fit.
BOOLEAN FitsAtFillPoint(Adapter* adapter, ULONG pages) {
    ULONG n = adapter->NextTxPage;
    BOOLEAN areaEmpty =
        adapter->ActiveTxPage == NO_ACTIVE_PAGE && adapter->TxPageState[adapter->OldestTxPage] == TX_PAGE_FREE;

    if (areaEmpty) {
        if (n + pages > TRANSMIT_PAGES) {
            adapter->NextTxPage = 0;
        }
        return TRUE;
    }

    ULONG busyFrom = adapter->ActiveTxPage != NO_ACTIVE_PAGE ? static_cast<ULONG>(adapter->ActiveTxPage)
                                                             : adapter->OldestTxPage;
    if (n < busyFrom) {
        return n + pages <= busyFrom;
    }
    if (n + pages <= TRANSMIT_PAGES) {
        return TRUE;
    }
    adapter->NextTxPage = 0;
    return pages <= busyFrom;
}

// A frame has just been placed; with no transmission outstanding, it is the
// one to send.
VOID StartIfIdle(Adapter* adapter) {
    if (adapter->ActiveTxPage != NO_ACTIVE_PAGE) {
        return;
    }
    // An empty oldest page away from the fill point means the frame went to
    // page 0 after a wrap.
    if (adapter->TxPageState[adapter->OldestTxPage] == TX_PAGE_FREE &&
        adapter->NextTxPage != adapter->OldestTxPage) {
        adapter->OldestTxPage = 0;
    }
    adapter->ActiveTxPage = static_cast<LONG>(adapter->OldestTxPage);

    // The recovery owns the controller until it has put it back into normal
    // operation; it starts the frame then.
    if (adapter->OverflowRecovery) {
        adapter->TransmitDeferred = TRUE;
        return;
    }
    adapter->TransmitBusy = TRUE;
    StartTransmit(adapter);
}

}  // namespace

NDIS_API NDIS_STATUS CardSend(NDIS_HANDLE MiniportAdapterContext, PNDIS_PACKET Packet, UINT Flags) {
    (void)Flags;
    Adapter* adapter = static_cast<Adapter*>(MiniportAdapterContext);

    SetQueueLink(Packet, nullptr);
    if (adapter->SendQueueHead == nullptr) {
        adapter->SendQueueHead = Packet;
    } else {
        SetQueueLink(adapter->SendQueueTail, Packet);
    }
    adapter->SendQueueTail = Packet;

    ProcessSendQueue(adapter);
    return NDIS_STATUS_PENDING;
}

VOID ProcessSendQueue(Adapter* adapter) {
    while (adapter->SendQueueHead != nullptr) {
        if (adapter->TxPageState[adapter->NextTxPage] != TX_PAGE_FREE) {
            return;
        }

        PNDIS_PACKET packet = adapter->SendQueueHead;
        UINT totalLength;
        NdisQueryPacket(packet, nullptr, nullptr, nullptr, &totalLength);

        // Nothing to send, or more than a frame can hold (such a packet would
        // never fit and would block the queue for good): refused without
        // touching the card.
        if (totalLength == 0 || totalLength > MAX_FRAME_LENGTH) {
            TakeQueueHead(adapter);
            NdisMSendComplete(adapter->MiniportAdapterHandle, packet, NDIS_STATUS_FAILURE);
            continue;
        }

        ULONG pages = PagesFor(totalLength);
        if (!FitsAtFillPoint(adapter, pages)) {
            return;
        }

        TakeQueueHead(adapter);
        ULONG k = adapter->NextTxPage;
        if (!CardCopyPacket(adapter, packet, &adapter->TxPageLength[k])) {
            NdisMSendComplete(adapter->MiniportAdapterHandle, packet, NDIS_STATUS_FAILURE);
            continue;
        }

        // The pad goes behind the data before the frame can be started.
        ULONG length = adapter->TxPageLength[k];
        if (length < MIN_FRAME_LENGTH) {
            (VOID) CardWriteMemory(adapter, adapter->TxBufferAddress + k * TX_PAGE_BYTES + length, PadBytes,
                                   MIN_FRAME_LENGTH - length);
        }

        SetPageStates(adapter, k, pages, TX_PAGE_USED);
        adapter->NextTxPage = k + pages;
        if (adapter->NextTxPage == TRANSMIT_PAGES) {
            adapter->NextTxPage = 0;
        }

        StartIfIdle(adapter);
        NdisMSendComplete(adapter->MiniportAdapterHandle, packet, NDIS_STATUS_SUCCESS);
    }
}

VOID StartTransmit(Adapter* adapter) {
    PUCHAR nic = adapter->IoPort;
    ULONG k = static_cast<ULONG>(adapter->ActiveTxPage);

    NicWriteRegister(nic, NIC_TPSR, static_cast<UCHAR>(adapter->TxStartPage + k));
    ULONG length = adapter->TxPageLength[k];
    if (length < MIN_FRAME_LENGTH) {
        length = MIN_FRAME_LENGTH;
    }
    NicWriteRegister(nic, NIC_TBCR0, LowByte(length));
    NicWriteRegister(nic, NIC_TBCR1, HighByte(length));
    (VOID) NicReadRegister(nic, NIC_CR);
    NicWriteRegister(nic, NIC_CR, CR_START_TRANSMIT);
}

VOID ReadTransmitStatus(Adapter* adapter) { adapter->LastTxStatus = NicReadRegister(adapter->IoPort, NIC_TSR); }

VOID TransmitComplete(Adapter* adapter) {
    if (adapter->ActiveTxPage == NO_ACTIVE_PAGE) {
        NdisWriteErrorLogEntry(adapter->MiniportAdapterHandle, NDIS_ERROR_CODE_DRIVER_FAILURE, 1, NO_ACTIVE_FRAME);
        return;
    }

    ReadTransmitStatus(adapter);
    // A failed frame is counted, not sent again: its packet was completed
    // when it was copied.
    if (adapter->LastTxStatus & TSR_PTX) {
        adapter->FramesXmitOk++;
    } else {
        adapter->FramesXmitBad++;
    }

    ULONG done = static_cast<ULONG>(adapter->ActiveTxPage);
    ULONG pages = PagesFor(adapter->TxPageLength[done]);
    SetPageStates(adapter, done, pages, TX_PAGE_FREE);

    adapter->OldestTxPage += pages;
    if (adapter->OldestTxPage == TRANSMIT_PAGES) {
        adapter->OldestTxPage = 0;
    }
    // The pages from here to the last one were skipped by a wrap of the fill
    // point: the next frame, if any, is at page 0.
    if (adapter->TxPageState[adapter->OldestTxPage] == TX_PAGE_FREE &&
        adapter->NextTxPage != adapter->OldestTxPage) {
        adapter->OldestTxPage = 0;
    }

    if (adapter->TxPageState[adapter->OldestTxPage] == TX_PAGE_USED) {
        adapter->ActiveTxPage = static_cast<LONG>(adapter->OldestTxPage);
        adapter->TransmitBusy = TRUE;
        StartTransmit(adapter);
    } else {
        adapter->ActiveTxPage = NO_ACTIVE_PAGE;
    }

    ProcessSendQueue(adapter);
}
