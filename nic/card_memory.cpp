// Remote-DMA transfers through the 16-bit data port. The port moves whole
// words from even card addresses (the even byte is the low byte), so odd
// starts and ends are handled here, a byte at a time inside a word.
#include "nic/card_memory.h"

#include "nic/registers.h"

namespace {

constexpr ULONG CARD_PAGE_BYTES = 256;

// The priming read: one word, then up to 65,535 looks at CRDA 1 us apart.
constexpr USHORT PRIMING_BYTES = 2;
constexpr ULONG PRIMING_POLLS = 65535;
constexpr ULONG PRIMING_POLL_STALL_US = 1;

// Waiting for RDC after the data: up to 65,535 reads of ISR 4 us apart.
constexpr ULONG COMPLETION_POLLS = 65535;
constexpr ULONG COMPLETION_POLL_STALL_US = 4;

// First value of the error-log entry of a copy whose priming read failed;
// the second is the destination address.
constexpr ULONG COPY_PRIMING_FAILED = 1;

inline USHORT Word(UCHAR low, UCHAR high) { return static_cast<USHORT>(low | (high << 8)); }
inline BOOLEAN IsOdd(ULONG value) { return (value & 1) != 0; }


// A remote write may only start once the controller has really carried out
// a read: a dummy read of one word at `start`, then a wait until the current
// remote address has moved away from it. FALSE if it never does.
BOOLEAN PrimeRemoteWrite(PUCHAR nic, ULONG start) {
    NicWriteRegister(nic, NIC_CR, CR_NO_DMA_PAGE0);
    NicSetRemoteDma(nic, start, PRIMING_BYTES);
    NicWriteRegister(nic, NIC_CR, CR_START_REMOTE_READ);
    (VOID) READ_PORT_USHORT(NicDataPort(nic));

    USHORT startAddress = static_cast<USHORT>(start);
    for (ULONG poll = 0; poll < PRIMING_POLLS; poll++) {
        UCHAR low = NicReadRegister(nic, NIC_CRDA0);
        UCHAR high = NicReadRegister(nic, NIC_CRDA1);
        if (Word(low, high) != startAddress) {
            return TRUE;
        }
        KeStallExecutionProcessor(PRIMING_POLL_STALL_US);
    }
    return FALSE;
}

// Waits for RDC. Nothing here acknowledges it, so after the first completed
// DMA this ends at the first read; running out is not an error.
VOID WaitRemoteDmaComplete(PUCHAR nic) {
    for (ULONG poll = 0; poll < COMPLETION_POLLS; poll++) {
        if (NicReadRegister(nic, NIC_ISR) & ISR_RDC) {
            return;
        }
        KeStallExecutionProcessor(COMPLETION_POLL_STALL_US);
    }
}

// From `buffer` on, the first buffer that holds data, with its address and
// length; nullptr when the chain ends first.
PNDIS_BUFFER FirstNonEmptyBuffer(PNDIS_BUFFER buffer, PUCHAR* address, PUINT length) {
    while (buffer != nullptr) {
        PVOID virtualAddress;
        NdisQueryBuffer(buffer, &virtualAddress, length);
        if (*length != 0) {
            *address = static_cast<PUCHAR>(virtualAddress);
            return buffer;
        }
        NdisGetNextBuffer(buffer, &buffer);
    }
    return nullptr;
}

}  // namespace

BOOLEAN CardReadMemory(Adapter* adapter, PVOID HostBuffer, ULONG CardAddress, ULONG ByteCount) {
    if (ByteCount == 0) {
        return TRUE;
    }
    PUCHAR nic = adapter->IoPort;
    PUSHORT data = NicDataPort(nic);
    PUCHAR host = static_cast<PUCHAR>(HostBuffer);
    ULONG remaining = ByteCount;

    (VOID) NicReadRegister(nic, NIC_CR);
    NicWriteRegister(nic, NIC_CR, CR_NO_DMA_PAGE0);
    if (IsOdd(CardAddress)) {
        // Start at the word that holds the first byte; it is that word's high half.
        NicSetRemoteDma(nic, CardAddress - 1, ByteCount + 1);
        NicWriteRegister(nic, NIC_CR, CR_START_REMOTE_READ);
        *host++ = HighByte(READ_PORT_USHORT(data));
        remaining--;
    } else {
        NicSetRemoteDma(nic, CardAddress, ByteCount);
        NicWriteRegister(nic, NIC_CR, CR_START_REMOTE_READ);
    }

    if (remaining >= 2) {
        READ_PORT_BUFFER_USHORT(data, reinterpret_cast<PUSHORT>(host), remaining / 2);
    }
    if (IsOdd(remaining)) {
        host[remaining - 1] = LowByte(READ_PORT_USHORT(data));
    }

    WaitRemoteDmaComplete(nic);
    NicWriteRegister(nic, NIC_CR, CR_START_ABORT);
    return TRUE;
}

