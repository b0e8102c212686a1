// Card probe, controller set-up, memory test and station-address read.
#include "nic/probe.h"

#include "nic/card_memory.h"
#include "nic/control.h"
#include "nic/registers.h"

namespace {

// Settling time after a stop or a reset.
constexpr ULONG SETTLE_US = 2000;

// The set-up programs a harmless state before the reset: monitor mode, a ring
// over pages 0x04-0xFE and a 60-byte transmit count at page 0xA0, none of
// which is ever used.
constexpr UCHAR SETUP_TX_PAGE = 0xA0;
constexpr UCHAR SETUP_RING_START = 0x04;
constexpr UCHAR SETUP_RING_STOP = 0xFF;
constexpr UCHAR SETUP_TX_COUNT = 0x3C;
// A remote-read count left behind by the set-up; only its low byte is written.
constexpr UCHAR SETUP_REMOTE_COUNT = 0x37;

// Reset-state poll after the set-up: up to 16,382 reads, 4 us apart.
constexpr ULONG RESET_POLLS = 16382;
constexpr ULONG RESET_POLL_STALL_US = 4;

// The station PROM at card address 0: word i holds address byte i in its low
// half. The pre-read after a reset takes the whole 32-byte PROM byte-wide.
constexpr ULONG PROM_ADDRESS = 0x0000;
constexpr UCHAR PROM_PREREAD_BYTES = 0x20;
constexpr UCHAR PROM_ADDRESS_BYTES = 2 * ETH_ADDRESS_LENGTH;

// The memory test: this pattern in every 4-byte group of the buffer RAM.
constexpr ULONG CARD_RAM_START = 0x4000;
constexpr ULONG CARD_RAM_SIZE = 0x4000;
constexpr UINT PATTERN_BYTES = 4;
const UCHAR MemoryTestPattern[PATTERN_BYTES] = {0xAA, 0x55, 0xFF, 0x00};


NDIS_INIT_CODE VOID ResetCard(PUCHAR nic) {
    (VOID) NicReadRegister(nic, NIC_RESET_PORT);
    NicWriteRegister(nic, NIC_RESET_PORT, RESET_PORT_RELEASE);
}

}  // namespace

NDIS_INIT_CODE BOOLEAN NicCheckPresent(Adapter* adapter) {
    PUCHAR nic = adapter->IoPort;

    NicWriteRegister(nic, NIC_IMR, IMR_MASKED);
    NicStop(adapter);
    KeStallExecutionProcessor(SETTLE_US);

    // Stopped, with or without the start bit still showing; an empty bus
    // reads 0xFF.
    UCHAR command = NicReadRegister(nic, NIC_CR);
    return command == CR_STOP_ABORT || command == (CR_STOP_ABORT | CR_STA);
}

NDIS_INIT_CODE BOOLEAN NicHardwareInit(Adapter* adapter) {
    PUCHAR nic = adapter->IoPort;

    NicStop(adapter);
    NicWriteRegister(nic, NIC_DCR, DCR_BYTE_LOOPBACK_ARM);
    NicWriteRegister(nic, NIC_TPSR, SETUP_TX_PAGE);
    NicWriteRegister(nic, NIC_TCR, TCR_NORMAL);
    NicWriteRegister(nic, NIC_RCR, RCR_MON);
    NicWriteRegister(nic, NIC_PSTART, SETUP_RING_START);
    NicWriteRegister(nic, NIC_PSTOP, SETUP_RING_STOP);
    NicWriteRegister(nic, NIC_BNRY, SETUP_RING_START);
    NicWriteRegister(nic, NIC_TBCR0, SETUP_TX_COUNT);
    NicWriteRegister(nic, NIC_TBCR1, 0);
    KeStallExecutionProcessor(SETTLE_US);

    NicWriteRegister(nic, NIC_ISR, ISR_ACK_ALL);
    NicWriteRegister(nic, NIC_CR, CR_PAGE1_STOP);
    NicWriteRegister(nic, NIC_CURR, SETUP_RING_START);
    NicWriteRegister(nic, NIC_CR, CR_STOP);
    KeStallExecutionProcessor(SETTLE_US);

    if ((NicReadRegister(nic, NIC_CR) & CR_STP) == 0) {
        return FALSE;
    }

    NicWriteRegister(nic, NIC_RBCR0, SETUP_REMOTE_COUNT);
    NicWriteRegister(nic, NIC_CR, CR_START_REMOTE_READ);

    // The reset port and the byte-wide PROM read are not used on Micro Channel.
    if (adapter->BusType != MICRO_CHANNEL_BUS && !NicResetCheck(adapter)) {
        NicStop(adapter);
        return FALSE;
    }

    NicWriteRegister(nic, NIC_IMR, IMR_MASKED);
    NicWriteRegister(nic, NIC_CR, CR_NO_DMA_PAGE0);
    NicWriteRegister(nic, NIC_DCR, DCR_WORD_NORMAL);
    NicWriteRegister(nic, NIC_TCR, TCR_NORMAL);
    NicWriteRegister(nic, NIC_RCR, RCR_PHYSICAL_ONLY);
    NicWriteRegister(nic, NIC_ISR, ISR_ACK_ALL);
    NicWriteRegister(nic, NIC_CR, CR_STOP_ABORT);
    NicWriteRegister(nic, NIC_RBCR0, 0);
    NicWriteRegister(nic, NIC_RBCR1, 0);

    // Not seeing the reset state in time is no reason to give up.
    for (ULONG poll = 0; poll < RESET_POLLS; poll++) {
        if (NicReadRegister(nic, NIC_ISR) & ISR_RST) {
            break;
        }
        KeStallExecutionProcessor(RESET_POLL_STALL_US);
    }

    // The memory test runs the remote DMA, so the controller is started, in
    // internal loopback to keep it off the network.
    NicWriteRegister(nic, NIC_TCR, TCR_INTERNAL_LOOPBACK);
    NicWriteRegister(nic, NIC_CR, CR_START_ABORT);

    BOOLEAN memoryGood = NicTestMemory(adapter);
    NicStop(adapter);
    return memoryGood;
}

