/*
 * Plays the NDIS wrapper to a miniport driver on a simulated machine: it takes the driver's
 * handler table, initializes and halts adapters, and serves requests for interrupts, ports and
 * memory. Interrupts enter through serviceInterrupt, which queues deferred work for
 * runQueuedDeferred to drain. NDIS routines find their wrapper through a per-thread binding, so
 * the paths that lead into the driver bind first. Broken rules are collected as faults and the
 * simulation goes on, except that runaway handlers and a missing binding abort. Ports and
 * interrupts left after Halt or a failed Initialize are reported, then taken back.
 */
#include "sim/ndis/wrapper.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pcether::sim {
namespace {

// One pointer per thread, so wrappers running on different threads do not disturb each other.
// Binding sets and restores it; current() and bound() read it.
thread_local Wrapper* boundWrapper = nullptr;

constexpr std::uint32_t kBlockSignature = 0x4B4C424Du;          // "MBLK"
constexpr std::uint32_t kConfigurationSignature = 0x47464E43u;  // "CNFG"
constexpr std::uint32_t kDriverSignature = 0x56524452u;         // "RDRV"

// Deferred runs in a row, the queue never found empty between them, before
// the wrapper calls it a storm: a card whose interrupt is re-raised by its
// own EnableInterrupt for ever. Counted across runs, so that runs in slices
// are one long run. A driver slower than the wire keeps it queued too, but
// for milliseconds a run: 4096 of them are minutes of virtual time.
constexpr int kDeferredRunBound = 4096;

constexpr std::uint8_t kFreshFill = 0xCD;  // a driver that forgets to zero shows it
// Written over a block in free() before it enters the quarantine, so a late read finds this
// pattern instead of the old contents.
constexpr std::uint8_t kFreedFill = 0xDD;
// Number of freed blocks kept back before the oldest is really deleted. While a block is kept, its
// address cannot be allocated again, which is how free() recognises a second free.
constexpr std::size_t kQuarantineBound = 256;

// An interrupt object's storage holds this after NdisMDeregisterInterrupt.
int retiredInterrupt;

// The end is inclusive: first 0x300 and count 0x20 print as 0x300-0x31F. The count must be at
// least 1, or the end would fall before the start.
std::string portRange(std::uint32_t first, std::uint32_t count) {
    return fmt::format("0x{:03X}-0x{:03X}", first, first + count - 1);
}

// Stamps its own copy of the call, stores it, then shows that copy to the hook. The hook therefore
// sees the time filled in and the call already in the list.
void recordCall(MiniportBlock& block, MiniportBlock::NdisCall call, Nanoseconds now) {
    call.time = now;
    block.ndisCalls.push_back(call);
    if (block.onNdisCall) block.onNdisCall(call);
}

}  // namespace

// --- Construction and adapters ---------------------------------------------------------

Wrapper::Wrapper(Machine& machine) : machine_(machine) {
    // The machine keeps a plain function pointer and this wrapper's address, so the lambda
    // captures nothing and the destructor has to take the observer out again.
    machine_.setAccessObserver(
        [](void* self, std::uint16_t port, bool, AccessPath) { static_cast<Wrapper*>(self)->checkPortAccess(port); },
        this);
    updateObserverPasses();
}

Wrapper::~Wrapper() {
    machine_.setAccessObserver(nullptr);
    for (auto& b : adapters_) {
        // The CPU was given the block's address when the line was connected, so the line is cut
        // before the blocks are destroyed.
        if (b->interrupt && b->irq >= 0) machine_.cpu().disconnect(b->irq);
    }
    // Blocks the driver left allocated. Freed ones are not in this map but in the quarantine,
    // which owns them, so no block is deleted twice.
    for (auto& [address, allocation] : allocations_) {
        delete[] static_cast<const std::uint8_t*>(address);
    }
}

MiniportBlock& Wrapper::addAdapter(AdapterConfig config, std::optional<McaSlot> mcaSlot) {
    auto block = std::make_unique<MiniportBlock>();
    // The raw pointer stays good after the move into adapters_, and as the list grows, because the
    // block itself lives on the heap. The driver's handles are addresses inside it and depend on
    // that.
    MiniportBlock* b = block.get();
    b->wrapper = this;
    b->config = std::move(config);
    b->mcaSlot = mcaSlot;
    b->head.Signature = kBlockSignature;
    b->filter.block = b;
    b->head.EthDB = &b->filter;
    b->configurationContext.signature = kConfigurationSignature;
    b->configurationContext.block = b;
    adapters_.push_back(std::move(block));
    return *b;
}

void Wrapper::loadRegistry(const Registry& registry) {
    // addAdapter takes its configuration by value, so each adapter gets a copy and the registry is
    // left as it was.
    for (const AdapterConfig& config : registry.adapters()) addAdapter(config);
}

// A handle is the address of a block's head. It is compared and not dereferenced, so a stale or
// invented handle gives null instead of a bad read.
MiniportBlock* Wrapper::findAdapter(NDIS_HANDLE miniportAdapterHandle) {
    for (auto& b : adapters_) {
        if (&b->head == miniportAdapterHandle) return b.get();
    }
    return nullptr;
}

MiniportBlock* Wrapper::findAdapterByName(std::string_view name) {
    for (auto& b : adapters_) {
        if (equalsIgnoringCase(b->name(), name)) return b.get();
    }
    return nullptr;
}

MiniportBlock* Wrapper::findByConfigurationContext(NDIS_HANDLE context) {
    for (auto& b : adapters_) {
        if (&b->configurationContext == context) return b.get();
    }
    return nullptr;
}

// A slot given to addAdapter wins. Otherwise the registry's SlotNumber is used if it is a Dword,
// and 1 if it is missing or of another type; a number no known slot has yields nothing.
std::optional<McaSlot> Wrapper::mcaSlotOf(const MiniportBlock& block) const {
    if (block.mcaSlot) return block.mcaSlot;
    unsigned number = 1;
    if (const RegistryValue* v = block.config.find("SlotNumber"); v && v->type == RegistryValue::Type::Dword)
        number = v->dword;
    for (const McaSlot& s : mcaSlots_) {
        if (s.slot == number) return s;
    }
    return std::nullopt;
}

