// Test bench for the interface chip: the chip on a bare machine's port bus,
// and a host that bit-bangs the EEPROM through port 1E the way the part's
// data sheet draws the waveforms (DI set while SK is low, taken as SK rises).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "sim/card/interface_chip.h"
#include "sim/machine/machine.h"

namespace pcether::sim::bench {

class ChipOnBus : public PortDevice {
public:
    ChipOnBus(Machine& machine, InterfaceChip& chip, std::uint16_t base)
        : bus_(machine.bus()), chip_(chip), base_(base) {
        if (!bus_.claim(static_cast<std::uint16_t>(base + chip::kStationAddress),
                        chip::kEepromPort - chip::kStationAddress + 1, this))
            ADD_FAILURE() << "the chip's ports are taken";
    }
    ~ChipOnBus() override { bus_.release(this); }
    ChipOnBus(const ChipOnBus&) = delete;
    ChipOnBus& operator=(const ChipOnBus&) = delete;
    std::uint8_t readByte(std::uint16_t port) override { return chip_.read(port - base_); }
    void writeByte(std::uint16_t port, std::uint8_t value) override { chip_.write(port - base_, value); }

private:
    PortBus& bus_;
    InterfaceChip& chip_;
    std::uint16_t base_;
};

// Frames as sent after the start bit: opcode and eight address bits.
constexpr std::uint32_t kRead = 0b1'10'00000000;
constexpr std::uint32_t kWrite = 0b1'01'00000000;
constexpr std::uint32_t kErase = 0b1'11'00000000;
constexpr std::uint32_t kEwen = 0b1'00'11000000;
constexpr std::uint32_t kEwds = 0b1'00'00000000;
constexpr unsigned kFrameBits = 11;

class MicrowireHost {
public:
    MicrowireHost(Machine& machine, std::uint16_t base)
        : machine_(machine), port_(static_cast<std::uint16_t>(base + chip::kEepromPort)) {}

    void put(std::uint8_t value) { machine_.outByte(port_, value, AccessPath::Processor); }
    std::uint8_t get() { return machine_.inByte(port_, AccessPath::Processor); }
    bool dataOut() { return get() & chip::kEepromDo; }

    void select() {
        put(chip::kEepromEnable);
        put(chip::kEepromEnable | chip::kEepromCs);
    }
    void deselect() {
        put(chip::kEepromEnable | chip::kEepromCs);
        put(chip::kEepromEnable);
    }
    void clock(bool bit) {
        std::uint8_t lines = chip::kEepromEnable | chip::kEepromCs | (bit ? chip::kEepromDi : 0);
        put(lines);
        put(lines | chip::kEepromSk);
    }
    void send(std::uint32_t value, unsigned count) {
        while (count-- > 0) clock((value >> count) & 1);
    }

    // A whole READ; `dummy` receives DO as the last address bit is taken.
    std::uint16_t read(std::uint8_t address, bool* dummy = nullptr) {
        select();
        send(kRead | address, kFrameBits);
        bool zero = dataOut();
        if (dummy) *dummy = zero;
        std::uint16_t word = 0;
        for (int i = 0; i < 16; ++i) {
            clock(false);
            word = static_cast<std::uint16_t>(word << 1 | (dataOut() ? 1 : 0));
        }
        deselect();
        return word;
    }
    void command(std::uint32_t frame) {
        select();
        send(frame, kFrameBits);
        deselect();
    }
    void write(std::uint8_t address, std::uint16_t data) {
        select();
        send(kWrite | address, kFrameBits);
        send(data, 16);
        deselect();
    }
    // Raises CS and polls DO until it reads 1 or `limit` has passed; leaves CS
    // low. True if ready was seen.
    bool waitReady(Nanoseconds limit) {
        select();
        Nanoseconds end = machine_.now() + limit;
        bool ready = false;
        while (!ready && machine_.now() < end) ready = dataOut();
        deselect();
        return ready;
    }

private:
    Machine& machine_;
    std::uint16_t port_;
};

}  // namespace pcether::sim::bench
