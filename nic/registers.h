// The card's port map: controller registers (two pages), the remote-DMA data
// port, the interface chip and the reset port, with every command value and
// bit the driver writes. Sequences elsewhere use these names only.
#pragma once

#include "driver/platform/ndis.h"

// --- Port offsets from the card's port base ----------------------------------

// Page 0, as written / as read.
constexpr UINT NIC_CR = 0x00;      // command (both pages)
constexpr UINT NIC_PSTART = 0x01;  // W: first receive-ring page
constexpr UINT NIC_PSTOP = 0x02;   // W: page after the receive ring
constexpr UINT NIC_BNRY = 0x03;    // W: receive boundary
constexpr UINT NIC_TPSR = 0x04;    // W: transmit start page
constexpr UINT NIC_TSR = 0x04;     // R: transmit status
constexpr UINT NIC_TBCR0 = 0x05;   // W: transmit byte count, low
constexpr UINT NIC_TBCR1 = 0x06;   // W: transmit byte count, high
constexpr UINT NIC_ISR = 0x07;     // interrupt status; write 1 to acknowledge
constexpr UINT NIC_RSAR0 = 0x08;   // W: remote start address, low
constexpr UINT NIC_RSAR1 = 0x09;   // W: remote start address, high
constexpr UINT NIC_CRDA0 = 0x08;   // R: current remote DMA address, low
constexpr UINT NIC_CRDA1 = 0x09;   // R: current remote DMA address, high
constexpr UINT NIC_RBCR0 = 0x0A;   // W: remote byte count, low
constexpr UINT NIC_RBCR1 = 0x0B;   // W: remote byte count, high
constexpr UINT NIC_RCR = 0x0C;     // W: receive configuration
constexpr UINT NIC_RSR = 0x0C;     // R: receive status
constexpr UINT NIC_TCR = 0x0D;     // W: transmit configuration
constexpr UINT NIC_CNTR0 = 0x0D;   // R: frame alignment error tally
constexpr UINT NIC_DCR = 0x0E;     // W: data configuration
constexpr UINT NIC_CNTR1 = 0x0E;   // R: CRC error tally
constexpr UINT NIC_IMR = 0x0F;     // W: interrupt mask
constexpr UINT NIC_CNTR2 = 0x0F;   // R: missed packet tally

// Page 1.
constexpr UINT NIC_PAR0 = 0x01;  // PAR0..PAR5 at 0x01..0x06
constexpr UINT NIC_CURR = 0x07;
constexpr UINT NIC_MAR0 = 0x08;  // MAR0..MAR7 at 0x08..0x0F; MAR7 shares IMR's offset
constexpr UINT MAR_COUNT = 8;
constexpr UCHAR MAR_ACCEPT_ALL = 0xFF;  // every hash bit set: all multicast frames pass

// Beyond the controller.
constexpr UINT NIC_DATA_PORT = 0x10;
constexpr UINT CHIP_STATION_ADDRESS = 0x14;  // 0x14..0x19
constexpr UINT CHIP_STATUS = 0x1D;
constexpr UINT CHIP_EEPROM_PORT = 0x1E;
constexpr UINT NIC_RESET_PORT = 0x1F;
constexpr UCHAR RESET_PORT_RELEASE = 0xFF;  // written after the resetting read; the card ignores it

constexpr UINT NIC_PORT_COUNT = 32;

// What every port of a card pulled from its socket reads.
constexpr UCHAR PORT_CARD_REMOVED = 0xFF;

// --- Command register ---------------------------------------------------------

constexpr UCHAR CR_STP = 0x01;
constexpr UCHAR CR_STA = 0x02;
constexpr UCHAR CR_TXP = 0x04;
constexpr UCHAR CR_RD0 = 0x08;
constexpr UCHAR CR_RD1 = 0x10;
constexpr UCHAR CR_RD2 = 0x20;
constexpr UCHAR CR_PS0 = 0x40;
constexpr UCHAR CR_PS1 = 0x80;

