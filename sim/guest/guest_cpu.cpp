/*
 * Runs 32-bit x86 routines on Unicorn and turns what goes wrong in them into GuestFault
 * exceptions. call() builds a stack frame, starts the emulator and, once it stops, checks how it
 * ended; meanwhile Unicorn calls the static hooks, which find their GuestCpu through the user
 * pointer. A hook reports trouble through fail(), which keeps the message in pendingFault_ and
 * stops the emulator, and call() throws it after emu_start returns. frames_ has one entry per
 * running guest call, so its size is the nesting depth. regions_ mirrors the emulator's mappings
 * so that host code can reach guest memory.
 */
#include "sim/guest/guest_cpu.h"

#include <dlfcn.h>
#include <unicorn/unicorn.h>

#include <cstring>

#include <fmt/format.h>

namespace pcether::sim::guest {

// The emulator is loaded on first use, so runs without a guest image do not pay
// for loading and relocating it.
struct Emulator {
// One list drives both the members and their binding, so a call added here is declared and looked
// up together.
#define PCETHER_EMULATOR_CALLS(X)                                                                           \
    X(open) X(close) X(strerror) X(hook_add) X(mem_map_ptr) X(mem_unmap) X(reg_read) X(reg_write) X(emu_start) \
    X(emu_stop) X(context_alloc) X(context_save) X(context_restore) X(context_free)
// decltype takes the signature from Unicorn's header without referring to the function itself, so
// nothing has to be linked.
#define PCETHER_EMULATOR_MEMBER(name) decltype(&uc_##name) name = nullptr;
    PCETHER_EMULATOR_CALLS(PCETHER_EMULATOR_MEMBER)
#undef PCETHER_EMULATOR_MEMBER

    Emulator() {
        const std::string library = fmt::format("libunicorn.so.{}", UC_API_MAJOR);
        void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) throw GuestFault(fmt::format("emulator: cannot load {}: {}", library, dlerror()));
// A missing symbol closes the library and fails the load. After a successful load the handle is
// left open, because the members point into the library.
#define PCETHER_EMULATOR_BIND(name)                                                                    \
    name = reinterpret_cast<decltype(name)>(dlsym(handle, "uc_" #name));                               \
    if (!name) {                                                                                       \
        dlclose(handle);                                                                               \
        throw GuestFault(fmt::format("emulator: {} has no uc_{}", library, #name));                   \
    }
        PCETHER_EMULATOR_CALLS(PCETHER_EMULATOR_BIND)
#undef PCETHER_EMULATOR_BIND
    }
#undef PCETHER_EMULATOR_CALLS
};

namespace {

// Loaded once per process and kept; after a failed load the next caller tries again.
const Emulator& emulator() {
    static const Emulator loaded;
    return loaded;
}

constexpr std::uint32_t PageSize = 0x1000;
constexpr std::uint8_t Int3 = 0xCC;

void check(uc_err err, const char* what) {
    if (err != UC_ERR_OK) throw GuestFault(fmt::format("emulator: {}: {}", what, emulator().strerror(err)));
}

}  // namespace

// Slot 0 lies just above the return address: arg(0) reads ESP+4, arg(2) reads ESP+12.
std::uint32_t StubCall::arg(unsigned index) const { return cpu_.read32(esp_ + 4 + 4 * index); }

GuestCpu::GuestCpu() : emu_(emulator()) {
    check(emu_.open(UC_ARCH_X86, UC_MODE_32, &uc_), "open");
    // One buffer holds stack, stub and return pages, in that order. The emulator keeps pointers
    // into it, so it must not be resized later. Filling it with int3 means that a jump into an
    // unused stub slot raises an interrupt, which onInterrupt() rejects.
    own_.assign(StackSize + StubSize + PageSize, Int3);
    mapRegion(StackBase, own_.data(), StackSize, UC_PROT_READ | UC_PROT_WRITE);
    mapRegion(StubBase, own_.data() + StackSize, StubSize, UC_PROT_READ | UC_PROT_EXEC);
    mapRegion(ReturnBase, own_.data() + StackSize + StubSize, PageSize, UC_PROT_READ | UC_PROT_EXEC);

    uc_hook hook;
    // A begin address above the end address (1, 0) makes Unicorn apply a hook everywhere. Each
    // hook is given this object's address, which therefore must not change.
    check(emu_.hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&GuestCpu::onInterrupt), this, 1, 0),
          "hook interrupts");
    check(emu_.hook_add(uc_, &hook, UC_HOOK_CODE, reinterpret_cast<void*>(&GuestCpu::onCode), this, 1, 0),
          "hook instructions");
    check(emu_.hook_add(uc_, &hook, UC_HOOK_MEM_INVALID, reinterpret_cast<void*>(&GuestCpu::onInvalidMemory), this, 1,
                      0),
          "hook invalid accesses");
    check(emu_.hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&GuestCpu::onIn), this, 1, 0, UC_X86_INS_IN),
          "hook IN");
    check(emu_.hook_add(uc_, &hook, UC_HOOK_INSN, reinterpret_cast<void*>(&GuestCpu::onOut), this, 1, 0,
                      UC_X86_INS_OUT),
          "hook OUT");
}

