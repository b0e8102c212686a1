// The simulated NDIS wrapper: what NDIS.SYS does for a miniport, as far as
// the driver relies on it. It loads the driver (DriverEntry), keeps the
// registered handler table, gives each configured adapter its registry
// parameters, accounts for memory, registers port ranges and interrupts with
// conflict checks, runs the interrupt path, keeps the error log, and calls the
// driver's handlers the way NDIS does. Like a driver verifier, it can be told
// to fail any one operation on its n-th call, and it checks on its own what a
// miniport must leave behind (verifierFaults()).
//
// The NDIS routines declared in driver/platform/ndis.h act on the wrapper
// bound to the calling thread (Wrapper::Binding), which also binds its
// machine for the HAL routines. The wrapper binds itself while it calls the
// driver, so a test needs a Binding only to call driver code directly.
//
// Levels. The interrupt-level handlers (ISR or DisableInterrupt) run from the
// CPU's interrupt service as soon as the card's request is delivered, even in
// the middle of another handler. The deferred handlers (HandleInterrupt, then
// EnableInterrupt) run when no handler is running: right after the outermost
// handler call returns, and from runDeferred() and run().
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "driver/platform/ndis.h"
#include "sim/machine/machine.h"
#include "sim/ndis/protocol.h"
#include "sim/ndis/registry.h"
#include "sim/ndis/send_book.h"

namespace pcether::sim {
struct MiniportBlock;
class Wrapper;
}

// The miniport's Ethernet filter database (the block's EthDB). Receive
// indications name the adapter through it.
struct ETH_FILTER {
    pcether::sim::MiniportBlock* block = nullptr;
};

namespace pcether::sim {

using DriverEntryRoutine = NDIS_STATUS (*)(PDRIVER_OBJECT DriverObject, PNDIS_STRING RegistryPath);

struct ErrorLogEntry {
    std::string adapter;  // the adapter's instance name
    NDIS_ERROR_CODE code = 0;
    std::vector<ULONG> values;
    Nanoseconds time = 0;
};
// One line, as an event viewer lists an entry:
// "12.500000 ms  Error  Pcether1  event 5003 (0xC000138B)  The network adapter
//  was not found.  Data: 00020000"
std::string describe(const ErrorLogEntry& entry);

// Operations the wrapper can be told to fail, and the status each then gives:
// RegisterMiniport, AllocateMemory, RegisterIoPortRange, RegisterInterrupt
// NDIS_STATUS_RESOURCES; the configuration reads NDIS_STATUS_FAILURE.
// IndicateReceive returns nothing to the miniport: what fails is the
// delivery, as when every protocol refuses the frame (no binding is called).
enum class WrapperOperation {
    RegisterMiniport,
    AllocateMemory,
    OpenConfiguration,
    ReadConfiguration,
    ReadNetworkAddress,
    ReadMcaPosInformation,
    RegisterIoPortRange,
    RegisterInterrupt,
    IndicateReceive,
};
const char* toString(WrapperOperation op);
NDIS_STATUS injectedFailureStatus(WrapperOperation op);

// A live allocation made through NdisAllocateMemory.
struct Allocation {
    std::size_t length;
    std::string owner;              // adapter whose handler allocated it, or "driver"
    MiniportBlock* block = nullptr;  // that adapter
    UINT flags = 0;
    std::uint64_t serial = 0;       // order of allocation, from 1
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

// The status the wrapper completes a packet with that a reset or halt left
// in the driver (NDIS_STATUS_REQUEST_ABORTED).
constexpr NDIS_STATUS kSendAbortedStatus = static_cast<NDIS_STATUS>(0xC001000Cu);

// What the driver passed to NdisMSendComplete.
struct SendCompletion {
    PNDIS_PACKET packet = nullptr;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    Nanoseconds time = 0;
};

// What the driver passed to EthFilterDprIndicateReceive, copied at the call.
struct ReceiveIndication {
    NDIS_HANDLE receiveContext = nullptr;
    bool addressIsHeader = false;  // Address pointed at the header buffer
    std::vector<std::uint8_t> header;
    std::vector<std::uint8_t> lookahead;
    UINT packetSize = 0;  // frame length less the header, as passed
    Nanoseconds time = 0;
    int bindingsIndicated = 0;  // open bindings whose filter let the frame through
};

// A TransferData call a protocol made, and what the driver answered.
struct TransferRecord {
    ProtocolBinding* binding = nullptr;
    UINT byteOffset = 0;
    UINT bytesToTransfer = 0;
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    UINT transferred = 0;
};

// An NDIS call of an adapter's handler that did not succeed.
struct Refusal {
    std::string operation;  // "NdisMRegisterIoPortRange"
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    std::string detail;     // what was asked: "ports 0x300-0x31F"
    Nanoseconds time = 0;
};

// The level a handler call is made at.
enum class HandlerLevel {
    Deferred,   // serialized with the adapter's other deferred-level handlers
    Interrupt,  // ISR and DisableInterrupt, from the interrupt service
    Nested,     // from inside another handler of the adapter (TransferData)
};

// The wrapper's per-adapter block. MiniportAdapterHandle points at `head`.
struct MiniportBlock {
    NDIS_MINIPORT_BLOCK head{};  // must stay the first member
    Wrapper* wrapper = nullptr;
    AdapterConfig config;
    std::optional<McaSlot> mcaSlot;  // overrides the machine's slots when set

