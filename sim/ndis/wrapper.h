// The simulated NDIS wrapper: what NDIS.SYS does for a miniport, as far as
// the driver relies on it. It loads the driver (DriverEntry), keeps the
// registered handler table, gives each configured adapter its registry
// parameters, accounts for memory, registers port ranges and interrupts with
// conflict checks, runs the interrupt path, keeps the error log, and calls the
// driver's handlers the way NDIS does. Like a driver verifier, it can be told
// to fail any one operation on its n-th call.
//
// The NDIS routines declared in driver/platform/ndis.h act on the wrapper
// bound to the calling thread (Wrapper::Binding), which also binds its
// machine for the HAL routines.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/platform/ndis.h"
#include "sim/machine/machine.h"
#include "sim/ndis/registry.h"

namespace pcether::sim {

using DriverEntryRoutine = NDIS_STATUS (*)(PDRIVER_OBJECT DriverObject, PNDIS_STRING RegistryPath);

struct ErrorLogEntry {
    std::string adapter;  // the adapter's instance name
    NDIS_ERROR_CODE code = 0;
    std::vector<ULONG> values;
};
// "pcether1: 0xC000138A (hardware failure) values 0x00000000 0x00000001"
std::string describe(const ErrorLogEntry& entry);

// Operations the wrapper can be told to fail.
enum class WrapperOperation {
    RegisterMiniport,
    AllocateMemory,
    OpenConfiguration,
    ReadConfiguration,
    ReadNetworkAddress,
    ReadMcaPosInformation,
    RegisterIoPortRange,
    RegisterInterrupt,
};
const char* toString(WrapperOperation op);

// A live allocation made through NdisAllocateMemory.
struct Allocation {
    std::size_t length;
    std::string owner;  // adapter being initialized, or "driver"
};

// Micro Channel slot contents, from the machine description.
struct McaSlot {
    unsigned slot = 0;
    NDIS_MCA_POS_DATA pos{};
};

struct PortRegistration {
    std::uint16_t first;
    std::uint32_t count;
};

class Wrapper;

// The wrapper's per-adapter block. MiniportAdapterHandle points at `head`.
struct MiniportBlock {
    NDIS_MINIPORT_BLOCK head{};  // must stay the first member
    Wrapper* wrapper = nullptr;
    AdapterConfig config;
    std::optional<McaSlot> mcaSlot;

    NDIS_HANDLE context = nullptr;  // from NdisMSetAttributes
    bool attributesSet = false;
    bool busMaster = false;
    NDIS_INTERFACE_TYPE interfaceType = NdisInterfaceInternal;
    std::vector<PortRegistration> ports;
    PNDIS_MINIPORT_INTERRUPT interrupt = nullptr;  // the driver's storage
    int irq = -1;

    enum class State { Configured, Initializing, Running, Failed, Halted } state = State::Configured;
    NDIS_STATUS initializeStatus = NDIS_STATUS_SUCCESS;
    UINT selectedMedium = 0;

    int dpcQueued = 0;        // deferred handler requests not yet run
    int interruptCount = 0;   // interrupt-level handler calls
    int handlerCallsAfterDeregister = 0;
};

class Wrapper {
public:
    explicit Wrapper(Machine& machine);
    ~Wrapper();
    Wrapper(const Wrapper&) = delete;
    Wrapper& operator=(const Wrapper&) = delete;

    Machine& machine() { return machine_; }

    // --- Configuration --------------------------------------------------------
    // One block per configured adapter, in registry order.
    MiniportBlock& addAdapter(AdapterConfig config, std::optional<McaSlot> mcaSlot = std::nullopt);
    void loadRegistry(const Registry& registry);
    std::vector<std::unique_ptr<MiniportBlock>>& adapters() { return adapters_; }
    MiniportBlock* findAdapter(NDIS_HANDLE miniportAdapterHandle);

    // --- Driver ---------------------------------------------------------------
    // Calls DriverEntry as the system does; returns what it returned.
    NDIS_STATUS loadDriver(DriverEntryRoutine entry);
    bool miniportRegistered() const { return registered_; }
    const NDIS_MINIPORT_CHARACTERISTICS& characteristics() const { return characteristics_; }
    int driverEntryCalls() const { return driverEntryCalls_; }
    int wrapperInitializations() const { return wrapperInitializations_; }
    // Handler calls made so far (Initialize, Halt, Send, ... each count).
    int handlerCalls() const { return handlerCalls_; }

