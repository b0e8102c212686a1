// What the interrupt handlers and the receive pass call of each other.
#pragma once

#include "driver/adapter.h"

// One receive pass over the ring (an overflow recovery when
// Adapter.OverflowRecovery is set). TRUE when it reached the controller's
// write pointer, FALSE when it stopped early at its frame limit.
BOOLEAN ProcessReceive(Adapter* adapter);

// Adds the three tally counters (read and thereby cleared) to the Adapter.
VOID AccumulateTallies(Adapter* adapter);

// --- The receive ring -------------------------------------------------------------

// Reads, checks and where it can repairs the header at Adapter.NextRxPage;
// fills Adapter.RxHeader and Adapter.RxDataAddress. TRUE when accepted.
BOOLEAN ReadReceiveHeader(Adapter* adapter);
// Checks the accepted header against the ring and indicates the frame from
// Adapter.Lookahead. 0 when indicated, 1 when rejected.
UINT IndicateFrame(Adapter* adapter);
// CURR into Adapter.CurrentRxPage: a page-1 read, kept from the ISR by
// NdisMSynchronizeWithInterrupt; returns to page 0.
VOID ReadCurrentPage(Adapter* adapter);
// BNRY one page behind Adapter.NextRxPage, within the ring.
VOID UpdateBoundary(Adapter* adapter);

// --- Overflow recovery --------------------------------------------------------------

// Stops the controller, takes back an unfinished transmission and restarts
// in internal loopback, so the pass can drain the ring with nothing arriving.
VOID BeginOverflowRecovery(Adapter* adapter);
// Back to normal transmission; starts a transmission the recovery held back.
VOID EndOverflowRecovery(Adapter* adapter);
