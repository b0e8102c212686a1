// Query and set handlers. Queries are answered from constants and the
// Adapter, never from the card; a set of the packet filter or multicast list
// reaches the controller through the receive filter.
#include "driver/adapter.h"
#include "driver/handlers.h"
#include "info/filter.h"

namespace {

constexpr ULONG HARDWARE_STATUS_READY = 0;
constexpr ULONG MAXIMUM_LOOKAHEAD = 256;
constexpr ULONG MAXIMUM_FRAME_SIZE = 1500;  // data behind the 14-byte header
constexpr ULONG MAXIMUM_TOTAL_SIZE = 1514;
constexpr ULONG LINK_SPEED = 100000;        // in 100 bit/s: 10 Mbit/s
constexpr ULONG CARD_PAGE_SIZE = 256;
constexpr ULONG TRANSMIT_BLOCK_SIZE = CARD_PAGE_SIZE;
constexpr ULONG RECEIVE_BLOCK_SIZE = CARD_PAGE_SIZE;
// Receive buffer space is reported from 32 pages less the transmit area.
constexpr ULONG REPORTED_CARD_PAGES = 32;
constexpr USHORT DRIVER_VERSION = 0x0300;  // NDIS 3.0

constexpr ULONG MAC_OPTION_COPY_LOOKAHEAD_DATA = 0x01;
constexpr ULONG MAC_OPTION_RECEIVE_SERIALIZED = 0x02;
constexpr ULONG MAC_OPTION_TRANSFERS_NOT_PEND = 0x04;
constexpr ULONG MAC_OPTION_NO_LOOPBACK = 0x08;
constexpr ULONG MAC_OPTIONS = MAC_OPTION_COPY_LOOKAHEAD_DATA | MAC_OPTION_RECEIVE_SERIALIZED |
                              MAC_OPTION_TRANSFERS_NOT_PEND | MAC_OPTION_NO_LOOPBACK;

// Filter types of other media, which this card cannot give.
constexpr ULONG UNSUPPORTED_FILTERS = NDIS_PACKET_TYPE_SOURCE_ROUTING | NDIS_PACKET_TYPE_SMT |
                                      NDIS_PACKET_TYPE_GROUP | NDIS_PACKET_TYPE_ALL_FUNCTIONAL |
                                      NDIS_PACKET_TYPE_FUNCTIONAL | NDIS_PACKET_TYPE_MAC_FRAME;

// Filters under which the hash is not used: a new list is only stored.
constexpr ULONG ACCEPT_ALL_MULTICAST = NDIS_PACKET_TYPE_ALL_MULTICAST | NDIS_PACKET_TYPE_PROMISCUOUS;

NDIS_STATUS SetResult(PULONG BytesRead, PULONG BytesNeeded, ULONG read, NDIS_STATUS status) {
    *BytesRead = read;
    *BytesNeeded = 0;
    return status;
}

ULONG ReadUlong(PVOID buffer) {
    ULONG value;
    NdisMoveMemory(&value, buffer, sizeof value);
    return value;
}

VOID StoreMulticastList(Adapter* adapter, const UCHAR* addresses, ULONG count) {
    adapter->MulticastCount = count;
    for (ULONG i = count; i < MAX_MULTICAST_ADDRESSES; i++) {
        NdisZeroMemory(adapter->MulticastList[i], ETH_ADDRESS_LENGTH);
    }
    NdisMoveMemory(adapter->MulticastList, addresses, count * ETH_ADDRESS_LENGTH);
    // While every multicast frame is taken the hash is not in use; the next
    // filter without those bits works it out from this list.
    if ((adapter->PacketFilter & ACCEPT_ALL_MULTICAST) == 0) {
        LoadMulticastHash(adapter);
    }
}

}  // namespace

