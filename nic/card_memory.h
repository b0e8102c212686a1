// Card memory through the controller's remote DMA: 16-bit data-port
// transfers between host memory and card memory, odd addresses and lengths
// included, and the copy of a packet's buffer chain into a transmit page.
// Every routine works on register page 0 and leaves the controller there.
#pragma once

#include "driver/adapter.h"

// Card to host. Always TRUE.
BOOLEAN CardReadMemory(Adapter* adapter, PVOID HostBuffer, ULONG CardAddress, ULONG ByteCount);

// Host to card. FALSE when the controller's remote DMA did not respond to the
// priming read; nothing (further) is written then. Writes no log entry.
BOOLEAN CardWriteMemory(Adapter* adapter, ULONG CardAddress, const VOID* HostBuffer, ULONG ByteCount);

// Writes the packet's data to the start of transmit page Adapter.NextTxPage
// and stores its total length in *FrameLength. FALSE, after an error-log
// entry and with nothing written, when the remote DMA did not respond. A
// packet without data writes nothing, stores 0 and gives TRUE.
BOOLEAN CardCopyPacket(Adapter* adapter, PNDIS_PACKET Packet, PULONG FrameLength);