GuestCpu::~GuestCpu() {
    if (uc_) emu_.close(uc_);
}

void GuestCpu::mapRegion(std::uint32_t address, std::uint8_t* host, std::uint32_t size, std::uint32_t perms) {
    // The region is recorded only once the emulator has accepted it, so regions_ gets no entry for
    // a failed mapping.
    check(emu_.mem_map_ptr(uc_, address, size, perms, host), "map guest memory");
    regions_.push_back({address, size, host});
}

void GuestCpu::map(std::uint32_t address, void* host, std::uint32_t size, unsigned access) {
    mapRegion(address, static_cast<std::uint8_t*>(host), size,
              ((access & Read) ? UC_PROT_READ : 0) | ((access & Write) ? UC_PROT_WRITE : 0) |
                  ((access & Execute) ? UC_PROT_EXEC : 0));
}

void GuestCpu::unmap(std::uint32_t address, std::uint32_t size) {
    check(emu_.mem_unmap(uc_, address, size), "unmap guest memory");
    std::vector<Region> kept;
    // The ends are computed in 64 bits, since a range reaching the top of the address space would
    // wrap to 0 in 32.
    const std::uint64_t end = std::uint64_t(address) + size;
    for (const Region& r : regions_) {
        const std::uint64_t rEnd = std::uint64_t(r.base) + r.size;
        if (rEnd <= address || r.base >= end) {
            kept.push_back(r);
            continue;
        }
        // A region cut in the middle leaves two pieces. Taking 0x1000 bytes at 0x802000 from a
        // region of 0x5000 at 0x800000 keeps 0x2000 bytes at 0x800000 and 0x2000 at 0x803000, the
        // latter with its host pointer moved on by 0x3000.
        if (r.base < address) kept.push_back({r.base, address - r.base, r.host});
        if (rEnd > end) {
            kept.push_back({static_cast<std::uint32_t>(end), static_cast<std::uint32_t>(rEnd - end),
                            r.host + (end - r.base)});
        }
    }
    regions_ = std::move(kept);
}

std::uint8_t* GuestCpu::hostPointer(std::uint32_t address, std::uint32_t length) {
    for (const Region& r : regions_) {
        // The range must lie within a single region, as neighbouring regions need not be adjacent
        // in host memory. Access rights are not consulted: they bind the guest, not the host.
        if (address >= r.base && std::uint64_t(address) + length <= std::uint64_t(r.base) + r.size) {
            return r.host + (address - r.base);
        }
    }
    throw GuestFault(
        fmt::format("guest fault in {}: {} bytes at {} are not mapped", runningLabel(), length, where(address)));
}

std::uint32_t GuestCpu::read32(std::uint32_t address) {
    std::uint32_t v;
    std::memcpy(&v, hostPointer(address, 4), 4);
    return v;
}

void GuestCpu::write32(std::uint32_t address, std::uint32_t value) { std::memcpy(hostPointer(address, 4), &value, 4); }

