// The I/O port space: devices claim port ranges; an unclaimed port reads 0xFF
// and ignores writes.
#pragma once

#include <cstdint>
#include <map>

namespace pcether::sim {

class PortDevice {
public:
    virtual ~PortDevice() = default;
    virtual std::uint8_t readByte(std::uint16_t port) = 0;
    virtual void writeByte(std::uint16_t port, std::uint8_t value) = 0;
    // A device that does not decode 16-bit accesses sees them as two byte
    // accesses, low byte first, as the bus splits them.
    virtual std::uint16_t readWord(std::uint16_t port);
    virtual void writeWord(std::uint16_t port, std::uint16_t value);
};

class PortBus {
public:
    // False if any port of the range is already claimed.
    bool claim(std::uint16_t first, std::uint32_t count, PortDevice* device);
    void release(PortDevice* device);
    PortDevice* deviceAt(std::uint16_t port) const;

    std::uint8_t readByte(std::uint16_t port);
    void writeByte(std::uint16_t port, std::uint8_t value);
    std::uint16_t readWord(std::uint16_t port);
    void writeWord(std::uint16_t port, std::uint16_t value);

private:
    struct Range {
        std::uint32_t count;
        PortDevice* device;
    };
    std::map<std::uint16_t, Range> ranges_;  // by first port
};

}  // namespace pcether::sim
