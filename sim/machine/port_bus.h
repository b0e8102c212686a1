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

// Sixteen registers of a device as they stand (a paged device swaps the
// whole bank as its page changes), for the machine to reach without the bus:
// where the byte a read returns is kept (null: the read goes to the device),
// and the routine that takes a write of each (the value first, as the HAL
// routine has it, so that the call moves as few arguments as it can).
struct RegisterBank {
    using Write = void (*)(void* device, std::uint8_t value, std::size_t offset);
    static constexpr unsigned kRegisters = 16;
    std::array<const std::uint8_t*, kRegisters> reads{};
    std::array<Write, kRegisters> writes{};
};

// The one bank the machine reaches directly, from port `first`, for the
// bus device `owner` (the bank's writes get `device`). In use only while
// the device says its registers behave as the bank has them (`open`: no
// fault in play), the bus maps all sixteen ports to the owner, and the
// machine neither traces nor observes them.
struct RegisterWindow {
    std::uint16_t first = 0;
    bool open = false;
    PortDevice* owner = nullptr;
    void* device = nullptr;
    const RegisterBank* bank = nullptr;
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

    // The register window, for one device at a time: null if another holds
    // it. The device fills it in and opens it, and calls windowChanged()
    // after each change of `open`.
    RegisterWindow* claimWindow(std::uint16_t first, PortDevice* owner, void* device);
    void releaseWindow(RegisterWindow* window);
    // The ports the machine neither traces nor observes, from `first`: the
    // window is used only while all of its ports are among them.
    void setQuiet(std::uint32_t first, std::uint32_t count) {
        quietFirst_ = first;
        quietCount_ = count;
        gateWindow();
    }
    void windowChanged() {
        windowFirst_ = window_.first;
        windowReady_ = windowMapped_ && window_.open && window_.bank;
        gateWindow();
    }
    // Whether `port` is one of the window's ports and the window is in use;
    // `offset` is then the register.
    // The offset is as wide as an address, so that it indexes the bank as
    // it stands.
    [[gnu::always_inline]] bool inWindow(std::uint16_t port, std::size_t& offset) const {
        offset = std::size_t{port} - windowFirst_;
        return offset < windowCount_;
    }
    // The port at `offset` from the window's first, whether in use or not:
    // the inverse of inWindow.
    std::uint16_t windowPort(std::size_t offset) const { return static_cast<std::uint16_t>(offset + windowFirst_); }
    const RegisterWindow& window() const { return window_; }

    // An unclaimed port answers as the floating bus does, so an access
    // needs no check of its own.
    std::uint8_t readByte(std::uint16_t port) { return (*devices_)[port]->readByte(port); }
    void writeByte(std::uint16_t port, std::uint8_t value) { (*devices_)[port]->writeByte(port, value); }
    std::uint16_t readWord(std::uint16_t port) { return (*devices_)[port]->readWord(port); }
    void writeWord(std::uint16_t port, std::uint16_t value) { (*devices_)[port]->writeWord(port, value); }
    // A block of word accesses, as PortDevice::readWords (none on an unclaimed port).
    std::size_t readWords(std::uint16_t port, std::uint16_t* out, std::size_t count) {
        return (*devices_)[port]->readWords(port, out, count);
    }
    std::size_t writeWords(std::uint16_t port, const std::uint16_t* in, std::size_t count) {
        return (*devices_)[port]->writeWords(port, in, count);
    }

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
    // Whether the bus maps all of the window's ports to its owner, worked
    // out as claims change.
    void mapWindow();
    // Cheap, as the machine's quiet ports change as often as handlers run.
    void gateWindow() {
        const std::int64_t from = static_cast<std::int64_t>(windowFirst_) - quietFirst_;
        const bool quiet = from >= 0 && from + RegisterBank::kRegisters <= quietCount_;
        windowCount_ = windowReady_ && quiet ? RegisterBank::kRegisters : 0;
    }
    RegisterWindow window_;
    bool windowMapped_ = false;
    bool windowReady_ = false;  // mapped, open and with a bank
    std::uint32_t quietFirst_ = 0;
    std::uint32_t quietCount_ = 0x10000;
    // The window's ports as accesses see them: none while it is not in use.
    std::size_t windowFirst_ = 0;
    std::size_t windowCount_ = 0;
};

}  // namespace pcether::sim
