#include "sim/card/card.h"

namespace pcether::sim {

Card::Card(Machine& machine, CardDescription description)
    : machine_(machine),
      description_(description),
      dataPort_(static_cast<std::uint16_t>(description_.ioBase + kDataPort)),
      memory_(description_.stationAddress, faults_, description_.promHighBytes),
      chip_(machine, description_, faults_),
      controller_(machine, description_, faults_, memory_, chip_, onTransmit) {
    attached_ = machine_.bus().claim(description_.ioBase, kPortCount, this);
    faults_.onChange([](void* card) { static_cast<Card*>(card)->controller_.faultsChanged(); }, this);
    if (attached_) controller_.claimWindow(description_.ioBase, this);
}

Card::~Card() {
    if (removal_) machine_.events().cancel(*removal_);
    controller_.releaseWindow();
    if (attached_) machine_.bus().release(this);
}

Card::Snapshot Card::snapshot() const {
    return {controller_.snapshot(), memory_.ram(), faults_};
}

void Card::restore(const Snapshot& s) {
    faults_ = s.faults;
    controller_.faultsChanged();
    memory_.setRam(s.ram);
    controller_.restore(s.controller);
}

void Card::scheduleRemoval(Nanoseconds at) {
    if (removal_) machine_.events().cancel(*removal_);
    removal_ = machine_.events().schedule(at, [this] {
        removal_.reset();
        faults_.setRemoved(true);
        controller_.updateInterruptLine();
        machine_.note("card removed from its socket");
    });
}

bool Card::isChipPort(unsigned offset) const {
    return (offset >= 0x14 && offset <= 0x19) || offset == 0x1D || offset == 0x1E;
}

bool Card::decodes(std::uint16_t port) const {
    // A removed card answers nothing; a port past 1F is the upper half of a
    // word access at 1F, which the card does not decode either.
    return !faults_.removed() && port >= description_.ioBase && unsigned{port} - description_.ioBase < kPortCount;
}

std::uint8_t Card::readByte(std::uint16_t port) {
    // The common case first, as for writes: a register whose read is its
    // value, on a card with no fault in play. All else is out of line, so
    // this path saves no registers.
    const unsigned offset = unsigned{port} - description_.ioBase;
    if (offset < kDataPort && faults_.registersPlain()) [[likely]] {
        if (const std::uint8_t* p = controller_.plainRead(offset)) return *p;
    }
    return readOther(port);
}

std::uint8_t Card::readOther(std::uint16_t port) {
    if (unsigned offset = unsigned{port} - description_.ioBase; offset < kDataPort && !faults_.removed()) {
        std::uint8_t v = controller_.readRegister(offset);
        // A register read changes neither ISR nor IMR; a scripted card's
        // line may drop as its bytes run out.
        if (faults_.script.on()) controller_.updateInterruptLine();
        return v;
    }
    return readOutside(port);
}

std::uint8_t Card::readOutside(std::uint16_t port) {
    std::uint8_t value = 0xFF;
    if (decodes(port)) {
        unsigned offset = unsigned{port} - description_.ioBase;
        if (offset < kDataPort) value = controller_.readRegister(offset);
        else if (offset == kDataPort) value = controller_.readData8();
        else if (isChipPort(offset)) value = chip_.read(offset);
        else if (offset == kResetPort) controller_.reset();
    }
    controller_.updateInterruptLine();
    return value;
}

void Card::writeByte(std::uint16_t port, std::uint8_t value) {
    // The common case first; a register write drives INT itself.
    if (unsigned offset = unsigned{port} - description_.ioBase; offset < kDataPort && !faults_.removed()) {
        controller_.writeRegister(offset, value);
        return;
    }
    writeOther(port, value);
}

void Card::writeOther(std::uint16_t port, std::uint8_t value) {
    if (decodes(port)) {
        unsigned offset = unsigned{port} - description_.ioBase;
        if (offset < kDataPort) controller_.writeRegister(offset, value);
        else if (offset == kDataPort) controller_.writeData8(value);
        else if (isChipPort(offset)) chip_.write(offset, value);
    }
    controller_.updateInterruptLine();
}

std::uint16_t Card::readWord(std::uint16_t port) {
    // The common case first, as for bytes: a word of a remote read, on a
    // card with no fault in play.
    std::uint16_t value;
    if (port == dataPort_ && faults_.registersPlain() && controller_.readData16Plain(value)) [[likely]]
        return value;
    return readWordOther(port);
}

std::uint16_t Card::readWordOther(std::uint16_t port) {
    if (port != description_.ioBase + kDataPort) return PortDevice::readWord(port);
    std::uint16_t value = faults_.removed() ? 0xFFFF : controller_.readData16();
    controller_.updateInterruptLine();
    return value;
}

void Card::writeWord(std::uint16_t port, std::uint16_t value) {
    if (port != description_.ioBase + kDataPort) return PortDevice::writeWord(port, value);
    if (!faults_.removed()) controller_.writeData16(value);
    controller_.updateInterruptLine();
}

// A remote DMA in word mode, away from its last word, leaves ISR (and so the
// INT line) alone: such a run of data-port words can move as one.
std::size_t Card::readWords(std::uint16_t port, std::uint16_t* out, std::size_t count) {
    return port == dataPort_ ? controller_.readData16Block(out, count) : 0;
}

std::size_t Card::writeWords(std::uint16_t port, const std::uint16_t* in, std::size_t count) {
    return port == dataPort_ ? controller_.writeData16Block(in, count) : 0;
}

}  // namespace pcether::sim
