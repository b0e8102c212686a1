// Loopback self-test: one frame to the card's own address through the
// selected connector and back into a small receive ring.
#include "media/loopback.h"

#include "media/select.h"
#include "nic/registers.h"

UCHAR TestFrame[TEST_BUFFER_SIZE];
USHORT TestFrameLength;
UCHAR TestFramePage;
UCHAR TestRxBuffer[TEST_BUFFER_SIZE];
UCHAR TestNextPage;
UCHAR SavedPic1Mask;
UCHAR SavedPic2Mask;

namespace {

// Card memory during the test: the frame at the start of the transmit area,
// and a receive ring whose first frame lands one page past its start.
constexpr UCHAR TEST_TX_PAGE = 0x40;
constexpr UCHAR TEST_RING_START = 0x4C;
constexpr UCHAR TEST_RING_STOP = 0x60;
constexpr UCHAR TEST_RING_LAST = TEST_RING_STOP - 1;
constexpr UCHAR TEST_FIRST_RX_PAGE = 0x4D;

// The frame: destination and source are the chip's own address, then a
// length field of 46 and 46 bytes of pattern.
constexpr USHORT TEST_FRAME_LENGTH = 60;
constexpr UINT ADDRESS_LENGTH = CHIP_ADDRESS_LENGTH;
constexpr UINT LENGTH_FIELD_OFFSET = 12;
constexpr UINT MAC_HEADER_LENGTH = 14;
constexpr UCHAR TEST_PATTERN = 0xA5;

constexpr UINT RX_HEADER_LENGTH = 4;  // receive status, next page, byte count low, high
constexpr UINT RX_HEADER_NEXT_PAGE = 1;
constexpr UINT RX_HEADER_COUNT_LOW = 2;
constexpr UINT RX_HEADER_COUNT_HIGH = 3;

constexpr ULONG TRANSMIT_POLLS = 40960;

inline USHORT CardAddress(UCHAR page, UINT offset) { return static_cast<USHORT>((page << 8) + offset); }


VOID BuildTestFrame() {
    for (UINT i = 0; i < ADDRESS_LENGTH; i++) {
        TestFrame[i] = ChipStationAddress[i];
        TestFrame[ADDRESS_LENGTH + i] = ChipStationAddress[i];
    }
    USHORT dataLength = TEST_FRAME_LENGTH - MAC_HEADER_LENGTH;
    TestFrame[LENGTH_FIELD_OFFSET] = HighByte(dataLength);
    TestFrame[LENGTH_FIELD_OFFSET + 1] = LowByte(dataLength);
    for (UINT i = MAC_HEADER_LENGTH; i < TEST_FRAME_LENGTH; i++) {
        TestFrame[i] = TEST_PATTERN;
    }
    TestFrameLength = TEST_FRAME_LENGTH;
    TestFramePage = TEST_TX_PAGE;
}

}  // namespace

LONG LoopbackTest(USHORT ioBase) {
    PUCHAR nic = PortAddress(ioBase);

    MaskIrqAtPic(MediaIrq);
    READ_PORT_UCHAR(PortOffset(nic, NIC_RESET_PORT));

    NicWriteRegister(nic, NIC_CR, CR_STOP_ABORT);
    NicWriteRegister(nic, NIC_BNRY, TEST_RING_START);
    NicWriteRegister(nic, NIC_PSTART, TEST_RING_START);
    NicWriteRegister(nic, NIC_PSTOP, TEST_RING_STOP);
    NicWriteRegister(nic, NIC_ISR, ISR_ACK_ALL);
    NicWriteRegister(nic, NIC_IMR, IMR_ALL);
    NicWriteRegister(nic, NIC_CR, CR_PAGE1_STOP_ABORT);
    NicWriteRegister(nic, NIC_CURR, TEST_FIRST_RX_PAGE);
    NicWriteRegister(nic, NIC_CR, CR_STOP_ABORT);
    TestNextPage = TEST_FIRST_RX_PAGE;

    // Loopback through the transceiver with DCR.LS set: the frame goes out on
    // the connector in use and, if that works, is received back like any other.
    NicWriteRegister(nic, NIC_RCR, RCR_PHYSICAL_ONLY);
    NicWriteRegister(nic, NIC_TCR, TCR_EXTERNAL_LOOPBACK);
    NicWriteRegister(nic, NIC_DCR, DCR_BYTE_NORMAL);

    NicWriteRegister(nic, NIC_CR, CR_PAGE1_START_ABORT);
    for (UINT i = 0; i < ADDRESS_LENGTH; i++) {
        NicWriteRegister(nic, NIC_PAR0 + i, ChipStationAddress[i]);
    }
    NicWriteRegister(nic, NIC_CR, CR_STOP_ABORT);

    BuildTestFrame();
    NicWriteRegister(nic, NIC_CR, CR_START_ABORT);

    UCHAR interruptStatus = SendTestFrame(ioBase);
    LONG result = 1;
    if ((interruptStatus & ISR_PRX) && CheckTestFrame(ioBase, interruptStatus) == 0) {
        result = 0;
    }

    RestoreIrqAtPic(ioBase, MediaIrq);
    return result;
}

