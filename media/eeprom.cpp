// Configuration EEPROM access: Microwire frames bit-banged on the interface
// chip's EEPROM port.
#include "media/eeprom.h"

#include "nic/registers.h"

USHORT EepromCommands[EEPROM_COMMAND_COUNT] = {
    EEPROM_FRAME_LENGTH, EEPROM_COMMAND_READ, EEPROM_COMMAND_WRITE,
    EEPROM_COMMAND_ERASE, EEPROM_COMMAND_EWEN, EEPROM_COMMAND_EWDS,
};

namespace {

// Line states written while a command is clocked.
constexpr UCHAR LINES_IDLE = EEPROM_ENABLE;
constexpr UCHAR LINES_SK = EEPROM_ENABLE | EEPROM_SK;
constexpr UCHAR LINES_CS = EEPROM_ENABLE | EEPROM_CS;
constexpr UCHAR LINES_CS_SK = EEPROM_ENABLE | EEPROM_CS | EEPROM_SK;
constexpr UCHAR LINES_CS_DI = EEPROM_ENABLE | EEPROM_CS | EEPROM_DI;
constexpr UCHAR LINES_CS_DI_SK = EEPROM_ENABLE | EEPROM_CS | EEPROM_DI | EEPROM_SK;
constexpr UCHAR LINES_OFF = 0x00;

constexpr UINT BIT_DELAY_READS_PER_STEP = 3;
constexpr UINT BIT_DELAY_MAX_STEPS = 15;
constexpr UINT READY_POLLS = 255;
constexpr ULONG LONG_DELAY_READS = 65535;
constexpr ULONG RELOAD_POLLS = 65535;

const UCHAR DeselectSequence[] = {
    LINES_CS, LINES_IDLE, LINES_SK, LINES_IDLE, LINES_SK, LINES_IDLE, LINES_SK, LINES_IDLE,
};

const UCHAR ReloadSequence[] = {LINES_OFF, LINES_OFF, EEPROM_RELOAD, LINES_OFF};

}  // namespace

VOID EepromInitCommands() {
    EepromCommands[EEPROM_FRAME_LENGTH_ENTRY] = EEPROM_FRAME_LENGTH;
    EepromCommands[EEPROM_READ_ENTRY] = EEPROM_COMMAND_READ;
    EepromCommands[EEPROM_WRITE_ENTRY] = EEPROM_COMMAND_WRITE;
    EepromCommands[EEPROM_ERASE_ENTRY] = EEPROM_COMMAND_ERASE;
    EepromCommands[EEPROM_EWEN_ENTRY] = EEPROM_COMMAND_EWEN;
    EepromCommands[EEPROM_EWDS_ENTRY] = EEPROM_COMMAND_EWDS;
}

// Waits for the pacing level to go low, high and low again, and one step
// more; gives up after 15 steps whatever it has seen.
VOID EepromBitDelay(USHORT port) {
    UINT phase = 0;
    for (UINT step = 0; step < BIT_DELAY_MAX_STEPS; step++) {
        UCHAR value = 0;
        for (UINT read = 0; read < BIT_DELAY_READS_PER_STEP; read++) {
            value = ProcessorInByte(port);
        }
        BOOLEAN high = (value & EEPROM_PACING) != 0;
        if (phase == 3) {
            return;
        }
        if ((phase == 0 || phase == 2) ? !high : high) {
            phase++;
        }
    }
}

VOID EepromPortWrite(USHORT port, UCHAR value) {
    ProcessorOutByte(port, value);
    EepromBitDelay(port);
}

VOID EepromSelect(USHORT port) {
    EepromPortWrite(port, LINES_IDLE);
    EepromPortWrite(port, LINES_CS);
    EepromPortWrite(port, LINES_CS_SK);
}

// CS falls with SK low, which starts a pending erase or write; three clock
// pulses with CS low follow, and the lines are left with SK low.
VOID EepromDeselect(USHORT port) {
    for (UINT i = 0; i < sizeof(DeselectSequence); i++) {
        EepromPortWrite(port, DeselectSequence[i]);
    }
}

