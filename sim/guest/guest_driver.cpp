/*
 * Runs a 32-bit driver image on a simulated processor and carries calls both ways between it and
 * the host's NDIS wrapper. The wrapper calls the static functions of GuestTrampolines, which copy
 * arguments into guest memory, run the guest routine through cpu_ and copy results back. The
 * driver's own calls to NDIS and the HAL go the other way, through the lambdas that bindings()
 * builds. Maps in GuestDriver pair guest addresses with host objects, so neither side has to
 * follow the other's pointers. A handler can be called only after NdisMRegisterMiniport has filled
 * table_.
 */
#include "sim/guest/guest_driver.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace pcether::sim::guest {

namespace {

constexpr std::uint32_t PageSize = 0x1000;

// 32-bit layouts, as the image was built (driver/platform/ndis.h checks them
// on the 32-bit target).
namespace Packet32 {
// Offset 16 is not named here; packetToGuest clears all 64 bytes first, so whatever these offsets
// do not cover reads as zero in the guest.
constexpr std::uint32_t PhysicalCount = 0, TotalLength = 4, Head = 8, Tail = 12, Count = 20, Flags = 24,
                        ValidCounts = 28, Size = 64;
}
namespace Buffer32 {
constexpr std::uint32_t Next = 0, VirtualAddress = 4, Length = 8, Size = 12;
}
namespace Block32 {
// Only these two fields of the miniport block are filled for the guest; guestBlock leaves the rest
// of the 20 bytes zero.
constexpr std::uint32_t Signature = 0, EthDB = 16, Size = 20;
}
// Offsets of the handlers in the 60-byte table.
namespace Table32 {
constexpr unsigned DisableInterrupt = 12, EnableInterrupt = 16, Halt = 20, HandleInterrupt = 24, Initialize = 28,
                   Isr = 32, QueryInformation = 36, Reset = 44, Send = 48, SetInformation = 52, TransferData = 56;
}

// The handlers given to the wrapper are plain function pointers with no room for an object, so the
// trampolines find their driver here. That is why only one GuestDriver can exist at a time.
GuestDriver* current = nullptr;

// Keeps the low 32 bits only. It is the exact inverse of hostValue, so a guest value survives a
// trip through the wrapper as a pointer; a host address above 4 GB does not, and needs token()
// instead.
std::uint32_t guestValue(const void* p) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(p)); }
// Widens a guest value into a pointer without translating it. The result serves as an opaque value
// for the wrapper to hand back, not as an address of guest memory; for that, use cpu_.hostPointer.
void* hostValue(std::uint32_t v) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(v)); }

// Returns zeroed, page-aligned memory that the caller must release with std::free, as the
// constructor's smart pointers do. std::aligned_alloc expects the size to be a multiple of the
// alignment, so size should be a multiple of 0x1000.
std::uint8_t* alignedPages(std::uint32_t size) {
    auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(PageSize, size));
    if (!p) throw GuestFault("no memory for the guest");
    std::memset(p, 0, size);
    return p;
}

}  // namespace

// First fit over the free ranges, kept by address. Sizes are rounded up to a multiple of 8 and are
// never zero: 20 bytes take 24, and a request for 0 takes 8, so each live block has its own
// address. Running out throws GuestFault instead of returning 0.
std::uint32_t GuestDriver::Arena::allocate(std::uint32_t length) {
    const std::uint32_t size = (std::max<std::uint32_t>(length, 1) + 7) & ~7u;
    for (auto it = free_.begin(); it != free_.end(); ++it) {
        if (it->second < size) continue;
        const std::uint32_t at = it->first;
        const std::uint32_t left = it->second - size;
        // The range is removed whole and its tail put back under a new key, because the key is the
        // start address. Taking 24 bytes from a 64-byte range at 0x1000 leaves 40 bytes at 0x1018.
        free_.erase(it);
        if (left) free_[at + size] = left;
        used_[at] = size;
        return at;
    }
    throw GuestFault(fmt::format("guest memory at 0x{:08X} is exhausted ({} bytes asked)", base_, length));
}

// Returns a block and joins it with free neighbours, so that no two free ranges touch and large
// requests can still be met. An address that is not in use is ignored, which makes a second
// release harmless to the maps.
void GuestDriver::Arena::release(std::uint32_t address) {
    auto it = used_.find(address);
    if (it == used_.end()) return;
    std::uint32_t at = it->first, size = it->second;
    used_.erase(it);
    // The range after the block is absorbed first, so that the merge with the range before it then
    // carries the combined size. With free ranges at 0x1000 (16 bytes) and 0x1018 (8 bytes),
    // releasing 8 bytes at 0x1010 leaves one range of 32 bytes at 0x1000.
    auto next = free_.find(at + size);
    if (next != free_.end()) {
        size += next->second;
        free_.erase(next);
    }
    auto prev = free_.lower_bound(at);
    if (prev != free_.begin()) {
        --prev;
        if (prev->first + prev->second == at) {
            prev->second += size;
            return;
        }
    }
    free_[at] = size;
    (void)size_;
}

// The wrapper calls these as it calls the host build's handlers; each is a
// guest call of the routine the image registered.
struct GuestTrampolines {
    static GuestDriver& g() { return *current; }
    // Contexts are guest addresses that NdisMSetAttributes passed to the wrapper through
    // hostValue, so cutting them back to 32 bits gives the driver's own value.
    static std::uint32_t ctx(NDIS_HANDLE h) { return guestValue(h); }

    // The wrapper may be inside C code that a C++ exception must not cross
    // (a protocol's stack): a fault poisons the processor, the handler
    // returns `fallback`, and the run stops where it checks.
    template <typename F>
    static auto guarded(decltype(std::declval<F>()()) fallback, F&& f) -> decltype(f()) {
        try {
            return f();
        } catch (const GuestFault& e) {
            g().cpu_.poison(e.what());
            return fallback;
        }
    }
    // The same barrier for handlers without a return value: the fault is recorded in the processor
    // and the caller carries on.
    template <typename F>
    static void guardedVoid(F&& f) {
        try {
            f();
        } catch (const GuestFault& e) {
            g().cpu_.poison(e.what());
        }
    }