constexpr UCHAR CR_NO_DMA_PAGE0 = 0x00;               // page 0, no command, neither start nor stop
constexpr UCHAR CR_STOP = CR_STP;                     // 0x01
constexpr UCHAR CR_START_REMOTE_READ = CR_STA | CR_RD0;   // 0x0A
constexpr UCHAR CR_START_REMOTE_WRITE = CR_STA | CR_RD1;  // 0x12
constexpr UCHAR CR_STOP_ABORT = CR_STP | CR_RD2;          // 0x21
constexpr UCHAR CR_START_ABORT = CR_STA | CR_RD2;         // 0x22
constexpr UCHAR CR_START_TRANSMIT = CR_STA | CR_TXP | CR_RD2;  // 0x26
constexpr UCHAR CR_PAGE1_STOP = CR_PS0 | CR_STP;               // 0x41
constexpr UCHAR CR_PAGE1_STOP_ABORT = CR_PS0 | CR_RD2 | CR_STP;   // 0x61
constexpr UCHAR CR_PAGE1_START_ABORT = CR_PS0 | CR_RD2 | CR_STA;  // 0x62

// --- Interrupt status / mask ----------------------------------------------------

constexpr UCHAR ISR_PRX = 0x01;
constexpr UCHAR ISR_PTX = 0x02;
constexpr UCHAR ISR_RXE = 0x04;
constexpr UCHAR ISR_TXE = 0x08;
constexpr UCHAR ISR_OVW = 0x10;
constexpr UCHAR ISR_CNT = 0x20;
constexpr UCHAR ISR_RDC = 0x40;
constexpr UCHAR ISR_RST = 0x80;
constexpr UCHAR ISR_ACK_ALL = 0xFF;

constexpr UCHAR IMR_NORMAL = ISR_PRX | ISR_PTX | ISR_TXE | ISR_OVW;  // 0x1B
constexpr UCHAR IMR_MASKED = 0x00;
constexpr UCHAR IMR_ALL = 0xFF;

// --- Data configuration ------------------------------------------------------------

constexpr UCHAR DCR_WTS = 0x01;
constexpr UCHAR DCR_BOS = 0x02;
constexpr UCHAR DCR_LAS = 0x04;
constexpr UCHAR DCR_LS = 0x08;
constexpr UCHAR DCR_ARM = 0x10;
constexpr UCHAR DCR_FT1 = 0x40;

constexpr UCHAR DCR_WORD_NORMAL = DCR_FT1 | DCR_LS | DCR_WTS;  // 0x49
constexpr UCHAR DCR_BYTE_NORMAL = DCR_FT1 | DCR_LS;            // 0x48
constexpr UCHAR DCR_BYTE_LOOPBACK_ARM = DCR_FT1 | DCR_ARM;     // 0x50

// --- Transmit configuration ------------------------------------------------------------

constexpr UCHAR TCR_LB0 = 0x02;
constexpr UCHAR TCR_LB1 = 0x04;

constexpr UCHAR TCR_NORMAL = 0x00;
constexpr UCHAR TCR_INTERNAL_LOOPBACK = TCR_LB0;           // 0x02
constexpr UCHAR TCR_EXTERNAL_LOOPBACK = TCR_LB1 | TCR_LB0;  // 0x06

// --- Receive configuration -------------------------------------------------------------

constexpr UCHAR RCR_AB = 0x04;
constexpr UCHAR RCR_AM = 0x08;
constexpr UCHAR RCR_PRO = 0x10;
constexpr UCHAR RCR_MON = 0x20;

// --- Status registers --------------------------------------------------------------------

constexpr UCHAR TSR_PTX = 0x01;
constexpr UCHAR RSR_PRX = 0x01;
constexpr UCHAR RSR_CRC = 0x02;
constexpr UCHAR RSR_FAE = 0x04;
constexpr UCHAR RSR_FO = 0x08;
constexpr UCHAR RSR_MPA = 0x10;
constexpr UCHAR RSR_PHY = 0x20;  // destination is a group address
constexpr UCHAR RSR_DIS = 0x40;
constexpr UCHAR RSR_DFR = 0x80;

