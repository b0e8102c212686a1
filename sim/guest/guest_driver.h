// The NDIS wrapper and the HAL as pcether.sys sees them on the emulated
// i386: every routine the image imports is a stub that reads its arguments
// from the guest stack, translates guest addresses, handles and structures to
// the wrapper's and calls the very same wrapper routine the host build calls;
// every handler the wrapper calls is a guest call of the image's own routine.
//
// What crosses lies in guest memory in the 32-bit layout the driver was built
// with: DriverEntry's arguments, the handler table, the miniport block the
// handle points at (its filter database), configuration parameters, network
// addresses, POS data, strings, packets and their buffer chains, the memory
// NdisAllocateMemory hands out (a guest copy of each wrapper allocation, so
// that the wrapper's books and checks see every allocation as in the host
// build). IN and OUT, and the HAL's port routines, go to the machine's port bus
// with the same costs and trace records as the host build's accesses. Guest
// instructions take no virtual time.
//
// As on NT 3.5, the wrapper's registration call runs `onRegistered` (where a
// caller initializes the adapters) inside DriverEntry, and INIT is unmapped
// when DriverEntry returns.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/guest/adapter_layout.h"
#include "sim/guest/driver_image.h"
#include "sim/guest/guest_cpu.h"
#include "sim/ndis/wrapper.h"

namespace pcether::sim::guest {

class GuestDriver {
public:
    // Guest memory beside the image: the wrapper's own objects, and the heap
    // NdisAllocateMemory hands out from.
    static constexpr std::uint32_t SystemBase = 0x00100000;
    static constexpr std::uint32_t SystemSize = 0x00100000;
    static constexpr std::uint32_t HeapBase = 0x00400000;
    static constexpr std::uint32_t HeapSize = 0x00400000;

    GuestDriver(Wrapper& wrapper, const std::string& imagePath);
    ~GuestDriver();
    GuestDriver(const GuestDriver&) = delete;
    GuestDriver& operator=(const GuestDriver&) = delete;

    // What the wrapper's loadDriver() is given: it runs the image's DriverEntry.
    DriverEntryRoutine entryRoutine() const;
    // Run inside NdisMRegisterMiniport once the wrapper has the handler table.
    std::function<void()> onRegistered;

    // Charges the driver's instructions in virtual time, as a processor of
    // `megahertz` taking `clocksPerInstruction` on average would spend them.
    void chargeProcessor(double megahertz, double clocksPerInstruction);

    // The first guest fault, once there has been one: from then on the
    // driver's handlers return at once (failing where they can fail) and the
    // run is to stop with it.
    const std::string& fault() const { return cpu_.poisoned(); }

    // The driver's own state, read from guest memory: its variables by their
    // names in the map, a field of an adapter record by the context the
    // driver handed NDIS for it (the record's guest address) and the 32-bit layout.
    std::int32_t readLong(std::string_view variable);
    std::vector<std::uint8_t> readBytes(std::string_view variable, std::uint32_t length);
    std::uint32_t readAdapter(const void* context, AdapterField field);

    GuestCpu& cpu() { return cpu_; }
    DriverImage& image() { return *image_; }

private:
    friend struct GuestTrampolines;

    // Guest memory the binding manages: a first-fit free list, 8-byte units.
    class Arena {
    public:
        Arena(std::uint32_t base, std::uint32_t size) : base_(base), size_(size) { free_[base] = size; }
        std::uint32_t allocate(std::uint32_t length);
        void release(std::uint32_t address);

    private:
        std::uint32_t base_, size_;
        std::map<std::uint32_t, std::uint32_t> free_;  // address -> length
        std::map<std::uint32_t, std::uint32_t> used_;
    };

    // A guest copy of a host packet, for as long as the driver holds it.
    struct GuestPacket {
        PNDIS_PACKET host = nullptr;
        std::vector<std::uint32_t> pieces;  // guest allocations to give back
        std::vector<std::pair<std::uint32_t, PNDIS_BUFFER>> buffers;  // guest data, host buffer
    };

    DriverImage::Bindings bindings();
    std::uint32_t callHandler(unsigned offset, std::vector<std::uint32_t> args, const char* label);

    std::uint32_t token(const void* host);  // a guest stand-in for a host handle
    // The host handle a guest stand-in is for; an unknown one is passed as
    // its own value, for the wrapper to refuse as it refuses a bad handle.
    void* untoken(std::uint32_t guest);
    std::uint32_t guestBlock(NDIS_HANDLE hostHandle);  // the 32-bit miniport block of an adapter
    NDIS_HANDLE hostBlock(std::uint32_t guestHandle);
    std::uint32_t copyIn(const void* data, std::uint32_t length);  // into system memory
    PNDIS_MINIPORT_INTERRUPT interruptOf(std::uint32_t guest);
    std::uint32_t packetToGuest(PNDIS_PACKET packet, bool copyData);
    void packetDataToHost(std::uint32_t guestPacket);
    void releasePacket(std::uint32_t guestPacket);

    Wrapper& wrapper_;
    GuestCpu cpu_;
    std::unique_ptr<std::uint8_t, void (*)(void*)> systemMemory_;
    std::unique_ptr<std::uint8_t, void (*)(void*)> heapMemory_;
    Arena system_;
    Arena heap_;
    std::unique_ptr<DriverImage> image_;

    std::uint32_t table_[15] = {};  // the driver's 60-byte handler table, as it registered it
    NDIS_MINIPORT_CHARACTERISTICS hostTable_{};
    std::map<const void*, std::uint32_t> tokens_;
    std::map<std::uint32_t, void*> untokens_;
    std::map<NDIS_HANDLE, std::uint32_t> blocks_;
    std::map<std::uint32_t, NDIS_HANDLE> hostBlocks_;
    std::map<std::uint32_t, PETH_FILTER> filters_;
    std::map<std::uint32_t, void*> allocations_;  // guest heap block -> the wrapper's allocation
    std::map<std::uint32_t, void*> freed_;        // and those given back, for a second free
    std::map<std::uint32_t, std::unique_ptr<NDIS_MINIPORT_INTERRUPT>> interrupts_;
    std::map<std::uint32_t, GuestPacket> packets_;  // by guest address
    std::map<PNDIS_PACKET, std::uint32_t> sentPackets_;
    std::map<std::uint32_t, std::vector<std::uint32_t>> configurationCopies_;  // per configuration handle
    std::vector<std::uint32_t> synchronizeRoutines_;
    std::uint32_t driverObject_ = 0;
    std::uint32_t registryPath_ = 0;
};

}  // namespace pcether::sim::guest
