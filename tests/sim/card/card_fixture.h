// A bare machine with one card, reached only through its ports. Register
// offsets and bits are written out here from the chip's documentation, not
// taken from the model, so a wrong constant in the model shows up.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/card/card.h"
#include "sim/machine/machine.h"

namespace pcether::sim::cardtest {

// Page 0 (write / read), page 1.
constexpr unsigned CR = 0x00, PSTART = 0x01, PSTOP = 0x02, BNRY = 0x03, TPSR = 0x04, TSR = 0x04, TBCR0 = 0x05,
                   NCR = 0x05, TBCR1 = 0x06, ISR = 0x07, RSAR0 = 0x08, CRDA0 = 0x08, RSAR1 = 0x09, CRDA1 = 0x09,
                   RBCR0 = 0x0A, RBCR1 = 0x0B, RCR = 0x0C, RSR = 0x0C, TCR = 0x0D, CNTR0 = 0x0D, DCR = 0x0E,
                   CNTR1 = 0x0E, IMR = 0x0F, CNTR2 = 0x0F;
constexpr unsigned CLDA0 = 0x01, CLDA1 = 0x02;
constexpr unsigned PAR0 = 0x01, CURR = 0x07, MAR0 = 0x08;
// Page 2 reads of write-only registers.
constexpr unsigned P2_TCR = 0x0D, P2_DCR = 0x0E, P2_IMR = 0x0F, P2_PSTART = 0x01;
constexpr unsigned DATA = 0x10, RESET = 0x1F;

constexpr std::uint8_t STP = 0x01, STA = 0x02, TXP = 0x04, RD_READ = 0x08, RD_WRITE = 0x10, RD_ABORT = 0x20,
                       PAGE1 = 0x40, PAGE2 = 0x80;
constexpr std::uint8_t PRX = 0x01, PTX = 0x02, RXE = 0x04, TXE = 0x08, OVW = 0x10, CNT = 0x20, RDC = 0x40,
                       RST = 0x80;
constexpr std::uint8_t DCR_WORD = 0x49, DCR_BYTE = 0x48;  // FIFO threshold, normal operation
constexpr std::uint8_t TCR_NORMAL = 0x00, TCR_INTERNAL = 0x02, TCR_ENCODER = 0x04, TCR_EXTERNAL = 0x06,
                       TCR_NO_CRC = 0x01;
constexpr std::uint8_t RCR_SEP = 0x01, RCR_AR = 0x02, RCR_AB = 0x04, RCR_AM = 0x08, RCR_PRO = 0x10, RCR_MON = 0x20;
constexpr std::uint8_t TSR_PTX = 0x01, TSR_COL = 0x04, TSR_ABT = 0x08, TSR_CRS = 0x10;
constexpr std::uint8_t RSR_PRX = 0x01, RSR_CRC = 0x02, RSR_FAE = 0x04, RSR_MPA = 0x10, RSR_PHY = 0x20;

using Bytes = std::vector<std::uint8_t>;

// Wire time of a frame of n bytes as the host counts them (no preamble, no
// FCS), with the FCS appended: (8 + n + 4) byte times of 0.8 us.
constexpr Nanoseconds wireTime(unsigned n) { return (8 + n + 4) * 800; }

// The IEEE CRC-32, bit by bit (independent of the model's table).
inline std::uint32_t referenceCrc(const Bytes& data) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0u);
    }
    return ~crc;
}

inline Bytes withFcs(Bytes frame) {
    std::uint32_t fcs = referenceCrc(frame);
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(fcs >> (8 * i)));
    return frame;
}

// A frame of `length` bytes before the FCS: destination, source, type, then a
// counting pattern starting at `seed`.
inline Bytes makeFrame(const MacAddress& destination, std::size_t length, std::uint8_t seed = 0) {
    Bytes f(length);
    for (std::size_t i = 0; i < length; ++i) f[i] = static_cast<std::uint8_t>(seed + i);
    for (int i = 0; i < 6; ++i) f[static_cast<std::size_t>(i)] = destination[static_cast<std::size_t>(i)];
    for (int i = 0; i < 6; ++i) f[static_cast<std::size_t>(6 + i)] = static_cast<std::uint8_t>(0x02 + i);
    f[12] = 0x08;
    f[13] = 0x00;
    return f;
}

// A receive ring: PSTART..PSTOP, BNRY, CURR.
struct Ring {
    std::uint8_t pstart = 0x4C, pstop = 0x80, bnry = 0x4C, curr = 0x4D;
};

