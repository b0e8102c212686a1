// Initialize: the card's settings from its registry parameters (or Micro
// Channel POS data), then everything that touches NDIS resources or the card.
#include "driver/adapter.h"
#include "driver/handlers.h"
#include "media/select.h"
#include "nic/control.h"
#include "nic/probe.h"
#include "nic/registers.h"

namespace {

// Turns one card's configuration into a running adapter, in two stages. CardInitialize chooses the
// medium, allocates the record and collects the port, interrupt and multicast settings from the
// registry or POS data. RegisterAdapter then selects the media, claims the ports, probes and opens
// the controller, and connects the interrupt. A bad setting is carried between the stages as a
// flag and a value, and is logged by the second. Each stage undoes its own work: RegisterAdapter
// releases what it registered, and CardInitialize frees the record.
NDIS_STRING BusTypeKeyword = NDIS_STRING_CONST("BusType");
NDIS_STRING IoBaseAddressKeyword = NDIS_STRING_CONST("IoBaseAddress");
NDIS_STRING InterruptNumberKeyword = NDIS_STRING_CONST("InterruptNumber");
NDIS_STRING MaximumMulticastListKeyword = NDIS_STRING_CONST("MaximumMulticastList");

constexpr ULONG DEFAULT_IO_BASE = 0xC0;
constexpr UCHAR DEFAULT_INTERRUPT = 10;
constexpr ULONG DEFAULT_MULTICAST_LIST = 5;
constexpr ULONG MAX_IO_BASE = 0xFFFF;
constexpr int MIN_INTERRUPT = 3;
constexpr int MAX_INTERRUPT = 12;
constexpr USHORT POS_ADAPTER_ID = 0x56EA;

// PosData1 bits 7-5 and bits 4-2.
const USHORT PosIoBase[8] = {0x800, 0x1800, 0x2800, 0x3800, 0x300, 0x320, 0x340, 0x360};
// The entries 14 and 15 lie above MAX_INTERRUPT; that bound is applied only when POS data did not
// supply the settings.
const UCHAR PosInterrupt[8] = {3, 4, 5, 9, 10, 11, 14, 15};

// Leaves *value untouched when the keyword is missing, so callers keep their defaults. The integer
// is copied out because the parameter block belongs to the open configuration.
BOOLEAN ReadParameter(NDIS_HANDLE configuration, PNDIS_STRING keyword, NDIS_PARAMETER_TYPE type, ULONG* value) {
    NDIS_STATUS status;
    PNDIS_CONFIGURATION_PARAMETER parameter;
    NdisReadConfiguration(&status, &parameter, configuration, keyword, type);
    if (status != NDIS_STATUS_SUCCESS) {
        return FALSE;
    }
    *value = parameter->ParameterData.IntegerData;
    return TRUE;
}

void InsertIntoAdapterList(Adapter* adapter) {
    adapter->Next = AdapterList;
    AdapterList = adapter;
}

// Splits card memory into transmit pages followed by the receive ring, whose end address and stop
// page are exclusive. With a start of 0x4000, a size of 0x4000 and 12 transmit pages, transmit
// begins at page 0x40, the ring at 0x4C00 (page 0x4C), and it ends at 0x8000 (page 0x80). Start
// and size must be in the record already, so this runs after the probe.
void LayOutCardMemory(Adapter* adapter) {
    adapter->TxBufferAddress = adapter->CardMemoryStart;
    adapter->TxStartPage = static_cast<UCHAR>(adapter->CardMemoryStart >> 8);
    adapter->RxRingAddress = adapter->CardMemoryStart + 256 * adapter->TransmitPageCount;
    adapter->RxFirstPage = static_cast<UCHAR>(adapter->TxStartPage + adapter->TransmitPageCount);
    adapter->RxRingEndAddress = adapter->CardMemoryStart + adapter->CardMemorySize;
    adapter->RxStopPage = static_cast<UCHAR>(adapter->TxStartPage + (adapter->CardMemorySize >> 8));
}

}  // namespace

