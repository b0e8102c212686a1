// Interrupt handlers. At interrupt level the card is only masked; the
// deferred handler reads and acknowledges ISR again and again and serves one
// cause at a time in a fixed priority order until none is left, or, with the
// card still raising new causes after many, until it can leave them to the
// next interrupt.
#include "driver/adapter.h"
#include "driver/handlers.h"
#include "nic/registers.h"
#include "receive/receive.h"
#include "transmit/send.h"

namespace {

constexpr UCHAR TRANSMIT_DONE = ISR_PTX | ISR_TXE;
constexpr UCHAR RECEIVE_DONE = ISR_PRX | ISR_RXE;
constexpr UCHAR OTHER_CAUSES = ISR_CNT | ISR_OVW | TRANSMIT_DONE;  // RDC and RST are no cause
// Causes one deferred call serves before it may leave new ones to the next
// interrupt: a processor slower than the wire would otherwise never return.
constexpr UINT CAUSE_LIMIT = 32;

// Reads ISR, acknowledges exactly the bits seen and merges them into
// Adapter.InterruptStatus. FALSE when the card is gone: then nothing is
// merged or acknowledged and no cause is left pending.
//
// A working controller never shows PTX and TXE together with RST, so 0xFF is
// what a removed card reads on every port. A glitch on the card's bus can
// give one such read too, and causes already taken and acknowledged would
// then be lost with nothing to raise them again (IMR does not enable CNT, and
// a receiver locked by an overflow raises nothing): only a second 0xFF in a
// row takes the card as gone.
BOOLEAN TakeInterruptStatus(Adapter* adapter) {
    UCHAR status = NicReadRegister(adapter->IoPort, NIC_ISR);
    if (status == PORT_CARD_REMOVED) {
        status = NicReadRegister(adapter->IoPort, NIC_ISR);
    }
    if (status == PORT_CARD_REMOVED) {
        adapter->InterruptStatus = 0;
        return FALSE;
    }
    if (status != 0) {
        NicWriteRegister(adapter->IoPort, NIC_ISR, status);
    }
    adapter->InterruptStatus |= status;
    return TRUE;
}

VOID ClearStatus(Adapter* adapter, UCHAR bits) { adapter->InterruptStatus &= static_cast<UCHAR>(~bits); }

// Leaves PRX and RXE pending when the pass stopped at its frame limit, so
// higher-priority causes are looked at before the next pass.
VOID ReceiveCase(Adapter* adapter) {
    if (ProcessReceive(adapter)) {
        ClearStatus(adapter, RECEIVE_DONE);
    }
}

VOID TransmitCase(Adapter* adapter) {
    ReadTransmitStatus(adapter);
    adapter->TransmitBusy = FALSE;
    if (adapter->InterruptStatus & ISR_TXE) {
        TransmitComplete(adapter);
    }
    if (adapter->InterruptStatus & ISR_PTX) {
        TransmitComplete(adapter);
    }
    ClearStatus(adapter, TRANSMIT_DONE);
}

// Serves the cause of highest priority in Adapter.InterruptStatus; FALSE
// when none is left.
BOOLEAN ServeCause(Adapter* adapter) {
    UCHAR pending = adapter->InterruptStatus;
    if (pending & ISR_CNT) {
        AccumulateTallies(adapter);
        ClearStatus(adapter, ISR_CNT);
    } else if (pending & ISR_OVW) {
        AccumulateTallies(adapter);
        // The receive pass that follows is the recovery.
        adapter->OverflowRecovery = TRUE;
        ClearStatus(adapter, ISR_OVW);
        ReceiveCase(adapter);
    } else if (pending & TRANSMIT_DONE) {
        TransmitCase(adapter);
    } else if (pending & ISR_PRX) {
        ReceiveCase(adapter);
    } else if (pending & ISR_RXE) {
        AccumulateTallies(adapter);
        ReceiveCase(adapter);
    } else {
        return FALSE;
    }
    return TRUE;
}

// The causes in ISR that raise the next interrupt once NDIS unmasks the
// card: those the mask lets through (CNT and RXE raise none), seen in two
// reads in a row, as one glitched read can show a cause that is not there.
// A card gone (0xFF twice) holds none; the next take finds it gone.
UCHAR CausesLeftToInterrupt(Adapter* adapter) {
    UCHAR first = NicReadRegister(adapter->IoPort, NIC_ISR);
    if ((first & adapter->InterruptMask) == 0) {
        return 0;
    }
    UCHAR second = NicReadRegister(adapter->IoPort, NIC_ISR);
    if (first == PORT_CARD_REMOVED && second == PORT_CARD_REMOVED) {
        return 0;
    }
    return static_cast<UCHAR>(first & second & adapter->InterruptMask);
}

}  // namespace