    // What Initialize receives as WrapperConfigurationContext.
    struct ConfigurationContext {
        std::uint32_t signature = 0;
        MiniportBlock* block = nullptr;
    } configurationContext;
    ETH_FILTER filter;  // head.EthDB

    NDIS_HANDLE context = nullptr;  // from NdisMSetAttributes
    bool attributesSet = false;
    bool busMaster = false;
    NDIS_INTERFACE_TYPE interfaceType = NdisInterfaceInternal;
    std::vector<PortRegistration> ports;
    bool portsRegisteredOnce = false;          // a range was registered at some time
    std::set<std::uint16_t> portFaultsReported;  // ports accessed outside the ranges, reported once each
    PNDIS_MINIPORT_INTERRUPT interrupt = nullptr;  // the driver's storage
    int irq = -1;
    bool requestIsr = false;
    NDIS_INTERRUPT_MODE interruptMode = NdisInterruptLatched;

    // The resource calls the miniport made for this adapter, in the order it
    // made them, with what it passed. `onNdisCall`, when set, runs as each is
    // recorded, while the driver is inside the call: a test can look at the
    // driver's state at that moment.
    struct NdisCall {
        enum class Kind {
            SetAttributes,
            RegisterIoPortRange,
            DeregisterIoPortRange,
            RegisterInterrupt,
            DeregisterInterrupt,
        } kind = Kind::SetAttributes;
        Nanoseconds time = 0;
        NDIS_STATUS status = NDIS_STATUS_SUCCESS;  // what a registration returned
        // NdisMSetAttributes.
        NDIS_HANDLE context = nullptr;
        bool busMaster = false;
        NDIS_INTERFACE_TYPE interfaceType = NdisInterfaceInternal;
        int configurationReads = 0;      // NdisReadConfiguration calls made before it
        bool configurationOpen = false;  // a configuration handle of the adapter was open
        // Port ranges.
        UINT first = 0;
        UINT count = 0;
        // NdisMRegisterInterrupt.
        UINT vector = 0;
        UINT level = 0;
        bool requestIsr = false;
        bool shared = false;
        NDIS_INTERRUPT_MODE mode = NdisInterruptLatched;
    };
    std::vector<NdisCall> ndisCalls;
    std::function<void(const NdisCall&)> onNdisCall;
    // Interrupt-level handler runs: ISR, or DisableInterrupt for an
    // interrupt registered without RequestIsr.
    struct InterruptLevelRuns {
        int isr = 0;
        int disableInterrupt = 0;
        bool operator==(const InterruptLevelRuns&) const = default;
    } interruptLevelRuns;

    // Halting: inside the Halt handler; protocols' sends and requests are
    // refused from its start, as NDIS refuses them once it begins a halt.
    enum class State { Configured, Initializing, Running, Failed, Halting, Halted } state = State::Configured;
    NDIS_STATUS initializeStatus = NDIS_STATUS_SUCCESS;
    UINT selectedMedium = 0;

    int dpcQueued = 0;        // 1 while the deferred handlers are queued (Wrapper::queueDeferred)
    int interruptCount = 0;   // interrupt-level handler calls
    int deferredCount = 0;    // deferred interrupt handling runs
    int unrecognizedInterrupts = 0;  // ISR said "not mine"
    int handlerCallsAfterDeregister = 0;
    int activeHandlers = 0;   // handler calls of this adapter in progress

    // The per-frame records: sendCompletions, indications and transfers.
    // A long run that only counts turns them off; they are kept by default.
    bool keepRecords = true;
    // Counted whether or not the records are kept.
    struct Counts {
        std::uint64_t indications = 0;       // receive indications made
        std::uint64_t transfers = 0;         // TransferData calls protocols made
        std::uint64_t bytesTransferred = 0;  // the counts those calls reported
        std::uint64_t sentOk = 0;            // packets the driver completed with success
        std::uint64_t sentFailed = 0;        // and with another status
    } counts;
    std::vector<SendCompletion> sendCompletions;
    std::vector<ReceiveIndication> indications;
    int receiveCompletes = 0;