    // Stands in for the image's entry point. The driver object crosses as a token, while the
    // registry path is rebuilt in guest memory, where the driver can read its text.
    static NDIS_STATUS NDIS_API driverEntry(PDRIVER_OBJECT driverObject, PNDIS_STRING registryPath) {
        return guarded(NDIS_STATUS_FAILURE, [&] {
            GuestDriver& d = g();
            d.driverObject_ = d.token(driverObject);
            // The registry path as a counted string of the guest's.
            const std::uint32_t text = d.copyIn(registryPath->Buffer, registryPath->MaximumLength);
            // The 32-bit counted string is laid out by hand because the host's pointer may be
            // wider: Length in bytes 0 to 1, MaximumLength in 2 to 3 and the guest address of the
            // text in 4 to 7.
            std::uint8_t path[8];
            std::memcpy(path, &registryPath->Length, 2);
            std::memcpy(path + 2, &registryPath->MaximumLength, 2);
            std::memcpy(path + 4, &text, 4);
            d.registryPath_ = d.copyIn(path, 8);
            // Lets untoken() turn the guest string back into the host's own when the driver passes
            // it on, for example to NdisInitializeWrapper. Only this direction is recorded, as the
            // address is a real guest structure and not a token.
            d.untokens_[d.registryPath_] = registryPath;
            const std::uint32_t status =
                d.cpu_.call(d.image_->entry(), {d.driverObject_, d.registryPath_}, "DriverEntry");
            // Done only once DriverEntry has returned; if the call throws, this step is skipped.
            d.image_->discardInit();
            return static_cast<NDIS_STATUS>(status);
        });
    }
    static VOID NDIS_API disableInterrupt(NDIS_HANDLE c) {
        guardedVoid([&] { g().callHandler(Table32::DisableInterrupt, {ctx(c)}, "DisableInterrupt"); });
    }
    static VOID NDIS_API enableInterrupt(NDIS_HANDLE c) {
        guardedVoid([&] { g().callHandler(Table32::EnableInterrupt, {ctx(c)}, "EnableInterrupt"); });
    }
    static VOID NDIS_API halt(NDIS_HANDLE c) {
        guardedVoid([&] { g().callHandler(Table32::Halt, {ctx(c)}, "Halt"); });
    }
    static VOID NDIS_API handleInterrupt(NDIS_HANDLE c) {
        guardedVoid([&] { g().callHandler(Table32::HandleInterrupt, {ctx(c)}, "HandleInterrupt"); });
    }
    static NDIS_STATUS NDIS_API initialize(PNDIS_STATUS openError, PUINT selected, PNDIS_MEDIUM media, UINT count,
                                           NDIS_HANDLE handle, NDIS_HANDLE configuration) {
        return guarded(NDIS_STATUS_FAILURE, [&] {
            GuestDriver& d = g();
            // One guest block holds every in and out value: the open error at offset 0, the
            // selected index at 4 and the media list from 8. With three media that is 20 bytes,
            // which the arena rounds to 24.
            const std::uint32_t outs = d.system_.allocate(8 + 4 * count);
            d.cpu_.write32(outs, static_cast<std::uint32_t>(*openError));
            d.cpu_.write32(outs + 4, *selected);
            for (UINT i = 0; i < count; ++i) d.cpu_.write32(outs + 8 + 4 * i, media[i]);
            // guestBlock gives the driver a readable miniport block rather than a token, since it
            // reads fields such as the filter database from it. The configuration handle is opaque
            // and crosses as a token.
            const std::uint32_t status = d.callHandler(
                Table32::Initialize,
                {outs, outs + 4, media ? outs + 8 : 0, count, d.guestBlock(handle), d.token(configuration)},
                "Initialize");
            *openError = static_cast<NDIS_STATUS>(d.cpu_.read32(outs));
            *selected = d.cpu_.read32(outs + 4);
            d.system_.release(outs);
            return static_cast<NDIS_STATUS>(status);
        });
    }
    // Both flags are single bytes, so they share a two-byte guest block, at outs and outs + 1.
    // They are loaded with the caller's values first, so a flag the driver leaves alone comes back
    // unchanged.
    static VOID NDIS_API isr(PBOOLEAN recognized, PBOOLEAN queue, NDIS_HANDLE c) {
        guardedVoid([&] {
            GuestDriver& d = g();
            const std::uint32_t outs = d.system_.allocate(2);
            std::uint8_t* out = d.cpu_.hostPointer(outs, 2);
            out[0] = *recognized;
            out[1] = *queue;
            d.callHandler(Table32::Isr, {outs, outs + 1, ctx(c)}, "ISR");
            // The host pointer is looked up again after the guest has run instead of being kept
            // across the call.
            out = d.cpu_.hostPointer(outs, 2);
            *recognized = out[0];
            *queue = out[1];
            d.system_.release(outs);
        });
    }
    // Shared body of query and set. The guest block holds the done count at 0, the needed count at
    // 4 and the buffer from 8. The buffer is copied in before the call and out after it, so one
    // path serves both directions. Pointers that are null on the host are passed as 0, so the
    // driver sees the same arguments as missing.
    static NDIS_STATUS request(unsigned offset, const char* label, NDIS_HANDLE c, NDIS_OID oid, PVOID buffer,
                               ULONG length, PULONG done, PULONG needed) {
        return guarded(NDIS_STATUS_FAILURE, [&] {
            GuestDriver& d = g();
            const std::uint32_t outs = d.system_.allocate(8 + length);
            d.cpu_.write32(outs, done ? *done : 0);
            d.cpu_.write32(outs + 4, needed ? *needed : 0);
            if (buffer && length) std::memcpy(d.cpu_.hostPointer(outs + 8, length), buffer, length);
            const std::uint32_t status = d.callHandler(
                offset, {ctx(c), oid, buffer ? outs + 8 : 0, length, done ? outs : 0, needed ? outs + 4 : 0}, label);
            if (buffer && length) std::memcpy(buffer, d.cpu_.hostPointer(outs + 8, length), length);
            if (done) *done = d.cpu_.read32(outs);
            if (needed) *needed = d.cpu_.read32(outs + 4);
            d.system_.release(outs);
            return static_cast<NDIS_STATUS>(status);
        });
    }
    static NDIS_STATUS NDIS_API query(NDIS_HANDLE c, NDIS_OID oid, PVOID buffer, ULONG length, PULONG written,
                                      PULONG needed) {
        return request(Table32::QueryInformation, "QueryInformation", c, oid, buffer, length, written, needed);
    }
    static NDIS_STATUS NDIS_API set(NDIS_HANDLE c, NDIS_OID oid, PVOID buffer, ULONG length, PULONG read,
                                    PULONG needed) {
        return request(Table32::SetInformation, "SetInformation", c, oid, buffer, length, read, needed);
    }
    static NDIS_STATUS NDIS_API reset(PBOOLEAN addressingReset, NDIS_HANDLE c) {
        return guarded(NDIS_STATUS_FAILURE, [&] {
            GuestDriver& d = g();
            const std::uint32_t out = d.system_.allocate(1);
            *d.cpu_.hostPointer(out, 1) = *addressingReset;
            const std::uint32_t status = d.callHandler(Table32::Reset, {out, ctx(c)}, "Reset");
            *addressingReset = *d.cpu_.hostPointer(out, 1);
            d.system_.release(out);
            return static_cast<NDIS_STATUS>(status);
        });
    }
    // The driver works on a guest copy of the packet. If it returns pending, the copy stays in
    // packets_ until the driver calls NdisMSendComplete, whose binding releases it; after any
    // other status it is released here.
    static NDIS_STATUS NDIS_API send(NDIS_HANDLE c, PNDIS_PACKET packet, UINT flags) {
        return guarded(NDIS_STATUS_FAILURE, [&] {
            GuestDriver& d = g();
            const std::uint32_t copy = d.packetToGuest(packet, true);
            NDIS_STATUS status = NDIS_STATUS_FAILURE;
            try {
                status = static_cast<NDIS_STATUS>(d.callHandler(Table32::Send, {ctx(c), copy, flags}, "Send"));
            } catch (const GuestFault&) {
                // A faulted send will not be completed, so the copy is freed before the fault goes
                // on to guarded, which poisons the processor and returns failure.
                d.releasePacket(copy);
                throw;
            }
            // Anything but pending is completed by the wrapper: the driver holds nothing.
            if (status != NDIS_STATUS_PENDING) d.releasePacket(copy);
            return status;
        });
    }
    // Here data flows from driver to host: the guest buffers start zeroed, the driver fills them,
    // and packetDataToHost copies them into the caller's packet. The copy back happens whatever
    // status the handler returned, and the guest copy never outlives this call.
    static NDIS_STATUS NDIS_API transferData(PNDIS_PACKET packet, PUINT transferred, NDIS_HANDLE c,
                                             NDIS_HANDLE receiveContext, UINT offset, UINT count) {
        return guarded(NDIS_STATUS_FAILURE, [&] {
            GuestDriver& d = g();
            const std::uint32_t copy = d.packetToGuest(packet, false);
            const std::uint32_t out = d.system_.allocate(4);
            d.cpu_.write32(out, transferred ? *transferred : 0);
            std::uint32_t status = static_cast<std::uint32_t>(NDIS_STATUS_FAILURE);
            try {
                status = d.callHandler(Table32::TransferData,
                                       {copy, transferred ? out : 0, ctx(c), ctx(receiveContext), offset, count},
                                       "TransferData");
                d.packetDataToHost(copy);
                if (transferred) *transferred = d.cpu_.read32(out);
            } catch (const GuestFault&) {
                d.system_.release(out);
                d.releasePacket(copy);
                throw;
            }
            d.system_.release(out);
            d.releasePacket(copy);
            return static_cast<NDIS_STATUS>(status);
        });
    }
    // The wrapper passes only a context, so the guest routine's address comes from the top of
    // synchronizeRoutines_, pushed by the NdisMSynchronizeWithInterrupt binding. Calling this with
    // an empty stack is not allowed.
    static BOOLEAN NDIS_API synchronize(PVOID context) {
        return guarded(BOOLEAN{FALSE}, [&] {
            GuestDriver& d = g();
            return static_cast<BOOLEAN>(
                d.cpu_.call(d.synchronizeRoutines_.back(), {ctx(context)}, "synchronize routine"));
        });
    }
};

