// Stop, open, quiesce and restart sequences of the controller.
#include "nic/control.h"

#include "nic/registers.h"

namespace {

// Reset-state poll of NicQuiesce: four reads, 500 us apart (about 2 ms).
constexpr UINT QUIESCE_POLLS = 4;
constexpr ULONG QUIESCE_POLL_STALL_US = 500;

// Lets a quiesced controller settle before it is reprogrammed.
constexpr ULONG RESTART_SETTLE_US = 2000;

// Filters that need every multicast frame: the hash filter is opened fully.
constexpr ULONG ACCEPT_ALL_MULTICAST = NDIS_PACKET_TYPE_ALL_MULTICAST | NDIS_PACKET_TYPE_PROMISCUOUS;

// Values of the error-log entry of a failed restart.
constexpr ULONG RESTART_FAILURE_LOCATION = 0;
constexpr ULONG RESTART_FAILURE_REASON = 1;

}  // namespace

VOID NicStop(Adapter* adapter) { NicWriteRegister(adapter->IoPort, NIC_CR, CR_STOP_ABORT); }

BOOLEAN NicOpen(Adapter* adapter) {
    PUCHAR nic = adapter->IoPort;

    NicWriteRegister(nic, NIC_CR, CR_STOP_ABORT);
    // A controller that is absent or wedged does not show the stop it was
    // just given; touch nothing else then. A card pulled from its socket
    // reads 0xFF, which would show both bits.
    UCHAR command = NicReadRegister(nic, NIC_CR);
    if (command == PORT_CARD_REMOVED || (command & CR_STOP_ABORT) != CR_STOP_ABORT) {
        return FALSE;
    }

    NicWriteRegister(nic, NIC_DCR, DCR_WORD_NORMAL);
    NicWriteRegister(nic, NIC_RBCR1, 0);
    NicWriteRegister(nic, NIC_RBCR0, 0);
    NicWriteRegister(nic, NIC_RCR, adapter->ReceiveConfig);
    NicWriteRegister(nic, NIC_TCR, TCR_INTERNAL_LOOPBACK);
    NicWriteRegister(nic, NIC_BNRY, adapter->RxFirstPage);
    NicWriteRegister(nic, NIC_PSTART, adapter->RxFirstPage);
    NicWriteRegister(nic, NIC_PSTOP, adapter->RxStopPage);

    // The ring starts empty: the boundary one page behind the next page read.
    adapter->OverflowRecovery = FALSE;
    adapter->CurrentRxPage = static_cast<UCHAR>(adapter->RxFirstPage + 1);
    adapter->NextRxPage = adapter->CurrentRxPage;

    // With ISR cleared and the controller stopped no interrupt can come, so
    // page 1 (where IMR's offset is MAR7) is safe until the return to page 0.
    NicWriteRegister(nic, NIC_ISR, ISR_ACK_ALL);
    NicWriteRegister(nic, NIC_IMR, adapter->InterruptMask);

    NicWriteRegister(nic, NIC_CR, CR_PAGE1_STOP_ABORT);
    for (UINT i = 0; i < ETH_ADDRESS_LENGTH; i++) {
        NicWriteRegister(nic, NIC_PAR0 + i, adapter->StationAddress[i]);
    }
    BOOLEAN allMulticast = (adapter->PacketFilter & ACCEPT_ALL_MULTICAST) != 0;
    for (UINT i = 0; i < MAR_COUNT; i++) {
        NicWriteRegister(nic, NIC_MAR0 + i, allMulticast ? MAR_ACCEPT_ALL : adapter->MulticastHash[i]);
    }
    NicWriteRegister(nic, NIC_CURR, adapter->CurrentRxPage);
    NicWriteRegister(nic, NIC_CR, CR_STOP_ABORT);

    NicWriteRegister(nic, NIC_CR, CR_START_ABORT);
    return TRUE;
}

VOID NicQuiesce(Adapter* adapter) {
    PUCHAR nic = adapter->IoPort;

    NicStop(adapter);
    NicWriteRegister(nic, NIC_RBCR1, 0);
    NicWriteRegister(nic, NIC_RBCR0, 0);

    // A frame in progress is finished before RST shows; not seeing it in
    // time is no reason to stop.
    for (UINT poll = 0; poll < QUIESCE_POLLS; poll++) {
        if (NicReadRegister(nic, NIC_ISR) & ISR_RST) {
            break;
        }
        KeStallExecutionProcessor(QUIESCE_POLL_STALL_US);
    }

    NicWriteRegister(nic, NIC_TCR, TCR_INTERNAL_LOOPBACK);
    NicWriteRegister(nic, NIC_CR, CR_START_ABORT);
}

BOOLEAN NicRestart(Adapter* adapter) {
    NicQuiesce(adapter);
    KeStallExecutionProcessor(RESTART_SETTLE_US);

    if (!NicOpen(adapter)) {
        NdisWriteErrorLogEntry(adapter->MiniportAdapterHandle, NDIS_ERROR_CODE_HARDWARE_FAILURE, 2,
                               RESTART_FAILURE_LOCATION, RESTART_FAILURE_REASON);
        return FALSE;
    }

    NicWriteRegister(adapter->IoPort, NIC_TCR, TCR_NORMAL);
    return TRUE;
}