    // Protocols bound above the adapter, in binding order (protocol.cpp).
    std::vector<std::unique_ptr<ProtocolBinding>> bindings;

    // --- send side (send.cpp) ---
    // Packets handed to the SendHandler and not yet completed, with the
    // binding that sent each; and the packets completed since they were last
    // handed down (a second completion of one of these is a fault).
    SendBook sends;
    std::uint64_t sendSerial = 0;
    int sendsAbortedByWrapper = 0;  // completed by the wrapper after Reset or Halt
    NDIS_STATUS resetStatus = NDIS_STATUS_SUCCESS;  // what the last Reset returned
    bool addressingReset = false;  // and what it stored in AddressingReset

    // --- receive side (receive.cpp) ---
    // The address the filter database takes as the adapter's own for
    // DIRECTED. Until it is set, every unicast frame the card let through
    // counts as directed.
    std::optional<MacAddress> filterAddress;
    // The indication a protocol is inside of, for TransferData.
    struct IndicationInProgress {
        NDIS_HANDLE receiveContext = nullptr;
        UINT packetSize = 0;
        ProtocolBinding* binding = nullptr;
    };
    // Not indicating while `binding` is null.
    IndicationInProgress indicating;
    std::uint64_t indicationSerial = 0;  // indications made to protocols, numbering them from 1
    std::vector<TransferRecord> transfers;

    // --- requests and the combined filter (requests.cpp) ---
    // What the driver last accepted for the packet filter and the multicast
    // list: the union of the open bindings' settings.
    ULONG driverPacketFilter = 0;
    std::vector<MacAddress> driverMulticastList;
    int queryRequests = 0;  // QueryInformation calls made for protocols
    int setRequests = 0;    // SetInformation calls made

    std::vector<Refusal> refusals;  // its NDIS calls that failed, in order
    std::uint64_t initializeSerial = 0;  // last allocation serial before Initialize
    const std::string& name() const { return config.name; }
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
    MiniportBlock* findAdapterByName(std::string_view name);
    // The machine's Micro Channel slots (none on an ISA machine).
    void setMcaSlots(std::vector<McaSlot> slots) { mcaSlots_ = std::move(slots); }
    const std::vector<McaSlot>& mcaSlots() const { return mcaSlots_; }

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
    // offers (802.3 by default); returns its status. Without a registered
    // miniport nothing is called and the result is NDIS_STATUS_FAILURE.
    NDIS_STATUS initializeAdapter(MiniportBlock& block, std::vector<NDIS_MEDIUM> media = {NdisMedium802_3});
    // Calls the HaltHandler; afterwards no handler of the adapter may run.
    void haltAdapter(MiniportBlock& block);

    // --- Protocols (protocol.cpp, send.cpp, receive.cpp, requests.cpp) --------------
    // Binds a protocol above an adapter; the binding lives as long as the block.
    ProtocolBinding& bindProtocol(MiniportBlock& block, Protocol& protocol, std::string name);
    // Closes a binding: nothing more is indicated to it, and its filter and
    // multicast list no longer count toward the adapter's.
    void unbindProtocol(ProtocolBinding& binding);
    // Whether the filter database indicates a frame with this destination to
    // the binding, by its packet filter and multicast list.
    static bool filterPasses(const ProtocolBinding& binding, const std::uint8_t* destination);
    // NdisTransferData: only from inside a receive indication to `binding`,
    // with that indication's receive context. Calls the driver's
    // TransferDataHandler and checks its answer against the indicated size.
    NDIS_STATUS transferData(ProtocolBinding& binding, NDIS_HANDLE receiveContext, UINT byteOffset,
                             UINT bytesToTransfer, PNDIS_PACKET packet, UINT* transferred);
    // Hands a packet to the adapter's SendHandler, serialized with its other
    // handlers, and returns what the handler returned. The wrapper keeps the
    // packet as the driver's until NdisMSendComplete (or, for a status other
    // than NDIS_STATUS_PENDING, completes it to the protocol itself); the
    // completion goes to the binding's Protocol::sendComplete.
    NDIS_STATUS send(ProtocolBinding& binding, PNDIS_PACKET packet);
    // Calls the ResetHandler; then completes, with kSendAbortedStatus, every
    // packet the driver still holds (Halt does the same). Returns the
    // handler's status.
    NDIS_STATUS resetAdapter(MiniportBlock& block);
    // Verifier check for the end of a run: every packet handed down has been
    // completed. Each one still outstanding is a fault; returns their number.
    int checkSendsCompleted();