// Sets up memory, port access and the image, in that order, so that the image is loaded into a
// processor that already has its memory mapped. Either the whole object is built or the
// constructor throws.
GuestDriver::GuestDriver(Wrapper& wrapper, const std::string& imagePath)
    : wrapper_(wrapper),
      systemMemory_(alignedPages(SystemSize), std::free),
      heapMemory_(alignedPages(HeapSize), std::free),
      system_(SystemBase, SystemSize),
      heap_(HeapBase, HeapSize) {
    // A throw here does not run the destructor, so the driver already registered in current stays
    // in place.
    if (current) throw GuestFault("one guest driver at a time");
    cpu_.map(SystemBase, systemMemory_.get(), SystemSize, GuestCpu::Read | GuestCpu::Write);
    cpu_.map(HeapBase, heapMemory_.get(), HeapSize, GuestCpu::Read | GuestCpu::Write);
    cpu_.setInstructionBound(500'000'000);
    Machine& machine = wrapper_.machine();
    // The platform's port instructions are byte-wide; wider ones it has none of.
    cpu_.onPortIn([this, &machine](std::uint16_t port, int size) -> std::uint32_t {
        if (size == 1) return machine.inByte(port, AccessPath::Processor);
        cpu_.poison(fmt::format("guest fault in {}: a {}-byte IN from port 0x{:X}", cpu_.runningLabel(), size, port));
        return 0xFFFFFFFFu;
    });
    cpu_.onPortOut([this, &machine](std::uint16_t port, int size, std::uint32_t value) {
        if (size == 1) machine.outByte(port, static_cast<std::uint8_t>(value), AccessPath::Processor);
        else cpu_.poison(fmt::format("guest fault in {}: a {}-byte OUT to port 0x{:X}", cpu_.runningLabel(), size, port));
    });
    image_ = std::make_unique<DriverImage>(cpu_, imagePath, bindings());
    // Set last, so that a failure to load the image leaves current null and another driver can
    // still be made.
    current = this;
}

GuestDriver::~GuestDriver() {
    // The image goes first, while the processor and the guest memory that were given to it still
    // exist; the members are destroyed only after this body.
    image_.reset();
    current = nullptr;
}