std::string Wrapper::ownerName(const MiniportBlock* block) const {
    return block ? block->name() : std::string("driver");
}

// Records the finding and returns, so the caller decides whether the request still goes ahead. The
// note is made first because the text is then moved away.
void Wrapper::verifierFault(std::string what) {
    machine_.note("ndis verifier: " + what);
    verifierFaults_.push_back(std::move(what));
}

// --- Driver ------------------------------------------------------------------------------

NDIS_STATUS Wrapper::loadDriver(DriverEntryRoutine entry) {
    // The entry point calls back into NDIS routines, which reach this wrapper through current().
    Binding bind(*this);
    ++driverEntryCalls_;
    static std::uint64_t driverObject;  // opaque to the driver; only its address matters
    static char16_t path[] = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Pcether";
    NDIS_STRING registryPath;
    registryPath.Length = static_cast<USHORT>((sizeof path) - sizeof(char16_t));
    registryPath.MaximumLength = static_cast<USHORT>(sizeof path);
    registryPath.Buffer = path;
    // Replaces the record of an earlier load, so a wrapper handle from that load no longer refers
    // to a live record.
    driverRecord_ = std::make_unique<DriverRecord>();
    driverRecord_->signature = kDriverSignature;
    driverRecord_->driverObject = &driverObject;
    driverRecord_->registryPath = &registryPath;
    // Read once, so that the entering and leaving records stay paired even if tracing is switched
    // while the entry point runs.
    const bool traced = machine_.trace().enabled();
    if (traced) traceHandler(nullptr, "DriverEntry", HandlerLevel::Deferred, true, {});
    NDIS_STATUS status = entry(reinterpret_cast<PDRIVER_OBJECT>(&driverObject), &registryPath);
    if (traced) traceHandler(nullptr, "DriverEntry", HandlerLevel::Deferred, false, statusText(status));
    driverRecord_->registryPath = nullptr;  // lived on this stack frame only
    return status;
}

void Wrapper::initializeWrapper(PNDIS_HANDLE handle, PVOID driverObject, PVOID registryPath) {
    ++wrapperInitializations_;
    if (!driverRecord_) {
        // Called outside loadDriver (a test calling the entry point itself).
        driverRecord_ = std::make_unique<DriverRecord>();
        driverRecord_->signature = kDriverSignature;
    } else if (driverObject != driverRecord_->driverObject || registryPath != driverRecord_->registryPath) {
        verifierFault("NdisInitializeWrapper was not given the driver object and registry path of DriverEntry");
    }
    if (handle) *handle = driverRecord_.get();
}

NDIS_STATUS Wrapper::registerMiniport(NDIS_HANDLE wrapperHandle, PNDIS_MINIPORT_CHARACTERISTICS table,
                                      UINT length) {
    // Asked before the arguments are looked at, so a planned failure takes precedence over a bad
    // handle or table.
    if (shouldFail(WrapperOperation::RegisterMiniport))
        return injectedFailureStatus(WrapperOperation::RegisterMiniport);
    if (!driverRecord_ || wrapperHandle != driverRecord_.get()) {
        verifierFault("NdisMRegisterMiniport with a handle NdisInitializeWrapper did not return");
        return NDIS_STATUS_FAILURE;
    }
    if (!table) return NDIS_STATUS_BAD_CHARACTERISTICS;
    // The version is checked before the length, so a table with both wrong is answered with the
    // version status.
    if (table->MajorNdisVersion != 3 || table->MinorNdisVersion != 0) return NDIS_STATUS_BAD_VERSION;
    if (length != NDIS30_MINIPORT_CHARACTERISTICS_LENGTH) return NDIS_STATUS_BAD_CHARACTERISTICS;
    // The table is copied, so the driver may build it on its stack and let it go after this call.
    characteristics_ = *table;
    registered_ = true;
    return NDIS_STATUS_SUCCESS;
}

// --- Handler calls -------------------------------------------------------------------------

// The findings of a handler call that breaks the rules, in the order they
// are checked.
void Wrapper::nestedTooDeep() {
    // Reported to stderr and flushed before the abort, because faults collected in memory would be
    // lost with the process.
    std::fprintf(stderr, "pcether: handler calls nested more than %d deep (%s outermost); stopping\n",
                 kHandlerNesting, outermostHandler());
    std::fflush(stderr);
    std::abort();
}

// Only reports; nothing here stops the call. One call can yield several findings, for example a
// deferred handler called after Halt and at interrupt level.
void Wrapper::handlerRulesBroken(MiniportBlock& block, const char* name, HandlerLevel level, bool atInterruptLevel) {
    if (block.state == MiniportBlock::State::Halted) {
        ++block.handlerCallsAfterDeregister;
        verifierFault(fmt::format("{}: {} called after Halt", block.name(), name));
    }
    // Two deferred handlers of one adapter may not overlap, whereas interrupt and nested calls are
    // expected inside another handler and pass this test.
    if (level == HandlerLevel::Deferred && block.activeHandlers > 0)
        verifierFault(fmt::format("{}: {} called while another of its handlers runs", block.name(), name));
    if (level == HandlerLevel::Interrupt && !atInterruptLevel)
        verifierFault(fmt::format("{}: {} called outside interrupt level", block.name(), name));
    if (level != HandlerLevel::Interrupt && atInterruptLevel)
        verifierFault(fmt::format("{}: {} called at interrupt level", block.name(), name));
}