std::uint32_t GuestCpu::addStub(std::string name, std::uint32_t argumentBytes, bool cdecl, StubHandler handler) {
    const std::uint32_t index = static_cast<std::uint32_t>(stubs_.size());
    // Slots are 8 bytes in 0x10000, so 8192 stubs fit.
    if ((index + 1) * StubSpacing > StubSize) throw GuestFault("emulator: too many stubs");
    std::uint8_t* code = own_.data() + StackSize + index * StubSpacing;
    code[0] = Int3;
    if (cdecl || argumentBytes == 0) {
        code[1] = 0xC3;  // ret
    } else {
        code[1] = 0xC2;  // ret imm16
        // The count is little-endian: 12 argument bytes give C2 0C 00.
        code[2] = static_cast<std::uint8_t>(argumentBytes);
        code[3] = static_cast<std::uint8_t>(argumentBytes >> 8);
    }
    stubs_.push_back({std::move(name), std::move(handler)});
    // onInterrupt() reverses this sum to find the stub, so stubs_ must keep its order and lose no
    // entries.
    return StubBase + index * StubSpacing;
}

std::uint32_t GuestCpu::reg(int id) {
    std::uint32_t v = 0;
    emu_.reg_read(uc_, id, &v);
    return v;
}

void GuestCpu::setReg(int id, std::uint32_t value) { emu_.reg_write(uc_, id, &value); }

const std::string& GuestCpu::runningLabel() const {
    static const std::string none = "(no guest call)";
    return frames_.empty() ? none : frames_.back().label;
}

std::string GuestCpu::where(std::uint32_t address) const {
    std::string s = fmt::format("0x{:08X}", address);
    if (symbolizer_) {
        std::string name = symbolizer_(address);
        if (!name.empty()) s += " (" + name + ")";
    }
    return s;
}

void GuestCpu::chargeNow() {
    const std::uint64_t count = uncharged_;
    // Cleared before the callback runs, so the same instructions cannot be charged twice, and
    // cleared even when no callback is set.
    uncharged_ = 0;
    if (!charge_ || count == 0) return;
    const double exact = static_cast<double>(count) * nanosecondsEach_ + chargeRemainder_;
    const auto whole = static_cast<std::uint64_t>(exact);
    // The fraction is carried over so that rounding does not add up: 3 instructions at 2.5 ns
    // charge 7 and keep 0.5, and the next 3 charge 8.
    chargeRemainder_ = exact - static_cast<double>(whole);
    if (whole) charge_(whole);
}

void GuestCpu::poison(const std::string& what) {
    // The first reason is kept and is not cleared, so call() refuses from then on. With no guest
    // call running there is nothing to stop.
    if (poisoned_.empty()) poisoned_ = what;
    if (!frames_.empty()) fail(what);
}

void GuestCpu::fail(std::string what) {
    // The first fault wins; later ones are usually consequences of it.
    if (pendingFault_.empty()) pendingFault_ = std::move(what);
    emu_.emu_stop(uc_);
}

