// What is fixed about one card in the machine: where it sits, its addresses,
// its EEPROM image and what its connectors are plugged into. Its live state
// is kept apart, in the card's devices.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "sim/machine/time.h"

namespace pcether::sim {

using MacAddress = std::array<std::uint8_t, 6>;

enum class Connector { A, B };

// What a connector's cable is attached to. Sound: frames leave and arrive.
// Faulty in the way of its kind: a twisted pair with no link (connector A)
// loses carrier, an open coaxial segment (connector B) collides on every
// attempt. None: nothing is plugged in (behaves as faulty). Noisy: attempts
// collide now and then and arriving frames are sometimes damaged (NoisyMedium).
enum class MediumState { Sound, Faulty, None, Noisy };

// What a noisy medium does, drawn from the machine's seeded source.
struct NoisyMedium {
    double collisionProbability = 0.3;  // of each transmit attempt
    double crcErrorRate = 0.02;         // of the frames arriving
    double alignmentErrorRate = 0.01;   // of the frames arriving
};

struct CardDescription {
    std::uint16_t ioBase = 0x300;
    int irq = 10;

    // The station PROM's address (card memory 0x0000-0x000B, low bytes).
    MacAddress stationAddress{0x02, 0x00, 0x00, 0x12, 0x34, 0x56};
    // The high bytes of the PROM's 16 words, from word 0 on (at most 16). A
    // word past the list repeats its low byte in its high byte, as the usual
    // card does; some cards hold other values there.
    std::vector<std::uint8_t> promHighBytes;
    // What the interface chip reports at ports 0x14-0x19; the PROM's if unset.
    std::optional<MacAddress> chipStationAddress;

    // The configuration EEPROM (256 words). Word 4 bits 2..1 choose the
    // connector at power-up and on reload: 01 connector A, 00 connector B.
    std::array<std::uint16_t, 256> eeprom = defaultEeprom();

    MediumState connectorA = MediumState::Sound;
    MediumState connectorB = MediumState::Sound;
    // For a connector whose medium is noisy.
    NoisyMedium noise;

    // Probability that one read of the status port shows the fault bit of the
    // connector in use, for a sound and for a faulty connector.
    double faultSignalWhenSound = 0.05;
    double faultSignalWhenFaulty = 0.95;

    Nanoseconds eepromPacingHalfPeriod = microseconds(4);
    Nanoseconds eepromProgramTime = milliseconds(2);
    Nanoseconds reloadTime = microseconds(100);

    static std::array<std::uint16_t, 256> defaultEeprom() {
        std::array<std::uint16_t, 256> words{};
        words.fill(0xFFFF);
        words[4] = 0x0002;  // connector A
        return words;
    }
};

}  // namespace pcether::sim