// Makes guest instructions take machine time. A clock lasts 1000 / megahertz nanoseconds, so 4
// clocks per instruction at 25 MHz charge 160 ns for each. megahertz must not be zero.
void GuestDriver::chargeProcessor(double megahertz, double clocksPerInstruction) {
    Machine& machine = wrapper_.machine();
    cpu_.chargeInstructions(clocksPerInstruction * 1000.0 / megahertz,
                            [&machine](std::uint64_t ns) { machine.advance(static_cast<Nanoseconds>(ns)); });
}

// The host is given the trampoline, not the image's entry address, which has meaning only inside
// the simulated processor.
DriverEntryRoutine GuestDriver::entryRoutine() const { return &GuestTrampolines::driverEntry; }

// Reads the current 32-bit value of a variable that the image knows by name, taken as signed.
std::int32_t GuestDriver::readLong(std::string_view variable) {
    return static_cast<std::int32_t>(cpu_.read32(image_->address(variable)));
}

// Returns a copy, so later guest writes do not show in it.
std::vector<std::uint8_t> GuestDriver::readBytes(std::string_view variable, std::uint32_t length) {
    const std::uint8_t* p = cpu_.hostPointer(image_->address(variable), length);
    return {p, p + length};
}

// Reads one field of the driver's adapter structure; context is the guest address the wrapper
// holds, and layoutOf gives the field's offset and width.
std::uint32_t GuestDriver::readAdapter(const void* context, AdapterField field) {
    const FieldLayout at = layoutOf(field);
    const std::uint8_t* p = cpu_.hostPointer(guestValue(context) + at.offset, at.width);
    std::uint32_t value = 0;
    // Builds the value from the highest byte down, since the guest is little-endian: bytes 34 12
    // give 0x1234. Fields narrower than four bytes are zero-extended.
    for (std::uint32_t i = at.width; i-- > 0;) value = value << 8 | p[i];
    return value;
}

// The offset is in bytes and table_ holds 32-bit words, so Send at 48 is table_[12]. A zero entry
// means the driver left the handler out, and calling it is a fault rather than a jump to address
// 0.
std::uint32_t GuestDriver::callHandler(unsigned offset, std::vector<std::uint32_t> args, const char* label) {
    const std::uint32_t address = table_[offset / 4];
    if (!address) throw GuestFault(fmt::format("the wrapper called {}, which the driver did not register", label));
    return cpu_.call(address, args, label);
}

std::uint32_t GuestDriver::token(const void* host) {
    if (!host) return 0;
    auto it = tokens_.find(host);
    if (it != tokens_.end()) return it->second;
    const std::uint32_t t = system_.allocate(8);
    tokens_[host] = t;
    untokens_[t] = const_cast<void*>(host);
    return t;
}

// A value that is not a known token is passed on unchanged as a pointer, so that the wrapper
// receives exactly what the driver gave, bad handles and null included.
void* GuestDriver::untoken(std::uint32_t guest) {
    auto it = untokens_.find(guest);
    return it != untokens_.end() ? it->second : hostValue(guest);
}

// Builds the guest's view of a miniport block once and returns the same address from then on. The
// fields are copied only that first time, so the host block must have its signature and filter
// database set before the first call.
std::uint32_t GuestDriver::guestBlock(NDIS_HANDLE hostHandle) {
    auto it = blocks_.find(hostHandle);
    if (it != blocks_.end()) return it->second;
    const auto* head = static_cast<const NDIS_MINIPORT_BLOCK*>(hostHandle);
    const std::uint32_t block = system_.allocate(Block32::Size);
    std::memset(cpu_.hostPointer(block, Block32::Size), 0, Block32::Size);
    cpu_.write32(block + Block32::Signature, head->Signature);
    if (head->EthDB) {
        // The filter database is represented by an address alone. The receive bindings look it up
        // in filters_ to find the host's object, and fault on any other value.
        const std::uint32_t filter = system_.allocate(8);
        filters_[filter] = head->EthDB;
        cpu_.write32(block + Block32::EthDB, filter);
    }
    blocks_[hostHandle] = block;
    hostBlocks_[block] = hostHandle;
    return block;
}

// Inverse of guestBlock. An unknown handle goes through as the raw value, as in untoken.
NDIS_HANDLE GuestDriver::hostBlock(std::uint32_t guestHandle) {
    auto it = hostBlocks_.find(guestHandle);
    return it != hostBlocks_.end() ? it->second : hostValue(guestHandle);
}

// Copies host bytes into a new guest block that the caller must release. With length 0 it still
// returns a distinct, non-zero address and does not read data.
std::uint32_t GuestDriver::copyIn(const void* data, std::uint32_t length) {
    const std::uint32_t at = system_.allocate(length);
    if (length) std::memcpy(cpu_.hostPointer(at, length), data, length);
    return at;
}

// The host's interrupt object may differ in size from the guest's, so each guest address gets a
// host shadow, made on first use. Registering, deregistering and synchronizing with the same guest
// address all reach the same shadow, and its address stays fixed however the map changes.
PNDIS_MINIPORT_INTERRUPT GuestDriver::interruptOf(std::uint32_t guest) {
    std::unique_ptr<NDIS_MINIPORT_INTERRUPT>& shadow = interrupts_[guest];
    if (!shadow) shadow = std::make_unique<NDIS_MINIPORT_INTERRUPT>();
    return shadow.get();
}

