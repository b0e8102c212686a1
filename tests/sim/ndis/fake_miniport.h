// A small miniport for exercising the wrapper: its DriverEntry registers a
// handler table whose handlers log what they were called for, at which level,
// and take or give back the resources a test asks for.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/platform/ndis.h"
#include "sim/machine/machine.h"
#include "sim/ndis/wrapper.h"

namespace pcether::test {

struct FakeMiniport;

// What one adapter of the fake holds; it is the adapter context.
struct FakeAdapter {
    FakeMiniport* miniport = nullptr;
    NDIS_HANDLE handle = nullptr;
    NDIS_MINIPORT_INTERRUPT interrupt{};
    PVOID ports = nullptr;
    UINT ioBase = 0;
    PVOID memory = nullptr;
    bool interruptRegistered = false;
};

// What Initialize takes and what it, and Halt, give back.
struct FakePlan {
    UINT ioBase = 0x300;
    UINT irq = 5;
    BOOLEAN requestIsr = FALSE;
    BOOLEAN sharedInterrupt = FALSE;
    NDIS_INTERRUPT_MODE interruptMode = NdisInterruptLatched;
    BOOLEAN isrQueuesDeferred = TRUE;
    NDIS_STATUS initializeStatus = NDIS_STATUS_SUCCESS;
    bool keepConfigurationOpen = false;
    // With a failing status: what Initialize gives back before it returns.
    bool undoMemory = true, undoPorts = true, undoInterrupt = true;
    // What Halt gives back.
    bool haltFreesMemory = true, haltReleasesPorts = true, haltDeregisters = true;
};

struct FakeMiniport {
    sim::Machine machine;
    sim::Wrapper wrapper{machine};
    FakePlan plan;
    std::deque<FakeAdapter> adapters;
    std::vector<std::string> log;  // "DisableInterrupt@interrupt", "HandleInterrupt@deferred", ...
    std::function<void(FakeAdapter&)> onHandleInterrupt;
    std::function<void(FakeAdapter&)> onDisableInterrupt;
    // What Send answers for a packet; unset, it keeps every packet (pending).
    std::function<NDIS_STATUS(FakeAdapter&, PNDIS_PACKET)> onSend;

    FakeMiniport();
    ~FakeMiniport();

    // DriverEntry and one configured adapter, initialized with `plan`.
    sim::MiniportBlock& start(const std::string& name = "Fake1");
    FakeAdapter& adapter(sim::MiniportBlock& block) { return *static_cast<FakeAdapter*>(block.context); }
    void note(const char* what);

    // A fresh rising edge on an IRQ line, delivered at once unless held off.
    void raise(int irq);
};

NDIS_STATUS NDIS_API FakeDriverEntry(PDRIVER_OBJECT driverObject, PNDIS_STRING registryPath);

}  // namespace pcether::test
