// The driver's entry point and the handlers it registers with NDIS.
#pragma once

#include "driver/platform/ndis.h"

// Declares the functions through which the system and NDIS enter the driver. DriverEntry runs at
// load and puts the others into the table it registers. CardInitialize creates the record of one
// card and gives it to NDIS as the miniport context, which the other handlers receive back as
// MiniportAdapterContext until CardHalt frees it.
extern "C" NDIS_API NDIS_STATUS DriverEntry(PDRIVER_OBJECT DriverObject, PNDIS_STRING RegistryPath);

NDIS_API NDIS_STATUS CardInitialize(PNDIS_STATUS OpenErrorStatus, PUINT SelectedMediumIndex,
                                    PNDIS_MEDIUM MediumArray, UINT MediumArraySize,
                                    NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE WrapperConfigurationContext);
// Frees the record behind the context, so the pointer must not be used afterwards.
NDIS_API VOID CardHalt(NDIS_HANDLE MiniportAdapterContext);
// Setting AddressingReset to TRUE asks NDIS to send the packet filter and address settings again.
NDIS_API NDIS_STATUS CardReset(PBOOLEAN AddressingReset, NDIS_HANDLE MiniportAdapterContext);

NDIS_API NDIS_STATUS CardSend(NDIS_HANDLE MiniportAdapterContext, PNDIS_PACKET Packet, UINT Flags);

NDIS_API VOID CardDisableInterrupt(NDIS_HANDLE MiniportAdapterContext);
NDIS_API VOID CardEnableInterrupt(NDIS_HANDLE MiniportAdapterContext);
NDIS_API VOID CardIsr(PBOOLEAN InterruptRecognized, PBOOLEAN QueueMiniportHandleInterrupt,
                      NDIS_HANDLE MiniportAdapterContext);
NDIS_API VOID CardHandleInterrupt(NDIS_HANDLE MiniportAdapterContext);

NDIS_API NDIS_STATUS CardTransferData(PNDIS_PACKET Packet, PUINT BytesTransferred, NDIS_HANDLE MiniportAdapterContext,
                                      NDIS_HANDLE MiniportReceiveContext, UINT ByteOffset, UINT BytesToTransfer);

NDIS_API NDIS_STATUS CardQueryInformation(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid, PVOID InformationBuffer,
                                          ULONG InformationBufferLength, PULONG BytesWritten, PULONG BytesNeeded);
NDIS_API NDIS_STATUS CardSetInformation(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid, PVOID InformationBuffer,
                                        ULONG InformationBufferLength, PULONG BytesRead, PULONG BytesNeeded);