NDIS_INIT_CODE BOOLEAN NicResetCheck(Adapter* adapter) {
    PUCHAR nic = adapter->IoPort;

    ResetCard(nic);
    NicWriteRegister(nic, NIC_CR, CR_STOP_ABORT);
    KeStallExecutionProcessor(SETTLE_US);
    if (NicReadRegister(nic, NIC_CR) != CR_STOP_ABORT) {
        return FALSE;
    }

    NicWriteRegister(nic, NIC_DCR, DCR_BYTE_NORMAL);
    NicWriteRegister(nic, NIC_IMR, IMR_MASKED);
    NicWriteRegister(nic, NIC_ISR, ISR_ACK_ALL);
    NicWriteRegister(nic, NIC_RSAR0, LowByte(PROM_ADDRESS));
    NicWriteRegister(nic, NIC_RSAR1, HighByte(PROM_ADDRESS));
    NicWriteRegister(nic, NIC_RBCR0, PROM_PREREAD_BYTES);
    NicWriteRegister(nic, NIC_RBCR1, 0);
    NicWriteRegister(nic, NIC_CR, CR_START_REMOTE_READ);

    // Byte-wide: each data-port access moves one PROM byte. Only the reading
    // matters, not the values.
    for (UINT i = 0; i < PROM_PREREAD_BYTES; i++) {
        (VOID) READ_PORT_USHORT(NicDataPort(nic));
    }

    ResetCard(nic);
    return TRUE;
}

NDIS_INIT_CODE BOOLEAN NicTestMemory(Adapter* adapter) {
    for (ULONG address = CARD_RAM_START; address < CARD_RAM_START + CARD_RAM_SIZE; address += PATTERN_BYTES) {
        if (!CardWriteMemory(adapter, address, MemoryTestPattern, PATTERN_BYTES)) {
            return FALSE;
        }
        // Read back at once: this finds cells that do not hold the pattern,
        // not two addresses that reach the same cell.
        UCHAR readBack[PATTERN_BYTES];
        CardReadMemory(adapter, readBack, address, PATTERN_BYTES);
        for (UINT i = 0; i < PATTERN_BYTES; i++) {
            if (readBack[i] != MemoryTestPattern[i]) {
                return FALSE;
            }
        }
    }
    adapter->CardMemoryStart = CARD_RAM_START;
    adapter->CardMemorySize = CARD_RAM_SIZE;
    return TRUE;
}

NDIS_INIT_CODE VOID NicReadStationAddress(Adapter* adapter) {
    PUCHAR nic = adapter->IoPort;

    NicWriteRegister(nic, NIC_RBCR0, PROM_ADDRESS_BYTES);
    NicWriteRegister(nic, NIC_RBCR1, 0);
    NicWriteRegister(nic, NIC_RSAR0, LowByte(PROM_ADDRESS));
    NicWriteRegister(nic, NIC_RSAR1, HighByte(PROM_ADDRESS));
    NicWriteRegister(nic, NIC_CR, CR_START_REMOTE_READ);

    // Word i carries address byte i in its low half; the high half is not used.
    for (UINT i = 0; i < ETH_ADDRESS_LENGTH; i++) {
        adapter->PermanentAddress[i] = LowByte(READ_PORT_USHORT(NicDataPort(nic)));
    }

    // An all-zero station address means none was configured.
    BOOLEAN configured = FALSE;
    for (UINT i = 0; i < ETH_ADDRESS_LENGTH; i++) {
        if (adapter->StationAddress[i] != 0) {
            configured = TRUE;
        }
    }
    if (!configured) {
        for (UINT i = 0; i < ETH_ADDRESS_LENGTH; i++) {
            adapter->StationAddress[i] = adapter->PermanentAddress[i];
        }
    }
}