NDIS_API VOID CardEnableInterrupt(NDIS_HANDLE MiniportAdapterContext) {
    Adapter* adapter = static_cast<Adapter*>(MiniportAdapterContext);
    NicWriteRegister(adapter->IoPort, NIC_IMR, adapter->InterruptMask);
}

NDIS_API VOID CardDisableInterrupt(NDIS_HANDLE MiniportAdapterContext) {
    Adapter* adapter = static_cast<Adapter*>(MiniportAdapterContext);
    NicWriteRegister(adapter->IoPort, NIC_IMR, IMR_MASKED);
}

// The interrupt is not shared, so every one is the card's; ISR is left for
// the deferred handler.
NDIS_API VOID CardIsr(PBOOLEAN InterruptRecognized, PBOOLEAN QueueMiniportHandleInterrupt,
                      NDIS_HANDLE MiniportAdapterContext) {
    Adapter* adapter = static_cast<Adapter*>(MiniportAdapterContext);
    NicWriteRegister(adapter->IoPort, NIC_IMR, IMR_MASKED);
    *InterruptRecognized = TRUE;
    *QueueMiniportHandleInterrupt = TRUE;
}

// Runs with the card masked from start to end; NDIS calls
// CardEnableInterrupt afterwards, and anything that arrived after the last
// read of ISR raises the next interrupt then. It returns with every cause it
// took served.
NDIS_API VOID CardHandleInterrupt(NDIS_HANDLE MiniportAdapterContext) {
    Adapter* adapter = static_cast<Adapter*>(MiniportAdapterContext);

    if (!TakeInterruptStatus(adapter)) {
        return;
    }
    // Past the limit, once ISR holds a new cause sure to interrupt again when
    // NDIS unmasks the card, nothing more is taken: what was taken is served,
    // since no interrupt would come for it, and the rest is left to the next
    // call. A receive pass ends at its frame limit, and with the card storing
    // frames as fast as they are taken the ring would never drain: once ISR
    // holds PRX, the next call's pass takes the rest.
    BOOLEAN leaving = FALSE;
    for (UINT served = 1; ServeCause(adapter); served++) {
        if (served < CAUSE_LIMIT || (!leaving && CausesLeftToInterrupt(adapter) == 0)) {
            if (!TakeInterruptStatus(adapter)) {
                return;
            }
            continue;
        }
        leaving = TRUE;
        UCHAR pending = adapter->InterruptStatus;
        if ((pending & RECEIVE_DONE) && !(pending & OTHER_CAUSES) && (CausesLeftToInterrupt(adapter) & ISR_PRX)) {
            ClearStatus(adapter, RECEIVE_DONE);
        }
    }
}

VOID AccumulateTallies(Adapter* adapter) {
    PUCHAR nic = adapter->IoPort;
    // Each counter clears as it is read.
    adapter->FrameAlignmentErrors += NicReadRegister(nic, NIC_CNTR0);
    adapter->CrcErrors += NicReadRegister(nic, NIC_CNTR1);
    adapter->MissedPackets += NicReadRegister(nic, NIC_CNTR2);
}
