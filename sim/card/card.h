// One card in the machine: 32 ports from its I/O base, routed to the network
// controller (00-0F, the data port at 10, the reset port at 1F) and the
// interface chip (14-19, 1D, 1E); 11-13 and 1A-1C are not decoded. The INT
// output drives the 8259 line of the card's IRQ.
//
// What is fixed about the card (its description) is kept apart from its live
// state, which the controller, the card memory and the interface chip own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "sim/card/card_description.h"
#include "sim/card/card_memory.h"
#include "sim/card/controller.h"
#include "sim/card/fault_plan.h"
#include "sim/card/interface_chip.h"
#include "sim/machine/machine.h"
#include "sim/machine/port_bus.h"

namespace pcether::sim {

class Card : public PortDevice {
public:
    static constexpr unsigned kPortCount = 32;
    static constexpr unsigned kDataPort = 0x10;
    static constexpr unsigned kResetPort = 0x1F;

    // Claims the ports (see attached()); the INT line goes to PIC line
    // description.irq.
    Card(Machine& machine, CardDescription description);
    ~Card() override;  // releases the ports and lowers the INT line
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    const CardDescription& description() const { return description_; }
    // False if another device already held one of the card's ports; the card
    // then sees no port access at all.
    bool attached() const { return attached_; }
    FaultPlan& faults() { return faults_; }
    Controller& controller() { return controller_; }
    const Controller& controller() const { return controller_; }
    CardMemory& memory() { return memory_; }
    InterfaceChip& chip() { return chip_; }
    bool interruptLine() const { return controller_.interruptLine(); }
    // Pulls the card from its socket at virtual time `at` (FaultPlan::removed
    // set from a scheduled event, so it can land between any two accesses of
    // a handler): from then on every port reads 0xFF and INT goes low.
    void scheduleRemoval(Nanoseconds at);

    // Every frame leaving the card on its cable (normal operation or
    // external loopback), with its FCS, as its last bit leaves.
    std::function<void(const std::vector<std::uint8_t>& frameWithFcs)> onTransmit;
    // Plugs connector `c` into a segment (nullptr: a cable to no other
    // station). The segment must outlive the plug or be unplugged first
    // (either side going away unplugs it).
    void plug(Connector c, Segment* segment) { controller_.plug(c, segment); }
    // A frame arriving from the cable, FCS included, as its last bit arrives.
    void receiveFromWire(const std::vector<std::uint8_t>& frameWithFcs, bool dribble = false) {
        controller_.receiveFromWire(frameWithFcs, dribble);
    }

    // The controller's state, its RAM and the fault plan, taken while the
    // card is not transmitting; restore() puts them back (a transmission in
    // progress then is dropped). The interface chip and the EEPROM, which
    // only media selection and configuration change, are not included.
    struct Snapshot {
        Controller::Snapshot controller;
        std::array<std::uint8_t, CardMemory::kRamSize> ram;
        FaultPlan faults;
    };
    Snapshot snapshot() const;
    void restore(const Snapshot& snapshot);

    std::uint8_t readByte(std::uint16_t port) override;
    void writeByte(std::uint16_t port, std::uint8_t value) override;
    // The data port decodes 16-bit accesses; elsewhere a word access is two
    // byte accesses.
    std::uint16_t readWord(std::uint16_t port) override;
    void writeWord(std::uint16_t port, std::uint16_t value) override;
    std::size_t readWords(std::uint16_t port, std::uint16_t* out, std::size_t count) override;
    std::size_t writeWords(std::uint16_t port, const std::uint16_t* in, std::size_t count) override;

private:
    // A register read that does more than load its value, or a card with a
    // fault in play.
    [[gnu::noinline]] std::uint8_t readOther(std::uint16_t port);
    // Everything but the controller's registers on a card in its socket.
    [[gnu::noinline]] std::uint8_t readOutside(std::uint16_t port);
    [[gnu::noinline]] void writeOther(std::uint16_t port, std::uint8_t value);
    // Every word access but the common read.
    [[gnu::noinline]] std::uint16_t readWordOther(std::uint16_t port);
    bool isChipPort(unsigned offset) const;
    bool decodes(std::uint16_t port) const;

    Machine& machine_;
    CardDescription description_;
    std::uint16_t dataPort_;  // ioBase + kDataPort, looked at on every word access
    FaultPlan faults_;
    CardMemory memory_;
    InterfaceChip chip_;
    Controller controller_;
    bool attached_ = false;
    std::optional<EventQueue::EventId> removal_;
};

}  // namespace pcether::sim
