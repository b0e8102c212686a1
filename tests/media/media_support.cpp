/*
 * Puts a test between the simulated bus and a card's ports, and turns a recorded list of port
 * accesses back into the operations behind them. The shim takes the port range over in its
 * constructor and hands it back in its destructor, forwarding accesses in between. The EEPROM
 * readers build on each other: port writes become bit frames, frames become commands, and commands
 * are filtered for the configuration word. The progress tracker instead works live, fed one access
 * at a time by the shim's hooks.
 */
#include "tests/media/media_support.h"

#include <cstdio>
#include <optional>
#include <ostream>

#include "nic/registers.h"

namespace pcether::test::media {

// The devices are all looked up before any is released, because a release names the device and not
// a port. Unclaimed ports are stored as null, which keeps the index in devices_ equal to the port
// offset.
PortShim::PortShim(sim::Machine& machine, std::uint16_t ioBase) : bus_(machine.bus()), base_(ioBase) {
    for (unsigned i = 0; i < NIC_PORT_COUNT; ++i) devices_.push_back(bus_.deviceAt(static_cast<std::uint16_t>(base_ + i)));
    for (sim::PortDevice* d : devices_) {
        if (d) bus_.release(d);
    }
    bus_.claim(base_, NIC_PORT_COUNT, this);
}

PortShim::~PortShim() {
    // The shim leaves the bus first so that the ports are free to be claimed again. The bus and
    // the devices must still exist, so the shim has to go before its machine does.
    bus_.release(this);
    for (unsigned i = 0; i < NIC_PORT_COUNT; ++i) {
        if (devices_[i]) bus_.claim(static_cast<std::uint16_t>(base_ + i), 1, devices_[i]);
    }
}

// The card is read before the hook runs, so side effects of the read happen even when the hook
// replaces the value.
std::uint8_t PortShim::readByte(std::uint16_t port) {
    unsigned offset = port - base_;
    sim::PortDevice* d = devices_[offset];
    std::uint8_t value = d ? d->readByte(port) : 0xFF;
    return onRead ? onRead(offset, value) : value;
}

void PortShim::writeByte(std::uint16_t port, std::uint8_t value) {
    unsigned offset = port - base_;
    if (onWrite) onWrite(offset, value);
    if (sim::PortDevice* d = devices_[offset]) d->writeByte(port, value);
}

// Word accesses go past both hooks, so a tracker fed by them counts only byte-wide data reads.
std::uint16_t PortShim::readWord(std::uint16_t port) {
    sim::PortDevice* d = devices_[port - base_];
    return d ? d->readWord(port) : 0xFFFF;
}

void PortShim::writeWord(std::uint16_t port, std::uint16_t value) {
    if (sim::PortDevice* d = devices_[port - base_]) d->writeWord(port, value);
}

void SelfTestProgress::sawWrite(unsigned offset, std::uint8_t value) {
    if (offset == NIC_CR) {
        // The page is the top two bits of the command value: 0x62 >> 6 is 1. It matters below,
        // where the offset counts as the ISR on page 0 only.
        page = value >> 6;
        if (value == CR_START_TRANSMIT) transmitted = true;
        if (value == CR_START_REMOTE_READ) {
            ++remoteReads;
            dataIndex = 0;
        }
    }
    if (page == 0 && offset == NIC_ISR && value == ISR_ACK_ALL && remoteReads > 0) finalAcknowledge = true;
}

void SelfTestProgress::sawRead(unsigned offset) {
    if (offset == NIC_RESET_PORT) {
        // The count is saved across the wipe, so the first reset read gives test number 1.
        int n = tests + 1;
        *this = SelfTestProgress{};
        tests = n;
    }
    if (offset == NIC_DATA_PORT) ++dataIndex;
}

std::ostream& operator<<(std::ostream& os, const EepromCommand& c) {
    // Indexed by kind, so the order must match the enum.
    static const char* const kNames[] = {"READ", "WRITE", "ERASE", "EWEN", "EWDS", "OTHER"};
    os << kNames[c.kind];
    if (c.kind == EepromCommand::Read || c.kind == EepromCommand::Write || c.kind == EepromCommand::Erase)
        os << " " << c.address;
    if (c.kind == EepromCommand::Write) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%04X", c.data);
        os << " 0x" << buf;
    }
    return os;
}