VOID EepromClockZero(USHORT port) {
    EepromPortWrite(port, LINES_CS);
    EepromPortWrite(port, LINES_CS_SK);
}

VOID EepromClockOne(USHORT port) {
    EepromPortWrite(port, LINES_CS_DI);
    EepromPortWrite(port, LINES_CS_DI_SK);
}

// Sends the low `count` bits of `value`, most significant first.
VOID EepromShiftOut(USHORT port, USHORT count, USHORT value) {
    USHORT bits = static_cast<USHORT>(value << (16 - count));
    for (USHORT i = 0; i < count; i++) {
        if (bits & 0x8000) {
            EepromClockOne(port);
        } else {
            EepromClockZero(port);
        }
        bits = static_cast<USHORT>(bits << 1);
    }
}

USHORT EepromReadWord(USHORT port, UCHAR address) {
    EepromSelect(port);
    EepromShiftOut(port, EepromCommands[EEPROM_FRAME_LENGTH_ENTRY],
                   static_cast<USHORT>(EepromCommands[EEPROM_READ_ENTRY] | address));
    USHORT result = 0;
    for (UINT i = 0; i < EEPROM_DATA_LENGTH; i++) {
        result = static_cast<USHORT>(result << 1);
        EepromClockZero(port);
        result = static_cast<USHORT>(result | (ProcessorInByte(port) & EEPROM_DO));
    }
    EepromDeselect(port);
    return result;
}

// With CS raised, DO reads 0 while an erase or write is in progress.
VOID EepromWaitReady(USHORT port) {
    EepromSelect(port);
    for (UINT poll = 0; poll < READY_POLLS; poll++) {
        EepromBitDelay(port);
        if (ProcessorInByte(port) & EEPROM_DO) {
            break;
        }
    }
    EepromDeselect(port);
}

VOID EepromWriteEnable(USHORT port) {
    EepromSelect(port);
    EepromShiftOut(port, EepromCommands[EEPROM_FRAME_LENGTH_ENTRY], EepromCommands[EEPROM_EWEN_ENTRY]);
    EepromDeselect(port);
}

VOID EepromWriteDisable(USHORT port) {
    EepromSelect(port);
    EepromShiftOut(port, EepromCommands[EEPROM_FRAME_LENGTH_ENTRY], EepromCommands[EEPROM_EWDS_ENTRY]);
    EepromDeselect(port);
}

VOID EepromErase(USHORT port, UCHAR address) {
    EepromSelect(port);
    EepromShiftOut(port, EepromCommands[EEPROM_FRAME_LENGTH_ENTRY],
                   static_cast<USHORT>(EepromCommands[EEPROM_ERASE_ENTRY] | address));
    EepromDeselect(port);
    EepromWaitReady(port);
}

VOID EepromWrite(USHORT port, USHORT data, UCHAR address) {
    EepromSelect(port);
    EepromShiftOut(port, EepromCommands[EEPROM_FRAME_LENGTH_ENTRY],
                   static_cast<USHORT>(EepromCommands[EEPROM_WRITE_ENTRY] | address));
    EepromShiftOut(port, EEPROM_DATA_LENGTH, data);
    EepromDeselect(port);
    EepromWaitReady(port);
}

VOID EepromLongDelay(USHORT port) {
    for (ULONG i = 0; i < LONG_DELAY_READS; i++) {
        ProcessorInByte(port);
    }
}

// Writes stay enabled only for the erase and the write; the verifying read
// runs with the part write-protected again.
LONG EepromWriteWord(USHORT port, USHORT data, UCHAR address) {
    EepromWriteEnable(port);
    EepromErase(port, address);
    EepromLongDelay(port);
    EepromWrite(port, data, address);
    EepromWriteDisable(port);
    return EepromReadWord(port, address) == data ? 0 : -1;
}

VOID EepromReload(USHORT port) {
    for (UINT i = 0; i < sizeof(ReloadSequence); i++) {
        EepromPortWrite(port, ReloadSequence[i]);
    }
    for (ULONG poll = 0; poll < RELOAD_POLLS; poll++) {
        if ((ProcessorInByte(port) & EEPROM_RELOADING) == 0) {
            break;
        }
    }
}
