// The NDIS 3.0 miniport and HAL surface this driver is written against.
//
// Declarations and thin inline helpers only. On the target these are provided
// by NDIS.SYS and HAL.DLL; on the host, the simulated PC under sim/ provides
// them. Nothing here depends on a C++ library: the header compiles for 32-bit
// x86 freestanding as well as for the 64-bit host.
#pragma once

// The NT image (PCETHER_NT) is built with no header but the compiler's own
// <stdint.h>: nothing else here needs a library header.
#if !defined(PCETHER_NT)
#include <stddef.h>
#endif
#include <stdint.h>

// The system's routines have C linkage in the NT image, so that they bind to
// the plain names NDIS.SYS and HAL.DLL export.
#if defined(PCETHER_NT)
#define NDIS_EXTERN_C_BEGIN extern "C" {
#define NDIS_EXTERN_C_END }
#else
#define NDIS_EXTERN_C_BEGIN
#define NDIS_EXTERN_C_END
#endif

// Calling convention of the system's exported routines and of the handlers
// the driver registers: stdcall on the 32-bit target, the platform ABI on the
// host.
#if defined(__i386__)
#define NDIS_API __attribute__((stdcall))
#else
#define NDIS_API
#endif

// Code that runs only while the driver initializes its cards. On the 32-bit
// target it goes to the discardable INIT section; on the host the attribute
// would only confuse the linker's section layout, so it is a no-op there.
#if defined(__i386__) && !defined(PCETHER_HOST)
#define NDIS_INIT_CODE __attribute__((section("INIT")))
#else
#define NDIS_INIT_CODE
#endif

// --- Basic types (NT widths: ULONG and LONG are 32 bits everywhere) --------

typedef void VOID;
typedef void* PVOID;
typedef unsigned char UCHAR;
typedef UCHAR* PUCHAR;
typedef char CHAR;
typedef CHAR* PCHAR;
typedef unsigned short USHORT;
typedef USHORT* PUSHORT;
typedef uint32_t ULONG;
typedef ULONG* PULONG;
typedef int32_t LONG;
typedef uint32_t UINT;
typedef UINT* PUINT;
typedef int32_t INT;
typedef UCHAR BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef char16_t WCHAR;
typedef WCHAR* PWSTR;
typedef uintptr_t ULONG_PTR;

constexpr BOOLEAN TRUE = 1;
constexpr BOOLEAN FALSE = 0;

struct LARGE_INTEGER {
    ULONG LowPart;
    LONG HighPart;
};

typedef PVOID NDIS_HANDLE;
typedef NDIS_HANDLE* PNDIS_HANDLE;
typedef INT NDIS_STATUS;
typedef NDIS_STATUS* PNDIS_STATUS;
typedef LARGE_INTEGER NDIS_PHYSICAL_ADDRESS;
typedef ULONG NDIS_OID;
typedef ULONG NDIS_ERROR_CODE;

// Opaque objects the system passes in.
struct DRIVER_OBJECT;
typedef DRIVER_OBJECT* PDRIVER_OBJECT;

struct UNICODE_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes
    PWSTR Buffer;
};
typedef UNICODE_STRING NDIS_STRING;
typedef NDIS_STRING* PNDIS_STRING;