std::uint32_t GuestCpu::call(std::uint32_t address, const std::vector<std::uint32_t>& args,
                             const std::string& label, bool cdecl) {
    if (!poisoned_.empty()) throw GuestFault(poisoned_);
    const int depth = static_cast<int>(frames_.size());
    if (depth >= MaxDepth) throw GuestFault(fmt::format("guest calls nested deeper than {} in {}", MaxDepth, label));
    // A nested call runs inside a stub's handler: the interrupted guest state
    // comes back when it returns.
    uc_context* saved = nullptr;
    if (depth > 0) {
        check(emu_.context_alloc(uc_, &saved), "save the guest state");
        emu_.context_save(uc_, saved);
    }
    // An outermost call starts with an empty stack; a nested one continues below the interrupted
    // routine's ESP, leaving its frame intact.
    std::uint32_t sp = depth == 0 ? StackBase + StackSize : reg(UC_X86_REG_ESP);
    // Pushed last to first, so args[0] ends up next to the return address, where the callee
    // expects it.
    for (auto it = args.rbegin(); it != args.rend(); ++it) {
        sp -= 4;
        write32(sp, *it);
    }
    // The ESP a correct return leaves. Two arguments at depth 0 put sp at 0xBFFF8; a stdcall
    // routine pops them and ends at 0xC0000, a cdecl one ends at 0xBFFF8.
    const std::uint32_t expected = cdecl ? sp : sp + 4 * static_cast<std::uint32_t>(args.size());
    // Each depth has its own address, so the EIP check below can tell this call's return from that
    // of an outer one. MaxDepth keeps them all within the one page.
    const std::uint32_t returnAddress = ReturnBase + static_cast<std::uint32_t>(depth);
    sp -= 4;
    write32(sp, returnAddress);
    setReg(UC_X86_REG_ESP, sp);

    frames_.push_back({label, 0});
    // Runs until EIP reaches returnAddress. The two zeros set no time or instruction limit;
    // onCode() enforces the limit through bound_.
    const uc_err err = emu_.emu_start(uc_, address, returnAddress, 0, 0);
    frames_.pop_back();
    // Charges what ran since the last stub or port instruction. After a fault the count is left in
    // uncharged_.
    if (pendingFault_.empty() && err == UC_ERR_OK) chargeNow();
    // These must be read before the restore below, which puts the interrupted routine's registers
    // back.
    const std::uint32_t eip = reg(UC_X86_REG_EIP);
    const std::uint32_t esp = reg(UC_X86_REG_ESP);
    const std::uint32_t eax = reg(UC_X86_REG_EAX);
    if (saved) {
        emu_.context_restore(uc_, saved);
        emu_.context_free(saved);
    }

    // Checked before err because a hook's message says more than the emulator's code, and a stop
    // asked for by fail() may well report no error. It is cleared before the throw so that the
    // enclosing call, or the next one, starts without it.
    if (!pendingFault_.empty()) {
        std::string what = std::move(pendingFault_);
        pendingFault_.clear();
        throw GuestFault(what);
    }
    if (err != UC_ERR_OK) {
        const char* kind = err == UC_ERR_INSN_INVALID ? "an instruction the emulator refuses" : emu_.strerror(err);
        throw GuestFault(fmt::format("guest fault in {}: {} at {}", label, kind, where(eip)));
    }
    if (eip != returnAddress) {
        throw GuestFault(fmt::format("guest fault in {}: stopped at {} without returning", label, where(eip)));
    }
    // Catches a routine, or a stub, that popped a different number of bytes than its caller
    // pushed.
    if (esp != expected) {
        throw GuestFault(fmt::format("guest fault in {}: returned with the stack unbalanced by {} bytes "
                                     "(ESP 0x{:08X}, expected 0x{:08X})",
                                     label, static_cast<std::int32_t>(esp - expected), esp, expected));
    }
    return eax;
}

void GuestCpu::onInterrupt(uc_struct* uc, std::uint32_t number, void* self) {
    auto& cpu = *static_cast<GuestCpu*>(self);
    const std::uint32_t eip = cpu.reg(UC_X86_REG_EIP);
    const std::uint32_t at = eip - 1;  // int3 is one byte
    const std::uint32_t index = (at - StubBase) / StubSpacing;
    // Only an int3 at the first byte of a registered slot is a system call. The lower bound is
    // tested too because the unsigned subtraction above wraps for addresses below StubBase.
    if (number != 3 || at < StubBase || (at - StubBase) % StubSpacing != 0 || index >= cpu.stubs_.size()) {
        cpu.fail(fmt::format("guest fault in {}: interrupt {} at {}", cpu.runningLabel(), number, cpu.where(at)));
        return;
    }
    Stub& stub = cpu.stubs_[index];
    // Nothing has been pushed since the guest's call instruction, so ESP still points at the
    // return address.
    const std::uint32_t caller = cpu.read32(cpu.reg(UC_X86_REG_ESP));
    if (!stub.handler) {
        cpu.fail(fmt::format("guest fault in {}: call to {}, which has no binding, from {}", cpu.runningLabel(),
                             stub.name, cpu.where(caller)));
        return;
    }
    try {
        // Time is brought up to date first, so the handler sees the clock as of this call.
        cpu.chargeNow();
        StubCall call(cpu, cpu.reg(UC_X86_REG_ESP));
        const std::uint32_t result = stub.handler(call);
        // When the hook returns, the guest goes on at the stub's ret with this result in EAX.
        cpu.setReg(UC_X86_REG_EAX, result);
    } catch (const std::exception& e) {
        // The exception stops here rather than unwinding through the emulator's C code. A nested
        // call's GuestFault takes this way too, and is thrown again by the enclosing call().
        cpu.fail(e.what());
    }
    // A fault in a guest call nested in the handler ends this one too.
    if (!cpu.poisoned_.empty()) cpu.fail(cpu.poisoned_);
    (void)uc;
}

