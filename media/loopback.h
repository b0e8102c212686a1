// The loopback self-test that media selection uses to judge the connector in
// use: one frame sent with the controller in external loopback, checked as it
// comes back. It works on the raw configured I/O base, resets and programs the
// controller itself and keeps its state in statics; the card's IRQ is masked
// at the 8259 while it runs.
#pragma once

#include "driver/platform/ndis.h"

constexpr UINT TEST_BUFFER_SIZE = 1529;

extern UCHAR TestFrame[TEST_BUFFER_SIZE];
extern USHORT TestFrameLength;
extern UCHAR TestFramePage;
extern UCHAR TestRxBuffer[TEST_BUFFER_SIZE];
extern UCHAR TestNextPage;
extern UCHAR SavedPic1Mask;
extern UCHAR SavedPic2Mask;

// ReadTestFrame's result when the received byte count does not fit
// TestRxBuffer; never a valid test-frame length.
constexpr USHORT TEST_FRAME_TOO_LONG = 0;

// 0 passed, 1 failed. Uses MediaIrq and ChipStationAddress.
LONG LoopbackTest(USHORT ioBase);
// Returns the ISR value read after the transmission ended (or the wait ran out).
UCHAR SendTestFrame(USHORT ioBase);
// 0 passed, 1 failed.
LONG CheckTestFrame(USHORT ioBase, UCHAR interruptStatus);
// The received frame's length field + 14, or TEST_FRAME_TOO_LONG.
USHORT ReadTestFrame(USHORT ioBase);
VOID MaskIrqAtPic(UCHAR irq);
VOID RestoreIrqAtPic(USHORT ioBase, UCHAR irq);