// Runs Initialize and leaves the block Running or Failed. An adapter that was halted or failed
// before may be initialized again; one that is running or in the middle of Initialize is reported
// and refused, with its state unchanged.
NDIS_STATUS Wrapper::initializeAdapter(MiniportBlock& block, std::vector<NDIS_MEDIUM> media) {
    Binding bind(*this);
    if (!registered_ || !characteristics_.InitializeHandler) return NDIS_STATUS_FAILURE;
    if (block.state == MiniportBlock::State::Running || block.state == MiniportBlock::State::Initializing) {
        verifierFault(fmt::format("{}: Initialize asked for an adapter that is already initialized", block.name()));
        return NDIS_STATUS_FAILURE;
    }
    // Work still queued is given its chance before the state changes, so it does not run as part
    // of this Initialize.
    runDeferred();
    block.state = MiniportBlock::State::Initializing;
    // Marks where this Initialize begins in the allocation count. If it is 7, a failure is charged
    // with allocations 8 and later that are still there, not with older ones.
    block.initializeSerial = allocationSerial_;
    // While this is set, allocate() and recordRefusal() credit the adapter being initialized, and
    // it has to be cleared once the handler returns.
    initializing_ = &block;

    // Stands for an untouched selection. Zero would not do, since it is a valid index into the
    // offered media.
    const UINT notSelected = 0xFFFFFFFFu;
    UINT selected = notSelected;
    NDIS_STATUS openError = NDIS_STATUS_SUCCESS;
    NDIS_STATUS status = callHandler(
        &block, "Initialize",
        [&] {
            return characteristics_.InitializeHandler(&openError, &selected, media.empty() ? nullptr : media.data(),
                                                      static_cast<UINT>(media.size()), &block.head,
                                                      &block.configurationContext);
        },
        HandlerLevel::Deferred, [&](bool entering) {
            if (entering) return fmt::format("{} media offered", media.size());
            return selected == notSelected ? std::string("no medium selected") : fmt::format("medium {}", selected);
        });
    initializing_ = nullptr;
    block.initializeStatus = status;
    if (selected != notSelected) block.selectedMedium = selected;

    // Configuration handles live only as long as Initialize. One left open is reported and dropped
    // here, and erase supplies the next iterator because the old one is no longer valid.
    for (auto it = configurations_.begin(); it != configurations_.end();) {
        if (it->second->block == &block) {
            verifierFault(fmt::format("{}: Initialize returned with a configuration handle still open", block.name()));
            it = configurations_.erase(it);
        } else {
            ++it;
        }
    }

    if (status == NDIS_STATUS_SUCCESS) {
        // The untouched marker is larger than any real list of media, so this one comparison
        // catches both no selection and an index past the end.
        if (selected >= media.size())
            verifierFault(fmt::format("{}: Initialize succeeded without selecting an offered medium", block.name()));
        if (!block.attributesSet)
            verifierFault(fmt::format("{}: Initialize succeeded without NdisMSetAttributes", block.name()));
        block.state = MiniportBlock::State::Running;
        // Comes after the state change, so the query runs under the rules for a running adapter:
        // the allowance for unregistered ports during Initialize no longer applies.
        learnStationAddress(block);
    } else {
        block.state = MiniportBlock::State::Failed;
        // Must come before reclaim, which empties the very port list and interrupt pointer that
        // this check reads.
        checkReleased(block, "a failed Initialize", block.initializeSerial);
        reclaim(block);
    }
    return status;
}

// The filter database's idea of the adapter's own address comes from the
// driver, as soon as it is up: one QueryInformation call. A driver that
// refuses leaves every unicast frame it accepts counted as directed.
void Wrapper::learnStationAddress(MiniportBlock& block) {
    // The handler is optional; without it the address stays unknown and no fault is raised.
    if (!characteristics_.QueryInformationHandler) return;
    MacAddress address{};
    ULONG written = 0, needed = 0;
    NDIS_STATUS status = callHandler(
        &block, "QueryInformation",
        [&] {
            return characteristics_.QueryInformationHandler(block.context, OID_802_3_CURRENT_ADDRESS, address.data(),
                                                            static_cast<ULONG>(address.size()), &written, &needed);
        },
        HandlerLevel::Deferred, [&](bool entering) {
            return entering ? fmt::format("{}, {} bytes", oidName(OID_802_3_CURRENT_ADDRESS), address.size())
                            : fmt::format("{} bytes, {} needed", written, needed);
        });
    // Success alone is not enough: the driver must also say it wrote the full six bytes, or the
    // address is not taken and the answer is reported.
    if (status == NDIS_STATUS_SUCCESS && written == address.size()) block.filterAddress = address;
    else
        verifierFault(fmt::format("{}: OID_802_3_CURRENT_ADDRESS after Initialize returned {} with {} bytes",
                                  block.name(), status, written));
}

// Allowed only from Running. The block is Halting while the handler runs, so calls made on its
// behalf are not yet counted as calls after Halt; it turns Halted once the handler is back.
void Wrapper::haltAdapter(MiniportBlock& block) {
    Binding bind(*this);
    if (block.state != MiniportBlock::State::Running) {
        verifierFault(fmt::format("{}: Halt asked for an adapter that is not running", block.name()));
        return;
    }
    block.state = MiniportBlock::State::Halting;
    if (characteristics_.HaltHandler) {
        callHandler(&block, "Halt", [&] { characteristics_.HaltHandler(block.context); });
    }
    block.state = MiniportBlock::State::Halted;
    // Deferred work queued before or during Halt is dropped, as running it would call into an
    // adapter that is gone.
    block.dpcQueued = 0;
    abortOutstandingSends(block, "Halt");
    // Serials start above 0, so passing 0 covers every allocation the adapter still owns, whenever
    // it was made.
    checkReleased(block, "Halt", 0);
    reclaim(block);
}

// Reports and changes nothing. Ports and the interrupt are reported regardless of age, while
// allocations count only if their serial is above sinceSerial.
void Wrapper::checkReleased(MiniportBlock& block, const char* after, std::uint64_t sinceSerial) {
    for (const PortRegistration& p : block.ports)
        verifierFault(fmt::format("{}: after {}, ports {} are still registered", block.name(), after,
                                  portRange(p.first, p.count)));
    if (block.interrupt)
        verifierFault(fmt::format("{}: after {}, interrupt {} is still registered", block.name(), after, block.irq));
    for (const auto& [address, a] : allocations_) {
        if (a.block == &block && a.serial > sinceSerial)
            verifierFault(fmt::format("{}: after {}, allocation #{} of {} bytes is still allocated", block.name(),
                                      after, a.serial, a.length));
    }
}

// Takes back ports and the interrupt but leaves memory alone: a leaked block stays in allocations_
// until the driver frees it or the wrapper is destroyed. The observer's port range is updated
// because it was derived from the list just emptied.
void Wrapper::reclaim(MiniportBlock& block) {
    block.ports.clear();
    updateObserverPasses();
    releaseInterrupt(block);
}

