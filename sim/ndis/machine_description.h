// What a simulated PC is made of, from a TOML file:
//
//     bus = "isa"                      # or "mca" (Micro Channel)
//     seed = 1                         # the machine's one random source
//
//     [[card]]
//     io_base = 0x300
//     irq = 10
//     station_address = "02-00-00-12-34-56"
//     chip_station_address = "..."     # what the interface chip reports; the PROM's if absent
//     prom_high_bytes = [0x12, ...]    # high bytes of PROM words 0.. (at most 16); the others
//                                      # repeat their low byte
//     eeprom = [0xFFFF, 0xFFFF, ...]   # words from word 0 (at most 256; the rest 0xFFFF)
//     eeprom_word4 = 0x0002            # word 4 only (over the list, if both are given)
//     connector_a = "sound"            # "sound", "faulty" or "none"
//     connector_b = "none"
//     fault_signal_when_sound = 0.05   # chance a status read shows the fault bit
//     fault_signal_when_faulty = 0.95
//
//     [[slot]]                         # Micro Channel only
//     number = 1
//     adapter_id = 0x56EA
//     pos_data1 = 0x6C                 # pos_data1..pos_data4, 0 if absent
//
// Every key is checked: an unknown key, a value of the wrong type or out of
// range, and cards whose ports overlap are refused with the line they are on.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/card/card_description.h"
#include "sim/ndis/wrapper.h"

namespace pcether::sim {

// Why a card cannot be wired to IRQ 2: it is where the second 8259 is cascaded.
inline constexpr const char* kCascadeIrq =
    "2 is the cascade of the second interrupt controller: on an AT a card's IRQ 2 line arrives as IRQ 9 "
    "(write 9)";

enum class BusType { Isa, Mca };

// A bad description: what() reads "machine.toml:7: card 1: irq must be 0 to 15".
class MachineDescriptionError : public std::runtime_error {
public:
    MachineDescriptionError(const std::string& file, int line, const std::string& message);
    int line() const { return line_; }  // 0 when the fault has no one line

private:
    int line_;
};

struct MachineDescription {
    BusType bus = BusType::Isa;
    std::uint64_t seed = 1;
    std::vector<CardDescription> cards;
    std::vector<McaSlot> mcaSlots;

    // Throw MachineDescriptionError. `file` names the source in messages.
    static MachineDescription parse(std::string_view text, const std::string& file = "machine.toml");
    static MachineDescription load(const std::string& path);
};

}  // namespace pcether::sim
