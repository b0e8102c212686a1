/*
 * Follows the levels of CS, SK and DI as a bit-serial state machine and keeps the memory words
 * behind it. Rising clock edges gather a command, which is sorted by opcode once complete; a write
 * or erase is carried out only after CS falls, through an event on the machine's queue. While that
 * event is pending its id doubles as the busy flag, which blocks clock edges and sets the level DO
 * reports.
 */
#include "sim/card/eeprom.h"

#include <cstdio>

namespace pcether::sim {
namespace {

// Opcodes as the two bits after the start bit; 00 is extended by the top
// address bits.
constexpr unsigned kOpRead = 0b10;
constexpr unsigned kOpWrite = 0b01;
constexpr unsigned kOpErase = 0b11;
constexpr unsigned kOpExtended = 0b00;
constexpr unsigned kExtendedEwen = 0b11;
constexpr unsigned kExtendedEwds = 0b00;

constexpr unsigned kCommandBits = 10;  // opcode and address, after the start bit
constexpr unsigned kDataBits = 16;

}  // namespace

Eeprom::Eeprom(Machine& machine, const std::array<std::uint16_t, kWords>& contents,
               const CardDescription& description, FaultPlan& faults)
    : machine_(machine),
      faults_(faults),
      ioBase_(description.ioBase),
      programTime_(description.eepromProgramTime),
      words_(contents) {}

// The scheduled callback captures this object, so a program cycle still pending must be cancelled
// before the object goes.
Eeprom::~Eeprom() {
    if (programEvent_) machine_.events().cancel(*programEvent_);
}

void Eeprom::setLines(bool cs, bool sk, bool di) {
    // Both edges are judged against the stored levels, so they must be worked out before cs_ and
    // sk_ are overwritten.
    bool csFell = cs_ && !cs;
    bool skRose = cs && !sk_ && sk;
    cs_ = cs;
    sk_ = sk;

    if (csFell) {
        // Only a frame with all its bits counts: a WRITE cut off after 15 data bits is still in
        // Data and changes nothing. This test must precede the reset of phase_ and op_ below.
        if (phase_ == Phase::Complete && (op_ == Op::Write || op_ == Op::Erase)) startProgram();
        phase_ = Phase::AwaitStart;
        bitCount_ = 0;
        shift_ = 0;
        op_ = Op::Other;
        doLevel_ = true;
        return;
    }
    if (skRose) risingEdge(di);
}

void Eeprom::risingEdge(bool di) {
    // A part in its program cycle takes no command.
    if (programming()) return;

    switch (phase_) {
    case Phase::AwaitStart:
        if (!di) return;
        statusShown_ = false;
        phase_ = Phase::Command;
        bitCount_ = 0;
        shift_ = 0;
        return;
    case Phase::Command:
        shift_ = (shift_ << 1) | (di ? 1u : 0u);
        if (++bitCount_ == kCommandBits) commandTaken();
        return;
    case Phase::Data:
        shift_ = (shift_ << 1) | (di ? 1u : 0u);
        if (++bitCount_ == kDataBits) {
            data_ = static_cast<std::uint16_t>(shift_);
            phase_ = Phase::Complete;
        }
        return;
    case Phase::Output:
        if (outBit_ == 0) {
            phase_ = Phase::Complete;
            doLevel_ = true;
            return;
        }
        // From -1 the first edge gives bit 15 and the sixteenth gives bit 0; a seventeenth finds
        // outBit_ at 0 above and puts DO back to 1.
        outBit_ = outBit_ < 0 ? 15 : outBit_ - 1;
        doLevel_ = (data_ >> outBit_) & 1;
        return;
    case Phase::Complete:
        return;
    }
}

void Eeprom::commandTaken() {
    // The ten bits leave the opcode in 9..8 and the address in 7..0: 01 00000100 gives 0x104, a
    // write to word 4.
    unsigned opcode = (shift_ >> 8) & 0b11;
    address_ = static_cast<std::uint8_t>(shift_ & 0xFF);
    bitCount_ = 0;
    shift_ = 0;
    switch (opcode) {
    case kOpRead:
        op_ = Op::Read;
        data_ = words_[address_];
        outBit_ = -1;
        doLevel_ = false;  // the dummy 0
        phase_ = Phase::Output;
        return;
    case kOpWrite:
        op_ = Op::Write;
        phase_ = Phase::Data;
        return;
    case kOpErase:
        op_ = Op::Erase;
        phase_ = Phase::Complete;
        return;
    case kOpExtended:
    default:
        op_ = Op::Other;
        phase_ = Phase::Complete;
        if ((address_ >> 6) == kExtendedEwen) {
            writeEnabled_ = true;
            note("eeprom write enable");
        } else if ((address_ >> 6) == kExtendedEwds) {
            writeEnabled_ = false;
            note("eeprom write disable");
        }
        // The erase-all and write-all forms are not part of this card's model.
        return;
    }
}

void Eeprom::startProgram() {
    char text[64];
    if (op_ == Op::Write)
        std::snprintf(text, sizeof text, "eeprom write word %u = 0x%04X", address_, data_);
    else
        std::snprintf(text, sizeof text, "eeprom erase word %u", address_);
    // The enable state is checked as CS falls. A refused command leaves statusShown_ false, so DO
    // reads 1 at once, with no busy period.
    if (!writeEnabled_) {
        note(std::string(text) + " refused (write disabled)");
        return;
    }
    note(text);
    programAddress_ = address_;
    programData_ = op_ == Op::Write ? data_ : 0xFFFF;
    statusShown_ = true;
    programEvent_ = machine_.events().schedule(machine_.now() + programTime_, [this] { finishProgram(); });
}

void Eeprom::finishProgram() {
    // Clearing the id first ends the busy state even when the fault plan keeps the word from
    // changing, and such a cycle still counts.
    programEvent_.reset();
    ++programCount_;
    if (faults_.eepromWontProgram) {
        char text[64];
        std::snprintf(text, sizeof text, "eeprom word %u not programmed (fault)", programAddress_);
        note(text);
        return;
    }
    words_[programAddress_] = programData_;
}

bool Eeprom::dataOut() const {
    if (!cs_) return true;
    if (phase_ == Phase::Output) return doLevel_;
    if (statusShown_) return !programming() && !faults_.eepromNeverReady;
    return true;
}

void Eeprom::note(const std::string& text) const {
    if (!machine_.trace().enabled()) return;
    char prefix[24];
    std::snprintf(prefix, sizeof prefix, "card@0x%X: ", ioBase_);
    machine_.note(prefix + text);
}

}  // namespace pcether::sim