void Wrapper::releaseInterrupt(MiniportBlock& block) {
    if (block.interrupt) {
        machine_.cpu().disconnect(block.irq);
        machine_.pic().setMasked(block.irq, true);
        // The storage is the driver's own and must still exist here. The mark lets
        // synchronizeWithInterrupt recognise a later use of the same storage.
        block.interrupt->InterruptObject = &retiredInterrupt;
        block.interrupt = nullptr;
        // Reset last, since disconnecting and masking above still need the line number. With no
        // interrupt registered the line steps are skipped, so a second release does no harm.
        block.irq = -1;
    }
    block.dpcQueued = 0;
}

// --- Interrupt path ------------------------------------------------------------------------------

void Wrapper::runQueuedDeferred() {
    // Bound already when called from a run or a handler call, as it nearly
    // always is.
    if (!bound()) [[unlikely]] {
        runQueuedDeferredBinding();
        return;
    }
    runningDeferred_ = true;
    for (;;) {
        MiniportBlock* next = nullptr;
        // The search starts again at the first adapter after each run, so an adapter added earlier
        // goes first whenever several are queued.
        for (auto& b : adapters_) {
            if (b->dpcQueued) {
                next = b.get();
                break;
            }
        }
        if (!next) {
            deferredQueued_ = false;
            deferredRounds_ = 0;
            break;
        }
        // Looked at after the queue, so that a run ending with nothing
        // queued leaves the next runDeferred() nothing to look for.
        if (machine_.now() > runEnd_) break;
        // The count goes up before the test, so 4096 runs are let through and the 4097th in a row
        // is the storm.
        if (++deferredRounds_ > kDeferredRunBound) {
            verifierFault(
                fmt::format("deferred interrupt handling was queued again {} times in a row", kDeferredRunBound));
            // The queues of all adapters are dropped, not just that of the one found, so the loop
            // ends and the simulation can go on.
            for (auto& b : adapters_) b->dpcQueued = 0;
            deferredQueued_ = false;
            deferredRounds_ = 0;
            break;
        }
        runDeferredOf(*next);
    }
    runningDeferred_ = false;
}

void Wrapper::runDeferredOf(MiniportBlock& block) {
    // Cleared before the handlers run, so an interrupt raised again by EnableInterrupt queues a
    // new run instead of being wiped out afterwards.
    block.dpcQueued = 0;
    if (!block.interrupt) {
        ++block.handlerCallsAfterDeregister;
        verifierFault(fmt::format("{}: deferred interrupt handling queued after its interrupt was deregistered",
                                  block.name()));
        return;
    }
    ++block.deferredCount;
    if (characteristics_.HandleInterruptHandler) {
        handlerCall<true>(
            &block, "HandleInterrupt", [&] { characteristics_.HandleInterruptHandler(block.context); },
            HandlerLevel::Deferred, nullptr);
    }
    // The interrupt is looked at again because HandleInterrupt may have deregistered it, and then
    // there is nothing left to enable.
    if (block.interrupt && characteristics_.EnableInterruptHandler) {
        handlerCall<true>(
            &block, "EnableInterrupt", [&] { characteristics_.EnableInterruptHandler(block.context); },
            HandlerLevel::Deferred, nullptr);
    }
}

void Wrapper::runQueuedDeferredBinding() {
    // Once bound, the second call passes the test that led here, so the two functions do not call
    // each other for ever.
    Binding bind(*this);
    runQueuedDeferred();
}

void Wrapper::serviceInterruptBinding(MiniportBlock& block) {
    Binding bind(*this);
    serviceInterrupt(block);
}

void Wrapper::serviceInterrupt(MiniportBlock& block) {
    // Bound already when the request came in during one of its handlers or
    // a run, as it nearly always does.
    if (!bound()) [[unlikely]] {
        serviceInterruptBinding(block);
        return;
    }
    if (!block.interrupt) {
        ++block.handlerCallsAfterDeregister;
        verifierFault(fmt::format("{}: interrupt service ran after its interrupt was deregistered", block.name()));
        return;
    }
    ++block.interruptCount;
    if (machine_.trace().enabled()) [[unlikely]] {
        TraceRecord r;
        r.time = machine_.now();
        r.kind = TraceKind::Interrupt;
        r.port = static_cast<std::uint16_t>(block.irq);
        r.width = static_cast<std::uint8_t>(InterruptPhase::Delivery);
        machine_.trace().event(std::move(r));
    }
    // The mode was fixed at registration, which is refused when the handler for that mode is
    // missing; hence no null check here. With requestIsr the driver's ISR decides whether deferred
    // work is queued; without it the card's interrupt is disabled and the work is queued
    // unconditionally.
    if (block.requestIsr) {
        ++block.interruptLevelRuns.isr;
        // Both answers start as FALSE, so an ISR that leaves them alone counts as not recognizing
        // the interrupt and queues nothing.
        BOOLEAN recognized = FALSE;
        BOOLEAN queue = FALSE;
        callHandler(
            &block, "ISR", [&] { characteristics_.ISRHandler(&recognized, &queue, block.context); },
            HandlerLevel::Interrupt, [&](bool entering) {
                if (entering) return std::string();
                return std::string(recognized ? "recognized" : "not recognized") + (queue ? ", queue" : "");
            });
        if (!recognized) ++block.unrecognizedInterrupts;
        if (queue) queueDeferred(block);
    } else {
        ++block.interruptLevelRuns.disableInterrupt;
        callHandler(&block, "DisableInterrupt", [&] { characteristics_.DisableInterruptHandler(block.context); },
                    HandlerLevel::Interrupt);
        queueDeferred(block);
    }
}

