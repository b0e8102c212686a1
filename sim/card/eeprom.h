// The card's configuration EEPROM: a 93C66-type Microwire part of 256 words of
// 16 bits with 8-bit word addresses, as the interface chip's lines see it.
//
// A frame is a start bit 1, two opcode bits and eight address bits, most
// significant first, DI taken on the rising edge of SK while CS is high.
// Zeros before the start bit are ignored. CS low ends any frame.
//   READ  10 aaaaaaaa   DO shows a dummy 0 as the last address bit is taken,
//                       then data bits 15..0 on the next 16 rising edges
//   WRITE 01 aaaaaaaa + 16 data bits
//   ERASE 11 aaaaaaaa   the word becomes FFFF
//   EWEN  00 11xxxxxx   allow writes and erases
//   EWDS  00 00xxxxxx   forbid them again (the state at power-up)
// A write or erase starts when CS falls after its last bit and runs for the
// program time; meanwhile the part takes no command. From then until the next
// start bit, DO shows busy (0) or ready (1) whenever CS is high. Where the
// part does not drive DO, the card's pull-up makes it read 1.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/card/card_description.h"
#include "sim/card/fault_plan.h"
#include "sim/machine/machine.h"

namespace pcether::sim {

class Eeprom {
public:
    static constexpr unsigned kWords = 256;

    Eeprom(Machine& machine, const std::array<std::uint16_t, kWords>& contents, const CardDescription& description,
           FaultPlan& faults);
    ~Eeprom();
    Eeprom(const Eeprom&) = delete;
    Eeprom& operator=(const Eeprom&) = delete;

    // The four lines as the interface chip drives them; DO as the part drives it.
    void setLines(bool cs, bool sk, bool di);
    bool dataOut() const;

    // The cells as they are now, to be saved back like the real part keeps them.
    const std::array<std::uint16_t, kWords>& contents() const { return words_; }
    std::uint16_t word(unsigned address) const { return words_[address % kWords]; }
    bool writeEnabled() const { return writeEnabled_; }
    // An erase or write is in progress.
    bool programming() const { return programEvent_.has_value(); }
    // Erases and writes whose program cycle has run to its end.
    int programCount() const { return programCount_; }

private:
    enum class Phase {
        AwaitStart,  // CS high, waiting for the first 1
        Command,     // taking the opcode and address bits
        Data,        // taking a WRITE's 16 data bits
        Output,      // a READ shifting its word out
        Complete,    // frame taken; the rest up to CS low is ignored
    };
    enum class Op { Read, Write, Erase, Other };

    void risingEdge(bool di);
    void commandTaken();
    void startProgram();
    void finishProgram();
    void note(const std::string& text) const;

    Machine& machine_;
    FaultPlan& faults_;
    std::uint16_t ioBase_;
    Nanoseconds programTime_;
    std::array<std::uint16_t, kWords> words_;

    bool cs_ = false;
    bool sk_ = false;
    bool writeEnabled_ = false;

    Phase phase_ = Phase::AwaitStart;
    unsigned bitCount_ = 0;
    std::uint32_t shift_ = 0;
    Op op_ = Op::Other;
    std::uint8_t address_ = 0;
    std::uint16_t data_ = 0;
    int outBit_ = 0;  // READ: -1 for the dummy 0, then 15..0
    bool doLevel_ = true;

    // Set when a program cycle starts, cleared by the next start bit: until
    // then DO reports ready/busy while CS is high.
    bool statusShown_ = false;
    std::optional<EventQueue::EventId> programEvent_;
    std::uint8_t programAddress_ = 0;
    std::uint16_t programData_ = 0;
    int programCount_ = 0;
};

}  // namespace pcether::sim
