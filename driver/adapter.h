// The per-card record and the driver-wide data.
#pragma once

#include "driver/platform/ndis.h"

constexpr UINT TRANSMIT_PAGES = 12;
constexpr UINT LOOKAHEAD_BUFFER_SIZE = 270;  // 14-byte MAC header + 256 lookahead bytes
constexpr UINT MAX_MULTICAST_ADDRESSES = 5;
constexpr UINT ETH_ADDRESS_LENGTH = 6;
constexpr UCHAR MICRO_CHANNEL_BUS = 3;  // Adapter.BusType of a Micro Channel card

// One record per card, allocated zero-filled by CardInitialize and handed to
// NDIS as the miniport adapter context. Card addresses are 16-bit byte
// addresses in card memory held in 32-bit fields; page numbers are their high
// bytes.
struct Adapter {
    NDIS_HANDLE MiniportAdapterHandle;
    NDIS_MINIPORT_INTERRUPT Interrupt;
    Adapter* Next;
    ULONG ReceiveBatchCount;
    ULONG TransmitPageCount;
    ULONG IoBaseAddress;
    int8_t InterruptNumber;
    ULONG MaxMulticastList;
    UCHAR BusType;
    ULONG NextTxPage;
    ULONG OldestTxPage;
    LONG ActiveTxPage;
    BOOLEAN TransmitBusy;
    BOOLEAN TransmitDeferred;
    ULONG TxPageState[TRANSMIT_PAGES];
    ULONG TxPageLength[TRANSMIT_PAGES];
    PNDIS_PACKET SendQueueHead;
    PNDIS_PACKET SendQueueTail;
    ULONG TxBufferAddress;
    ULONG RxRingAddress;
    ULONG RxRingEndAddress;
    UCHAR LastTxStatus;
    UCHAR TxStartPage;
    UCHAR RxFirstPage;
    UCHAR RxStopPage;
    UCHAR NextRxPage;
    UCHAR CurrentRxPage;
    ULONG RxFrameLength;
    PUCHAR IoPort;
    UCHAR InterruptStatus;
    UCHAR StationAddress[ETH_ADDRESS_LENGTH];
    UCHAR PermanentAddress[ETH_ADDRESS_LENGTH];
    ULONG CardMemoryStart;
    ULONG CardMemorySize;
    ULONG PacketFilter;
    BOOLEAN OverflowRecovery;
    BOOLEAN ReceiveIndicated;
    ULONG FramesXmitOk;
    ULONG FramesRcvOk;
    ULONG FramesXmitBad;
    ULONG OneRetry;
    ULONG MoreThanOneRetry;
    ULONG FrameAlignmentErrors;
    ULONG CrcErrors;
    ULONG MissedPackets;
    UCHAR MulticastHash[8];
    UCHAR ReceiveConfig;
    UCHAR InterruptMask;
    ULONG CurrentLookahead;
    UCHAR RxHeader[4];
    ULONG RxDataAddress;
    UCHAR Lookahead[LOOKAHEAD_BUFFER_SIZE];
    ULONG MulticastCount;
    UCHAR MulticastList[MAX_MULTICAST_ADDRESSES][ETH_ADDRESS_LENGTH];
};

// --- Driver-wide data ----------------------------------------------------------

extern NDIS_HANDLE WrapperHandle;
extern Adapter* AdapterList;
extern const UCHAR PadBytes[60];
extern const NDIS_OID SupportedOidList[31];
extern const UCHAR VendorDescription[25];
extern LONG MediaMode;

// Takes a record off AdapterList; the record is always on the list.
void RemoveFromAdapterList(Adapter* adapter);