    // NdisRequest from a protocol: a query or set of one OID, passed to the
    // driver's QueryInformation or SetInformation handler, serialized with the
    // adapter's other handlers. A set of the packet filter or multicast list
    // updates the binding's own and hands the driver the union over all open
    // bindings; the driver is called only when that union changes (the order
    // of a list's addresses does not count). When the driver refuses it, the
    // binding keeps what it had. A set whose buffer is malformed for its OID
    // is passed to the driver as it is, to be judged.
    NDIS_STATUS queryInformation(ProtocolBinding& binding, NDIS_OID oid, PVOID buffer, ULONG length,
                                 PULONG bytesWritten, PULONG bytesNeeded);
    NDIS_STATUS setInformation(ProtocolBinding& binding, NDIS_OID oid, PVOID buffer, ULONG length, PULONG bytesRead,
                               PULONG bytesNeeded);
    // The union of the open bindings' packet filters and multicast lists
    // (bindings in binding order, each address once, in first-seen order).
    ULONG combinedPacketFilter(const MiniportBlock& block) const;
    std::vector<MacAddress> combinedMulticastList(const MiniportBlock& block) const;
    // Re-sets the combined filter and list on the driver after a binding
    // closed, where they narrowed.
    void narrowCombinedFilter(MiniportBlock& block);

    // NdisMSynchronizeWithInterrupt holds the CPU's interrupt delivery off
    // while the routine runs. Tests turn that off to show what it prevents.
    void setSynchronizeHoldsInterruptsOff(bool on) { synchronizeHoldsOff_ = on; }
    // NdisMSynchronizeWithInterrupt calls made so far.
    int synchronizeCalls() const { return synchronizeCalls_; }

    // --- Interrupt path -----------------------------------------------------------
    // Runs queued deferred handlers (HandleInterrupt, then EnableInterrupt) of
    // every adapter, unless a handler is running (they run when it returns).
    // Called around every handler and between events: the check is inline,
    // and with nothing queued it is one test; the run is out of line.
    [[gnu::always_inline]] void runDeferred() {
        if (!deferredQueued_) [[likely]]
            return;
        const Cpu& cpu = machine_.cpu();
        if (handlerDepth_ > 0 || runningDeferred_ || cpu.atInterruptLevel() || cpu.heldOff()) return;
        runQueuedDeferred();
    }
    // Lets `duration` of virtual time pass, running the deferred handlers
    // whenever an interrupt has queued them. None starts after the end; one
    // still queued then runs first in the next run. A handler may run past
    // the end: if nothing has moved the clock since, the next run counts
    // from where this one was to end, so runs in slices add up to one long
    // run.
    void run(Nanoseconds duration);
    bool interruptRegistered(int irq) const;

    // --- Memory -----------------------------------------------------------------
    const std::map<const void*, Allocation>& allocations() const { return allocations_; }
    std::size_t bytesAllocated() const;
    // Double frees, frees of unknown memory and frees with the wrong length.
    const std::vector<std::string>& memoryFaults() const { return memoryFaults_; }

    // --- Error log -------------------------------------------------------------------
    const std::vector<ErrorLogEntry>& errorLog() const { return errorLog_; }
    void clearErrorLog() { errorLog_.clear(); }

    // --- Verifier ----------------------------------------------------------------------
    // What a miniport got wrong that NDIS would not catch at once: resources
    // left behind by a failed Initialize or by Halt, handlers called after
    // their interrupt was deregistered, mismatched deregistrations, unknown
    // handles. Tests assert it stays empty.
    const std::vector<std::string>& verifierFaults() const { return verifierFaults_; }
    void verifierFault(std::string what);

