// Test-side helpers for the media code: a port shim that lets a test alter
// chosen reads of a card's ports, and readers that recover from the port trace
// what the driver did (EEPROM commands clocked, self-tests run).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "tests/support/testbed.h"

namespace pcether::test::media {

// Sits between the bus and a card's 32 ports for as long as it lives. Every
// access is passed to the card; `onRead` may replace the value a read returns
// and `onWrite` sees every write first. Offsets are card-relative.
class PortShim : public sim::PortDevice {
public:
    using ReadHook = std::function<std::uint8_t(unsigned offset, std::uint8_t value)>;
    using WriteHook = std::function<void(unsigned offset, std::uint8_t value)>;

    PortShim(sim::Machine& machine, std::uint16_t ioBase);
    ~PortShim() override;
    PortShim(const PortShim&) = delete;
    PortShim& operator=(const PortShim&) = delete;

    std::uint8_t readByte(std::uint16_t port) override;
    void writeByte(std::uint16_t port, std::uint8_t value) override;
    std::uint16_t readWord(std::uint16_t port) override;
    void writeWord(std::uint16_t port, std::uint16_t value) override;

    ReadHook onRead;
    WriteHook onWrite;

private:
    sim::PortBus& bus_;
    std::uint16_t base_;
    std::vector<sim::PortDevice*> devices_;  // by offset
};

// Where a self-test is, followed from the driver's writes: whether the
// transmission was started, how many remote reads were issued, and the index
// of the next byte within the current remote read. Reset by each read of the
// reset port, which begins a test.
struct SelfTestProgress {
    int tests = 0;
    int page = 0;
    bool transmitted = false;
    int remoteReads = 0;
    unsigned dataIndex = 0;
    bool finalAcknowledge = false;  // ISR = FF written after the frame was read

    // Call from the shim's hooks before altering anything.
    void sawWrite(unsigned offset, std::uint8_t value);
    void sawRead(unsigned offset);  // call after the alteration, to count data bytes
};

// One command the driver clocked into the EEPROM (between a rise and a fall of CS).
struct EepromCommand {
    enum Kind { Read, Write, Erase, Ewen, Ewds, Other } kind = Other;
    unsigned address = 0;
    std::uint16_t data = 0;

    bool operator==(const EepromCommand& o) const {
        return kind == o.kind && address == o.address && data == o.data;
    }
};
std::ostream& operator<<(std::ostream& os, const EepromCommand& c);

inline EepromCommand ReadCmd(unsigned a) { return {EepromCommand::Read, a, 0}; }
inline EepromCommand WriteCmd(unsigned a, std::uint16_t d) { return {EepromCommand::Write, a, d}; }
inline EepromCommand EraseCmd(unsigned a) { return {EepromCommand::Erase, a, 0}; }
inline EepromCommand EwenCmd() { return {EepromCommand::Ewen, 0, 0}; }
inline EepromCommand EwdsCmd() { return {EepromCommand::Ewds, 0, 0}; }

// DI at every rising edge of SK, for each period of CS high, from the writes
// to the EEPROM port (offset 1E) in a card's accesses.
std::vector<std::vector<int>> eepromFrames(const std::vector<Access>& accesses);
// The commands in those frames: zeros before the start bit are skipped, frames
// without a start bit (ready polls) are left out.
std::vector<EepromCommand> eepromCommands(const std::vector<Access>& accesses);
// The data of every WRITE to configuration word 4, in order.
std::vector<std::uint16_t> configWordWrites(const std::vector<Access>& accesses);
// Self-tests run: each begins with the one read of the reset port.
int selfTests(const std::vector<Access>& accesses);
// Reads of one card port.
int readsOf(const std::vector<Access>& accesses, unsigned offset);
// The value of the last write to a register (by its name at the page then), or -1.
int lastWrite(const std::vector<Access>& accesses, const std::string& name);

}  // namespace pcether::test::media