void Wrapper::run(Nanoseconds duration) {
    Binding bind(*this);
    Nanoseconds start = machine_.now();
    // Handlers can push the clock past a run's target. After a run meant to end at 100 that was
    // left at 130, a following run of 100 aims at 200, not 230, so many short slices cover the
    // same span as one long run. If the clock has moved since, the run starts from the present
    // time.
    if (start == lastRunLeftAt_ && lastRunEnd_ < start) start = lastRunEnd_;
    const Nanoseconds target = start + duration;
    const Nanoseconds outer = runEnd_;
    // A run started inside another may shorten the limit but not extend it. Deferred handling
    // stops once the clock is past this limit, so the outer value has to be put back at the end.
    runEnd_ = std::min(outer, target);
    for (;;) {
        // Deferred work comes before the next event is looked up, because handlers may schedule
        // events earlier than those now waiting.
        runDeferred();
        std::optional<Nanoseconds> next = machine_.events().nextTime();
        if (!next || *next > target) break;
        machine_.runUntil(*next);
    }
    machine_.runUntil(target);
    // Moving the clock to the target may raise interrupts, whose deferred work still belongs to
    // this run.
    runDeferred();
    runEnd_ = outer;
    lastRunEnd_ = target;
    lastRunLeftAt_ = machine_.now();
}

bool Wrapper::interruptRegistered(int irq) const {
    for (const auto& b : adapters_) {
        if (b->interrupt && b->irq == irq) return true;
    }
    return false;
}

NDIS_STATUS Wrapper::registerInterrupt(PNDIS_MINIPORT_INTERRUPT interrupt, NDIS_HANDLE handle, UINT vector,
                                       UINT level, BOOLEAN requestIsr, BOOLEAN shared, NDIS_INTERRUPT_MODE mode) {
    // Asked first, so the call is counted for fault injection even if its arguments turn out to be
    // bad.
    bool injected = shouldFail(WrapperOperation::RegisterInterrupt);
    MiniportBlock* b = findAdapter(handle);
    if (!b || !interrupt) {
        if (injected) return injectedFailureStatus(WrapperOperation::RegisterInterrupt);
        verifierFault("NdisMRegisterInterrupt with an unknown adapter handle or no interrupt storage");
        return NDIS_STATUS_FAILURE;
    }
    MiniportBlock::NdisCall call;
    call.kind = MiniportBlock::NdisCall::Kind::RegisterInterrupt;
    call.vector = vector;
    call.level = level;
    call.requestIsr = requestIsr != FALSE;
    call.shared = shared != FALSE;
    call.mode = mode;
    // Worked out in a lambda so that each refusal inside becomes the status of one recorded call.
    // Only an unknown adapter or missing storage, handled above, goes unrecorded.
    call.status = [&]() -> NDIS_STATUS {
        if (injected) return injectedFailureStatus(WrapperOperation::RegisterInterrupt);
        // On the ISA bus the vector is the IRQ, and so is the level.
        if (vector != level || level > 15) return NDIS_STATUS_FAILURE;
        int irq = static_cast<int>(level);
        // This line joins the two 8259s, so no device can have it.
        if (irq == PicPair::kCascadeLine) return NDIS_STATUS_RESOURCE_CONFLICT;
        if (b->interrupt) {
            verifierFault(fmt::format("{}: a second interrupt registered", b->name()));
            return NDIS_STATUS_FAILURE;
        }
        // The first test finds lines held by adapters of this wrapper, the second those connected
        // at the CPU by something else.
        if (interruptRegistered(irq) || machine_.cpu().connected(irq)) return NDIS_STATUS_RESOURCE_CONFLICT;
        bool handlers = requestIsr ? characteristics_.ISRHandler != nullptr
                                   : characteristics_.DisableInterruptHandler != nullptr;
        if (!handlers) {
            verifierFault(fmt::format("{}: interrupt registered without the handler that would serve it", b->name()));
            return NDIS_STATUS_FAILURE;
        }
        // The 8259s here take rising edges, and an edge-triggered line cannot
        // be shared: the HAL connects such a request, but the miniport would
        // not be served the way it asked.
        if (shared)
            verifierFault(fmt::format("{}: asks to share interrupt {}, an edge-triggered ISA line", b->name(), irq));
        if (mode != NdisInterruptLatched)
            verifierFault(fmt::format("{}: asks for a level-sensitive interrupt on edge-triggered line {}",
                                      b->name(), irq));

        // The block is filled in completely before the line is connected and unmasked, since
        // serviceInterrupt relies on these fields as soon as an interrupt can arrive.
        interrupt->InterruptObject = b;
        interrupt->Miniport = b;
        b->interrupt = interrupt;
        b->irq = irq;
        b->requestIsr = requestIsr != FALSE;
        b->interruptMode = mode;
        machine_.cpu().connect(
            irq,
            [](void* block) {
                MiniportBlock& served = *static_cast<MiniportBlock*>(block);
                served.wrapper->serviceInterrupt(served);
            },
            b);
        // The HAL enables the vector: the line is unmasked at the 8259.
        machine_.pic().setMasked(irq, false);
        machine_.note(fmt::format("ndis: {} interrupt {} registered", b->name(), irq));
        return NDIS_STATUS_SUCCESS;
    }();
    // Recorded before a waiting interrupt is delivered, so the registration stands ahead of
    // whatever calls its handler makes.
    recordCall(*b, call, machine_.now());
    // A request already raised is taken at once.
    if (call.status == NDIS_STATUS_SUCCESS) machine_.deliverInterrupts();
    return call.status;
}

void Wrapper::deregisterInterrupt(PNDIS_MINIPORT_INTERRUPT interrupt) {
    MiniportBlock* b = nullptr;
    for (auto& a : adapters_) {
        // The null test matters: an adapter without an interrupt holds a null pointer too and
        // would otherwise match a null argument.
        if (interrupt && a->interrupt == interrupt) b = a.get();
    }
    if (!b) {
        verifierFault("NdisMDeregisterInterrupt of an interrupt that is not registered");
        return;
    }
    // Kept aside because releaseInterrupt sets the block's line to -1, and the note and the record
    // below still need it.
    int irq = b->irq;
    releaseInterrupt(*b);
    machine_.note(fmt::format("ndis: {} interrupt {} deregistered", b->name(), irq));
    MiniportBlock::NdisCall call;
    call.kind = MiniportBlock::NdisCall::Kind::DeregisterInterrupt;
    call.vector = call.level = static_cast<UINT>(irq);
    recordCall(*b, call, machine_.now());
}

