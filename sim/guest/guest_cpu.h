// An emulated i386 (Unicorn's x86 model) that runs a driver image's code.
//
// Guest memory is host memory mapped into the emulator, so that host code
// reads and writes what the guest sees. The system's routines the image
// imports are stubs: each is `int3` then `ret N` (or `ret` for a cdecl
// routine); the breakpoint runs the routine's host handler, which reads its
// arguments from the guest stack and leaves its result in EAX, and the `ret`
// balances the stack as the routine would. The host calls guest routines with
// call(), nested where a handler calls back into the guest (as NDIS does), and
// every fault is a GuestFault naming the guest address, the nearest routine and
// the guest call that was running.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct uc_struct;

namespace pcether::sim::guest {

class GuestFault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class GuestCpu;
struct Emulator;

// What a stub's handler sees: its arguments, by 32-bit slot.
class StubCall {
public:
    StubCall(GuestCpu& cpu, std::uint32_t esp) : cpu_(cpu), esp_(esp) {}
    std::uint32_t arg(unsigned index) const;
    GuestCpu& cpu() const { return cpu_; }

private:
    GuestCpu& cpu_;
    std::uint32_t esp_;  // at the return address
};

class GuestCpu {
public:
    using StubHandler = std::function<std::uint32_t(StubCall&)>;
    using PortIn = std::function<std::uint32_t(std::uint16_t port, int size)>;
    using PortOut = std::function<void(std::uint16_t port, int size, std::uint32_t value)>;
    // The routine nearest below a guest address ("CardSend+0x12"), for fault reports.
    using Symbolizer = std::function<std::string(std::uint32_t address)>;

    // Where the emulator's own pages live; the image and the heap go elsewhere.
    static constexpr std::uint32_t StackBase = 0x00080000;
    static constexpr std::uint32_t StackSize = 0x00040000;
    static constexpr std::uint32_t StubBase = 0x000C0000;
    static constexpr std::uint32_t StubSize = 0x00010000;
    static constexpr std::uint32_t StubSpacing = 8;
    static constexpr std::uint32_t ReturnBase = 0x000D0000;  // one return address per nesting depth
    static constexpr int MaxDepth = 64;

    GuestCpu();
    ~GuestCpu();
    GuestCpu(const GuestCpu&) = delete;
    GuestCpu& operator=(const GuestCpu&) = delete;

    enum Access : unsigned { Read = 1, Write = 2, Execute = 4 };
    // Maps `size` bytes of host memory (a whole number of pages) at the
    // page-aligned guest address `address`; the memory stays the caller's.
    void map(std::uint32_t address, void* host, std::uint32_t size, unsigned access);
    // Takes pages away again: a later access to them is a fault.
    void unmap(std::uint32_t address, std::uint32_t size);

    // Host pointer for a guest range, or a fault if any of it is not mapped.
    std::uint8_t* hostPointer(std::uint32_t address, std::uint32_t length);
    std::uint32_t read32(std::uint32_t address);
    void write32(std::uint32_t address, std::uint32_t value);

    // A stub for an imported routine: its guest address. `argumentBytes` is
    // what the routine pops (stdcall); `cdecl` routines pop nothing.
    std::uint32_t addStub(std::string name, std::uint32_t argumentBytes, bool cdecl, StubHandler handler);

    void onPortIn(PortIn in) { portIn_ = std::move(in); }
    void onPortOut(PortOut out) { portOut_ = std::move(out); }
    void setSymbolizer(Symbolizer s) { symbolizer_ = std::move(s); }
    // Charges processor time for the driver's instructions: `charge` is handed
    // the time of those run since the last charge, before each port
    // instruction, before each system routine and when a guest call returns.
    // A port instruction itself is not charged (its time is bus time).
    using Charge = std::function<void(std::uint64_t nanoseconds)>;
    void chargeInstructions(double nanosecondsEach, Charge charge) {
        nanosecondsEach_ = nanosecondsEach;
        charge_ = std::move(charge);
    }
    // Instructions one guest call may run (itself, not those of guest calls nested in it).
    void setInstructionBound(std::uint64_t bound) { bound_ = bound; }

    // Calls the stdcall routine at `address` with 32-bit arguments; returns EAX.
    // `label` names it in fault reports ("Send", "DriverEntry"). A cdecl
    // routine (`cdecl`: one of the driver's own, not a handler) leaves its
    // arguments for the caller to pop.
    std::uint32_t call(std::uint32_t address, const std::vector<std::uint32_t>& args, const std::string& label,
                       bool cdecl = false);

    // Stops the guest for good: the running guest call ends with `what` as
    // its fault, and so does every later one, without running. Host code that
    // cannot let a fault pass (it is called from C code, say) poisons the
    // processor and carries on; the run checks poisoned() where it can stop.
    void poison(const std::string& what);
    const std::string& poisoned() const { return poisoned_; }

    // The driver's instructions run so far (the stubs' own are the system's,
    // not counted), and of those the port instructions (IN and OUT).
    std::uint64_t instructions() const { return instructions_; }
    std::uint64_t portInstructions() const { return portInstructions_; }
    const std::string& runningLabel() const;

private:
    struct Stub {
        std::string name;
        StubHandler handler;
    };
    struct Frame {
        std::string label;
        std::uint64_t executed = 0;
    };

    static void onInterrupt(uc_struct* uc, std::uint32_t number, void* self);
    static void onCode(uc_struct* uc, std::uint64_t address, std::uint32_t size, void* self);
    static bool onInvalidMemory(uc_struct* uc, int type, std::uint64_t address, int size, std::int64_t value,
                                void* self);
    static std::uint32_t onIn(uc_struct* uc, std::uint32_t port, int size, void* self);
    static void onOut(uc_struct* uc, std::uint32_t port, int size, std::uint32_t value, void* self);

    struct Region {
        std::uint32_t base;
        std::uint32_t size;
        std::uint8_t* host;
    };
    void mapRegion(std::uint32_t address, std::uint8_t* host, std::uint32_t size, std::uint32_t perms);
    std::uint32_t reg(int id);
    void setReg(int id, std::uint32_t value);
    // Stops the emulation with a fault; it is thrown when the guest call returns.
    void fail(std::string what);
    std::string where(std::uint32_t address) const;

    const Emulator& emu_;  // the emulator library's entry points
    uc_struct* uc_ = nullptr;
    std::vector<std::uint8_t> own_;  // stack, stubs, return addresses
    std::vector<Region> regions_;
    std::vector<Stub> stubs_;
    std::vector<Frame> frames_;
    PortIn portIn_;
    PortOut portOut_;
    Symbolizer symbolizer_;
    std::uint64_t bound_ = 50'000'000;
    std::uint64_t instructions_ = 0;
    std::uint64_t portInstructions_ = 0;
    std::uint64_t uncharged_ = 0;  // instructions run since the last charge
    double nanosecondsEach_ = 0;
    double chargeRemainder_ = 0;  // the part of a nanosecond not yet charged
    Charge charge_;
    void chargeNow();
    bool startPortInstruction(bool bound, const char* what, std::uint32_t port);
    std::string pendingFault_;
    std::string poisoned_;
};

}  // namespace pcether::sim::guest