namespace {

// Interprets the DI bits of one CS-high period: zeros before the start bit are
// ignored, then two opcode bits, eight address bits and, for WRITE, 16 data bits.
std::optional<EepromCommand> decodeFrame(const std::vector<int>& raw) {
    std::size_t start = 0;
    while (start < raw.size() && raw[start] == 0) ++start;
    if (start == raw.size()) return std::nullopt;
    std::vector<int> bits(raw.begin() + static_cast<std::ptrdiff_t>(start), raw.end());
    EepromCommand c;
    auto field = [&](std::size_t from, std::size_t n) {
        unsigned v = 0;
        for (std::size_t i = 0; i < n && from + i < bits.size(); ++i)
            v = (v << 1) | static_cast<unsigned>(bits[from + i]);
        return v;
    };
    // One start bit, two opcode bits and eight address bits make 11.
    if (bits.size() < 11) return c;  // Other
    unsigned opcode = field(1, 2);
    unsigned address = field(3, 8);
    switch (opcode) {
    case 0b10: c.kind = EepromCommand::Read; c.address = address; break;
    case 0b11: c.kind = EepromCommand::Erase; c.address = address; break;
    case 0b01:
        // Sixteen data bits more make 27; a WRITE cut short stays Other with address 0.
        if (bits.size() < 27) return c;
        c.kind = EepromCommand::Write;
        c.address = address;
        c.data = static_cast<std::uint16_t>(field(11, 16));
        break;
    default:
        // The top two address bits choose here: 0xC0 >> 6 is 3, an EWEN. The values 01 and 10 stay
        // Other.
        if ((address >> 6) == 0b11) c.kind = EepromCommand::Ewen;
        else if ((address >> 6) == 0b00) c.kind = EepromCommand::Ewds;
        break;
    }
    return c;
}

}  // namespace

std::vector<std::vector<int>> eepromFrames(const std::vector<Access>& accesses) {
    std::vector<std::vector<int>> out;
    bool cs = false;
    bool sk = false;
    for (const Access& a : accesses) {
        if (!a.write || a.offset != CHIP_EEPROM_PORT) continue;
        bool enabled = a.value & EEPROM_ENABLE;
        bool newCs = enabled && (a.value & EEPROM_CS);
        bool newSk = enabled && (a.value & EEPROM_SK);
        bool di = enabled && (a.value & EEPROM_DI);
        // The frame is opened before the bit is stored, so one write that raises both CS and SK
        // puts its bit in the new frame.
        if (!cs && newCs) out.emplace_back();
        if (newCs && !sk && newSk) out.back().push_back(di ? 1 : 0);
        cs = newCs;
        sk = newSk;
    }
    return out;
}

std::vector<EepromCommand> eepromCommands(const std::vector<Access>& accesses) {
    std::vector<EepromCommand> out;
    for (const std::vector<int>& frame : eepromFrames(accesses)) {
        if (auto c = decodeFrame(frame)) out.push_back(*c);
    }
    return out;
}

std::vector<std::uint16_t> configWordWrites(const std::vector<Access>& accesses) {
    std::vector<std::uint16_t> out;
    for (const EepromCommand& c : eepromCommands(accesses)) {
        if (c.kind == EepromCommand::Write && c.address == EEPROM_CONFIG_WORD) out.push_back(c.data);
    }
    return out;
}

int selfTests(const std::vector<Access>& accesses) { return readsOf(accesses, NIC_RESET_PORT); }

int readsOf(const std::vector<Access>& accesses, unsigned offset) {
    int n = 0;
    for (const Access& a : accesses) n += !a.write && a.offset == offset;
    return n;
}

int lastWrite(const std::vector<Access>& accesses, const std::string& name) {
    int v = -1;
    for (const Access& a : accesses) {
        if (a.write && a.name == name) v = static_cast<int>(a.value);
    }
    return v;
}

}  // namespace pcether::test::media