// Registers the card's resources and brings it up. Every failure undoes what
// this routine registered, in reverse order; the caller frees the record.
NDIS_STATUS RegisterAdapter(Adapter* adapter, BOOLEAN configurationError, ULONG configurationErrorValue) {
    NDIS_HANDLE handle = adapter->MiniportAdapterHandle;
    NDIS_STATUS status;

    // Nothing is registered yet, so this path returns without any undoing.
    if (configurationError) {
        NdisWriteErrorLogEntry(handle, NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION, 1, configurationErrorValue);
        return NDIS_STATUS_FAILURE;
    }

    // Comes before the resource registrations, and makes the record the context passed to the
    // handlers. FALSE says the card is not a bus master.
    NdisMSetAttributes(handle, adapter, FALSE, NdisInterfaceIsa);

    // Media selection works on the raw configured ports and never stops
    // initialization: a failed detection is followed by a plain report.
    USHORT ioBase = static_cast<USHORT>(adapter->IoBaseAddress);
    UCHAR irq = static_cast<UCHAR>(adapter->InterruptNumber);
    // MediaMode is shared by the whole driver, so it is set again here; otherwise a second card
    // would start from the mode the previous one left.
    MediaMode = 3;
    if (MediaSelect(ioBase, irq, &MediaMode) != 0) {
        MediaMode = -1;
        MediaSelect(ioBase, irq, &MediaMode);
    }

    PVOID portBase;
    status = NdisMRegisterIoPortRange(&portBase, handle, adapter->IoBaseAddress, NIC_PORT_COUNT);
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    adapter->IoPort = static_cast<PUCHAR>(portBase);

    // The order matters: hardware initialization is attempted only after the presence check
    // succeeds.
    if (!NicCheckPresent(adapter) || !NicHardwareInit(adapter)) {
        NdisWriteErrorLogEntry(handle, NDIS_ERROR_CODE_ADAPTER_NOT_FOUND, 0);
        status = NDIS_STATUS_ADAPTER_NOT_FOUND;
        goto out_deregister_ports;
    }

    LayOutCardMemory(adapter);
    // Page 0 is a real page, so the zero left by clearing the record would not do; -1 matches no
    // page index.
    adapter->ActiveTxPage = -1;
    adapter->ReceiveConfig = 0;
    // TransmitPageCount must not exceed TRANSMIT_PAGES, the size of this array.
    for (ULONG page = 0; page < adapter->TransmitPageCount; page++) {
        adapter->TxPageState[page] = 0;
    }

    NicReadStationAddress(adapter);
    adapter->InterruptMask = IMR_NORMAL;
    // From here on a failure has to leave through out_unlink, or the list would keep a pointer to
    // a freed record.
    InsertIntoAdapterList(adapter);

    // NicOpen leaves the controller in internal loopback: nothing reaches or
    // leaves the network until the interrupt is connected.
    if (!NicOpen(adapter)) {
        NdisWriteErrorLogEntry(handle, NDIS_ERROR_CODE_ADAPTER_NOT_FOUND, 0);
        status = NDIS_STATUS_ADAPTER_NOT_FOUND;
        goto out_unlink;
    }

    // The two FALSE arguments mean that NDIS need not call CardIsr for every interrupt and that
    // the line is not shared. The vector and the level are both the configured number.
    status = NdisMRegisterInterrupt(&adapter->Interrupt, handle, static_cast<UINT>(adapter->InterruptNumber),
                                    static_cast<UINT>(adapter->InterruptNumber), FALSE, FALSE,
                                    NdisInterruptLatched);
    if (status != NDIS_STATUS_SUCCESS) {
        NdisWriteErrorLogEntry(handle, NDIS_ERROR_CODE_INTERRUPT_CONNECT, 0);
        goto out_unlink;
    }

    // Left until last: no step after it can fail, so no error path has to take a live card off the
    // network.
    NicWriteRegister(adapter->IoPort, NIC_TCR, TCR_NORMAL);
    return NDIS_STATUS_SUCCESS;

// The labels fall through, undoing the newest step first. The controller is stopped while its
// ports are still mapped, and a failed probe enters at the second label because the record is not
// linked yet.
out_unlink:
    RemoveFromAdapterList(adapter);
    NicWriteRegister(adapter->IoPort, NIC_CR, CR_STOP);
out_deregister_ports:
    NdisMDeregisterIoPortRange(handle, adapter->IoBaseAddress, NIC_PORT_COUNT, adapter->IoPort);
    return status;
}