// Copies a packet and its whole buffer chain into guest memory in the 32-bit layout and records it
// in packets_. Without copyData the guest buffers are zeroed instead. Every guest block made here
// goes into pieces, so releasePacket can free them: a packet with two buffers has five, the packet
// plus data and descriptor for each.
std::uint32_t GuestDriver::packetToGuest(PNDIS_PACKET packet, bool copyData) {
    GuestPacket record;
    record.host = packet;
    const std::uint32_t p = system_.allocate(Packet32::Size);
    record.pieces.push_back(p);
    std::memset(cpu_.hostPointer(p, Packet32::Size), 0, Packet32::Size);
    const NDIS_PACKET_PRIVATE& h = packet->Private;
    cpu_.write32(p + Packet32::PhysicalCount, h.PhysicalCount);
    cpu_.write32(p + Packet32::TotalLength, h.TotalLength);
    cpu_.write32(p + Packet32::Count, h.Count);
    cpu_.write32(p + Packet32::Flags, h.Flags);
    *cpu_.hostPointer(p + Packet32::ValidCounts, 1) = h.ValidCounts;
    std::uint32_t previous = 0;
    for (PNDIS_BUFFER b = h.Head; b != nullptr; b = b->Next) {
        const std::uint32_t data = system_.allocate(b->Length);
        // An empty buffer still has an 8-byte block behind it, so asking for one byte keeps the
        // lookup valid for length 0.
        std::uint8_t* guestData = cpu_.hostPointer(data, std::max<UINT>(b->Length, 1));
        if (copyData && b->Length) std::memcpy(guestData, b->VirtualAddress, b->Length);
        else std::memset(guestData, 0, b->Length);
        const std::uint32_t buffer = system_.allocate(Buffer32::Size);
        cpu_.write32(buffer + Buffer32::Next, 0);
        cpu_.write32(buffer + Buffer32::VirtualAddress, data);
        cpu_.write32(buffer + Buffer32::Length, b->Length);
        // Links the chain as it grows: the first descriptor is stored in the packet's Head, each
        // later one in the Next of the one before. previous being 0 marks the first, which works
        // because the arena hands out addresses above SystemBase or at it, with the packet itself
        // allocated earlier.
        cpu_.write32(previous ? previous + Buffer32::Next : p + Packet32::Head, buffer);
        if (b == h.Tail) cpu_.write32(p + Packet32::Tail, buffer);
        previous = buffer;
        record.pieces.push_back(data);
        record.pieces.push_back(buffer);
        // Pairs the guest data with its host buffer, so the data can be copied back without
        // walking the guest's chain.
        record.buffers.push_back({data, b});
    }
    packets_[p] = std::move(record);
    return p;
}

// Copies data and counts from the guest packet to the host's. Each length is taken from the host
// buffer, not from the guest descriptor, so the driver cannot make the copy run past the host's
// memory by changing it. The packet must still be in packets_, or at() throws.
void GuestDriver::packetDataToHost(std::uint32_t guestPacket) {
    const GuestPacket& record = packets_.at(guestPacket);
    for (const auto& [data, b] : record.buffers) {
        if (b->Length) std::memcpy(b->VirtualAddress, cpu_.hostPointer(data, b->Length), b->Length);
    }
    NDIS_PACKET_PRIVATE& h = record.host->Private;
    h.PhysicalCount = cpu_.read32(guestPacket + Packet32::PhysicalCount);
    h.TotalLength = cpu_.read32(guestPacket + Packet32::TotalLength);
    h.Count = cpu_.read32(guestPacket + Packet32::Count);
    h.ValidCounts = *cpu_.hostPointer(guestPacket + Packet32::ValidCounts, 1);
}

// Frees the packet, its descriptors and its data together. An address that is not recorded is
// ignored, so a packet already released by its completion can be released again.
void GuestDriver::releasePacket(std::uint32_t guestPacket) {
    auto it = packets_.find(guestPacket);
    if (it == packets_.end()) return;
    for (std::uint32_t piece : it->second.pieces) system_.release(piece);
    packets_.erase(it);
}