void GuestCpu::onCode(uc_struct*, std::uint64_t address, std::uint32_t, void* self) {
    auto& cpu = *static_cast<GuestCpu*>(self);
    // Stub instructions are left out of the driver's totals but do count toward the frame's bound
    // below.
    if (address < StubBase || address >= StubBase + StubSize) {
        ++cpu.instructions_;
        ++cpu.uncharged_;
    }
    if (cpu.frames_.empty()) return;
    Frame& frame = cpu.frames_.back();
    // Each guest call has its own count, so a nested call does not use up its caller's allowance.
    // With a bound of 3, the fourth instruction stops the guest.
    if (++frame.executed > cpu.bound_) {
        cpu.fail(fmt::format("guest fault in {}: did not return within {} instructions (at {})", frame.label,
                             cpu.bound_, cpu.where(static_cast<std::uint32_t>(address))));
    }
}

bool GuestCpu::onInvalidMemory(uc_struct*, int type, std::uint64_t address, int size, std::int64_t, void* self) {
    auto& cpu = *static_cast<GuestCpu*>(self);
    const char* kind = "access to";
    switch (type) {
        case UC_MEM_READ_UNMAPPED: kind = "read of"; break;
        case UC_MEM_WRITE_UNMAPPED: kind = "write to"; break;
        case UC_MEM_FETCH_UNMAPPED: kind = "instruction fetch from"; break;
        case UC_MEM_WRITE_PROT: kind = "write to read-only"; break;
        case UC_MEM_FETCH_PROT: kind = "instruction fetch from non-executable"; break;
        default: break;
    }
    const std::uint32_t eip = cpu.reg(UC_X86_REG_EIP);
    // For a failed fetch the faulting address is itself the place of execution, so naming the
    // instruction would add nothing.
    std::string at = type == UC_MEM_FETCH_UNMAPPED || type == UC_MEM_FETCH_PROT
                         ? std::string()
                         : fmt::format(" by the instruction at {}", cpu.where(eip));
    cpu.fail(fmt::format("guest fault in {}: invalid {} {} bytes at {}{}", cpu.runningLabel(), kind, size,
                         cpu.where(static_cast<std::uint32_t>(address)), at));
    // False tells Unicorn that the access was not repaired, so it ends the run instead of
    // retrying.
    return false;
}

bool GuestCpu::startPortInstruction(bool bound, const char* what, std::uint32_t port) {
    // Its time is bus time: the instructions before it are charged, not it.
    ++portInstructions_;
    // onCode() has already counted this instruction, so it is taken out again before charging.
    --uncharged_;
    chargeNow();
    if (!bound) fail(fmt::format("guest fault in {}: {} port 0x{:X} with no port bus", runningLabel(), what, port));
    return bound;
}

std::uint32_t GuestCpu::onIn(uc_struct*, std::uint32_t port, int size, void* self) {
    auto& cpu = *static_cast<GuestCpu*>(self);
    // The value returned without a handler hardly matters, since the guest has been told to stop.
    if (!cpu.startPortInstruction(static_cast<bool>(cpu.portIn_), "IN from", port)) return 0xFFFFFFFFu;
    return cpu.portIn_(static_cast<std::uint16_t>(port), size);
}

void GuestCpu::onOut(uc_struct*, std::uint32_t port, int size, std::uint32_t value, void* self) {
    auto& cpu = *static_cast<GuestCpu*>(self);
    if (!cpu.startPortInstruction(static_cast<bool>(cpu.portOut_), "OUT to", port)) return;
    cpu.portOut_(static_cast<std::uint16_t>(port), size, value);
}

}  // namespace pcether::sim::guest