BOOLEAN CardWriteMemory(Adapter* adapter, ULONG CardAddress, const VOID* HostBuffer, ULONG ByteCount) {
    if (ByteCount == 0) {
        return TRUE;
    }
    PUCHAR nic = adapter->IoPort;
    PUSHORT data = NicDataPort(nic);
    const UCHAR* host = static_cast<const UCHAR*>(HostBuffer);

    if (IsOdd(CardAddress)) {
        // The first byte is the high half of a word: read the word, then
        // write it back with its low half unchanged.
        ULONG wordAddress = CardAddress - 1;
        NicSetRemoteDma(nic, wordAddress, 1);
        NicWriteRegister(nic, NIC_CR, CR_START_REMOTE_READ);
        UCHAR below = LowByte(READ_PORT_USHORT(data));

        if (!PrimeRemoteWrite(nic, CardAddress + 1)) {
            return FALSE;
        }
        NicSetRemoteDma(nic, wordAddress, 2);
        NicWriteRegister(nic, NIC_CR, CR_START_REMOTE_WRITE);
        WRITE_PORT_USHORT(data, Word(below, host[0]));
        WaitRemoteDmaComplete(nic);

        CardAddress++;
        host++;
        ByteCount--;
    }

    // An odd count ends in the low half of a word, and the whole word is
    // written: fetch the byte behind the range so that it is written back
    // as it was.
    UCHAR behind = 0;
    if (IsOdd(ByteCount)) {
        NicSetRemoteDma(nic, CardAddress + ByteCount - 1, 2);
        NicWriteRegister(nic, NIC_CR, CR_START_REMOTE_READ);
        behind = HighByte(READ_PORT_USHORT(data));
    }

    if (!PrimeRemoteWrite(nic, CardAddress)) {
        return FALSE;
    }
    NicWriteRegister(nic, NIC_CR, CR_NO_DMA_PAGE0);
    NicSetRemoteDma(nic, CardAddress, ByteCount);
    NicWriteRegister(nic, NIC_CR, CR_START_REMOTE_WRITE);

    if (ByteCount >= 2) {
        WRITE_PORT_BUFFER_USHORT(data, reinterpret_cast<PUSHORT>(const_cast<UCHAR*>(host)), ByteCount / 2);
    }
    if (IsOdd(ByteCount)) {
        WRITE_PORT_USHORT(data, Word(host[ByteCount - 1], behind));
    }

    // CR stays at remote write; the next user of the remote DMA reprograms it.
    WaitRemoteDmaComplete(nic);
    return TRUE;
}

BOOLEAN CardCopyPacket(Adapter* adapter, PNDIS_PACKET Packet, PULONG FrameLength) {
    PUCHAR nic = adapter->IoPort;
    PUSHORT data = NicDataPort(nic);

    UINT totalLength;
    PNDIS_BUFFER buffer;
    NdisQueryPacket(Packet, nullptr, nullptr, &buffer, &totalLength);

    // A packet without data needs no transfer; the caller gets a length of 0.
    if (totalLength == 0) {
        *FrameLength = 0;
        return TRUE;
    }

    // Transmit pages start on page boundaries, so the destination is even.
    ULONG destination = adapter->TxBufferAddress + adapter->NextTxPage * CARD_PAGE_BYTES;

    PUCHAR address = nullptr;
    UINT length = 0;
    buffer = FirstNonEmptyBuffer(buffer, &address, &length);

    if (!PrimeRemoteWrite(nic, destination)) {
        NdisWriteErrorLogEntry(adapter->MiniportAdapterHandle, NDIS_ERROR_CODE_HARDWARE_FAILURE, 2,
                               COPY_PRIMING_FAILED, destination);
        return FALSE;
    }
    NicWriteRegister(nic, NIC_CR, CR_NO_DMA_PAGE0);
    NicSetRemoteDma(nic, destination, totalLength);
    NicWriteRegister(nic, NIC_CR, CR_START_REMOTE_WRITE);

    // Buffers may have odd lengths: a byte left over at the end of one buffer
    // is sent together with the first byte of the next.
    BOOLEAN holding = FALSE;
    UCHAR heldByte = 0;
    while (buffer != nullptr) {
        if (holding) {
            WRITE_PORT_USHORT(data, Word(heldByte, address[0]));
            address++;
            length--;
            holding = FALSE;
        }
        if (length >= 2) {
            WRITE_PORT_BUFFER_USHORT(data, reinterpret_cast<PUSHORT>(address), length / 2);
        }
        if (IsOdd(length)) {
            heldByte = address[length - 1];
            holding = TRUE;
        }
        WaitRemoteDmaComplete(nic);

        NdisGetNextBuffer(buffer, &buffer);
        buffer = FirstNonEmptyBuffer(buffer, &address, &length);
    }
    // An odd frame ends with one 0x00 behind it, inside its last page.
    if (holding) {
        WRITE_PORT_USHORT(data, Word(heldByte, 0));
    }

    *FrameLength = totalLength;
    return TRUE;
}
