// Media detection and selection on the interface chip.
#include "media/select.h"

#include "media/eeprom.h"
#include "media/loopback.h"
#include "nic/registers.h"

USHORT EepromConfigWord;
UCHAR MediaIrq;
UCHAR ChipStationAddress[CHIP_ADDRESS_LENGTH];

namespace {

// The fault signals are noisy: each is sampled this many times in a row and
// judged by majority. Connector A counts as faulty on a tie, B does not.
constexpr UINT SIGNAL_SAMPLES = 30;
constexpr UINT SIGNAL_A_THRESHOLD = 15;
constexpr UINT SIGNAL_B_THRESHOLD = 16;

constexpr UINT LOOPBACK_TRIES = 16;

inline USHORT EepromPort(USHORT ioBase) { return static_cast<USHORT>(ioBase + CHIP_EEPROM_PORT); }

inline UCHAR ReadChipStatus(USHORT ioBase) { return READ_PORT_UCHAR(PortAddress(ioBase + CHIP_STATUS)); }

BOOLEAN OnConnectorA(USHORT ioBase) { return (ReadChipStatus(ioBase) & CHIP_STATUS_CONNECTOR_A) != 0; }

UINT CountSignal(USHORT ioBase, UCHAR bit) {
    UINT count = 0;
    for (UINT i = 0; i < SIGNAL_SAMPLES; i++) {
        if (ReadChipStatus(ioBase) & bit) {
            count++;
        }
    }
    return count;
}

// Up to LOOPBACK_TRIES self-tests, stopping at the first pass.
BOOLEAN LoopbackSeries(USHORT ioBase) {
    for (UINT i = 0; i < LOOPBACK_TRIES; i++) {
        if (LoopbackTest(ioBase) == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

// Rewrites word 4 with the connector bits given, every other bit as read at
// the start of this selection, and lets the chip take it.
VOID SwitchConnector(USHORT ioBase, USHORT connectorBits) {
    USHORT word = static_cast<USHORT>((EepromConfigWord & ~CONFIG_CONNECTOR_MASK) | connectorBits);
    EepromWriteWord(EepromPort(ioBase), word, EEPROM_CONFIG_WORD);
    EepromReload(EepromPort(ioBase));
}

}  // namespace

LONG MediaSelect(USHORT ioBase, UCHAR irq, LONG* mode) {
    MediaIrq = irq;
    EepromLoadConfigWord(ioBase);
    for (UINT i = 0; i < CHIP_ADDRESS_LENGTH; i++) {
        ChipStationAddress[i] = ProcessorInByte(static_cast<USHORT>(ioBase + CHIP_STATION_ADDRESS + i));
    }

    if (*mode != MEDIA_MODE_DETECT) {
        *mode = CurrentMedium(ioBase);
        return 0;
    }
    LONG medium = MediaAutoDetect(ioBase);
    if (medium == MEDIUM_NONE) {
        *mode = CurrentMedium(ioBase);
        return 1;
    }
    *mode = medium;
    return 0;
}

VOID EepromLoadConfigWord(USHORT ioBase) {
    EepromInitCommands();
    EepromConfigWord = EepromReadWord(EepromPort(ioBase), EEPROM_CONFIG_WORD);
}

// Starts from the connector in use. A is trusted on its status signal alone;
// B must also pass the self-test twice.
LONG MediaAutoDetect(USHORT ioBase) {
    if (OnConnectorA(ioBase)) {
        if (!SenseSignalA(ioBase)) {
            return MEDIUM_CONNECTOR_A;
        }
        SelectMediumB(ioBase);
        if (SenseSignalB(ioBase)) {
            return MEDIUM_NONE;
        }
        if (LoopbackTestTwice(ioBase) == 0) {
            return MEDIUM_CONNECTOR_B;
        }
        SelectMediumA(ioBase);
        return MEDIUM_NONE;
    }

    if (!SenseSignalB(ioBase) && LoopbackTestTwice(ioBase) == 0) {
        return MEDIUM_CONNECTOR_B;
    }
    SelectMediumA(ioBase);
    return SenseSignalA(ioBase) ? MEDIUM_NONE : MEDIUM_CONNECTOR_A;
}

LONG CurrentMedium(USHORT ioBase) { return OnConnectorA(ioBase) ? MEDIUM_CONNECTOR_A : MEDIUM_CONNECTOR_B; }

VOID SelectMediumA(USHORT ioBase) {
    if (OnConnectorA(ioBase)) {
        return;
    }
    SwitchConnector(ioBase, CONFIG_CONNECTOR_A);
}

VOID SelectMediumB(USHORT ioBase) {
    if (!OnConnectorA(ioBase)) {
        return;
    }
    SwitchConnector(ioBase, CONFIG_CONNECTOR_B);
}

BOOLEAN SenseSignalA(USHORT ioBase) { return CountSignal(ioBase, CHIP_STATUS_SIGNAL_A) >= SIGNAL_A_THRESHOLD; }

BOOLEAN SenseSignalB(USHORT ioBase) { return CountSignal(ioBase, CHIP_STATUS_SIGNAL_B) >= SIGNAL_B_THRESHOLD; }

LONG LoopbackTestTwice(USHORT ioBase) {
    if (!LoopbackSeries(ioBase) || !LoopbackSeries(ioBase)) {
        return -1;
    }
    return 0;
}
