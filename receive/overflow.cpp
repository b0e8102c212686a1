// Receive-ring overflow: after an overflow the controller takes nothing until
// it has been stopped and started again. The recovery stops it, takes back a
// transmission the stop cut off, and restarts it in internal loopback so the
// receive pass can drain the ring with nothing arriving; at the end of that
// pass it returns to normal transmission and sends the held-back frame.
#include "nic/control.h"
#include "nic/registers.h"
#include "receive/receive.h"
#include "transmit/send.h"

namespace {
constexpr ULONG STOP_SETTLE_MICROSECONDS = 2000;  // a frame in progress ends, RST comes
}

VOID BeginOverflowRecovery(Adapter* adapter) {
    NicStop(adapter);
    KeStallExecutionProcessor(STOP_SETTLE_MICROSECONDS);
    // With a completion pending, the transmit case handles it later in the
    // loop; otherwise an outstanding transmission was cut off by the stop.
    if (!(adapter->InterruptStatus & (ISR_PTX | ISR_TXE))) {
        UCHAR status = NicReadRegister(adapter->IoPort, NIC_ISR);
        if (!(status & (ISR_PTX | ISR_TXE))) adapter->TransmitDeferred = adapter->TransmitBusy;
    }
    adapter->TransmitBusy = FALSE;
    NicWriteRegister(adapter->IoPort, NIC_RBCR1, 0);
    NicWriteRegister(adapter->IoPort, NIC_RBCR0, 0);
    NicWriteRegister(adapter->IoPort, NIC_TCR, TCR_INTERNAL_LOOPBACK);
    NicWriteRegister(adapter->IoPort, NIC_CR, CR_START_ABORT);
}

VOID EndOverflowRecovery(Adapter* adapter) {
    adapter->OverflowRecovery = FALSE;
    if (adapter->InterruptStatus & ISR_RXE) AccumulateTallies(adapter);
    NicWriteRegister(adapter->IoPort, NIC_TCR, TCR_NORMAL);
    if (adapter->TransmitDeferred && adapter->ActiveTxPage != -1) {
        adapter->TransmitDeferred = FALSE;
        adapter->TransmitBusy = TRUE;
        StartTransmit(adapter);
    }
}