// Builds the table of routines the image can call, by name. Each lambda reads its arguments from
// the guest's call, translates handles and pointers, calls the host routine and writes the results
// back. The returned value becomes the guest's result, so routines without one return 0. Most
// capture this, which ties the table to the driver's lifetime.
DriverImage::Bindings GuestDriver::bindings() {
    DriverImage::Bindings b;
    GuestCpu& cpu = cpu_;
    // Keeps a guest null as a host null, and asks for at least one byte so that a zero length
    // still gives a usable pointer.
    auto ptr = [&cpu](std::uint32_t guest, std::uint32_t length) -> std::uint8_t* {
        return guest ? cpu.hostPointer(guest, std::max<std::uint32_t>(length, 1)) : nullptr;
    };
    auto status = [&cpu](std::uint32_t at, NDIS_STATUS s) {
        if (at) cpu.write32(at, static_cast<std::uint32_t>(s));
    };

    // The wrapper handle exists only on the host, so the guest gets a token for it, which
    // NdisMRegisterMiniport turns back.
    b["NdisInitializeWrapper"] = [this](StubCall& c) {
        NDIS_HANDLE handle = nullptr;
        NdisInitializeWrapper(c.arg(0) ? &handle : nullptr, untoken(c.arg(1)), untoken(c.arg(2)), hostValue(c.arg(3)));
        if (c.arg(0)) cpu_.write32(c.arg(0), token(handle));
        return 0u;
    };
    b["NdisMRegisterMiniport"] = [this](StubCall& c) {
        const std::uint32_t length = c.arg(2);
        // Clearing first means that a table shorter than 60 bytes leaves its missing handlers at
        // zero, that is, not registered. A longer one is cut at 60, while the length passed to the
        // wrapper stays the driver's own.
        std::memset(table_, 0, sizeof table_);
        if (c.arg(1)) std::memcpy(table_, cpu_.hostPointer(c.arg(1), std::min<std::uint32_t>(length, 60)),
                                  std::min<std::uint32_t>(length, 60));
        hostTable_ = {};
        // The two version bytes lie first in the table, so they are the low bytes of word 0: 03 00
        // reads as major 3, minor 0.
        hostTable_.MajorNdisVersion = static_cast<UCHAR>(table_[0]);
        hostTable_.MinorNdisVersion = static_cast<UCHAR>(table_[0] >> 8);
        // The wrapper sees a trampoline only where the image registered a handler. Missing ones
        // stay null, so the wrapper can tell them apart as it would for a host build.
        auto pick = [this](unsigned offset, auto trampoline) { return table_[offset / 4] ? trampoline : nullptr; };
        hostTable_.DisableInterruptHandler = pick(Table32::DisableInterrupt, &GuestTrampolines::disableInterrupt);
        hostTable_.EnableInterruptHandler = pick(Table32::EnableInterrupt, &GuestTrampolines::enableInterrupt);
        hostTable_.HaltHandler = pick(Table32::Halt, &GuestTrampolines::halt);
        hostTable_.HandleInterruptHandler = pick(Table32::HandleInterrupt, &GuestTrampolines::handleInterrupt);
        hostTable_.InitializeHandler = pick(Table32::Initialize, &GuestTrampolines::initialize);
        hostTable_.ISRHandler = pick(Table32::Isr, &GuestTrampolines::isr);
        hostTable_.QueryInformationHandler = pick(Table32::QueryInformation, &GuestTrampolines::query);
        hostTable_.ResetHandler = pick(Table32::Reset, &GuestTrampolines::reset);
        hostTable_.SendHandler = pick(Table32::Send, &GuestTrampolines::send);
        hostTable_.SetInformationHandler = pick(Table32::SetInformation, &GuestTrampolines::set);
        hostTable_.TransferDataHandler = pick(Table32::TransferData, &GuestTrampolines::transferData);
        // Handlers the image has that this binding has no trampoline for.
        if (table_[2] || table_[10]) {
            throw GuestFault("the driver registered a CheckForHang or Reconfigure handler, which this binding cannot call");
        }
        const NDIS_STATUS s = NdisMRegisterMiniport(untoken(c.arg(0)), c.arg(1) ? &hostTable_ : nullptr, length);
        if (s == NDIS_STATUS_SUCCESS && onRegistered) onRegistered();
        return static_cast<std::uint32_t>(s);
    };
    // Makes two blocks: the wrapper's own allocation, which it can keep track of, and one in the
    // guest heap, which the driver uses. allocations_ ties them together for NdisFreeMemory.
    b["NdisAllocateMemory"] = [this](StubCall& c) {
        PVOID host = c.arg(0) ? hostValue(cpu_.read32(c.arg(0))) : nullptr;
        NDIS_PHYSICAL_ADDRESS highest;
        // The 64-bit physical address is passed by value and takes two argument slots, low half
        // first.
        highest.LowPart = c.arg(3);
        highest.HighPart = static_cast<LONG>(c.arg(4));
        const NDIS_STATUS s = NdisAllocateMemory(c.arg(0) ? &host : nullptr, c.arg(1), c.arg(2), highest);
        if (!c.arg(0)) return static_cast<std::uint32_t>(s);
        std::uint32_t guest = 0;
        if (s == NDIS_STATUS_SUCCESS) {
            // The guest's copy starts as the wrapper's allocation does.
            guest = heap_.allocate(c.arg(1));
            if (c.arg(1)) std::memcpy(cpu_.hostPointer(guest, c.arg(1)), host, c.arg(1));
            allocations_[guest] = host;
            // The guest heap may reuse an address that was freed before. Forgetting the old entry
            // keeps it from being taken for a second free of the earlier block.
            freed_.erase(guest);
        }
        cpu_.write32(c.arg(0), guest);
        return static_cast<std::uint32_t>(s);
    };
    b["NdisFreeMemory"] = [this](StubCall& c) {
        const std::uint32_t guest = c.arg(0);
        void* host = hostValue(guest);
        if (auto it = allocations_.find(guest); it != allocations_.end()) {
            host = it->second;
            // The pair moves to freed_ before the heap block is released, so that another free of
            // the same address still names the wrapper's block. The entry lasts until the address
            // is handed out again.
            freed_[guest] = host;
            allocations_.erase(it);
            heap_.release(guest);
        } else if (auto f = freed_.find(guest); f != freed_.end()) {
            host = f->second;  // a second free: the wrapper knows the block
        }
        NdisFreeMemory(host, c.arg(1), c.arg(2));
        return 0u;
    };
    b["NdisOpenConfiguration"] = [this, status](StubCall& c) {
        NDIS_STATUS s = NDIS_STATUS_FAILURE;
        NDIS_HANDLE handle = nullptr;
        NdisOpenConfiguration(&s, &handle, untoken(c.arg(2)));
        status(c.arg(0), s);
        if (s == NDIS_STATUS_SUCCESS && c.arg(1)) cpu_.write32(c.arg(1), token(handle));
        return 0u;
    };
    // Rebuilds the keyword for the host, then copies the value found into guest memory.
    b["NdisReadConfiguration"] = [this, status, ptr](StubCall& c) {
        NDIS_STRING keyword{};
        // Declared outside the block because keyword.Buffer points into it until the host call is
        // over.
        std::u16string text;
        if (c.arg(3)) {
            const std::uint8_t* k = ptr(c.arg(3), 8);
            std::uint16_t length;
            std::memcpy(&length, k, 2);
            std::uint32_t buffer;
            std::memcpy(&buffer, k + 4, 4);
            // Length counts bytes and the text has 16-bit units, so an odd byte is dropped: a
            // length of 7 gives 3 characters and a host length of 6.
            text.resize(length / 2);
            if (length) std::memcpy(text.data(), ptr(buffer, length), text.size() * 2);
            keyword.Length = static_cast<USHORT>(text.size() * 2);
            keyword.MaximumLength = keyword.Length;
            keyword.Buffer = text.data();
        }
        PNDIS_CONFIGURATION_PARAMETER value = nullptr;
        NDIS_STATUS s = NDIS_STATUS_FAILURE;
        NdisReadConfiguration(&s, c.arg(1) ? &value : nullptr, untoken(c.arg(2)), c.arg(3) ? &keyword : nullptr,
                              static_cast<NDIS_PARAMETER_TYPE>(c.arg(4)));
        status(c.arg(0), s);
        if (s != NDIS_STATUS_SUCCESS || !value || !c.arg(1)) return 0u;
        // NDIS_CONFIGURATION_PARAMETER, 32-bit: type, then an integer or a counted string.
        std::vector<std::uint32_t>& copies = configurationCopies_[c.arg(2)];
        const std::uint32_t p = system_.allocate(12);
        copies.push_back(p);
        std::memset(ptr(p, 12), 0, 12);
        cpu_.write32(p, value->ParameterType);
        if (value->ParameterType == NdisParameterString || value->ParameterType == NdisParameterMultiString) {
            const NDIS_STRING& str = value->ParameterData.StringData;
            const std::uint32_t data = copyIn(str.Buffer, str.MaximumLength);
            copies.push_back(data);
            // Two 16-bit fields share one word, Length in the low half: a length of 10 with a
            // maximum of 12 gives 0x000C000A.
            cpu_.write32(p + 4, static_cast<std::uint32_t>(str.Length) | static_cast<std::uint32_t>(str.MaximumLength) << 16);
            cpu_.write32(p + 8, data);
        } else {
            cpu_.write32(p + 4, value->ParameterData.IntegerData);
        }
        cpu_.write32(c.arg(1), p);
        return 0u;
    };
    // length goes in and out, and is written back even on failure. The address itself is copied
    // into guest memory only on success and, like parameter values, lives until the configuration
    // is closed.
    b["NdisReadNetworkAddress"] = [this, status](StubCall& c) {
        NDIS_STATUS s = NDIS_STATUS_FAILURE;
        PVOID address = nullptr;
        UINT length = c.arg(2) ? cpu_.read32(c.arg(2)) : 0;
        NdisReadNetworkAddress(&s, c.arg(1) ? &address : nullptr, c.arg(2) ? &length : nullptr, untoken(c.arg(3)));
        status(c.arg(0), s);
        if (c.arg(2)) cpu_.write32(c.arg(2), length);
        if (s == NDIS_STATUS_SUCCESS && c.arg(1)) {
            const std::uint32_t copy = copyIn(address, length);
            configurationCopies_[c.arg(3)].push_back(copy);
            cpu_.write32(c.arg(1), copy);
        }
        return 0u;
    };
    b["NdisCloseConfiguration"] = [this](StubCall& c) {
        NdisCloseConfiguration(untoken(c.arg(0)));
        // Frees every parameter and address copied for this handle, then drops the list, so a
        // later open that gets the same token starts with none.
        for (std::uint32_t copy : configurationCopies_[c.arg(0)]) system_.release(copy);
        configurationCopies_.erase(c.arg(0));
        return 0u;
    };
    b["NdisReadMcaPosInformation"] = [this, status, ptr](StubCall& c) {
        NDIS_STATUS s = NDIS_STATUS_FAILURE;
        UINT channel = c.arg(2) ? cpu_.read32(c.arg(2)) : 0;
        NDIS_MCA_POS_DATA pos{};
        static_assert(sizeof pos == 6, "POS data: a word and four bytes, no padding");
        // The structure has the same six bytes on both sides, so it can be copied whole: in before
        // the call, to give the host the driver's starting values, and out after it.
        if (c.arg(3)) std::memcpy(&pos, ptr(c.arg(3), 6), 6);
        NdisReadMcaPosInformation(&s, untoken(c.arg(1)), c.arg(2) ? &channel : nullptr, c.arg(3) ? &pos : nullptr);
        status(c.arg(0), s);
        if (c.arg(2)) cpu_.write32(c.arg(2), channel);
        if (c.arg(3)) std::memcpy(ptr(c.arg(3), 6), &pos, 6);
        return 0u;
    };
    // The adapter context goes to the wrapper as a plain value. It comes back as the context of
    // each handler call, where ctx() recovers it.
    b["NdisMSetAttributes"] = [this](StubCall& c) {
        NdisMSetAttributes(hostBlock(c.arg(0)), hostValue(c.arg(1)), static_cast<BOOLEAN>(c.arg(2)),
                           static_cast<NDIS_INTERFACE_TYPE>(c.arg(3)));
        return 0u;
    };
    b["NdisMRegisterIoPortRange"] = [this](StubCall& c) {
        // The mapped port offset is kept as a plain 32-bit value, not a token, because the driver
        // does arithmetic on it and passes the sums to the port routines.
        PVOID offset = c.arg(0) ? hostValue(cpu_.read32(c.arg(0))) : nullptr;
        const NDIS_STATUS s = NdisMRegisterIoPortRange(c.arg(0) ? &offset : nullptr, hostBlock(c.arg(1)), c.arg(2),
                                                       c.arg(3));
        if (c.arg(0)) cpu_.write32(c.arg(0), guestValue(offset));
        return static_cast<std::uint32_t>(s);
    };
    b["NdisMDeregisterIoPortRange"] = [this](StubCall& c) {
        NdisMDeregisterIoPortRange(hostBlock(c.arg(0)), c.arg(1), c.arg(2), hostValue(c.arg(3)));
        return 0u;
    };
    b["NdisMRegisterInterrupt"] = [this](StubCall& c) {
        return static_cast<std::uint32_t>(NdisMRegisterInterrupt(
            c.arg(0) ? interruptOf(c.arg(0)) : nullptr, hostBlock(c.arg(1)), c.arg(2), c.arg(3),
            static_cast<BOOLEAN>(c.arg(4)), static_cast<BOOLEAN>(c.arg(5)), static_cast<NDIS_INTERRUPT_MODE>(c.arg(6))));
    };
    b["NdisMDeregisterInterrupt"] = [this](StubCall& c) {
        NdisMDeregisterInterrupt(c.arg(0) ? interruptOf(c.arg(0)) : nullptr);
        return 0u;
    };
    b["NdisMSynchronizeWithInterrupt"] = [this](StubCall& c) {
        // Pushed before the host call because the trampoline reads the top of the stack while that
        // call runs. A stack, not a single value, lets one synchronized call take place inside
        // another.
        synchronizeRoutines_.push_back(c.arg(1));
        struct Pop {
            std::vector<std::uint32_t>& v;
            // The destructor removes the entry on every way out, also when a fault is thrown, so
            // the stack stays matched with the calls in progress.
            ~Pop() { v.pop_back(); }
        } pop{synchronizeRoutines_};
        return static_cast<std::uint32_t>(NdisMSynchronizeWithInterrupt(
            c.arg(0) ? interruptOf(c.arg(0)) : nullptr, c.arg(1) ? &GuestTrampolines::synchronize : nullptr,
            hostValue(c.arg(2))));
    };
    b["NdisQueryBuffer"] = [this](StubCall& c) {
        // An accessor of the buffer descriptor, in the guest's own layout.
        if (c.arg(1)) cpu_.write32(c.arg(1), cpu_.read32(c.arg(0) + Buffer32::VirtualAddress));
        if (c.arg(2)) cpu_.write32(c.arg(2), cpu_.read32(c.arg(0) + Buffer32::Length));
        return 0u;
    };
    // Ends the life of a pending send's guest copy. The host packet is taken from the record
    // before releasePacket erases it, and the guest blocks are free before the wrapper hears of
    // the completion.
    b["NdisMSendComplete"] = [this](StubCall& c) {
        PNDIS_PACKET host = static_cast<PNDIS_PACKET>(hostValue(c.arg(1)));
        if (auto it = packets_.find(c.arg(1)); it != packets_.end()) {
            host = it->second.host;
            releasePacket(c.arg(1));
        }
        NdisMSendComplete(hostBlock(c.arg(0)), host, static_cast<NDIS_STATUS>(c.arg(2)));
        return 0u;
    };
    b["EthFilterDprIndicateReceive"] = [this, ptr](StubCall& c) {
        auto filter = filters_.find(c.arg(0));
        if (filter == filters_.end()) {
            throw GuestFault(fmt::format("guest fault in {}: EthFilterDprIndicateReceive with a filter database "
                                         "0x{:08X} NDIS did not hand out",
                                         cpu_.runningLabel(), c.arg(0)));
        }
        const std::uint32_t header = c.arg(3), headerSize = c.arg(4), lookahead = c.arg(5), lookaheadSize = c.arg(6);
        std::uint8_t* hostHeader = ptr(header, headerSize);
        // When the destination address is the start of the header, both arguments share one host
        // pointer, as they share one in the guest. Otherwise six bytes, an Ethernet address, are
        // looked up on their own.
        std::uint8_t* hostAddress = c.arg(2) == header ? hostHeader : ptr(c.arg(2), 6);
        EthFilterDprIndicateReceive(filter->second, hostValue(c.arg(1)), reinterpret_cast<PCHAR>(hostAddress),
                                    hostHeader, headerSize, ptr(lookahead, lookaheadSize), lookaheadSize, c.arg(7));
        return 0u;
    };
    b["EthFilterDprIndicateReceiveComplete"] = [this](StubCall& c) {
        auto filter = filters_.find(c.arg(0));
        if (filter == filters_.end()) {
            throw GuestFault(fmt::format("guest fault in {}: EthFilterDprIndicateReceiveComplete with a filter "
                                         "database 0x{:08X} NDIS did not hand out",
                                         cpu_.runningLabel(), c.arg(0)));
        }
        EthFilterDprIndicateReceiveComplete(filter->second);
        return 0u;
    };
    b["NdisWriteErrorLogEntry"] = [this](StubCall& c) {
        // Variadic: the count says how many values follow on the stack.
        constexpr std::uint32_t maxValues = 64;
        std::uint32_t count = c.arg(2);
        // Bounds the reads from the guest's stack. A count of 1000 is reported to the verifier and
        // only the first 64 values are recorded.
        if (count > maxValues) {
            wrapper_.verifierFault(fmt::format("NdisWriteErrorLogEntry with {} values", count));
            count = maxValues;
        }
        std::vector<ULONG> values;
        for (std::uint32_t i = 0; i < count; ++i) values.push_back(c.arg(3 + i));
        // The entry goes straight to the wrapper, since a number of values known only at run time
        // cannot be passed on to a variadic function.
        wrapper_.recordErrorLogEntry(hostBlock(c.arg(0)), c.arg(1), std::move(values));
        return 0u;
    };

    // The HAL's port routines: the same routines the host build calls.
    b["READ_PORT_UCHAR"] = [](StubCall& c) { return std::uint32_t{READ_PORT_UCHAR(PortAddress(c.arg(0)))}; };
    b["WRITE_PORT_UCHAR"] = [](StubCall& c) {
        WRITE_PORT_UCHAR(PortAddress(c.arg(0)), static_cast<UCHAR>(c.arg(1)));
        return 0u;
    };
    b["READ_PORT_USHORT"] = [](StubCall& c) {
        return std::uint32_t{READ_PORT_USHORT(reinterpret_cast<PUSHORT>(PortAddress(c.arg(0))))};
    };
    b["WRITE_PORT_USHORT"] = [](StubCall& c) {
        WRITE_PORT_USHORT(reinterpret_cast<PUSHORT>(PortAddress(c.arg(0))), static_cast<USHORT>(c.arg(1)));
        return 0u;
    };
    // The count is in 16-bit words, so 4 words move 8 bytes. The words pass through a host vector,
    // which gives the port routine aligned memory whatever the guest's address is. With a count of
    // 0 the guest pointer is not touched.
    b["READ_PORT_BUFFER_USHORT"] = [ptr](StubCall& c) {
        std::vector<USHORT> words(c.arg(2));
        READ_PORT_BUFFER_USHORT(reinterpret_cast<PUSHORT>(PortAddress(c.arg(0))), words.data(), c.arg(2));
        if (!words.empty()) std::memcpy(ptr(c.arg(1), c.arg(2) * 2), words.data(), words.size() * 2);
        return 0u;
    };
    // The reverse path: guest memory is read in full before the first word goes to the port.
    b["WRITE_PORT_BUFFER_USHORT"] = [ptr](StubCall& c) {
        std::vector<USHORT> words(c.arg(2));
        if (!words.empty()) std::memcpy(words.data(), ptr(c.arg(1), c.arg(2) * 2), words.size() * 2);
        WRITE_PORT_BUFFER_USHORT(reinterpret_cast<PUSHORT>(PortAddress(c.arg(0))), words.data(), c.arg(2));
        return 0u;
    };
    b["READ_PORT_BUFFER_UCHAR"] = [ptr](StubCall& c) {
        std::vector<UCHAR> bytes(c.arg(2));
        READ_PORT_BUFFER_UCHAR(PortAddress(c.arg(0)), bytes.data(), c.arg(2));
        if (!bytes.empty()) std::memcpy(ptr(c.arg(1), c.arg(2)), bytes.data(), bytes.size());
        return 0u;
    };
    b["WRITE_PORT_BUFFER_UCHAR"] = [ptr](StubCall& c) {
        std::vector<UCHAR> bytes(c.arg(2));
        if (!bytes.empty()) std::memcpy(bytes.data(), ptr(c.arg(1), c.arg(2)), bytes.size());
        WRITE_PORT_BUFFER_UCHAR(PortAddress(c.arg(0)), bytes.data(), c.arg(2));
        return 0u;
    };
    b["KeStallExecutionProcessor"] = [](StubCall& c) {
        KeStallExecutionProcessor(c.arg(0));
        return 0u;
    };
    return b;
}

}  // namespace pcether::sim::guest
