// The driver's entry point, its handler table and the driver-wide data.
#include "driver/adapter.h"
#include "driver/handlers.h"

// Registers the driver with NDIS and keeps the data its cards share. DriverEntry fills a table of
// handlers at load, and from then on NDIS enters the driver through that table. AdapterList chains
// the card records: CardInitialize links one in through RegisterAdapter, and RemoveFromAdapterList
// takes it out when a later step of bringing the card up fails or when CardHalt runs.
NDIS_HANDLE WrapperHandle;
Adapter* AdapterList;
LONG MediaMode = 3;

const UCHAR PadBytes[60] = {
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
    0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20,
};

// The bound 31 is repeated in adapter.h, so adding an OID means changing both; a shorter list
// would leave zero entries at the end.
const NDIS_OID SupportedOidList[31] = {
    OID_GEN_SUPPORTED_LIST,        OID_GEN_HARDWARE_STATUS,       OID_GEN_MEDIA_SUPPORTED,
    OID_GEN_MEDIA_IN_USE,          OID_GEN_MAXIMUM_LOOKAHEAD,     OID_GEN_MAXIMUM_FRAME_SIZE,
    OID_GEN_MAXIMUM_TOTAL_SIZE,    OID_GEN_MAC_OPTIONS,           OID_GEN_PROTOCOL_OPTIONS,
    OID_GEN_LINK_SPEED,            OID_GEN_TRANSMIT_BUFFER_SPACE, OID_GEN_RECEIVE_BUFFER_SPACE,
    OID_GEN_TRANSMIT_BLOCK_SIZE,   OID_GEN_RECEIVE_BLOCK_SIZE,    OID_GEN_VENDOR_ID,
    OID_GEN_VENDOR_DESCRIPTION,    OID_GEN_DRIVER_VERSION,        OID_GEN_CURRENT_PACKET_FILTER,
    OID_GEN_CURRENT_LOOKAHEAD,     OID_GEN_XMIT_OK,               OID_GEN_RCV_OK,
    OID_GEN_XMIT_ERROR,            OID_GEN_RCV_ERROR,             OID_GEN_RCV_NO_BUFFER,
    OID_802_3_PERMANENT_ADDRESS,   OID_802_3_CURRENT_ADDRESS,     OID_802_3_MULTICAST_LIST,
    OID_802_3_MAXIMUM_LIST_SIZE,   OID_802_3_RCV_ERROR_ALIGNMENT, OID_802_3_XMIT_ONE_COLLISION,
    OID_802_3_XMIT_MORE_COLLISIONS,
};

// Twenty-four characters and the terminating NUL fill the 25 bytes exactly, so a longer text needs
// a larger bound here and in adapter.h.
const UCHAR VendorDescription[25] = "PCMCIA Ethernet Adapter.";

extern "C" NDIS_API NDIS_STATUS DriverEntry(PDRIVER_OBJECT DriverObject, PNDIS_STRING RegistryPath) {
    NDIS_HANDLE wrapper;
    NdisInitializeWrapper(&wrapper, DriverObject, RegistryPath, nullptr);
    WrapperHandle = wrapper;

    AdapterList = nullptr;

    NDIS_MINIPORT_CHARACTERISTICS table;
    // Slots not assigned below stay null instead of holding whatever was on the stack.
    NdisZeroMemory(&table, sizeof table);
    table.MajorNdisVersion = 3;
    table.MinorNdisVersion = 0;
    table.CheckForHangHandler = nullptr;
    table.DisableInterruptHandler = CardDisableInterrupt;
    table.EnableInterruptHandler = CardEnableInterrupt;
    table.HaltHandler = CardHalt;
    table.HandleInterruptHandler = CardHandleInterrupt;
    table.InitializeHandler = CardInitialize;
    table.ISRHandler = CardIsr;
    table.QueryInformationHandler = CardQueryInformation;
    table.ReconfigureHandler = nullptr;
    table.ResetHandler = CardReset;
    table.SendHandler = CardSend;
    table.SetInformationHandler = CardSetInformation;
    table.TransferDataHandler = CardTransferData;

    // The length is the NDIS 3.0 table's on the target, whatever the host's
    // pointer width makes of the structure.
    NDIS_STATUS status = NdisMRegisterMiniport(wrapper, &table, NDIS30_MINIPORT_CHARACTERISTICS_LENGTH);
    return status == NDIS_STATUS_SUCCESS ? STATUS_SUCCESS : NDIS_STATUS_FAILURE;
}

// The head has no predecessor, so it is handled by moving AdapterList itself. Otherwise the walk
// looks for the record before it: with C, B, A on the list, removing B makes C.Next point to A.
// The record is not freed here.
void RemoveFromAdapterList(Adapter* adapter) {
    if (AdapterList == adapter) {
        AdapterList = adapter->Next;
        return;
    }
    for (Adapter* previous = AdapterList; previous != nullptr; previous = previous->Next) {
        if (previous->Next == adapter) {
            previous->Next = adapter->Next;
            return;
        }
    }
}
