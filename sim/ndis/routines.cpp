// The NDIS routines the driver calls, acting on the wrapper bound to the
// calling thread.
#include <fmt/format.h>

#include "sim/ndis/wrapper.h"

using pcether::sim::Wrapper;

// Gives the driver its C entry points into NDIS, each of which looks up the current wrapper and
// forwards its arguments to the method that does the work. A wrapper must therefore be bound
// before driver code runs. The routines that allocate memory or register ports or interrupts also
// record a refusal, with the amounts asked for, before returning the status unchanged.
NDIS_API VOID NdisInitializeWrapper(PNDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific1, PVOID SystemSpecific2,
                                    PVOID /*SystemSpecific3*/) {
    Wrapper::current().initializeWrapper(NdisWrapperHandle, SystemSpecific1, SystemSpecific2);
}

// The status goes back to the driver as it is; unlike the resource routines, no refusal is
// recorded at this level.
NDIS_API NDIS_STATUS NdisMRegisterMiniport(NDIS_HANDLE NdisWrapperHandle,
                                           PNDIS_MINIPORT_CHARACTERISTICS MiniportCharacteristics,
                                           UINT CharacteristicsLength) {
    return Wrapper::current().registerMiniport(NdisWrapperHandle, MiniportCharacteristics, CharacteristicsLength);
}

// The address limit is ignored, so it has no influence on where the memory lies.
NDIS_API NDIS_STATUS NdisAllocateMemory(PVOID* VirtualAddress, UINT Length, UINT MemoryFlags,
                                        NDIS_PHYSICAL_ADDRESS /*HighestAcceptableAddress*/) {
    Wrapper& w = Wrapper::current();
    NDIS_STATUS status = w.allocate(VirtualAddress, Length, MemoryFlags);
    // This call carries no adapter handle, hence the null: the refusal cannot be tied to one
    // adapter here.
    if (status != NDIS_STATUS_SUCCESS)
        w.recordRefusal(nullptr, "NdisAllocateMemory", status, fmt::format("{} bytes", Length));
    return status;
}

// Length is passed on as the driver states it, and should be the length it allocated with. The
// flags are not looked at.
NDIS_API VOID NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT /*MemoryFlags*/) {
    Wrapper::current().free(VirtualAddress, Length);
}

// The context given here is what NDIS hands back to the miniport's handlers as their adapter
// context.
NDIS_API VOID NdisMSetAttributes(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportAdapterContext,
                                 BOOLEAN BusMaster, NDIS_INTERFACE_TYPE AdapterType) {
    Wrapper::current().setAttributes(MiniportAdapterHandle, MiniportAdapterContext, BusMaster, AdapterType);
}

NDIS_API NDIS_STATUS NdisMRegisterIoPortRange(PVOID* PortOffset, NDIS_HANDLE MiniportAdapterHandle,
                                              UINT InitialPort, UINT NumberOfPorts) {
    Wrapper& w = Wrapper::current();
    NDIS_STATUS status = w.registerIoPortRange(PortOffset, MiniportAdapterHandle, InitialPort, NumberOfPorts);
    // Asking for 32 ports at 0x300 and being refused records "32 ports at 0x300", next to the
    // adapter's handle.
    if (status != NDIS_STATUS_SUCCESS)
        w.recordRefusal(MiniportAdapterHandle, "NdisMRegisterIoPortRange", status,
                        fmt::format("{} ports at 0x{:03X}", NumberOfPorts, InitialPort));
    return status;
}

// The adapter handle comes first and PortOffset last, the reverse of the registering call, and
// PortOffset is now the value itself, not a pointer to it.
NDIS_API VOID NdisMDeregisterIoPortRange(NDIS_HANDLE MiniportAdapterHandle, UINT InitialPort, UINT NumberOfPorts,
                                         PVOID PortOffset) {
    Wrapper::current().deregisterIoPortRange(MiniportAdapterHandle, InitialPort, NumberOfPorts, PortOffset);
}

NDIS_API NDIS_STATUS NdisMRegisterInterrupt(PNDIS_MINIPORT_INTERRUPT Interrupt, NDIS_HANDLE MiniportAdapterHandle,
                                            UINT InterruptVector, UINT InterruptLevel, BOOLEAN RequestIsr,
                                            BOOLEAN SharedInterrupt, NDIS_INTERRUPT_MODE InterruptMode) {
    Wrapper& w = Wrapper::current();
    NDIS_STATUS status = w.registerInterrupt(Interrupt, MiniportAdapterHandle, InterruptVector, InterruptLevel,
                                             RequestIsr, SharedInterrupt, InterruptMode);
    // Of all the arguments only vector and level go into the record; the mode and sharing flags do
    // not.
    if (status != NDIS_STATUS_SUCCESS)
        w.recordRefusal(MiniportAdapterHandle, "NdisMRegisterInterrupt", status,
                        fmt::format("vector {}, level {}", InterruptVector, InterruptLevel));
    return status;
}

// There is no adapter handle, so the interrupt object alone has to lead the wrapper to the
// registration.
NDIS_API VOID NdisMDeregisterInterrupt(PNDIS_MINIPORT_INTERRUPT Interrupt) {
    Wrapper::current().deregisterInterrupt(Interrupt);
}

// Runs the function so that the interrupt handler cannot interleave with it, and returns its
// result to the driver.
NDIS_API BOOLEAN NdisMSynchronizeWithInterrupt(PNDIS_MINIPORT_INTERRUPT Interrupt,
                                               PNDIS_SYNCHRONIZE_ROUTINE SynchronizeFunction,
                                               PVOID SynchronizeContext) {
    return Wrapper::current().synchronizeWithInterrupt(Interrupt, SynchronizeFunction, SynchronizeContext);
}

// The packet may be back with its protocol, or even sent again, before this returns, so the driver
// must not touch it afterwards. Completing a packet it no longer holds is a verifier fault.
NDIS_API VOID NdisMSendComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_PACKET Packet, NDIS_STATUS Status) {
    Wrapper::current().sendComplete(MiniportAdapterHandle, Packet, Status);
}

// The adapter is named by its filter, not by a handle. The lookahead may be shorter than
// PacketSize, in which case a protocol has to ask for the rest.
NDIS_API VOID EthFilterDprIndicateReceive(PETH_FILTER Filter, NDIS_HANDLE MacReceiveContext, PCHAR Address,
                                          PVOID HeaderBuffer, UINT HeaderBufferSize, PVOID LookaheadBuffer,
                                          UINT LookaheadBufferSize, UINT PacketSize) {
    Wrapper::current().indicateReceive(Filter, MacReceiveContext, Address, HeaderBuffer, HeaderBufferSize,
                                       LookaheadBuffer, LookaheadBufferSize, PacketSize);
}

// Follows one or more receive indications, telling protocols that they may now do their deferred
// work.
NDIS_API VOID EthFilterDprIndicateReceiveComplete(PETH_FILTER Filter) {
    Wrapper::current().indicateReceiveComplete(Filter);
}