class CardTest : public ::testing::Test {
protected:
    explicit CardTest(CardDescription d = {})
        : description_(d), card(machine, d), base(d.ioBase), station(d.stationAddress) {}

    std::uint8_t in(unsigned offset) { return machine.inByte(static_cast<std::uint16_t>(base + offset)); }
    void out(unsigned offset, std::uint8_t v) { machine.outByte(static_cast<std::uint16_t>(base + offset), v); }
    std::uint16_t inw(unsigned offset) { return machine.inWord(static_cast<std::uint16_t>(base + offset)); }
    void outw(unsigned offset, std::uint16_t v) { machine.outWord(static_cast<std::uint16_t>(base + offset), v); }

    std::uint16_t crda() { return static_cast<std::uint16_t>(in(CRDA0) | in(CRDA1) << 8); }
    // Register pages 1 and 2 are reached by a CR write that keeps the run
    // state and aborts any remote DMA.
    std::uint8_t readPaged(std::uint8_t page, unsigned offset) {
        std::uint8_t run = in(CR) & (STP | STA);
        out(CR, static_cast<std::uint8_t>(page | run | RD_ABORT));
        std::uint8_t v = in(offset);
        out(CR, static_cast<std::uint8_t>(run | RD_ABORT));
        return v;
    }
    std::uint8_t readPage2(unsigned offset) { return readPaged(PAGE2, offset); }
    std::uint8_t curr() { return readPaged(PAGE1, CURR); }

    void remote(std::uint16_t address, std::uint16_t count, std::uint8_t command) {
        out(RSAR0, static_cast<std::uint8_t>(address));
        out(RSAR1, static_cast<std::uint8_t>(address >> 8));
        out(RBCR0, static_cast<std::uint8_t>(count));
        out(RBCR1, static_cast<std::uint8_t>(count >> 8));
        out(CR, STA | command);
    }

    // Leaves RDC pending: a remote read of one word, taken.
    void completeRemoteRead(std::uint16_t address = 0x4000) {
        out(DCR, DCR_WORD);
        remote(address, 2, RD_READ);
        inw(DATA);
    }

    // Word-mode block transfers through the data port (even address).
    void writeMemory(std::uint16_t address, const Bytes& bytes) {
        out(DCR, DCR_WORD);
        remote(address, static_cast<std::uint16_t>(bytes.size()), RD_WRITE);
        for (std::size_t i = 0; i < bytes.size(); i += 2) {
            std::uint16_t hi = i + 1 < bytes.size() ? bytes[i + 1] : 0;
            outw(DATA, static_cast<std::uint16_t>(bytes[i] | hi << 8));
        }
        out(ISR, RDC);
    }

    // Programs the receiver and starts it in normal operation: ring
    // PSTART..PSTOP, BNRY, CURR, station address, RCR and MAR0-7.
    void open(std::uint8_t rcr = 0, Ring ring = Ring{}, std::array<std::uint8_t, 8> mar = {}) {
        out(CR, STP | RD_ABORT);
        out(DCR, DCR_WORD);
        out(RCR, rcr);
        out(TCR, TCR_INTERNAL);
        out(PSTART, ring.pstart);
        out(PSTOP, ring.pstop);
        out(BNRY, ring.bnry);
        out(ISR, 0xFF);
        out(CR, PAGE1 | STP | RD_ABORT);
        for (unsigned i = 0; i < 6; ++i) out(PAR0 + i, station[i]);
        for (unsigned i = 0; i < 8; ++i) out(MAR0 + i, mar[i]);
        out(CURR, ring.curr);
        out(CR, STP | RD_ABORT);
        out(CR, STA | RD_ABORT);
        out(TCR, TCR_NORMAL);
    }

    // Starts a transmission of `length` bytes from page `page`.
    void startTransmit(std::uint8_t page, std::size_t length) {
        out(TPSR, page);
        out(TBCR0, static_cast<std::uint8_t>(length));
        out(TBCR1, static_cast<std::uint8_t>(length >> 8));
        out(CR, STA | TXP | RD_ABORT);
    }
    // Writes `frame` to page `page` and starts its transmission.
    void transmit(const Bytes& frame, std::uint8_t page = 0x40) {
        writeMemory(static_cast<std::uint16_t>(page << 8), frame);
        startTransmit(page, frame.size());
    }

    CardDescription description_;
    Machine machine{7};
    Card card;
    std::uint16_t base;
    MacAddress station;
};

}  // namespace pcether::sim::cardtest