    // Calls the InitializeHandler for an adapter with the medium array NDIS
    // offers (802.3 by default); returns its status.
    NDIS_STATUS initializeAdapter(MiniportBlock& block, std::vector<NDIS_MEDIUM> media = {NdisMedium802_3});
    // Calls the HaltHandler; afterwards no handler of the adapter may run.
    void haltAdapter(MiniportBlock& block);

    // --- Interrupt path -----------------------------------------------------------
    // Runs queued deferred handlers (HandleInterrupt, then EnableInterrupt) of
    // every adapter. NDIS runs them whenever no other handler of the adapter runs.
    void runDeferred();

    // --- Memory -----------------------------------------------------------------
    const std::map<const void*, Allocation>& allocations() const { return allocations_; }
    std::size_t bytesAllocated() const;
    // Double frees, frees of unknown memory and frees with the wrong length.
    const std::vector<std::string>& memoryFaults() const { return memoryFaults_; }

    // --- Error log -------------------------------------------------------------------
    const std::vector<ErrorLogEntry>& errorLog() const { return errorLog_; }
    void clearErrorLog() { errorLog_.clear(); }

    // --- Fault injection --------------------------------------------------------------
    // Fails the n-th call (1-based, counted from now) of an operation.
    void failCall(WrapperOperation op, int n);
    int calls(WrapperOperation op) const;
    // True if this call of the operation is to fail; counts the call.
    bool shouldFail(WrapperOperation op);

    // --- Port registrations -------------------------------------------------------------
    // Ranges registered by all adapters, and accesses seen outside them.
    bool portRegistered(std::uint16_t port) const;

    // --- Binding ---------------------------------------------------------------------
    class Binding {
    public:
        explicit Binding(Wrapper& wrapper);
        ~Binding();
        Binding(const Binding&) = delete;
        Binding& operator=(const Binding&) = delete;

    private:
        Wrapper* previous_;
        Machine::Binding machineBinding_;
    };
    static Wrapper& current();

    // Used by the NDIS routines (sim/ndis/*.cpp).
    void recordErrorLogEntry(NDIS_HANDLE adapter, NDIS_ERROR_CODE code, std::vector<ULONG> values);
    NDIS_STATUS allocate(PVOID* address, UINT length);
    void free(PVOID address, UINT length);
    NDIS_STATUS registerMiniport(PNDIS_MINIPORT_CHARACTERISTICS table, UINT length);
    void noteInitializeWrapper() { ++wrapperInitializations_; }
    // Runs one handler call with the bookkeeping NDIS does around it.
    template <typename F>
    auto callHandler(MiniportBlock* block, F&& f) -> decltype(f());

    // The interrupt service for an IRQ: the ISR or DisableInterrupt at
    // interrupt level, queueing the deferred handler.
    void serviceInterrupt(MiniportBlock& block);

private:
    Machine& machine_;
    std::vector<std::unique_ptr<MiniportBlock>> adapters_;
    MiniportBlock* initializing_ = nullptr;

    bool registered_ = false;
    NDIS_MINIPORT_CHARACTERISTICS characteristics_{};
    int driverEntryCalls_ = 0;
    int wrapperInitializations_ = 0;
    int handlerCalls_ = 0;
    int handlerDepth_ = 0;

    std::map<const void*, Allocation> allocations_;
    std::vector<std::string> memoryFaults_;
    std::vector<ErrorLogEntry> errorLog_;

    std::map<WrapperOperation, int> callCounts_;
    std::map<WrapperOperation, std::vector<int>> failAt_;

    friend struct WrapperAccess;
};

template <typename F>
auto Wrapper::callHandler(MiniportBlock* block, F&& f) -> decltype(f()) {
    ++handlerCalls_;
    ++handlerDepth_;
    if (block && block->state == MiniportBlock::State::Halted) ++block->handlerCallsAfterDeregister;
    if constexpr (std::is_void_v<decltype(f())>) {
        f();
        --handlerDepth_;
    } else {
        auto result = f();
        --handlerDepth_;
        return result;
    }
}

}  // namespace pcether::sim
