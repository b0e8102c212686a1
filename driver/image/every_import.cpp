// Takes the address of every NDIS and HAL routine driver/platform declares.
// Linked alone into an image that is never shipped: its import list must be
// exactly what NDIS.def and HAL.def list, so that neither file lists a routine
// the platform does not declare, and (the link fails otherwise) the platform
// declares none the files lack or decorate otherwise.
#include "driver/platform/ndis.h"

namespace {

const void* const EveryImport[] = {
    reinterpret_cast<const void*>(&NdisInitializeWrapper),
    reinterpret_cast<const void*>(&NdisMRegisterMiniport),
    reinterpret_cast<const void*>(&NdisAllocateMemory),
    reinterpret_cast<const void*>(&NdisFreeMemory),
    reinterpret_cast<const void*>(&NdisOpenConfiguration),
    reinterpret_cast<const void*>(&NdisReadConfiguration),
    reinterpret_cast<const void*>(&NdisReadNetworkAddress),
    reinterpret_cast<const void*>(&NdisCloseConfiguration),
    reinterpret_cast<const void*>(&NdisReadMcaPosInformation),
    reinterpret_cast<const void*>(&NdisMSetAttributes),
    reinterpret_cast<const void*>(&NdisMRegisterIoPortRange),
    reinterpret_cast<const void*>(&NdisMDeregisterIoPortRange),
    reinterpret_cast<const void*>(&NdisMRegisterInterrupt),
    reinterpret_cast<const void*>(&NdisMDeregisterInterrupt),
    reinterpret_cast<const void*>(&NdisMSynchronizeWithInterrupt),
    reinterpret_cast<const void*>(&NdisQueryBuffer),
    reinterpret_cast<const void*>(&NdisMSendComplete),
    reinterpret_cast<const void*>(&EthFilterDprIndicateReceive),
    reinterpret_cast<const void*>(&EthFilterDprIndicateReceiveComplete),
    reinterpret_cast<const void*>(&NdisWriteErrorLogEntry),
    reinterpret_cast<const void*>(&READ_PORT_UCHAR),
    reinterpret_cast<const void*>(&WRITE_PORT_UCHAR),
    reinterpret_cast<const void*>(&READ_PORT_USHORT),
    reinterpret_cast<const void*>(&WRITE_PORT_USHORT),
    reinterpret_cast<const void*>(&READ_PORT_BUFFER_USHORT),
    reinterpret_cast<const void*>(&WRITE_PORT_BUFFER_USHORT),
    reinterpret_cast<const void*>(&READ_PORT_BUFFER_UCHAR),
    reinterpret_cast<const void*>(&WRITE_PORT_BUFFER_UCHAR),
    reinterpret_cast<const void*>(&KeStallExecutionProcessor),
};

}  // namespace

// In INIT, as every image the post-link step finishes has one.
extern "C" NDIS_INIT_CODE NDIS_API const void* const* PlatformImportsEntry() { return EveryImport; }