NDIS_API NDIS_STATUS CardInitialize(PNDIS_STATUS OpenErrorStatus, PUINT SelectedMediumIndex,
                                    PNDIS_MEDIUM MediumArray, UINT MediumArraySize,
                                    NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE WrapperConfigurationContext) {
    (void)OpenErrorStatus;

    // Picks the first 802.3 entry: in an array of token ring and then 802.3 the index is 1. An
    // empty array ends the loop at once and is refused.
    UINT medium = 0;
    while (medium < MediumArraySize && MediumArray[medium] != NdisMedium802_3) {
        medium++;
    }
    if (medium == MediumArraySize) {
        return NDIS_STATUS_UNSUPPORTED_MEDIA;
    }
    *SelectedMediumIndex = medium;

    ULONG ioBase = DEFAULT_IO_BASE;
    UCHAR irq = DEFAULT_INTERRUPT;
    ULONG multicastListSize = DEFAULT_MULTICAST_LIST;
    BOOLEAN configurationError = FALSE;
    ULONG configurationErrorValue = 0;
    BOOLEAN posConfigured = FALSE;

    PVOID memory;
    NDIS_STATUS status = NdisAllocateMemory(&memory, sizeof(Adapter), 0, NdisHighestAcceptableAddress());
    if (status != NDIS_STATUS_SUCCESS) {
        return status;
    }
    Adapter* adapter = static_cast<Adapter*>(memory);
    // BusType stays 0 when the registry has no such value, so the Micro Channel branch is then
    // skipped.
    NdisZeroMemory(adapter, sizeof(Adapter));

    NDIS_HANDLE configuration;
    NdisOpenConfiguration(&status, &configuration, WrapperConfigurationContext);
    if (status != NDIS_STATUS_SUCCESS) {
        NdisFreeMemory(adapter, sizeof(Adapter), 0);
        return status;
    }

    // The configured address is taken before the station PROM is read, so
    // that it survives; only a 6-byte address is an Ethernet address.
    PVOID networkAddress;
    UINT networkAddressLength;
    NdisReadNetworkAddress(&status, &networkAddress, &networkAddressLength, configuration);
    if (status == NDIS_STATUS_SUCCESS && networkAddressLength == ETH_ADDRESS_LENGTH) {
        NdisMoveMemory(adapter->StationAddress, networkAddress, ETH_ADDRESS_LENGTH);
    }

    ULONG value;
    if (ReadParameter(configuration, &BusTypeKeyword, NdisParameterHexInteger, &value)) {
        adapter->BusType = static_cast<UCHAR>(value);
    }

    if (adapter->BusType == MICRO_CHANNEL_BUS) {
        UINT slot = 0;
        NDIS_MCA_POS_DATA pos;
        NdisReadMcaPosInformation(&status, WrapperConfigurationContext, &slot, &pos);
        if (status != NDIS_STATUS_SUCCESS) {
            configurationError = TRUE;
            // There is no offending setting to report here, so the error code itself is logged as
            // the value.
            configurationErrorValue = NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION;
            goto close_configuration;
        }
        // A different adapter in the slot is no error; the registry parameters are used instead.
        if (pos.AdapterId == POS_ADAPTER_ID) {
            posConfigured = TRUE;
            // For example, PosData1 = 0x94 has 4 in bits 7-5 and 5 in bits 4-2, giving port 0x300
            // and interrupt 11.
            ioBase = PosIoBase[(pos.PosData1 >> 5) & 7];
            irq = PosInterrupt[(pos.PosData1 >> 2) & 7];
        }
    }

    if (!posConfigured) {
        if (ReadParameter(configuration, &IoBaseAddressKeyword, NdisParameterHexInteger, &value)) {
            ioBase = value;
        }
        // Checked at full width, because RegisterAdapter narrows the address to 16 bits for media
        // selection.
        if (ioBase > MAX_IO_BASE) {
            configurationError = TRUE;
            configurationErrorValue = ioBase;
            goto close_configuration;
        }
        if (ReadParameter(configuration, &InterruptNumberKeyword, NdisParameterHexInteger, &value)) {
            irq = static_cast<UCHAR>(value);
        }
        // The number is judged as a signed byte: 200 becomes -56, fails the lower bound and is
        // logged as 0xFFFFFFC8.
        int8_t signedIrq = static_cast<int8_t>(irq);
        if (signedIrq < MIN_INTERRUPT || signedIrq > MAX_INTERRUPT) {
            configurationError = TRUE;
            configurationErrorValue = static_cast<ULONG>(static_cast<LONG>(signedIrq));
            goto close_configuration;
        }
    }

    if (ReadParameter(configuration, &MaximumMulticastListKeyword, NdisParameterInteger, &value)) {
        multicastListSize = value;
    }

// Good and bad settings both pass through here, so the configuration handle is closed exactly
// once.
close_configuration:
    NdisCloseConfiguration(configuration);

    adapter->TransmitPageCount = TRANSMIT_PAGES;
    adapter->IoBaseAddress = ioBase;
    adapter->InterruptNumber = static_cast<int8_t>(irq);
    adapter->MaxMulticastList = multicastListSize;
    adapter->MiniportAdapterHandle = MiniportAdapterHandle;
    // Together with the 14-byte MAC header this fills the 270-byte Lookahead buffer.
    adapter->CurrentLookahead = 256;

    if (RegisterAdapter(adapter, configurationError, configurationErrorValue) == NDIS_STATUS_SUCCESS) {
        return NDIS_STATUS_SUCCESS;
    }
    // The caller sees one general failure, whatever status RegisterAdapter returned.
    NdisFreeMemory(adapter, sizeof(Adapter), 0);
    return NDIS_STATUS_FAILURE;
}
