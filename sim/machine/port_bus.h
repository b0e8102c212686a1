// The I/O port space: devices claim port ranges; an unclaimed port reads 0xFF
// and ignores writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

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
    // Up to `count` word accesses of one port made at once, for a device that
    // can tell they would go exactly as one by one: no change of its
    // interrupt output, no event scheduled, nothing that depends on the time
    // of each access. Returns how many it made; fewer than `count` (0
    // included) means the next access must be made alone.
    virtual std::size_t readWords(std::uint16_t port, std::uint16_t* out, std::size_t count) {
        (void)port, (void)out, (void)count;
        return 0;
    }
    virtual std::size_t writeWords(std::uint16_t port, const std::uint16_t* in, std::size_t count) {
        (void)port, (void)in, (void)count;
        return 0;
    }
};

class PortBus {
public:
    PortBus() { devices_->fill(&floating_); }
    // False if any port of the range is already claimed.
    bool claim(std::uint16_t first, std::uint32_t count, PortDevice* device);
    void release(PortDevice* device);
    // The device that claimed `port`, or null.
    PortDevice* deviceAt(std::uint16_t port) const {
        PortDevice* d = (*devices_)[port];
        return d == &floating_ ? nullptr : d;
    }

    // An unclaimed port answers as the floating bus does, so an access
    // needs no check of its own.
    std::uint8_t readByte(std::uint16_t port) { return (*devices_)[port]->readByte(port); }
    void writeByte(std::uint16_t port, std::uint8_t value) { (*devices_)[port]->writeByte(port, value); }
    std::uint16_t readWord(std::uint16_t port) { return (*devices_)[port]->readWord(port); }
    void writeWord(std::uint16_t port, std::uint16_t value) { (*devices_)[port]->writeWord(port, value); }

private:
    // What no device drives: reads all ones, takes no write.
    class Floating final : public PortDevice {
    public:
        std::uint8_t readByte(std::uint16_t) override { return 0xFF; }
        void writeByte(std::uint16_t, std::uint8_t) override {}
        std::uint16_t readWord(std::uint16_t) override { return 0xFFFF; }
        void writeWord(std::uint16_t, std::uint16_t) override {}
    };
    static inline Floating floating_;

    struct Range {
        std::uint32_t count;
        PortDevice* device;
    };
    std::map<std::uint16_t, Range> ranges_;  // by first port
    // The same claims, looked up by port on every access.
    std::unique_ptr<std::array<PortDevice*, 0x10000>> devices_ = std::make_unique<std::array<PortDevice*, 0x10000>>();
};

}  // namespace pcether::sim