// Runs the routine with interrupts held off and delivers those that came meanwhile once it is
// done. Use of a deregistered interrupt is reported, but the routine still runs; only a missing
// routine returns FALSE without a call.
BOOLEAN Wrapper::synchronizeWithInterrupt(PNDIS_MINIPORT_INTERRUPT interrupt, PNDIS_SYNCHRONIZE_ROUTINE routine,
                                          PVOID context) {
    if (!routine) {
        verifierFault("NdisMSynchronizeWithInterrupt without a routine");
        return FALSE;
    }
    if (interrupt && interrupt->InterruptObject == &retiredInterrupt)
        verifierFault("NdisMSynchronizeWithInterrupt on an interrupt that was deregistered");
    ++synchronizeCalls_;
    if (machine_.trace().enabled()) [[unlikely]]
        return tracedSynchronize(interrupt, routine, context);
    // With holding off turned off, the routine runs like an ordinary call and interrupts may come
    // in the middle of it.
    if (!synchronizeHoldsOff_) [[unlikely]]
        return routine(context);
    Cpu& cpu = machine_.cpu();
    cpu.holdOff();
    const BOOLEAN result = routine(context);
    cpu.release();
    // Delivery must follow the release, and the result is saved first so that the handlers run
    // here cannot change it.
    machine_.deliverInterrupts();
    return result;
}

// Traced as a span of the caller's level, inside the handler that asked.
BOOLEAN Wrapper::tracedSynchronize(PNDIS_MINIPORT_INTERRUPT interrupt, PNDIS_SYNCHRONIZE_ROUTINE routine,
                                   PVOID context) {
    // Stays null if the interrupt is not registered; the span is then traced without an adapter.
    MiniportBlock* block = nullptr;
    for (auto& a : adapters_) {
        if (interrupt && a->interrupt == interrupt) block = a.get();
    }
    Cpu& cpu = machine_.cpu();
    const HandlerLevel level = cpu.atInterruptLevel() ? HandlerLevel::Interrupt : HandlerLevel::Nested;
    // The leaving record is written inside the call, before held-off interrupts are delivered, so
    // their handlers do not appear within this span.
    auto call = [&] {
        traceHandler(block, "Synchronize", level, true, {});
        BOOLEAN result = routine(context);
        traceHandler(block, "Synchronize", level, false, result ? "TRUE" : "FALSE");
        return result;
    };
    if (!synchronizeHoldsOff_) return call();
    cpu.holdOff();
    BOOLEAN result = call();
    cpu.release();
    machine_.deliverInterrupts();
    return result;
}

// --- Ports -----------------------------------------------------------------------------------

void Wrapper::setAttributes(NDIS_HANDLE handle, NDIS_HANDLE context, BOOLEAN busMaster, NDIS_INTERFACE_TYPE type) {
    MiniportBlock* b = findAdapter(handle);
    if (!b) {
        verifierFault("NdisMSetAttributes with an unknown adapter handle");
        return;
    }
    // Later handler calls pass this context back to the driver, so until this call they would get
    // whatever the block held before.
    b->context = context;
    b->attributesSet = true;
    b->busMaster = busMaster != FALSE;
    b->interfaceType = type;
    MiniportBlock::NdisCall call;
    call.kind = MiniportBlock::NdisCall::Kind::SetAttributes;
    call.context = context;
    call.busMaster = b->busMaster;
    call.interfaceType = type;
    // The number of configuration reads so far, over all adapters, which lets an observer see
    // whether the driver read its settings before setting attributes.
    call.configurationReads = calls(WrapperOperation::ReadConfiguration);
    call.configurationOpen = std::any_of(configurations_.begin(), configurations_.end(),
                                         [&](const auto& c) { return c.second->block == b; });
    recordCall(*b, call, machine_.now());
}

NDIS_STATUS Wrapper::registerIoPortRange(PVOID* portOffset, NDIS_HANDLE handle, UINT first, UINT count) {
    bool injected = shouldFail(WrapperOperation::RegisterIoPortRange);
    MiniportBlock* b = findAdapter(handle);
    if (!b || !portOffset) {
        if (injected) return injectedFailureStatus(WrapperOperation::RegisterIoPortRange);
        verifierFault("NdisMRegisterIoPortRange with an unknown adapter handle or no place for the port offset");
        return NDIS_STATUS_FAILURE;
    }
    MiniportBlock::NdisCall call;
    call.kind = MiniportBlock::NdisCall::Kind::RegisterIoPortRange;
    call.first = first;
    call.count = count;
    call.status = [&]() -> NDIS_STATUS {
        if (injected) return injectedFailureStatus(WrapperOperation::RegisterIoPortRange);
        // Subtracting avoids the overflow that first + count could have, and the test of first
        // before it keeps the subtraction from wrapping. First 0xFFF0 may take 0x10 ports, but not
        // 0x11.
        if (count == 0 || first > 0xFFFF || count > 0x10000 - first) return NDIS_STATUS_FAILURE;
        for (const auto& a : adapters_) {
            for (const PortRegistration& p : a->ports) {
                // Two ranges overlap if each starts before the other ends. 0x300-0x31F and a range
                // from 0x320 merely touch and are both accepted. The adapter's own ranges count as
                // well, so registering one twice is a conflict.
                if (first < p.first + p.count && p.first < first + count) return NDIS_STATUS_RESOURCE_CONFLICT;
            }
        }
        b->ports.push_back({static_cast<std::uint16_t>(first), count});
        updateObserverPasses();
        // Ends the allowance that lets Initialize touch unregistered ports, and stays set even if
        // the range is deregistered later.
        b->portsRegisteredOnce = true;
        *portOffset = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(first));
        machine_.note(fmt::format("ndis: {} ports {} registered", b->name(), portRange(first, count)));
        return NDIS_STATUS_SUCCESS;
    }();
    recordCall(*b, call, machine_.now());
    return call.status;
}

