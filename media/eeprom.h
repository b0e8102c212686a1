// The interface chip's serial configuration EEPROM, driven bit by bit on the
// chip's EEPROM port with the processor's own port instructions.
//
// Every routine takes the EEPROM port number (I/O base + CHIP_EEPROM_PORT).
// Timing is counted in reads of that port; nothing here stalls.
#pragma once

#include "driver/platform/ndis.h"

// Entries of EepromCommands. A command frame is a start bit, two opcode bits
// and eight address bits; READ, WRITE and ERASE take the word address in
// their low eight bits.
constexpr UINT EEPROM_FRAME_LENGTH_ENTRY = 0;
constexpr UINT EEPROM_READ_ENTRY = 1;
constexpr UINT EEPROM_WRITE_ENTRY = 2;
constexpr UINT EEPROM_ERASE_ENTRY = 3;
constexpr UINT EEPROM_EWEN_ENTRY = 4;
constexpr UINT EEPROM_EWDS_ENTRY = 5;
constexpr UINT EEPROM_COMMAND_COUNT = 6;

constexpr USHORT EEPROM_FRAME_LENGTH = 11;
constexpr USHORT EEPROM_DATA_LENGTH = 16;
constexpr USHORT EEPROM_COMMAND_READ = 0x600;   // 1 10 aaaaaaaa
constexpr USHORT EEPROM_COMMAND_WRITE = 0x500;  // 1 01 aaaaaaaa, then 16 data bits
constexpr USHORT EEPROM_COMMAND_ERASE = 0x700;  // 1 11 aaaaaaaa
constexpr USHORT EEPROM_COMMAND_EWEN = 0x4C0;   // 1 00 11000000
constexpr USHORT EEPROM_COMMAND_EWDS = 0x400;   // 1 00 00000000

extern USHORT EepromCommands[EEPROM_COMMAND_COUNT];

VOID EepromInitCommands();

VOID EepromBitDelay(USHORT port);
VOID EepromPortWrite(USHORT port, UCHAR value);
VOID EepromSelect(USHORT port);
VOID EepromDeselect(USHORT port);
VOID EepromClockZero(USHORT port);
VOID EepromClockOne(USHORT port);
VOID EepromShiftOut(USHORT port, USHORT count, USHORT value);

USHORT EepromReadWord(USHORT port, UCHAR address);
VOID EepromWaitReady(USHORT port);
VOID EepromWriteEnable(USHORT port);
VOID EepromWriteDisable(USHORT port);
VOID EepromErase(USHORT port, UCHAR address);
VOID EepromWrite(USHORT port, USHORT data, UCHAR address);
VOID EepromLongDelay(USHORT port);

// Erases and rewrites one word, then reads it back: 0 when it holds `data`,
// -1 otherwise.
LONG EepromWriteWord(USHORT port, USHORT data, UCHAR address);

// Asks the interface chip to take its configuration from the EEPROM again and
// waits (bounded) until it has.
VOID EepromReload(USHORT port);