constexpr UCHAR RCR_PHYSICAL_ONLY = 0x00;  // only frames to PAR0-PAR5, none with errors

// --- Interface chip ------------------------------------------------------------------------

// Status port, as read. Each fault signal is meaningful only while its
// connector is in use.
constexpr UCHAR CHIP_STATUS_CONNECTOR_A = 0x80;  // set: connector A in use; clear: connector B
constexpr UCHAR CHIP_STATUS_SIGNAL_A = 0x20;     // connector A's transceiver reports a fault
constexpr UCHAR CHIP_STATUS_SIGNAL_B = 0x10;     // connector B's transceiver reports a fault

// EEPROM port, as written. DI, SK and CS reach the EEPROM only with ENABLE set.
constexpr UCHAR EEPROM_ENABLE = 0x01;
constexpr UCHAR EEPROM_DI = 0x02;
constexpr UCHAR EEPROM_SK = 0x04;  // the EEPROM takes DI on the rising edge
constexpr UCHAR EEPROM_CS = 0x08;
constexpr UCHAR EEPROM_RELOAD = 0x20;  // with ENABLE clear: reload the chip's configuration

// EEPROM port, as read.
constexpr UCHAR EEPROM_DO = 0x01;        // also the ready signal after an erase or write
constexpr UCHAR EEPROM_RELOADING = 0x40;
constexpr UCHAR EEPROM_PACING = 0x80;    // free-running level that paces the bit stream

// Configuration EEPROM word 4: bits 2..1 choose the connector the chip uses
// after power-up and after a reload.
constexpr UCHAR EEPROM_CONFIG_WORD = 4;
constexpr USHORT CONFIG_CONNECTOR_MASK = 0x0006;
constexpr USHORT CONFIG_CONNECTOR_A = 0x0002;  // 01
constexpr USHORT CONFIG_CONNECTOR_B = 0x0000;  // 00

// --- PC/AT interrupt controllers ------------------------------------------------------------

constexpr USHORT PIC1_MASK_PORT = 0x21;  // IRQ 0-7
constexpr USHORT PIC2_MASK_PORT = 0xA1;  // IRQ 8-15
constexpr UCHAR PIC_LINES = 8;           // lines per controller

// --- Port helpers -----------------------------------------------------------------------

// Every controller access is one byte-wide HAL port access at base + offset.
inline UCHAR NicReadRegister(PUCHAR ioPort, UINT offset) { return READ_PORT_UCHAR(PortOffset(ioPort, offset)); }

inline VOID NicWriteRegister(PUCHAR ioPort, UINT offset, UCHAR value) {
    WRITE_PORT_UCHAR(PortOffset(ioPort, offset), value);
}

inline UCHAR LowByte(ULONG value) { return static_cast<UCHAR>(value & 0xFF); }
inline UCHAR HighByte(ULONG value) { return static_cast<UCHAR>((value >> 8) & 0xFF); }

// The remote-DMA data port, for 16-bit HAL port routines.
inline PUSHORT NicDataPort(PUCHAR ioPort) { return reinterpret_cast<PUSHORT>(PortOffset(ioPort, NIC_DATA_PORT)); }

// Remote start address and byte count, low bytes first; the controller sees
// the low 16 bits of each.
inline VOID NicSetRemoteDma(PUCHAR ioPort, ULONG address, ULONG count) {
    NicWriteRegister(ioPort, NIC_RSAR0, LowByte(address));
    NicWriteRegister(ioPort, NIC_RSAR1, HighByte(address));
    NicWriteRegister(ioPort, NIC_RBCR0, LowByte(count));
    NicWriteRegister(ioPort, NIC_RBCR1, HighByte(count));
}
