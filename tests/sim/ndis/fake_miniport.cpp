/*
 * Drives the simulated NDIS wrapper with a miniport whose behaviour a test sets through a plan and
 * callbacks. FakeDriverEntry registers the handler table, start adds an adapter, and
 * FakeInitialize takes memory, ports and an interrupt as the plan says. The address of the
 * FakeAdapter becomes the adapter context, through which the interrupt, send and halt handlers
 * reach the shared plan, log and callbacks. FakeInitialize has no such context yet and finds its
 * miniport through `active`.
 */
#include "tests/sim/ndis/fake_miniport.h"

namespace pcether::test {
namespace {

// The constructor sets this and the destructor clears it whichever instance it points to, so the
// lifetimes of two FakeMiniports must not overlap.
FakeMiniport* active = nullptr;

FakeAdapter& of(NDIS_HANDLE context) { return *static_cast<FakeAdapter*>(context); }

VOID NDIS_API FakeDisableInterrupt(NDIS_HANDLE context) {
    FakeAdapter& a = of(context);
    a.miniport->note("DisableInterrupt");
    if (a.miniport->onDisableInterrupt) a.miniport->onDisableInterrupt(a);
}

VOID NDIS_API FakeEnableInterrupt(NDIS_HANDLE context) { of(context).miniport->note("EnableInterrupt"); }

VOID NDIS_API FakeIsr(PBOOLEAN recognized, PBOOLEAN queue, NDIS_HANDLE context) {
    of(context).miniport->note("ISR");
    *recognized = TRUE;
    *queue = of(context).miniport->plan.isrQueuesDeferred;
}

VOID NDIS_API FakeHandleInterrupt(NDIS_HANDLE context) {
    FakeAdapter& a = of(context);
    a.miniport->note("HandleInterrupt");
    if (a.miniport->onHandleInterrupt) a.miniport->onHandleInterrupt(a);
}

// A flag asks for a resource to be returned and the adapter record says whether it is held, so
// passing true for one that was never taken is harmless. Clearing the record keeps a second call
// from returning it twice. The order reverses the one in which FakeInitialize takes them.
void giveBack(FakeAdapter& a, bool memory, bool ports, bool interrupt) {
    if (interrupt && a.interruptRegistered) {
        NdisMDeregisterInterrupt(&a.interrupt);
        a.interruptRegistered = false;
    }
    if (ports && a.ports) {
        NdisMDeregisterIoPortRange(a.handle, a.ioBase, 32, a.ports);
        a.ports = nullptr;
    }
    if (memory && a.memory) {
        NdisFreeMemory(a.memory, 64, 0);
        a.memory = nullptr;
    }
}

NDIS_STATUS NDIS_API FakeInitialize(PNDIS_STATUS, PUINT selected, PNDIS_MEDIUM media, UINT mediaCount,
                                    NDIS_HANDLE handle, NDIS_HANDLE configurationContext) {
    FakeMiniport& m = *active;
    const FakePlan& p = m.plan;
    for (UINT i = 0; i < mediaCount; ++i) {
        if (media[i] == NdisMedium802_3) *selected = i;
    }
    // A deque keeps its elements in place when it grows at the end, so the context pointers of
    // earlier adapters stay valid as more are added.
    FakeAdapter& a = m.adapters.emplace_back();
    a.miniport = &m;
    a.handle = handle;
    a.ioBase = p.ioBase;
    if (p.keepConfigurationOpen) {
        NDIS_STATUS opened;
        NDIS_HANDLE configuration;
        NdisOpenConfiguration(&opened, &configuration, configurationContext);
    }
    NDIS_STATUS status = NdisAllocateMemory(&a.memory, 64, 0, NdisHighestAcceptableAddress());
    if (status != NDIS_STATUS_SUCCESS) return status;
    // The context is set before the interrupt is registered because the interrupt handlers cast it
    // to a FakeAdapter without a check.
    NdisMSetAttributes(handle, &a, FALSE, NdisInterfaceIsa);
    status = NdisMRegisterIoPortRange(&a.ports, handle, p.ioBase, 32);
    if (status != NDIS_STATUS_SUCCESS) {
        // Whatever the failed call left here, null makes giveBack skip the ports; the interrupt
        // flag is still false, so only the memory goes back.
        a.ports = nullptr;
        giveBack(a, true, true, true);
        return status;
    }
    status = NdisMRegisterInterrupt(&a.interrupt, handle, p.irq, p.irq, p.requestIsr, p.sharedInterrupt,
                                    p.interruptMode);
    if (status != NDIS_STATUS_SUCCESS) {
        giveBack(a, true, true, true);
        return status;
    }
    a.interruptRegistered = true;
    // All three resources are held here. A flag set to false leaves its resource held on a failing
    // return: with undoPorts false, the 32 ports stay registered.
    if (p.initializeStatus != NDIS_STATUS_SUCCESS) giveBack(a, p.undoMemory, p.undoPorts, p.undoInterrupt);
    return p.initializeStatus;
}

NDIS_STATUS NDIS_API FakeSend(NDIS_HANDLE context, PNDIS_PACKET packet, UINT) {
    FakeAdapter& a = of(context);
    return a.miniport->onSend ? a.miniport->onSend(a, packet) : NDIS_STATUS_PENDING;
}

NDIS_STATUS NDIS_API FakeReset(PBOOLEAN addressingReset, NDIS_HANDLE) {
    *addressingReset = FALSE;
    return NDIS_STATUS_SUCCESS;
}

VOID NDIS_API FakeHalt(NDIS_HANDLE context) {
    FakeAdapter& a = of(context);
    const FakePlan& p = a.miniport->plan;
    a.miniport->note("Halt");
    giveBack(a, p.haltFreesMemory, p.haltReleasesPorts, p.haltDeregisters);
}

}  // namespace

NDIS_STATUS NDIS_API FakeDriverEntry(PDRIVER_OBJECT driverObject, PNDIS_STRING registryPath) {
    NDIS_HANDLE wrapper;
    NdisInitializeWrapper(&wrapper, driverObject, registryPath, nullptr);
    NDIS_MINIPORT_CHARACTERISTICS table{};
    table.MajorNdisVersion = 3;
    table.MinorNdisVersion = 0;
    table.DisableInterruptHandler = FakeDisableInterrupt;
    table.EnableInterruptHandler = FakeEnableInterrupt;
    table.HaltHandler = FakeHalt;
    table.HandleInterruptHandler = FakeHandleInterrupt;
    table.InitializeHandler = FakeInitialize;
    table.ISRHandler = FakeIsr;
    table.ResetHandler = FakeReset;
    table.SendHandler = FakeSend;
    return NdisMRegisterMiniport(wrapper, &table, NDIS30_MINIPORT_CHARACTERISTICS_LENGTH);
}

FakeMiniport::FakeMiniport() { active = this; }

FakeMiniport::~FakeMiniport() { active = nullptr; }

sim::MiniportBlock& FakeMiniport::start(const std::string& name) {
    // Later calls reuse the loaded driver, so one handler table serves several adapters. The plan
    // is read again at each initialization.
    if (!wrapper.miniportRegistered()) wrapper.loadDriver(FakeDriverEntry);
    sim::AdapterConfig config;
    config.name = name;
    sim::MiniportBlock& block = wrapper.addAdapter(config);
    wrapper.initializeAdapter(block);
    return block;
}

void FakeMiniport::note(const char* what) {
    log.push_back(std::string(what) + (machine.cpu().atInterruptLevel() ? "@interrupt" : "@deferred"));
}

void FakeMiniport::raise(int irq) {
    // Lowering the line first gives a rising edge even when an earlier call left it high.
    machine.pic().setLine(irq, false);
    machine.pic().setLine(irq, true);
    machine.deliverInterrupts();
}

}  // namespace pcether::test
