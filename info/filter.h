// The receive filter: the NDIS packet filter and multicast list turned into
// the controller's receive configuration (RCR) and multicast hash (MAR0-MAR7).
#pragma once

#include "driver/adapter.h"

// Applies Adapter.PacketFilter to MAR0-MAR7 and then RCR.
NDIS_STATUS SetPacketFilter(Adapter* adapter);
// Recomputes Adapter.MulticastHash from the stored list and writes MAR0-MAR7.
NDIS_STATUS LoadMulticastHash(Adapter* adapter);
// Fills Adapter.MulticastHash from the first Adapter.MulticastCount entries.
VOID ComputeMulticastHash(Adapter* adapter);
// The hash filter bit of one 6-byte address: MAR index 0..7 and bit mask.
VOID HashMulticastAddress(const UCHAR* address, PUINT byteIndex, PUCHAR bitMask);
// The CRC shift register after `length` bytes: initial FFFFFFFF, data least
// significant bit first, no final complement.
ULONG MulticastCrc(const UCHAR* data, UINT length);

// Run through NdisMSynchronizeWithInterrupt with the Adapter as context: they
// select page 1, where IMR's offset is MAR7.
NDIS_API BOOLEAN SyncWriteReceiveConfig(PVOID synchronizeContext);
NDIS_API BOOLEAN SyncOpenMulticast(PVOID synchronizeContext);
NDIS_API BOOLEAN SyncWriteMulticast(PVOID synchronizeContext);
