// Media selection: which of the card's two connectors to use, decided on the
// interface chip's status signals and the loopback self-test, and switched by
// rewriting configuration word 4 in the EEPROM. Works on the raw configured
// I/O base, before the port range is registered.
#pragma once

#include "driver/platform/ndis.h"

// Connector numbers as MediaSelect reports them, and MediaAutoDetect's "none".
constexpr LONG MEDIUM_CONNECTOR_A = 0;
constexpr LONG MEDIUM_CONNECTOR_B = 1;
constexpr LONG MEDIUM_NONE = -1;

// Modes MediaSelect is asked for.
constexpr LONG MEDIA_MODE_DETECT = 3;
constexpr LONG MEDIA_MODE_REPORT = -1;

constexpr UINT CHIP_ADDRESS_LENGTH = 6;

extern USHORT EepromConfigWord;
extern UCHAR MediaIrq;
extern UCHAR ChipStationAddress[CHIP_ADDRESS_LENGTH];

// 0 success, 1 failure (no working connector found); *mode receives the
// connector number either way.
LONG MediaSelect(USHORT ioBase, UCHAR irq, LONG* mode);

VOID EepromLoadConfigWord(USHORT ioBase);
LONG MediaAutoDetect(USHORT ioBase);
LONG CurrentMedium(USHORT ioBase);
VOID SelectMediumA(USHORT ioBase);
VOID SelectMediumB(USHORT ioBase);
BOOLEAN SenseSignalA(USHORT ioBase);
BOOLEAN SenseSignalB(USHORT ioBase);
// 0 when two series of up to 16 self-tests each see a pass, -1 otherwise.
LONG LoopbackTestTwice(USHORT ioBase);
