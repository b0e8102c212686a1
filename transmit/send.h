// The send path: the send queue, the 12-page transmit area in card memory,
// transmit start and completion. CardSend (driver/handlers.h) is the way in;
// these are the steps the interrupt handlers and the overflow recovery call.
#pragma once

#include "driver/adapter.h"

// Copies queued packets into free transmit pages, oldest first, completing
// each one as soon as it is in card memory; starts the transmitter if it is
// idle (or marks the start deferred during an overflow recovery).
VOID ProcessSendQueue(Adapter* adapter);

// Gives the controller the frame at Adapter.ActiveTxPage. Callers set
// Adapter.TransmitBusy first.
VOID StartTransmit(Adapter* adapter);

// One finished transmission: counts it, frees its pages, starts the next
// frame waiting in card memory and refills the area from the queue.
VOID TransmitComplete(Adapter* adapter);

// TSR into Adapter.LastTxStatus.
VOID ReadTransmitStatus(Adapter* adapter);
