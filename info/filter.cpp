// Receive configuration and multicast hash from the packet filter and list.
#include "info/filter.h"

#include "nic/registers.h"

namespace {

constexpr ULONG CRC_INITIAL = 0xFFFFFFFFu;
constexpr ULONG CRC_POLYNOMIAL = 0x04C11DB7u;  // IEEE 802.3, most significant bit first
constexpr UINT HASH_INDEX_SHIFT = 26;            // the index is the register's top six bits

// Filters under which every multicast frame is taken: the hash is opened fully.
constexpr ULONG ACCEPT_ALL_MULTICAST = NDIS_PACKET_TYPE_ALL_MULTICAST | NDIS_PACKET_TYPE_PROMISCUOUS;

struct ReceiveConfigBit {
    UCHAR bit;
    ULONG filters;  // any of these sets the bit
};

constexpr ReceiveConfigBit RECEIVE_CONFIG_BITS[] = {
    {RCR_AM, NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_ALL_MULTICAST | NDIS_PACKET_TYPE_PROMISCUOUS},
    {RCR_PRO, NDIS_PACKET_TYPE_PROMISCUOUS},
    {RCR_AB, NDIS_PACKET_TYPE_BROADCAST | NDIS_PACKET_TYPE_PROMISCUOUS},
};

Adapter* FromContext(PVOID context) { return static_cast<Adapter*>(context); }

// MAR0..MAR7 in order on page 1, then back to page 0. The controller keeps
// running: only the synchronization keeps the interrupt handler's IMR write
// (offset 0x0F, MAR7 here) out of this window.
VOID WriteMulticastRegisters(Adapter* adapter, const UCHAR* values, BOOLEAN allOpen) {
    PUCHAR nic = adapter->IoPort;
    NicWriteRegister(nic, NIC_CR, CR_PAGE1_START_ABORT);
    for (UINT i = 0; i < MAR_COUNT; i++) {
        NicWriteRegister(nic, NIC_MAR0 + i, allOpen ? MAR_ACCEPT_ALL : values[i]);
    }
    NicWriteRegister(nic, NIC_CR, CR_START_ABORT);
}

}  // namespace

ULONG MulticastCrc(const UCHAR* data, UINT length) {
    ULONG crc = CRC_INITIAL;
    for (UINT i = 0; i < length; i++) {
        UCHAR byte = data[i];
        for (UINT bit = 0; bit < 8; bit++) {
            ULONG feedback = (crc >> 31) ^ (byte & 1u);
            crc <<= 1;
            if (feedback) {
                crc ^= CRC_POLYNOMIAL;
            }
            byte = static_cast<UCHAR>(byte >> 1);
        }
    }
    return crc;
}

VOID HashMulticastAddress(const UCHAR* address, PUINT byteIndex, PUCHAR bitMask) {
    UINT index = MulticastCrc(address, ETH_ADDRESS_LENGTH) >> HASH_INDEX_SHIFT;
    *byteIndex = index >> 3;
    *bitMask = static_cast<UCHAR>(1u << (index & 7));
}

VOID ComputeMulticastHash(Adapter* adapter) {
    NdisZeroMemory(adapter->MulticastHash, sizeof adapter->MulticastHash);
    for (UINT n = adapter->MulticastCount; n > 0; n--) {
        UINT byteIndex;
        UCHAR bitMask;
        HashMulticastAddress(adapter->MulticastList[n - 1], &byteIndex, &bitMask);
        adapter->MulticastHash[byteIndex] |= bitMask;
    }
}

NDIS_API BOOLEAN SyncWriteReceiveConfig(PVOID synchronizeContext) {
    Adapter* adapter = FromContext(synchronizeContext);
    NicWriteRegister(adapter->IoPort, NIC_RCR, adapter->ReceiveConfig);
    return TRUE;
}

NDIS_API BOOLEAN SyncOpenMulticast(PVOID synchronizeContext) {
    WriteMulticastRegisters(FromContext(synchronizeContext), nullptr, TRUE);
    return TRUE;
}

NDIS_API BOOLEAN SyncWriteMulticast(PVOID synchronizeContext) {
    Adapter* adapter = FromContext(synchronizeContext);
    WriteMulticastRegisters(adapter, adapter->MulticastHash, FALSE);
    return TRUE;
}

NDIS_STATUS LoadMulticastHash(Adapter* adapter) {
    ComputeMulticastHash(adapter);
    NdisMSynchronizeWithInterrupt(&adapter->Interrupt, SyncWriteMulticast, adapter);
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS SetPacketFilter(Adapter* adapter) {
    ULONG filter = adapter->PacketFilter;

    // The multicast registers go first, so RCR never accepts multicast
    // through a hash that is not yet the one asked for.
    if (filter & ACCEPT_ALL_MULTICAST) {
        NdisMSynchronizeWithInterrupt(&adapter->Interrupt, SyncOpenMulticast, adapter);
    } else {
        LoadMulticastHash(adapter);
    }

    UCHAR config = adapter->ReceiveConfig;
    for (const ReceiveConfigBit& b : RECEIVE_CONFIG_BITS) {
        if (filter & b.filters) {
            config = static_cast<UCHAR>(config | b.bit);
        } else {
            config = static_cast<UCHAR>(config & ~b.bit);
        }
    }
    adapter->ReceiveConfig = config;
    NdisMSynchronizeWithInterrupt(&adapter->Interrupt, SyncWriteReceiveConfig, adapter);
    return NDIS_STATUS_SUCCESS;
}