NDIS_API NDIS_STATUS CardQueryInformation(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid, PVOID InformationBuffer,
                                          ULONG InformationBufferLength, PULONG BytesWritten, PULONG BytesNeeded) {
    Adapter* adapter = static_cast<Adapter*>(MiniportAdapterContext);
    ULONG value = 0;
    USHORT version = DRIVER_VERSION;
    UCHAR vendorId[4];
    const void* answer = &value;
    ULONG length = sizeof value;

    switch (Oid) {
    case OID_GEN_SUPPORTED_LIST:
        answer = SupportedOidList;
        length = sizeof SupportedOidList;
        break;
    case OID_GEN_HARDWARE_STATUS:
        value = HARDWARE_STATUS_READY;
        break;
    case OID_GEN_MEDIA_SUPPORTED:
    case OID_GEN_MEDIA_IN_USE:
        value = NdisMedium802_3;
        break;
    case OID_GEN_MAXIMUM_LOOKAHEAD:
        value = MAXIMUM_LOOKAHEAD;
        break;
    case OID_GEN_MAXIMUM_FRAME_SIZE:
        value = MAXIMUM_FRAME_SIZE;
        break;
    case OID_GEN_MAXIMUM_TOTAL_SIZE:
        value = MAXIMUM_TOTAL_SIZE;
        break;
    case OID_GEN_MAC_OPTIONS:
        value = MAC_OPTIONS;
        break;
    case OID_GEN_LINK_SPEED:
        value = LINK_SPEED;
        break;
    case OID_GEN_TRANSMIT_BUFFER_SPACE:
        value = adapter->TransmitPageCount * CARD_PAGE_SIZE;
        break;
    case OID_GEN_RECEIVE_BUFFER_SPACE:
        value = (REPORTED_CARD_PAGES - adapter->TransmitPageCount) * CARD_PAGE_SIZE;
        break;
    case OID_GEN_TRANSMIT_BLOCK_SIZE:
        value = TRANSMIT_BLOCK_SIZE;
        break;
    case OID_GEN_RECEIVE_BLOCK_SIZE:
        value = RECEIVE_BLOCK_SIZE;
        break;
    case OID_GEN_VENDOR_ID:
        // The address block the PROM's address comes from, then a zero.
        vendorId[0] = adapter->PermanentAddress[0];
        vendorId[1] = adapter->PermanentAddress[1];
        vendorId[2] = adapter->PermanentAddress[2];
        vendorId[3] = 0;
        answer = vendorId;
        length = sizeof vendorId;
        break;
    case OID_GEN_VENDOR_DESCRIPTION:
        answer = VendorDescription;
        length = sizeof VendorDescription;
        break;
    case OID_GEN_DRIVER_VERSION:
        answer = &version;
        length = sizeof version;
        break;
    case OID_GEN_CURRENT_LOOKAHEAD:
        value = adapter->CurrentLookahead;
        break;
    case OID_GEN_XMIT_OK:
        value = adapter->FramesXmitOk;
        break;
    case OID_GEN_RCV_OK:
        value = adapter->FramesRcvOk;
        break;
    case OID_GEN_XMIT_ERROR:
        value = adapter->FramesXmitBad;
        break;
    case OID_GEN_RCV_ERROR:
        value = adapter->CrcErrors;
        break;
    case OID_GEN_RCV_NO_BUFFER:
        value = adapter->MissedPackets;
        break;
    case OID_802_3_PERMANENT_ADDRESS:
        answer = adapter->PermanentAddress;
        length = ETH_ADDRESS_LENGTH;
        break;
    case OID_802_3_CURRENT_ADDRESS:
        answer = adapter->StationAddress;
        length = ETH_ADDRESS_LENGTH;
        break;
    case OID_802_3_MAXIMUM_LIST_SIZE:
        value = adapter->MaxMulticastList;
        break;
    case OID_802_3_RCV_ERROR_ALIGNMENT:
        value = adapter->FrameAlignmentErrors;
        break;
    case OID_802_3_XMIT_ONE_COLLISION:
        value = adapter->OneRetry;
        break;
    case OID_802_3_XMIT_MORE_COLLISIONS:
        value = adapter->MoreThanOneRetry;
        break;
    default:
        // Also the packet filter, the protocol options and the multicast
        // list: listed as supported, but not answered by the driver.
        return NDIS_STATUS_INVALID_OID;
    }

    if (InformationBufferLength < length) {
        *BytesNeeded = length;
        return NDIS_STATUS_INVALID_LENGTH;
    }
    NdisMoveMemory(InformationBuffer, answer, length);
    *BytesWritten = length;
    *BytesNeeded = 0;
    return NDIS_STATUS_SUCCESS;
}

NDIS_API NDIS_STATUS CardSetInformation(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid, PVOID InformationBuffer,
                                        ULONG InformationBufferLength, PULONG BytesRead, PULONG BytesNeeded) {
    Adapter* adapter = static_cast<Adapter*>(MiniportAdapterContext);

    // Every check is made before anything is stored: a refused set leaves
    // the Adapter as it was.
    switch (Oid) {
    case OID_GEN_CURRENT_PACKET_FILTER: {
        if (InformationBufferLength != sizeof(ULONG)) {
            return SetResult(BytesRead, BytesNeeded, 0, NDIS_STATUS_INVALID_LENGTH);
        }
        ULONG filter = ReadUlong(InformationBuffer);
        if (filter & UNSUPPORTED_FILTERS) {
            return SetResult(BytesRead, BytesNeeded, sizeof(ULONG), NDIS_STATUS_NOT_SUPPORTED);
        }
        adapter->PacketFilter = filter;
        SetPacketFilter(adapter);
        return SetResult(BytesRead, BytesNeeded, sizeof(ULONG), NDIS_STATUS_SUCCESS);
    }
    case OID_GEN_CURRENT_LOOKAHEAD: {
        if (InformationBufferLength != sizeof(ULONG)) {
            return SetResult(BytesRead, BytesNeeded, 0, NDIS_STATUS_INVALID_LENGTH);
        }
        ULONG lookahead = ReadUlong(InformationBuffer);
        if (lookahead > MAXIMUM_LOOKAHEAD) {
            return NDIS_STATUS_INVALID_LENGTH;
        }
        adapter->CurrentLookahead = lookahead;
        return SetResult(BytesRead, BytesNeeded, sizeof(ULONG), NDIS_STATUS_SUCCESS);
    }
    case OID_802_3_MULTICAST_LIST: {
        // At most the five entries the Adapter holds, whatever maximum was configured.
        if (InformationBufferLength % ETH_ADDRESS_LENGTH != 0 ||
            InformationBufferLength / ETH_ADDRESS_LENGTH > MAX_MULTICAST_ADDRESSES) {
            return SetResult(BytesRead, BytesNeeded, 0, NDIS_STATUS_INVALID_LENGTH);
        }
        StoreMulticastList(adapter, static_cast<const UCHAR*>(InformationBuffer),
                           InformationBufferLength / ETH_ADDRESS_LENGTH);
        return SetResult(BytesRead, BytesNeeded, InformationBufferLength, NDIS_STATUS_SUCCESS);
    }
    default:
        return SetResult(BytesRead, BytesNeeded, 0, NDIS_STATUS_INVALID_OID);
    }
}