    // --- Snapshot ---------------------------------------------------------------------
    // What the wrapper keeps of a running adapter between handler calls: its
    // interrupt and handler tallies, sends, indications, transfers, requests,
    // the bindings' filters, and the error log. Restoring returns the wrapper
    // to that point (the driver's record and the card have their own
    // snapshots). Taken and restored with no handler running and the same
    // bindings open.
    struct AdapterSnapshot {
        std::set<std::uint16_t> portFaultsReported;
        MiniportBlock::InterruptLevelRuns interruptLevelRuns;
        int dpcQueued, interruptCount, deferredCount, unrecognizedInterrupts, handlerCallsAfterDeregister;
        std::vector<SendCompletion> sendCompletions;
        std::vector<ReceiveIndication> indications;
        int receiveCompletes;
        SendBook sends;
        std::uint64_t sendSerial;
        int sendsAbortedByWrapper;
        NDIS_STATUS resetStatus;
        std::optional<MacAddress> filterAddress;
        std::vector<TransferRecord> transfers;
        ULONG driverPacketFilter;
        std::vector<MacAddress> driverMulticastList;
        int queryRequests, setRequests;
        struct BindingFilter {
            bool open;
            ULONG packetFilter;
            std::vector<MacAddress> multicastList;
            ULONG lookahead;
        };
        std::vector<BindingFilter> bindings;
        std::vector<ErrorLogEntry> errorLog;
    MiniportBlock::Counts counts;
    };
    AdapterSnapshot snapshotAdapter(const MiniportBlock& block) const;
    void restoreAdapter(MiniportBlock& block, const AdapterSnapshot& snapshot);

    // --- Fault injection --------------------------------------------------------------
    // Fails the n-th call (1-based, counted from now) of an operation.
    void failCall(WrapperOperation op, int n);
    // Calls of the operation so far, failed ones included.
    int calls(WrapperOperation op) const;
    // True if this call of the operation is to fail; counts the call. With
    // no failure planned for it, one test of a flag word.
    bool shouldFail(WrapperOperation op) {
        const auto i = static_cast<std::size_t>(op);
        const int call = ++callCounts_[i];
        if (!(failPlanned_ & (1u << i))) [[likely]]
            return false;
        return plannedFailure(op, call);
    }

    // A bound on the virtual time one outermost handler call may take (0: no
    // bound). A driver loop that never ends would otherwise hang the run; when
    // a port access is made past the bound the wrapper reports the handler and
    // aborts the process.
    void setHandlerTimeLimit(Nanoseconds limit) {
        handlerTimeLimit_ = limit;
        updateObserverPasses();
    }
    // Sees every port access a handler makes, with the innermost handler's
    // name, before it is made: a campaign uses it to find when the driver is
    // inside a given activity. Set it between handler calls: it is looked at
    // as each handler call begins and ends.
    std::function<void(MiniportBlock&, const char* handler, std::uint16_t port)> onHandlerPortAccess;

    // --- Port registrations -------------------------------------------------------------
    // True while some adapter holds a registered range containing the port.
    bool portRegistered(std::uint16_t port) const;
    // Verifier check on every port access made while a handler runs. The
    // common case, a registered port with no time bound and no hook, stays
    // inline; the machine does not even call it for the running adapter's
    // first range (updateObserverPasses()).
    void checkPortAccess(std::uint16_t port) {
        MiniportBlock* running = runningAdapter();
        if (!running) return;
        MiniportBlock& b = *running;
        if (handlerTimeLimit_ == 0 && !onHandlerPortAccess) {
            for (const PortRegistration& p : b.ports) {
                if (port >= p.first && static_cast<std::uint32_t>(port - p.first) < p.count) return;
            }
        }
        checkHandlerPortAccess(b, port);
    }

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

    // --- Used by the NDIS routines (sim/ndis/*.cpp) ---------------------------------------
    void initializeWrapper(PNDIS_HANDLE handle, PVOID driverObject, PVOID registryPath);
    NDIS_STATUS registerMiniport(NDIS_HANDLE wrapperHandle, PNDIS_MINIPORT_CHARACTERISTICS table, UINT length);
    void recordErrorLogEntry(NDIS_HANDLE adapter, NDIS_ERROR_CODE code, std::vector<ULONG> values);
    // Keeps a failed NDIS call in the refusals of the adapter it was made for
    // (by handle, else the adapter whose handler is running).
    void recordRefusal(NDIS_HANDLE adapter, const char* operation, NDIS_STATUS status, std::string detail);
    NDIS_STATUS allocate(PVOID* address, UINT length, UINT flags);
    void free(PVOID address, UINT length);
    void setAttributes(NDIS_HANDLE handle, NDIS_HANDLE context, BOOLEAN busMaster, NDIS_INTERFACE_TYPE type);
    NDIS_STATUS registerIoPortRange(PVOID* portOffset, NDIS_HANDLE handle, UINT first, UINT count);
    void deregisterIoPortRange(NDIS_HANDLE handle, UINT first, UINT count, PVOID portOffset);
    NDIS_STATUS registerInterrupt(PNDIS_MINIPORT_INTERRUPT interrupt, NDIS_HANDLE handle, UINT vector, UINT level,
                                  BOOLEAN requestIsr, BOOLEAN shared, NDIS_INTERRUPT_MODE mode);
    void deregisterInterrupt(PNDIS_MINIPORT_INTERRUPT interrupt);
    BOOLEAN synchronizeWithInterrupt(PNDIS_MINIPORT_INTERRUPT interrupt, PNDIS_SYNCHRONIZE_ROUTINE routine,
                                     PVOID context);
    MiniportBlock* findByConfigurationContext(NDIS_HANDLE context);
    // The Micro Channel slot of an adapter: its own, else the machine's slot
    // named by its SlotNumber value (default 1).
    std::optional<McaSlot> mcaSlotOf(const MiniportBlock& block) const;
    void sendComplete(NDIS_HANDLE handle, PNDIS_PACKET packet, NDIS_STATUS status);
    // Completes what the driver still holds of an adapter's sends, after its
    // Reset or Halt returned (send.cpp).
    void abortOutstandingSends(MiniportBlock& block, const char* after);
    void indicateReceive(PETH_FILTER filter, NDIS_HANDLE receiveContext, PCHAR address, PVOID header,
                         UINT headerSize, PVOID lookahead, UINT lookaheadSize, UINT packetSize);
    void indicateReceiveComplete(PETH_FILTER filter);

