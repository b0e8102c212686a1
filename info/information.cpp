// Query and set handlers. Not built yet: every request fails and nothing is
// written to the caller's buffer.
#include "driver/adapter.h"
#include "driver/handlers.h"

NDIS_API NDIS_STATUS CardQueryInformation(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid, PVOID InformationBuffer,
                                          ULONG InformationBufferLength, PULONG BytesWritten, PULONG BytesNeeded) {
    (void)MiniportAdapterContext;
    (void)Oid;
    (void)InformationBuffer;
    (void)InformationBufferLength;
    *BytesWritten = 0;
    *BytesNeeded = 0;
    return NDIS_STATUS_FAILURE;
}

NDIS_API NDIS_STATUS CardSetInformation(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid, PVOID InformationBuffer,
                                        ULONG InformationBufferLength, PULONG BytesRead, PULONG BytesNeeded) {
    (void)MiniportAdapterContext;
    (void)Oid;
    (void)InformationBuffer;
    (void)InformationBufferLength;
    *BytesRead = 0;
    *BytesNeeded = 0;
    return NDIS_STATUS_FAILURE;
}
