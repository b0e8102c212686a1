// Run once per card while the driver initializes it: is a controller there,
// the controller's set-up with a reset and the card-memory test, and the
// station address from the card's PROM. Discardable initialization code.
#pragma once

#include "driver/adapter.h"

// TRUE when the controller reads back as stopped after a stop.
NDIS_INIT_CODE BOOLEAN NicCheckPresent(Adapter* adapter);

// Puts the controller into a known state, resets the card (not on Micro
// Channel), sets the 16-bit data path and tests card memory. TRUE when all of
// it succeeded. Leaves the controller stopped, except when it did not show
// the first stop.
NDIS_INIT_CODE BOOLEAN NicHardwareInit(Adapter* adapter);

// Resets the controller through the reset port and pre-reads the station
// PROM byte-wide. TRUE when the controller read back as stopped after the reset.
NDIS_INIT_CODE BOOLEAN NicResetCheck(Adapter* adapter);

// Writes and reads back a pattern in every 4-byte group of the 16 KB of card
// memory. On success sets Adapter.CardMemoryStart and Adapter.CardMemorySize;
// on failure leaves them alone.
NDIS_INIT_CODE BOOLEAN NicTestMemory(Adapter* adapter);

// Reads the PROM's station address into Adapter.PermanentAddress, and into
// Adapter.StationAddress unless a configured (non-zero) address is there.
NDIS_INIT_CODE VOID NicReadStationAddress(Adapter* adapter);