    // Open configuration handles (NdisOpenConfiguration .. NdisCloseConfiguration).
    struct ConfigurationHandle {
        MiniportBlock* block = nullptr;
        // What the reads returned; valid until the handle is closed.
        std::deque<NDIS_CONFIGURATION_PARAMETER> parameters;
        std::deque<std::u16string> strings;
        std::deque<std::vector<std::uint8_t>> addresses;
    };
    ConfigurationHandle* openConfiguration(MiniportBlock& block);
    ConfigurationHandle* findConfiguration(NDIS_HANDLE handle);
    void closeConfiguration(NDIS_HANDLE handle);
    std::size_t openConfigurations() const { return configurations_.size(); }

    // Runs one handler call of an adapter with the bookkeeping NDIS does around
    // it; deferred handlers queued meanwhile run when the outermost call returns.
    // With the trace on, the call's entry and return are recorded: `describe`
    // gives its arguments (entering) and what it left in its out-parameters
    // (returning), by value or by what they name, never as addresses.
    template <typename F, typename D = std::nullptr_t>
    auto callHandler(MiniportBlock* block, const char* name, F&& f, HandlerLevel level = HandlerLevel::Deferred,
                     D&& describe = nullptr) -> decltype(f()) {
        return handlerCall<false>(block, name, std::forward<F>(f), level, std::forward<D>(describe));
    }
    template <typename F>
    auto callHandler(MiniportBlock* block, F&& f) -> decltype(f()) {
        return callHandler(block, "handler", std::forward<F>(f));
    }
    // Records a handler's entry or return, and the wrapper's own events
    // (indications, completions), for the timelines. Out of line: called only
    // with the trace on.
    void traceHandler(const MiniportBlock* block, const char* name, HandlerLevel level, bool entering,
                      const std::string& detail);
    void traceEvent(const MiniportBlock& block, const std::string& what);

    // The interrupt service for an IRQ: the ISR or DisableInterrupt at
    // interrupt level, queueing the deferred handlers.
    void serviceInterrupt(MiniportBlock& block);

private:
    void checkHandlerPortAccess(MiniportBlock& b, std::uint16_t port);
    [[gnu::noinline]] bool indicationRulesKept(MiniportBlock& b, const void* header, UINT headerSize,
                                               const void* lookahead, UINT lookaheadSize, UINT packetSize);
    [[gnu::noinline]] BOOLEAN tracedSynchronize(PNDIS_MINIPORT_INTERRUPT interrupt, PNDIS_SYNCHRONIZE_ROUTINE routine,
                                                PVOID context);