UCHAR SendTestFrame(USHORT ioBase) {
    PUCHAR nic = PortAddress(ioBase);

    NicSetRemoteDma(nic, CardAddress(TestFramePage, 0), TestFrameLength);
    NicWriteRegister(nic, NIC_CR, CR_START_REMOTE_WRITE);
    WRITE_PORT_BUFFER_UCHAR(PortOffset(nic, NIC_DATA_PORT), TestFrame, TestFrameLength);
    NicWriteRegister(nic, NIC_CR, CR_START_ABORT);

    // Whatever the copy left pending (RDC) must not be taken for the
    // transmission's outcome.
    UCHAR pending = NicReadRegister(nic, NIC_ISR);
    NicWriteRegister(nic, NIC_ISR, pending);

    NicWriteRegister(nic, NIC_TPSR, TestFramePage);
    NicWriteRegister(nic, NIC_TBCR0, LowByte(TestFrameLength));
    NicWriteRegister(nic, NIC_TBCR1, HighByte(TestFrameLength));
    NicWriteRegister(nic, NIC_CR, CR_START_TRANSMIT);

    for (ULONG poll = 0; poll < TRANSMIT_POLLS; poll++) {
        if (NicReadRegister(nic, NIC_ISR) & (ISR_PTX | ISR_TXE)) {
            break;
        }
    }
    return NicReadRegister(nic, NIC_ISR);
}

LONG CheckTestFrame(USHORT ioBase, UCHAR interruptStatus) {
    PUCHAR nic = PortAddress(ioBase);

    // The frame was received before its transmission ended; nothing else
    // may have happened.
    if (interruptStatus != (ISR_PRX | ISR_PTX)) {
        return 1;
    }
    if ((NicReadRegister(nic, NIC_TSR) & TSR_PTX) == 0) {
        return 1;
    }
    if ((NicReadRegister(nic, NIC_RSR) & static_cast<UCHAR>(~RSR_DFR)) != RSR_PRX) {
        return 1;
    }
    if (ReadTestFrame(ioBase) != TestFrameLength) {
        return 1;
    }
    for (UINT i = 0; i < TEST_FRAME_LENGTH; i++) {
        if (TestRxBuffer[i] != TestFrame[i]) {
            return 1;
        }
    }
    NicWriteRegister(nic, NIC_ISR, ISR_ACK_ALL);
    if (NicReadRegister(nic, NIC_ISR) != 0) {
        return 1;
    }
    return 0;
}

USHORT ReadTestFrame(USHORT ioBase) {
    PUCHAR nic = PortAddress(ioBase);

    NicSetRemoteDma(nic, CardAddress(TestNextPage, 0), RX_HEADER_LENGTH);
    NicWriteRegister(nic, NIC_CR, CR_START_REMOTE_READ);
    READ_PORT_BUFFER_UCHAR(PortOffset(nic, NIC_DATA_PORT), TestRxBuffer, RX_HEADER_LENGTH);

    USHORT count = static_cast<USHORT>(TestRxBuffer[RX_HEADER_COUNT_LOW] |
                                       (TestRxBuffer[RX_HEADER_COUNT_HIGH] << 8));
    UCHAR nextPage = TestRxBuffer[RX_HEADER_NEXT_PAGE];
    if (count > TEST_BUFFER_SIZE) {
        return TEST_FRAME_TOO_LONG;
    }

    // The frame follows the header; it overwrites the header copy.
    NicSetRemoteDma(nic, CardAddress(TestNextPage, RX_HEADER_LENGTH), count);
    NicWriteRegister(nic, NIC_CR, CR_START_REMOTE_READ);
    READ_PORT_BUFFER_UCHAR(PortOffset(nic, NIC_DATA_PORT), TestRxBuffer, count);

    // The boundary trails the next frame by one page; it is never left on
    // the ring's first page, which goes to the ring's last instead.
    TestNextPage = nextPage;
    INT boundary = nextPage - 1;
    if (boundary <= TEST_RING_START) {
        boundary = TEST_RING_LAST;
    }
    NicWriteRegister(nic, NIC_BNRY, static_cast<UCHAR>(boundary));

    USHORT lengthField = static_cast<USHORT>((TestRxBuffer[LENGTH_FIELD_OFFSET] << 8) |
                                             TestRxBuffer[LENGTH_FIELD_OFFSET + 1]);
    return static_cast<USHORT>(lengthField + MAC_HEADER_LENGTH);
}

VOID MaskIrqAtPic(UCHAR irq) {
    if (irq < PIC_LINES) {
        SavedPic1Mask = READ_PORT_UCHAR(PortAddress(PIC1_MASK_PORT));
        WRITE_PORT_UCHAR(PortAddress(PIC1_MASK_PORT), static_cast<UCHAR>(SavedPic1Mask | (1u << irq)));
    } else if (irq < 2 * PIC_LINES) {
        SavedPic2Mask = READ_PORT_UCHAR(PortAddress(PIC2_MASK_PORT));
        WRITE_PORT_UCHAR(PortAddress(PIC2_MASK_PORT),
                         static_cast<UCHAR>(SavedPic2Mask | (1u << (irq - PIC_LINES))));
    }
}

// The controller's status is cleared before the line is unmasked, so the
// request the 8259 remembered while masked finds the line low and is dropped.
VOID RestoreIrqAtPic(USHORT ioBase, UCHAR irq) {
    NicWriteRegister(PortAddress(ioBase), NIC_ISR, ISR_ACK_ALL);
    if (irq < PIC_LINES) {
        WRITE_PORT_UCHAR(PortAddress(PIC1_MASK_PORT), SavedPic1Mask);
    } else if (irq < 2 * PIC_LINES) {
        WRITE_PORT_UCHAR(PortAddress(PIC2_MASK_PORT), SavedPic2Mask);
    }
}