void Wrapper::deregisterIoPortRange(NDIS_HANDLE handle, UINT first, UINT count, PVOID portOffset) {
    MiniportBlock* b = findAdapter(handle);
    if (!b) {
        verifierFault("NdisMDeregisterIoPortRange with an unknown adapter handle");
        return;
    }
    // A range goes back just as it was registered; a part of one, or two joined together, is not
    // found.
    auto it = std::find_if(b->ports.begin(), b->ports.end(),
                           [&](const PortRegistration& p) { return p.first == first && p.count == count; });
    if (it == b->ports.end()) {
        // A count of 0 is shown as 1, because portRange would otherwise print an end below the
        // start.
        verifierFault(fmt::format("{}: deregisters ports {} that it has not registered", b->name(),
                                  portRange(first, count ? count : 1)));
        return;
    }
    // A wrong offset is reported, yet the range is released all the same, since first and count
    // already identify it.
    if (portOffset != reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(first)))
        verifierFault(fmt::format("{}: deregisters ports {} with a port offset they were not given", b->name(),
                                  portRange(first, count)));
    b->ports.erase(it);
    updateObserverPasses();
    machine_.note(fmt::format("ndis: {} ports {} deregistered", b->name(), portRange(first, count)));
    MiniportBlock::NdisCall call;
    call.kind = MiniportBlock::NdisCall::Kind::DeregisterIoPortRange;
    call.first = first;
    call.count = count;
    recordCall(*b, call, machine_.now());
}

namespace {
bool holdsPort(const MiniportBlock& b, std::uint16_t port) {
    for (const PortRegistration& p : b.ports) {
        // Testing the distance from the start avoids computing the end. For 0x300 with 0x20 ports,
        // 0x31F is 0x1F away and inside, while 0x320 is 0x20 away and outside.
        if (port >= p.first && static_cast<std::uint32_t>(port - p.first) < p.count) return true;
    }
    return false;
}
}  // namespace

// A handler touches only the ports its adapter registered. The one exception
// is an Initialize that has not registered any yet: media selection works on
// the raw configured ports (and the 8259 masks) before the range is claimed.
void Wrapper::checkHandlerPortAccess(MiniportBlock& b, std::uint16_t port) {
    // A limit of 0 turns this off. The time is looked at only on a port access, so a handler that
    // loops without touching a port is not stopped here.
    if (handlerTimeLimit_ > 0 && machine_.now() - handlerStarted_ > handlerTimeLimit_) {
        std::fprintf(stderr, "pcether: %s: %s has run for more than %llu ns of virtual time (seed %llu); stopping\n",
                     b.name().c_str(), outermostHandler(), static_cast<unsigned long long>(handlerTimeLimit_),
                     static_cast<unsigned long long>(machine_.seed()));
        std::fflush(stderr);
        std::abort();
    }
    // The hook comes before the ownership test, so it sees permitted accesses too.
    if (onHandlerPortAccess) onHandlerPortAccess(b, handlerStack_[static_cast<std::size_t>(handlerDepth_ - 1)].name, port);
    if (holdsPort(b, port)) return;
    if (b.state == MiniportBlock::State::Initializing && !b.portsRegisteredOnce) return;
    // insert fails for a port already in the set, so a driver polling a foreign port is reported
    // once per port and not at each access. The set is part of the adapter snapshot, so restoring
    // one lets later ports be reported again.
    if (!b.portFaultsReported.insert(port).second) return;
    verifierFault(fmt::format("{}: accesses port 0x{:03X} outside its registered ports", b.name(), port));
}

// Tells the machine which ports may be accessed without asking the observer. With no block there
// is nothing to check and the whole port space passes.
void Wrapper::setObserverPassesFor(const MiniportBlock* block) {
    passesBlock_ = block;
    passesHooked_ = static_cast<bool>(onHandlerPortAccess);
    if (!block) {
        machine_.setObserverPasses(0, 0x10000);
        return;
    }
    // A time limit or a hook needs to see each access, and an adapter without ports has none that
    // may pass, so the range is empty.
    if (handlerTimeLimit_ > 0 || passesHooked_ || block->ports.empty()) {
        machine_.setObserverPasses(0, 0);
        return;
    }
    // Just the first range passes. Accesses to further ranges go through checkHandlerPortAccess,
    // which accepts them, only more slowly.
    machine_.setObserverPasses(block->ports.front().first, block->ports.front().count);
}

bool Wrapper::portRegistered(std::uint16_t port) const {
    for (const auto& b : adapters_) {
        if (holdsPort(*b, port)) return true;
    }
    return false;
}

// --- Memory ------------------------------------------------------------------------------------

NDIS_STATUS Wrapper::allocate(PVOID* address, UINT length, UINT flags) {
    if (!address) {
        verifierFault("NdisAllocateMemory with no place for the address");
        return NDIS_STATUS_FAILURE;
    }
    // A failure on purpose clears the caller's pointer, so an address from an earlier call cannot
    // be mistaken for a new block.
    if (shouldFail(WrapperOperation::AllocateMemory)) {
        *address = nullptr;
        return injectedFailureStatus(WrapperOperation::AllocateMemory);
    }
    MiniportBlock* owner = initializing_ ? initializing_ : runningAdapter();
    // A request for 0 bytes still gets a block of one, and so an address of its own. The recorded
    // length stays 0, which is what free() must be given.
    std::size_t size = length ? length : 1;
    auto* p = new std::uint8_t[size];
    std::memset(p, kFreshFill, size);
    // The serial is raised before it is stored, so the first allocation is one above the starting
    // value. Comparisons with an earlier allocationSerial_ rely on this growing order.
    allocations_[p] = {length, ownerName(owner), owner, flags, ++allocationSerial_};
    *address = p;
    return NDIS_STATUS_SUCCESS;
}

// A length that does not match is reported, but the block is freed by its recorded size. An
// unknown address is only reported and not touched.
void Wrapper::free(PVOID address, UINT length) {
    auto it = allocations_.find(address);
    if (it == allocations_.end()) {
        // Works as long as the block is still in quarantine. Once newer frees have pushed it out,
        // a second free is reported as memory that was never allocated.
        bool freedBefore = std::any_of(quarantine_.begin(), quarantine_.end(),
                                       [&](const auto& q) { return q.first.get() == address; });
        memoryFaults_.push_back(freedBefore
                                    ? fmt::format("double free of {} bytes", length)
                                    : fmt::format("free of {} bytes of memory that was never allocated", length));
        return;
    }
    const Allocation& a = it->second;
    if (a.length != length)
        memoryFaults_.push_back(fmt::format("allocation #{} of {} bytes ({}) freed as {} bytes", a.serial, a.length,
                                            a.owner, length));
    std::size_t size = a.length ? a.length : 1;
    auto* p = static_cast<std::uint8_t*>(address);
    std::memset(p, kFreedFill, size);
    // Ownership passes to the quarantine here. The map entry must be erased as well, or the
    // destructor would delete the block again, but not before the last use of the reference into
    // it.
    quarantine_.emplace_back(std::unique_ptr<std::uint8_t[]>(p), size);
    if (quarantine_.size() > kQuarantineBound) quarantine_.pop_front();
    allocations_.erase(it);
}