    // Tells the machine which ports checkPortAccess() would pass without a
    // look: all of them with no adapter's handler running, else the running
    // adapter's first registered range, unless a time bound or a hook must
    // see every access. Called wherever the ranges or the bound change.
    void updateObserverPasses() { setObserverPassesFor(runningAdapter()); }
    // The same as a handler call begins or ends, for the adapter then
    // innermost: nothing to do while that adapter and the hook's presence
    // are the ones the passes were last set for.
    void observerPassesFor(const MiniportBlock* block) {
        if (block == passesBlock_ && static_cast<bool>(onHandlerPortAccess) == passesHooked_) [[likely]]
            return;
        setObserverPassesFor(block);
    }
    void setObserverPassesFor(const MiniportBlock* block);
    // callHandler's body. A deferred run's own calls (kInDeferredRun) are
    // made with no handler running (a run starts only then, and each of its
    // calls has returned before the next), and skip the look for queued
    // deferred handlers as they begin and end: that run is the one that
    // would take them.
    template <bool kInDeferredRun, typename F, typename D>
    auto handlerCall(MiniportBlock* block, const char* name, F&& f, HandlerLevel level, D&& describe)
        -> decltype(f());
    // The bookkeeping around one handler call: the verifier's rules (level,
    // reentrancy, a halted adapter), the stack of running handlers and the
    // passes. A few compares when every rule holds; the findings are made
    // out of line. Inline in each call, where the level is known.
    template <bool kInDeferredRun>
    [[gnu::always_inline]] void enterHandler(MiniportBlock* block, const char* name, HandlerLevel level) {
        ++handlerCalls_;
        // A deferred handler queued by an interrupt runs before NDIS can start
        // another handler: nothing else runs at deferred level until it is done.
        if (!kInDeferredRun && level == HandlerLevel::Deferred && handlerDepth_ == 0) runDeferred();
        if (block) {
            const bool atInterruptLevel = machine_.cpu().atInterruptLevel();
            if (block->state == MiniportBlock::State::Halted ||
                (level == HandlerLevel::Deferred && block->activeHandlers > 0) ||
                (level == HandlerLevel::Interrupt) != atInterruptLevel) [[unlikely]]
                handlerRulesBroken(*block, name, level, atInterruptLevel);
            ++block->activeHandlers;
        }
        const int depth = kInDeferredRun ? 0 : handlerDepth_;
        if (depth == 0) handlerStarted_ = machine_.now();
        if (depth == kHandlerNesting) [[unlikely]]
            nestedTooDeep();
        handlerStack_[static_cast<std::size_t>(depth)] = {block, name};
        handlerDepth_ = depth + 1;
        observerPassesFor(block);
    }
    template <bool kInDeferredRun>
    [[gnu::always_inline]] void leaveHandler(MiniportBlock* block) {
        handlerDepth_ = kInDeferredRun ? 0 : handlerDepth_ - 1;
        if (block) --block->activeHandlers;
        if (kInDeferredRun || handlerDepth_ == 0) {
            // The passes stay those of the adapter that ran: with no handler
            // running every access passes, so fewer passing costs only a
            // call, and the next handler of that adapter needs no change.
            if (!kInDeferredRun) runDeferred();
            return;
        }
        observerPassesFor(handlerStack_[static_cast<std::size_t>(handlerDepth_ - 1)].block);
    }
    [[noreturn, gnu::noinline]] void nestedTooDeep();
    [[gnu::noinline]] void handlerRulesBroken(MiniportBlock& block, const char* name, HandlerLevel level,
                                              bool atInterruptLevel);
    [[gnu::noinline]] bool plannedFailure(WrapperOperation op, int call);
    void runQueuedDeferred();
    // The same, from a thread with this wrapper not bound: bound for the call.
    [[gnu::noinline]] void runQueuedDeferredBinding();
    [[gnu::noinline]] void serviceInterruptBinding(MiniportBlock& block);
    void runDeferredOf(MiniportBlock& block);
    // Queues an adapter's deferred handlers.
    void queueDeferred(MiniportBlock& block) {
        block.dpcQueued = 1;
        deferredQueued_ = true;
    }
    // This wrapper and its machine are the ones bound to the thread.
    bool bound() const;
    // Undoes what a miniport left registered, so a fault does not spread to
    // later tests' machines.
    void reclaim(MiniportBlock& block);
    // Disconnects and masks the line; queued deferred handling is dropped.
    void releaseInterrupt(MiniportBlock& block);
    void checkReleased(MiniportBlock& block, const char* after, std::uint64_t sinceSerial);
    // After a successful Initialize: asks the driver for its station address.
    void learnStationAddress(MiniportBlock& block);
    std::string ownerName(const MiniportBlock* block) const;

    Machine& machine_;
    std::vector<std::unique_ptr<MiniportBlock>> adapters_;
    std::vector<McaSlot> mcaSlots_;
    MiniportBlock* initializing_ = nullptr;
    // The handlers running, innermost last (handlerDepth_ of them): the
    // adapter (null for none) and the handler's name. Handlers nest a few
    // deep (a deferred handler, an interrupt, a transfer inside an
    // indication); a driver that nests past the bound is stopped.
    struct RunningHandler {
        MiniportBlock* block;
        const char* name;
    };
    static constexpr int kHandlerNesting = 64;
    std::array<RunningHandler, kHandlerNesting> handlerStack_{};
    MiniportBlock* runningAdapter() const {
        return handlerDepth_ > 0 ? handlerStack_[static_cast<std::size_t>(handlerDepth_ - 1)].block : nullptr;
    }