// A counted UTF-16 constant, as NDIS keywords are passed.
#define NDIS_STRING_CONST(x) \
    { sizeof(u##x) - sizeof(WCHAR), sizeof(u##x), const_cast<PWSTR>(u##x) }

// --- Status values ----------------------------------------------------------

constexpr NDIS_STATUS NDIS_STATUS_SUCCESS = 0;
constexpr NDIS_STATUS NDIS_STATUS_PENDING = 0x103;
constexpr NDIS_STATUS NDIS_STATUS_FAILURE = static_cast<NDIS_STATUS>(0xC0000001u);
constexpr NDIS_STATUS NDIS_STATUS_RESOURCES = static_cast<NDIS_STATUS>(0xC000009Au);
constexpr NDIS_STATUS NDIS_STATUS_NOT_SUPPORTED = static_cast<NDIS_STATUS>(0xC00000BBu);
constexpr NDIS_STATUS NDIS_STATUS_ADAPTER_NOT_FOUND = static_cast<NDIS_STATUS>(0xC0010006u);
constexpr NDIS_STATUS NDIS_STATUS_INVALID_LENGTH = static_cast<NDIS_STATUS>(0xC0010014u);
constexpr NDIS_STATUS NDIS_STATUS_INVALID_DATA = static_cast<NDIS_STATUS>(0xC0010015u);
constexpr NDIS_STATUS NDIS_STATUS_INVALID_OID = static_cast<NDIS_STATUS>(0xC0010017u);
constexpr NDIS_STATUS NDIS_STATUS_UNSUPPORTED_MEDIA = static_cast<NDIS_STATUS>(0xC0010019u);
constexpr NDIS_STATUS NDIS_STATUS_BAD_VERSION = static_cast<NDIS_STATUS>(0xC0010004u);
constexpr NDIS_STATUS NDIS_STATUS_BAD_CHARACTERISTICS = static_cast<NDIS_STATUS>(0xC0010005u);
constexpr NDIS_STATUS NDIS_STATUS_RESOURCE_CONFLICT = static_cast<NDIS_STATUS>(0xC001001Eu);

// The value DriverEntry returns on success.
constexpr NDIS_STATUS STATUS_SUCCESS = 0;

// --- Error-log codes --------------------------------------------------------

constexpr NDIS_ERROR_CODE NDIS_ERROR_CODE_HARDWARE_FAILURE = 0xC000138Au;
constexpr NDIS_ERROR_CODE NDIS_ERROR_CODE_ADAPTER_NOT_FOUND = 0xC000138Bu;
constexpr NDIS_ERROR_CODE NDIS_ERROR_CODE_INTERRUPT_CONNECT = 0xC000138Cu;
constexpr NDIS_ERROR_CODE NDIS_ERROR_CODE_DRIVER_FAILURE = 0xC000138Du;
constexpr NDIS_ERROR_CODE NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION = 0xC0001391u;

// --- Enumerations -------------------------------------------------------------

enum NDIS_MEDIUM : UINT {
    NdisMedium802_3 = 0,
    NdisMedium802_5 = 1,
    NdisMediumFddi = 2,
    NdisMediumWan = 3,
    NdisMediumLocalTalk = 4,
    NdisMediumDix = 5,
    NdisMediumArcnetRaw = 6,
    NdisMediumArcnet878_2 = 7,
};
typedef NDIS_MEDIUM* PNDIS_MEDIUM;

enum NDIS_INTERFACE_TYPE : UINT {
    NdisInterfaceInternal = 0,
    NdisInterfaceIsa = 1,
    NdisInterfaceEisa = 2,
    NdisInterfaceMca = 3,
};

enum NDIS_INTERRUPT_MODE : UINT {
    NdisInterruptLevelSensitive = 0,
    NdisInterruptLatched = 1,
};

enum NDIS_PARAMETER_TYPE : UINT {
    NdisParameterInteger = 0,
    NdisParameterHexInteger = 1,
    NdisParameterString = 2,
    NdisParameterMultiString = 3,
};

// --- Structures ---------------------------------------------------------------

struct NDIS_CONFIGURATION_PARAMETER {
    NDIS_PARAMETER_TYPE ParameterType;
    union {
        ULONG IntegerData;
        NDIS_STRING StringData;
    } ParameterData;
};
typedef NDIS_CONFIGURATION_PARAMETER* PNDIS_CONFIGURATION_PARAMETER;

struct NDIS_MCA_POS_DATA {
    USHORT AdapterId;
    UCHAR PosData1;
    UCHAR PosData2;
    UCHAR PosData3;
    UCHAR PosData4;
};
typedef NDIS_MCA_POS_DATA* PNDIS_MCA_POS_DATA;

// A buffer descriptor. Buffers of a packet chain through their first word.
struct NDIS_BUFFER {
    NDIS_BUFFER* Next;
    PVOID VirtualAddress;
    UINT Length;
};
typedef NDIS_BUFFER* PNDIS_BUFFER;

struct NDIS_PACKET_PRIVATE {
    UINT PhysicalCount;  // pages spanned by all buffers
    UINT TotalLength;    // bytes in all buffers
    PNDIS_BUFFER Head;
    PNDIS_BUFFER Tail;
    PVOID Pool;
    UINT Count;          // number of buffers
    ULONG Flags;
    BOOLEAN ValidCounts;  // the three counts above are up to date
};

struct NDIS_PACKET {
    NDIS_PACKET_PRIVATE Private;
    UCHAR MiniportReserved[2 * sizeof(PVOID)];
    UCHAR WrapperReserved[2 * sizeof(PVOID)];
    UCHAR ProtocolReserved[4 * sizeof(PVOID)];
};
typedef NDIS_PACKET* PNDIS_PACKET;

// Storage for an interrupt object; filled and owned by NDIS between
// NdisMRegisterInterrupt and NdisMDeregisterInterrupt.
struct NDIS_MINIPORT_INTERRUPT {
    PVOID InterruptObject;
    PVOID Miniport;
    ULONG Reserved[6];
};
typedef NDIS_MINIPORT_INTERRUPT* PNDIS_MINIPORT_INTERRUPT;

// --- Handler types --------------------------------------------------------------

typedef BOOLEAN(NDIS_API* W_CHECK_FOR_HANG_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef VOID(NDIS_API* W_DISABLE_INTERRUPT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef VOID(NDIS_API* W_ENABLE_INTERRUPT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef VOID(NDIS_API* W_HALT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef VOID(NDIS_API* W_HANDLE_INTERRUPT_HANDLER)(NDIS_HANDLE MiniportAdapterContext);
typedef NDIS_STATUS(NDIS_API* W_INITIALIZE_HANDLER)(PNDIS_STATUS OpenErrorStatus,
                                                    PUINT SelectedMediumIndex,
                                                    PNDIS_MEDIUM MediumArray, UINT MediumArraySize,
                                                    NDIS_HANDLE MiniportAdapterHandle,
                                                    NDIS_HANDLE WrapperConfigurationContext);
typedef VOID(NDIS_API* W_ISR_HANDLER)(PBOOLEAN InterruptRecognized, PBOOLEAN QueueMiniportHandleInterrupt,
                                      NDIS_HANDLE MiniportAdapterContext);
typedef NDIS_STATUS(NDIS_API* W_QUERY_INFORMATION_HANDLER)(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid,
                                                           PVOID InformationBuffer,
                                                           ULONG InformationBufferLength,
                                                           PULONG BytesWritten, PULONG BytesNeeded);
typedef NDIS_STATUS(NDIS_API* W_RECONFIGURE_HANDLER)(PNDIS_STATUS OpenErrorStatus,
                                                     NDIS_HANDLE MiniportAdapterContext,
                                                     NDIS_HANDLE WrapperConfigurationContext);
typedef NDIS_STATUS(NDIS_API* W_RESET_HANDLER)(PBOOLEAN AddressingReset, NDIS_HANDLE MiniportAdapterContext);
typedef NDIS_STATUS(NDIS_API* W_SEND_HANDLER)(NDIS_HANDLE MiniportAdapterContext, PNDIS_PACKET Packet,
                                              UINT Flags);
typedef NDIS_STATUS(NDIS_API* W_SET_INFORMATION_HANDLER)(NDIS_HANDLE MiniportAdapterContext, NDIS_OID Oid,
                                                         PVOID InformationBuffer,
                                                         ULONG InformationBufferLength, PULONG BytesRead,
                                                         PULONG BytesNeeded);
typedef NDIS_STATUS(NDIS_API* W_TRANSFER_DATA_HANDLER)(PNDIS_PACKET Packet, PUINT BytesTransferred,
                                                       NDIS_HANDLE MiniportAdapterContext,
                                                       NDIS_HANDLE MiniportReceiveContext, UINT ByteOffset,
                                                       UINT BytesToTransfer);

// The NDIS 3.0 handler table, members in the order of the 3.0 structure.
struct NDIS_MINIPORT_CHARACTERISTICS {
    UCHAR MajorNdisVersion;
    UCHAR MinorNdisVersion;
    UINT Reserved;
    W_CHECK_FOR_HANG_HANDLER CheckForHangHandler;
    W_DISABLE_INTERRUPT_HANDLER DisableInterruptHandler;
    W_ENABLE_INTERRUPT_HANDLER EnableInterruptHandler;
    W_HALT_HANDLER HaltHandler;
    W_HANDLE_INTERRUPT_HANDLER HandleInterruptHandler;
    W_INITIALIZE_HANDLER InitializeHandler;
    W_ISR_HANDLER ISRHandler;
    W_QUERY_INFORMATION_HANDLER QueryInformationHandler;
    W_RECONFIGURE_HANDLER ReconfigureHandler;
    W_RESET_HANDLER ResetHandler;
    W_SEND_HANDLER SendHandler;
    W_SET_INFORMATION_HANDLER SetInformationHandler;
    W_TRANSFER_DATA_HANDLER TransferDataHandler;
};
typedef NDIS_MINIPORT_CHARACTERISTICS* PNDIS_MINIPORT_CHARACTERISTICS;

// The length the target's NDIS expects for a 3.0 table. On the 64-bit host
// the structure is larger; the registration still passes this length.
constexpr UINT NDIS30_MINIPORT_CHARACTERISTICS_LENGTH = 60;
#if defined(__i386__)
static_assert(sizeof(NDIS_MINIPORT_CHARACTERISTICS) == NDIS30_MINIPORT_CHARACTERISTICS_LENGTH,
              "the NDIS 3.0 handler table is 60 bytes on the target");
#endif

typedef BOOLEAN(NDIS_API* PNDIS_SYNCHRONIZE_ROUTINE)(PVOID SynchronizeContext);

// --- OIDs -------------------------------------------------------------------------

constexpr NDIS_OID OID_GEN_SUPPORTED_LIST = 0x00010101;
constexpr NDIS_OID OID_GEN_HARDWARE_STATUS = 0x00010102;
constexpr NDIS_OID OID_GEN_MEDIA_SUPPORTED = 0x00010103;
constexpr NDIS_OID OID_GEN_MEDIA_IN_USE = 0x00010104;
constexpr NDIS_OID OID_GEN_MAXIMUM_LOOKAHEAD = 0x00010105;
constexpr NDIS_OID OID_GEN_MAXIMUM_FRAME_SIZE = 0x00010106;
constexpr NDIS_OID OID_GEN_LINK_SPEED = 0x00010107;
constexpr NDIS_OID OID_GEN_TRANSMIT_BUFFER_SPACE = 0x00010108;
constexpr NDIS_OID OID_GEN_RECEIVE_BUFFER_SPACE = 0x00010109;
constexpr NDIS_OID OID_GEN_TRANSMIT_BLOCK_SIZE = 0x0001010A;
constexpr NDIS_OID OID_GEN_RECEIVE_BLOCK_SIZE = 0x0001010B;
constexpr NDIS_OID OID_GEN_VENDOR_ID = 0x0001010C;
constexpr NDIS_OID OID_GEN_VENDOR_DESCRIPTION = 0x0001010D;
constexpr NDIS_OID OID_GEN_CURRENT_PACKET_FILTER = 0x0001010E;
constexpr NDIS_OID OID_GEN_CURRENT_LOOKAHEAD = 0x0001010F;
constexpr NDIS_OID OID_GEN_DRIVER_VERSION = 0x00010110;
constexpr NDIS_OID OID_GEN_MAXIMUM_TOTAL_SIZE = 0x00010111;
constexpr NDIS_OID OID_GEN_PROTOCOL_OPTIONS = 0x00010112;
constexpr NDIS_OID OID_GEN_MAC_OPTIONS = 0x00010113;
constexpr NDIS_OID OID_GEN_XMIT_OK = 0x00020101;
constexpr NDIS_OID OID_GEN_RCV_OK = 0x00020102;
constexpr NDIS_OID OID_GEN_XMIT_ERROR = 0x00020103;
constexpr NDIS_OID OID_GEN_RCV_ERROR = 0x00020104;
constexpr NDIS_OID OID_GEN_RCV_NO_BUFFER = 0x00020105;
constexpr NDIS_OID OID_802_3_PERMANENT_ADDRESS = 0x01010101;
constexpr NDIS_OID OID_802_3_CURRENT_ADDRESS = 0x01010102;
constexpr NDIS_OID OID_802_3_MULTICAST_LIST = 0x01010103;
constexpr NDIS_OID OID_802_3_MAXIMUM_LIST_SIZE = 0x01010104;
constexpr NDIS_OID OID_802_3_RCV_ERROR_ALIGNMENT = 0x01020101;
constexpr NDIS_OID OID_802_3_XMIT_ONE_COLLISION = 0x01020102;
constexpr NDIS_OID OID_802_3_XMIT_MORE_COLLISIONS = 0x01020103;

// --- Packet filter bits ---------------------------------------------------------------

constexpr ULONG NDIS_PACKET_TYPE_DIRECTED = 0x0001;
constexpr ULONG NDIS_PACKET_TYPE_MULTICAST = 0x0002;
constexpr ULONG NDIS_PACKET_TYPE_ALL_MULTICAST = 0x0004;
constexpr ULONG NDIS_PACKET_TYPE_BROADCAST = 0x0008;
constexpr ULONG NDIS_PACKET_TYPE_SOURCE_ROUTING = 0x0010;
constexpr ULONG NDIS_PACKET_TYPE_PROMISCUOUS = 0x0020;
constexpr ULONG NDIS_PACKET_TYPE_SMT = 0x0040;
constexpr ULONG NDIS_PACKET_TYPE_MAC_FRAME = 0x8000;
constexpr ULONG NDIS_PACKET_TYPE_FUNCTIONAL = 0x4000;
constexpr ULONG NDIS_PACKET_TYPE_ALL_FUNCTIONAL = 0x2000;
constexpr ULONG NDIS_PACKET_TYPE_GROUP = 0x1000;

// --- NDIS wrapper operations ------------------------------------------------------------

NDIS_EXTERN_C_BEGIN

NDIS_API VOID NdisInitializeWrapper(PNDIS_HANDLE NdisWrapperHandle, PVOID SystemSpecific1,
                                    PVOID SystemSpecific2, PVOID SystemSpecific3);
NDIS_API NDIS_STATUS NdisMRegisterMiniport(NDIS_HANDLE NdisWrapperHandle,
                                           PNDIS_MINIPORT_CHARACTERISTICS MiniportCharacteristics,
                                           UINT CharacteristicsLength);

NDIS_API NDIS_STATUS NdisAllocateMemory(PVOID* VirtualAddress, UINT Length, UINT MemoryFlags,
                                        NDIS_PHYSICAL_ADDRESS HighestAcceptableAddress);
NDIS_API VOID NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags);

NDIS_API VOID NdisOpenConfiguration(PNDIS_STATUS Status, PNDIS_HANDLE ConfigurationHandle,
                                    NDIS_HANDLE WrapperConfigurationContext);
NDIS_API VOID NdisReadConfiguration(PNDIS_STATUS Status, PNDIS_CONFIGURATION_PARAMETER* ParameterValue,
                                    NDIS_HANDLE ConfigurationHandle, PNDIS_STRING Keyword,
                                    NDIS_PARAMETER_TYPE ParameterType);
NDIS_API VOID NdisReadNetworkAddress(PNDIS_STATUS Status, PVOID* NetworkAddress,
                                     PUINT NetworkAddressLength, NDIS_HANDLE ConfigurationHandle);
NDIS_API VOID NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle);
NDIS_API VOID NdisReadMcaPosInformation(PNDIS_STATUS Status, NDIS_HANDLE WrapperConfigurationContext,
                                        PUINT ChannelNumber, PNDIS_MCA_POS_DATA McaData);

NDIS_API VOID NdisMSetAttributes(NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportAdapterContext,
                                 BOOLEAN BusMaster, NDIS_INTERFACE_TYPE AdapterType);
NDIS_API NDIS_STATUS NdisMRegisterIoPortRange(PVOID* PortOffset, NDIS_HANDLE MiniportAdapterHandle,
                                              UINT InitialPort, UINT NumberOfPorts);
NDIS_API VOID NdisMDeregisterIoPortRange(NDIS_HANDLE MiniportAdapterHandle, UINT InitialPort,
                                         UINT NumberOfPorts, PVOID PortOffset);
NDIS_API NDIS_STATUS NdisMRegisterInterrupt(PNDIS_MINIPORT_INTERRUPT Interrupt,
                                            NDIS_HANDLE MiniportAdapterHandle, UINT InterruptVector,
                                            UINT InterruptLevel, BOOLEAN RequestIsr,
                                            BOOLEAN SharedInterrupt, NDIS_INTERRUPT_MODE InterruptMode);
NDIS_API VOID NdisMDeregisterInterrupt(PNDIS_MINIPORT_INTERRUPT Interrupt);
NDIS_API BOOLEAN NdisMSynchronizeWithInterrupt(PNDIS_MINIPORT_INTERRUPT Interrupt,
                                               PNDIS_SYNCHRONIZE_ROUTINE SynchronizeFunction,
                                               PVOID SynchronizeContext);

NDIS_API VOID NdisQueryBuffer(PNDIS_BUFFER Buffer, PVOID* VirtualAddress, PUINT Length);
NDIS_API VOID NdisMSendComplete(NDIS_HANDLE MiniportAdapterHandle, PNDIS_PACKET Packet, NDIS_STATUS Status);

NDIS_EXTERN_C_END

// The Ethernet filter database of a miniport; receive indications go through it.
struct ETH_FILTER;
typedef ETH_FILTER* PETH_FILTER;

// The visible head of the wrapper's per-adapter block; MiniportAdapterHandle
// points at it. Only EthDB is used by a miniport (as NdisMEthIndicateReceive
// does on the target).
struct NDIS_MINIPORT_BLOCK {
    ULONG Signature;
    PVOID Reserved[3];
    PETH_FILTER EthDB;
};
typedef NDIS_MINIPORT_BLOCK* PNDIS_MINIPORT_BLOCK;

#if defined(__i386__)
// The 32-bit layouts the system shares with the driver (the simulator lays
// them out in guest memory the same way for the NT image).
static_assert(sizeof(NDIS_STRING) == 8 && __builtin_offsetof(NDIS_STRING, Buffer) == 4, "counted string");
static_assert(sizeof(NDIS_CONFIGURATION_PARAMETER) == 12 &&
                  __builtin_offsetof(NDIS_CONFIGURATION_PARAMETER, ParameterData) == 4,
              "configuration parameter");
static_assert(sizeof(NDIS_BUFFER) == 12 && __builtin_offsetof(NDIS_BUFFER, Length) == 8, "buffer descriptor");
static_assert(sizeof(NDIS_PACKET) == 64 && __builtin_offsetof(NDIS_PACKET, Private.ValidCounts) == 28 &&
                  __builtin_offsetof(NDIS_PACKET, MiniportReserved) == 32,
              "packet descriptor");
static_assert(sizeof(NDIS_MINIPORT_BLOCK) == 20 && __builtin_offsetof(NDIS_MINIPORT_BLOCK, EthDB) == 16,
              "miniport block head");
static_assert(sizeof(NDIS_MINIPORT_INTERRUPT) == 32, "interrupt storage");
static_assert(sizeof(NDIS_MCA_POS_DATA) == 6, "POS data");
#endif

inline PETH_FILTER NdisMiniportEthDB(NDIS_HANDLE MiniportAdapterHandle) {
    return static_cast<PNDIS_MINIPORT_BLOCK>(MiniportAdapterHandle)->EthDB;
}

NDIS_EXTERN_C_BEGIN

NDIS_API VOID EthFilterDprIndicateReceive(PETH_FILTER Filter, NDIS_HANDLE MacReceiveContext,
                                          PCHAR Address, PVOID HeaderBuffer, UINT HeaderBufferSize,
                                          PVOID LookaheadBuffer, UINT LookaheadBufferSize,
                                          UINT PacketSize);
NDIS_API VOID EthFilterDprIndicateReceiveComplete(PETH_FILTER Filter);

NDIS_API VOID NdisWriteErrorLogEntry(NDIS_HANDLE NdisAdapterHandle, NDIS_ERROR_CODE ErrorCode,
                                     ULONG NumberOfErrorValues, ...);

NDIS_EXTERN_C_END

// --- Thin helpers (macros on the target) ----------------------------------------------------

constexpr UINT PAGE_SIZE = 4096;

// Number of physical pages a buffer spans; an empty buffer counts as one.
inline UINT NDIS_BUFFER_TO_SPAN_PAGES(PNDIS_BUFFER Buffer) {
    if (Buffer->Length == 0) {
        return 1;
    }
    ULONG_PTR start = reinterpret_cast<ULONG_PTR>(Buffer->VirtualAddress);
    ULONG_PTR offset = start & (PAGE_SIZE - 1);
    return static_cast<UINT>((offset + Buffer->Length + PAGE_SIZE - 1) / PAGE_SIZE);
}

inline VOID NdisGetNextBuffer(PNDIS_BUFFER CurrentBuffer, PNDIS_BUFFER* NextBuffer) {
    *NextBuffer = CurrentBuffer->Next;
}

// Brings a packet's counts up to date if they are not, then reports them.
// Any of the out arguments may be null.
inline VOID NdisQueryPacket(PNDIS_PACKET Packet, PUINT PhysicalBufferCount, PUINT BufferCount,
                            PNDIS_BUFFER* FirstBuffer, PUINT TotalPacketLength) {
    if (!Packet->Private.ValidCounts) {
        UINT physical = 0;
        UINT total = 0;
        UINT count = 0;
        for (PNDIS_BUFFER buffer = Packet->Private.Head; buffer != nullptr; buffer = buffer->Next) {
            PVOID address;
            UINT length;
            NdisQueryBuffer(buffer, &address, &length);
            physical += NDIS_BUFFER_TO_SPAN_PAGES(buffer);
            total += length;
            count++;
        }
        Packet->Private.PhysicalCount = physical;
        Packet->Private.TotalLength = total;
        Packet->Private.Count = count;
        Packet->Private.ValidCounts = TRUE;
    }
    if (PhysicalBufferCount) *PhysicalBufferCount = Packet->Private.PhysicalCount;
    if (BufferCount) *BufferCount = Packet->Private.Count;
    if (FirstBuffer) *FirstBuffer = Packet->Private.Head;
    if (TotalPacketLength) *TotalPacketLength = Packet->Private.TotalLength;
}

inline VOID NdisZeroMemory(PVOID Destination, ULONG Length) {
    PUCHAR d = static_cast<PUCHAR>(Destination);
    for (ULONG i = 0; i < Length; i++) d[i] = 0;
}

inline VOID NdisMoveMemory(PVOID Destination, const void* Source, ULONG Length) {
    PUCHAR d = static_cast<PUCHAR>(Destination);
    const UCHAR* s = static_cast<const UCHAR*>(Source);
    for (ULONG i = 0; i < Length; i++) d[i] = s[i];
}

inline NDIS_PHYSICAL_ADDRESS NdisHighestAcceptableAddress() {
    NDIS_PHYSICAL_ADDRESS a;
    a.LowPart = 0xFFFFFFFFu;
    a.HighPart = -1;
    return a;
}

// --- HAL ----------------------------------------------------------------------------------

NDIS_EXTERN_C_BEGIN

NDIS_API UCHAR READ_PORT_UCHAR(PUCHAR Port);
NDIS_API VOID WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value);
NDIS_API USHORT READ_PORT_USHORT(PUSHORT Port);
NDIS_API VOID WRITE_PORT_USHORT(PUSHORT Port, USHORT Value);
NDIS_API VOID READ_PORT_BUFFER_USHORT(PUSHORT Port, PUSHORT Buffer, ULONG Count);
NDIS_API VOID WRITE_PORT_BUFFER_USHORT(PUSHORT Port, PUSHORT Buffer, ULONG Count);
NDIS_API VOID READ_PORT_BUFFER_UCHAR(PUCHAR Port, PUCHAR Buffer, ULONG Count);
NDIS_API VOID WRITE_PORT_BUFFER_UCHAR(PUCHAR Port, PUCHAR Buffer, ULONG Count);
NDIS_API VOID KeStallExecutionProcessor(ULONG MicroSeconds);

NDIS_EXTERN_C_END

// --- The processor's own port instructions (IN and OUT, byte-wide) -------------------------

#if defined(PCETHER_NT)
// In the NT image they are the instructions themselves.
inline UCHAR ProcessorInByte(USHORT Port) {
    UCHAR value;
    __asm__ __volatile__("inb %w1, %b0" : "=a"(value) : "Nd"(Port));
    return value;
}
inline VOID ProcessorOutByte(USHORT Port, UCHAR Value) {
    __asm__ __volatile__("outb %b0, %w1" : : "a"(Value), "Nd"(Port));
}
#else
UCHAR ProcessorInByte(USHORT Port);
VOID ProcessorOutByte(USHORT Port, UCHAR Value);
#endif

// A HAL port address for a port number, and back.
inline PUCHAR PortAddress(ULONG_PTR Port) { return reinterpret_cast<PUCHAR>(Port); }
// The port `Offset` ports above `Base`. Port addresses name I/O ports, not
// memory: the sum is taken on the port numbers, so a base of port 0 (a null
// pointer) is as good as any other.
inline PUCHAR PortOffset(PUCHAR Base, ULONG Offset) {
    return reinterpret_cast<PUCHAR>(reinterpret_cast<ULONG_PTR>(Base) + Offset);
}