std::size_t Wrapper::bytesAllocated() const {
    std::size_t total = 0;
    for (const auto& [address, a] : allocations_) total += a.length;
    return total;
}

// --- Error log ---------------------------------------------------------

void Wrapper::recordErrorLogEntry(NDIS_HANDLE adapter, NDIS_ERROR_CODE code, std::vector<ULONG> values) {
    MiniportBlock* b = findAdapter(adapter);
    // An unknown handle is reported, but the entry is still logged under a placeholder name, so
    // the message is not lost.
    if (!b) verifierFault(fmt::format("NdisWriteErrorLogEntry 0x{:08X} with an unknown adapter handle", code));
    ErrorLogEntry entry{b ? b->name() : std::string("(unknown adapter)"), code, std::move(values), machine_.now()};
    machine_.note("ndis: error log: " + describe(entry));
    errorLog_.push_back(std::move(entry));
}

// Credits the adapter the handle names, else the one being initialized, else the one whose handler
// runs. If none of these exists, the refusal is dropped.
void Wrapper::recordRefusal(NDIS_HANDLE adapter, const char* operation, NDIS_STATUS status, std::string detail) {
    MiniportBlock* b = adapter ? findAdapter(adapter) : nullptr;
    if (!b) b = initializing_ ? initializing_ : runningAdapter();
    if (b) b->refusals.push_back({operation, status, std::move(detail), machine_.now()});
}

// --- Fault injection ---------------------------------------------------------------------------

const char* toString(WrapperOperation op) {
    switch (op) {
    case WrapperOperation::RegisterMiniport: return "NdisMRegisterMiniport";
    case WrapperOperation::AllocateMemory: return "NdisAllocateMemory";
    case WrapperOperation::OpenConfiguration: return "NdisOpenConfiguration";
    case WrapperOperation::ReadConfiguration: return "NdisReadConfiguration";
    case WrapperOperation::ReadNetworkAddress: return "NdisReadNetworkAddress";
    case WrapperOperation::ReadMcaPosInformation: return "NdisReadMcaPosInformation";
    case WrapperOperation::RegisterIoPortRange: return "NdisMRegisterIoPortRange";
    case WrapperOperation::RegisterInterrupt: return "NdisMRegisterInterrupt";
    case WrapperOperation::IndicateReceive: return "EthFilterDprIndicateReceive";
    }
    return "?";
}

// What a protocol answers for a frame it does not take; the miniport never sees it.
constexpr NDIS_STATUS kNotAccepted = static_cast<NDIS_STATUS>(0x00010003u);

// The status the driver sees when a call is failed on purpose. Requests that claim something run
// out of resources, reads of the configuration fail plainly, and a receive indication looks like a
// frame no protocol wanted.
NDIS_STATUS injectedFailureStatus(WrapperOperation op) {
    switch (op) {
    case WrapperOperation::RegisterMiniport:
    case WrapperOperation::AllocateMemory:
    case WrapperOperation::RegisterIoPortRange:
    case WrapperOperation::RegisterInterrupt: return NDIS_STATUS_RESOURCES;
    case WrapperOperation::OpenConfiguration:
    case WrapperOperation::ReadConfiguration:
    case WrapperOperation::ReadNetworkAddress:
    case WrapperOperation::ReadMcaPosInformation: return NDIS_STATUS_FAILURE;
    case WrapperOperation::IndicateReceive: return kNotAccepted;
    }
    return NDIS_STATUS_FAILURE;
}

// Plans the nth call from now to fail, counting from 1. After 3 calls, n = 2 marks call 5. Several
// failures may be planned for one operation; an n below 1 is ignored.
void Wrapper::failCall(WrapperOperation op, int n) {
    if (n < 1) return;
    const auto i = static_cast<std::size_t>(op);
    failAt_[i].push_back(callCounts_[i] + n);
    // One bit per operation, kept set exactly while its list has entries, so a single test can
    // tell that nothing is planned.
    failPlanned_ |= 1u << i;
}

int Wrapper::calls(WrapperOperation op) const {
    return callCounts_[static_cast<std::size_t>(op)];
}

bool Wrapper::plannedFailure(WrapperOperation op, int call) {
    const auto i = static_cast<std::size_t>(op);
    auto& at = failAt_[i];
    auto it = std::find(at.begin(), at.end(), call);
    if (it == at.end()) return false;
    // Each planned failure is used once. If the same call was planned twice, the second entry
    // remains and keeps the bit set.
    at.erase(it);
    if (at.empty()) failPlanned_ &= ~(1u << i);
    machine_.note(fmt::format("ndis verifier: {} call {} failed on purpose", toString(op), call));
    return true;
}

// --- Binding -------------------------------------------------------------------------------------

bool Wrapper::bound() const {
    // The machine has its own binding, and both must point here: a driver routine reaches the
    // wrapper through one and its hardware through the other.
    return boundWrapper == this && Machine::bound() && &Machine::current() == &machine_;
}

// Remembers the wrapper bound before, so bindings may nest. They must end in reverse order, as
// scoped objects do, for the right one to come back.
Wrapper::Binding::Binding(Wrapper& wrapper) : previous_(boundWrapper), machineBinding_(wrapper.machine()) {
    boundWrapper = &wrapper;
}

Wrapper::Binding::~Binding() { boundWrapper = previous_; }

Wrapper& Wrapper::current() {
    // There is no wrapper to record a fault in at this point, so the message goes to stderr and
    // the process ends.
    if (!boundWrapper) {
        std::fprintf(stderr, "pcether: an NDIS routine was called with no wrapper bound\n");
        std::abort();
    }
    return *boundWrapper;
}

}  // namespace pcether::sim