    struct DriverRecord {
        std::uint32_t signature = 0;
        PVOID driverObject = nullptr;
        PVOID registryPath = nullptr;
    };
    std::unique_ptr<DriverRecord> driverRecord_;
    bool registered_ = false;
    NDIS_MINIPORT_CHARACTERISTICS characteristics_{};
    int driverEntryCalls_ = 0;
    int wrapperInitializations_ = 0;
    int handlerCalls_ = 0;
    int handlerDepth_ = 0;
    bool runningDeferred_ = false;
    // Some adapter may have its deferred handlers queued: false only once a
    // run has found none queued and none has been queued since, so that
    // runDeferred() between events looks no further.
    bool deferredQueued_ = false;
    // Deferred runs since the queue was last found empty, for the storm bound.
    int deferredRounds_ = 0;
    // While run() runs: the time after which no deferred run starts.
    Nanoseconds runEnd_ = kNoRunEnd;
    static constexpr Nanoseconds kNoRunEnd = ~Nanoseconds{0};
    // Where the last run() was to end and where it did (the clock then).
    Nanoseconds lastRunEnd_ = 0;
    Nanoseconds lastRunLeftAt_ = ~Nanoseconds{0};
    bool synchronizeHoldsOff_ = true;
    int synchronizeCalls_ = 0;

    std::map<const void*, Allocation> allocations_;
    std::uint64_t allocationSerial_ = 0;
    // Freed blocks, kept (filled with a pattern) for a while so a double free
    // is recognised and a use after free reads garbage rather than old data.
    std::deque<std::pair<std::unique_ptr<std::uint8_t[]>, std::size_t>> quarantine_;
    std::vector<std::string> memoryFaults_;
    std::vector<ErrorLogEntry> errorLog_;
    std::vector<std::string> verifierFaults_;

    // What the machine's observer passes were last set for: the adapter
    // (null: none running) and whether the hook was set.
    const MiniportBlock* passesBlock_ = nullptr;
    bool passesHooked_ = false;
    Nanoseconds handlerTimeLimit_ = 0;
    Nanoseconds handlerStarted_ = 0;  // of the outermost handler call running
    // Its name, for the reports that stop a run.
    const char* outermostHandler() const { return handlerStack_[0].name; }

    // By operation: asked on every indication, so no lookup.
    static constexpr std::size_t kOperations = static_cast<std::size_t>(WrapperOperation::IndicateReceive) + 1;
    std::array<int, kOperations> callCounts_{};
    std::array<std::vector<int>, kOperations> failAt_{};
    std::uint32_t failPlanned_ = 0;  // bit per operation: failAt_ holds a call

    std::map<const void*, std::unique_ptr<ConfigurationHandle>> configurations_;
};

// "NDIS_STATUS_PENDING", or the status as a number.
std::string statusText(NDIS_STATUS status);
// "OID_GEN_XMIT_OK", or the OID as a number.
std::string oidName(NDIS_OID oid);

template <bool kInDeferredRun, typename F, typename D>
auto Wrapper::handlerCall(MiniportBlock* block, const char* name, F&& f, HandlerLevel level, D&& describe)
    -> decltype(f()) {
    auto detail = [&](bool entering) -> std::string {
        if constexpr (std::is_same_v<std::decay_t<D>, std::nullptr_t>) return {};
        else return describe(entering);
    };
    enterHandler<kInDeferredRun>(block, name, level);
    struct Leave {
        Wrapper* wrapper;
        MiniportBlock* block;
        ~Leave() { wrapper->leaveHandler<kInDeferredRun>(block); }
    } leave{this, block};
    const bool traced = machine_.trace().enabled();
    if (traced) [[unlikely]]
        traceHandler(block, name, level, true, detail(true));
    // The return is recorded before leaveHandler(), which may run deferred
    // handlers: a span closes before the next one opens.
    if constexpr (std::is_void_v<decltype(f())>) {
        f();
        if (traced) [[unlikely]]
            traceHandler(block, name, level, false, detail(false));
    } else {
        auto result = f();
        if (traced) [[unlikely]] {
            std::string out = detail(false);
            if constexpr (std::is_same_v<decltype(result), NDIS_STATUS>)
                out = statusText(result) + (out.empty() ? "" : ", " + out);
            traceHandler(block, name, level, false, out);
        }
        return result;
    }
}

}  // namespace pcether::sim
