/*
 * Runs the simulated NDIS wrapper against a fake miniport whose plan and hooks script what the
 * driver does and whose log shows the order of its handler calls. A typical test starts an
 * adapter, raises an interrupt or sends a packet, lets the deferred work run, halts the adapter
 * and compares the verifier's fault texts with those expected. Tests that call Ndis functions
 * themselves, outside a handler, first create a Wrapper::Binding, because these C-style calls take
 * no wrapper argument. Ports, interrupt lines and memory are shared by the adapters of one
 * wrapper, so tables whose cases would disturb one another build a fresh fake per case.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tests/sim/ndis/fake_miniport.h"

namespace pcether::test {
namespace {

using sim::WrapperOperation;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Gives the table one handler whose address can be recognised after registration; it has nothing
// to do.
VOID NDIS_API SomeHalt(NDIS_HANDLE) {}

// --- Registration -----------------------------------------------------------------------

TEST(RegistrationTest, OnlyAVersion30TableOfTheTargetLengthIsTaken) {
    // The length is that of the 32-bit target's table, 60 bytes, so sizeof on the host's own
    // structure must be refused even though the version is right.
    struct Case {
        const char* what;
        UCHAR major, minor;
        UINT length;
        NDIS_STATUS status;
    } cases[] = {
        {"3.0, 60 bytes", 3, 0, NDIS30_MINIPORT_CHARACTERISTICS_LENGTH, NDIS_STATUS_SUCCESS},
        {"4.0", 4, 0, NDIS30_MINIPORT_CHARACTERISTICS_LENGTH, NDIS_STATUS_BAD_VERSION},
        {"3.1", 3, 1, NDIS30_MINIPORT_CHARACTERISTICS_LENGTH, NDIS_STATUS_BAD_VERSION},
        {"host structure length", 3, 0, sizeof(NDIS_MINIPORT_CHARACTERISTICS), NDIS_STATUS_BAD_CHARACTERISTICS},
        {"short", 3, 0, 56, NDIS_STATUS_BAD_CHARACTERISTICS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The order matters: locals are destroyed in reverse, so the binding ends before its
        // wrapper, and the wrapper before the machine it was built on.
        sim::Machine machine;
        sim::Wrapper wrapper(machine);
        sim::Wrapper::Binding bind(wrapper);
        NDIS_HANDLE handle = nullptr;
        NdisInitializeWrapper(&handle, nullptr, nullptr, nullptr);
        ASSERT_NE(handle, nullptr);
        // Cleared first, so the handlers other than HaltHandler are null; registration takes the
        // table all the same.
        NDIS_MINIPORT_CHARACTERISTICS table{};
        table.MajorNdisVersion = c.major;
        table.MinorNdisVersion = c.minor;
        table.HaltHandler = SomeHalt;
        EXPECT_EQ(NdisMRegisterMiniport(handle, &table, c.length), c.status);
        // A refused table must leave the wrapper without a miniport, not half registered.
        EXPECT_EQ(wrapper.miniportRegistered(), c.status == NDIS_STATUS_SUCCESS);
        if (c.status == NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(wrapper.characteristics().HaltHandler, table.HaltHandler);
        }
    }
}

// Takes the steps of bringing up an adapter one by one, so that the test can choose the media
// list. The handle the miniport receives in Initialize is the address of the block's head, and the
// wrapper must find its way back from that handle to the block, both directly and through the
// filter database.
TEST(RegistrationTest, InitializeGetsTheMediaHandleAndAContextThatOpensTheConfiguration) {
    FakeMiniport m;
    ASSERT_EQ(m.wrapper.loadDriver(FakeDriverEntry), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(m.wrapper.driverEntryCalls(), 1);
    sim::AdapterConfig config;
    config.name = "Fake1";
    sim::MiniportBlock& block = m.wrapper.addAdapter(config);
    ASSERT_EQ(m.wrapper.initializeAdapter(block, {NdisMedium802_5, NdisMediumFddi, NdisMedium802_3}),
              NDIS_STATUS_SUCCESS);
    // This is the position in the list offered, not the medium's own value: 802.3 stands third, at
    // index 2.
    EXPECT_EQ(block.selectedMedium, 2u);
    EXPECT_EQ(block.state, sim::MiniportBlock::State::Running);
    FakeAdapter& a = m.adapter(block);
    EXPECT_EQ(a.handle, &block.head);
    EXPECT_EQ(m.wrapper.findAdapter(a.handle), &block);
    EXPECT_EQ(NdisMiniportEthDB(a.handle)->block, &block);
    EXPECT_EQ(block.interfaceType, NdisInterfaceIsa);
    EXPECT_FALSE(block.busMaster);
    m.wrapper.haltAdapter(block);
    EXPECT_EQ(block.state, sim::MiniportBlock::State::Halted);
    EXPECT_THAT(m.wrapper.verifierFaults(), IsEmpty());
}

// --- Fault injection ---------------------------------------------------------------------

TEST(FaultInjectionTest, TheNthCallFailsWithTheStatusNdisWouldGive) {
    // Each operation is paired with the status its injected failure must give. The operations
    // differ in how they hand the status back, as a return value or through a pointer, and invoke
    // below evens that out.
    struct Case {
        WrapperOperation op;
        NDIS_STATUS status;
    } cases[] = {
        {WrapperOperation::RegisterMiniport, NDIS_STATUS_RESOURCES},
        {WrapperOperation::AllocateMemory, NDIS_STATUS_RESOURCES},
        {WrapperOperation::OpenConfiguration, NDIS_STATUS_FAILURE},
        {WrapperOperation::ReadConfiguration, NDIS_STATUS_FAILURE},
        {WrapperOperation::ReadNetworkAddress, NDIS_STATUS_FAILURE},
        {WrapperOperation::ReadMcaPosInformation, NDIS_STATUS_FAILURE},
        {WrapperOperation::RegisterIoPortRange, NDIS_STATUS_RESOURCES},
        {WrapperOperation::RegisterInterrupt, NDIS_STATUS_RESOURCES},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(sim::toString(c.op));
        FakeMiniport m;
        ASSERT_EQ(m.wrapper.loadDriver(FakeDriverEntry), NDIS_STATUS_SUCCESS);
        sim::AdapterConfig config;
        config.name = "Fake1";
        // Both values are present so that the reads succeed unless a failure is planned; the MCA
        // slot below does the same for the POS read.
        config.setDword("InterruptNumber", 5).setString("NetworkAddress", "02-00-00-00-00-01");
        sim::MiniportBlock& block = m.wrapper.addAdapter(config, sim::McaSlot{1, {0x56EA, 0x6C, 0, 0, 0}});
        sim::Wrapper::Binding bind(m.wrapper);
        NDIS_STATUS st = NDIS_STATUS_SUCCESS;
        NDIS_HANDLE config0 = nullptr;
        // Opened before any failure is planned, because the ReadConfiguration and
        // ReadNetworkAddress cases need an open handle to work with.
        NdisOpenConfiguration(&st, &config0, &block.configurationContext);
        ASSERT_EQ(st, NDIS_STATUS_SUCCESS);
        // The load and the open above have already counted as calls, so the check at the end works
        // with the difference.
        int before = m.wrapper.calls(c.op);
        // One interrupt object for each of the five calls. They live outside invoke because a
        // registration goes on using its object after the call returns.
        std::vector<NDIS_MINIPORT_INTERRUPT> interrupts(5);
        int call = 0;
        std::function<NDIS_STATUS()> invoke = [&]() -> NDIS_STATUS {
            // Failed calls advance the number too. The port ranges then start at 0x300, 0x320,
            // 0x340, 0x360 and 0x380 and the interrupts run from 5 to 9, so no two calls compete
            // and a refusal can come only from the planned failure.
            int i = call++;
            NDIS_STATUS s = NDIS_STATUS_SUCCESS;
            switch (c.op) {
            case WrapperOperation::RegisterMiniport:
                return m.wrapper.loadDriver(FakeDriverEntry);
            case WrapperOperation::AllocateMemory: {
                PVOID p = nullptr;
                s = NdisAllocateMemory(&p, 8, 0, NdisHighestAcceptableAddress());
                if (s == NDIS_STATUS_SUCCESS) {
                    NdisFreeMemory(p, 8, 0);
                } else {
                    // A failed allocation must not leave an address behind that the driver could
                    // take for memory.
                    EXPECT_EQ(p, nullptr);
                }
                return s;
            }
            case WrapperOperation::OpenConfiguration: {
                NDIS_HANDLE h = nullptr;
                NdisOpenConfiguration(&s, &h, &block.configurationContext);
                if (s == NDIS_STATUS_SUCCESS) NdisCloseConfiguration(h);
                return s;
            }
            case WrapperOperation::ReadConfiguration: {
                NDIS_STRING keyword = NDIS_STRING_CONST("InterruptNumber");
                PNDIS_CONFIGURATION_PARAMETER p = nullptr;
                NdisReadConfiguration(&s, &p, config0, &keyword, NdisParameterHexInteger);
                return s;
            }
            case WrapperOperation::ReadNetworkAddress: {
                PVOID address = nullptr;
                UINT length = 0;
                NdisReadNetworkAddress(&s, &address, &length, config0);
                return s;
            }
            case WrapperOperation::ReadMcaPosInformation: {
                UINT slot = 0;
                NDIS_MCA_POS_DATA pos{};
                NdisReadMcaPosInformation(&s, &block.configurationContext, &slot, &pos);
                return s;
            }
            case WrapperOperation::RegisterIoPortRange: {
                PVOID ports = nullptr;
                return NdisMRegisterIoPortRange(&ports, &block.head, 0x300 + 0x20 * static_cast<UINT>(i), 32);
            }
            case WrapperOperation::RegisterInterrupt: {
                // One interrupt per adapter: give each call its own adapter.
                sim::AdapterConfig other;
                other.name = "Other" + std::to_string(i);
                sim::MiniportBlock& b = m.wrapper.addAdapter(other);
                UINT irq = 5 + static_cast<UINT>(i);
                return NdisMRegisterInterrupt(&interrupts[static_cast<std::size_t>(i)], &b.head, irq, irq, FALSE,
                                              FALSE, NdisInterruptLatched);
            }
            case WrapperOperation::IndicateReceive: return s;  // gives the miniport no status
            }
            return s;
        };
        // Two failures of one operation: the first taken leaves the second planned.
        m.wrapper.failCall(c.op, 2);
        // The numbers count from the planning, not from the wrapper's start: OpenConfiguration has
        // already been called once here, yet the first invoke below succeeds and the second fails.
        m.wrapper.failCall(c.op, 4);
        EXPECT_EQ(invoke(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(invoke(), c.status);
        EXPECT_EQ(invoke(), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(invoke(), c.status);
        EXPECT_EQ(invoke(), NDIS_STATUS_SUCCESS);
        // The two failed calls are counted like the others, so five calls make a difference of
        // five.
        EXPECT_EQ(m.wrapper.calls(c.op) - before, 5);
        NdisCloseConfiguration(config0);
        // An injected failure is the wrapper's doing and must not be put down to the driver as a
        // fault.
        EXPECT_THAT(m.wrapper.verifierFaults(), IsEmpty());
    }
}

// --- Port ranges -------------------------------------------------------------------------------

TEST(PortRangeTest, AnOverlappingRangeIsRefusedAndTheOffsetIsThePortNumber) {
    FakeMiniport m;
    sim::MiniportBlock& first = m.start("Fake1");  // holds 0x300-0x31F
    ASSERT_EQ(first.state, sim::MiniportBlock::State::Running);
    // The mapped address is the port number itself, so a driver adding a register offset to it
    // gets a port number again.
    EXPECT_EQ(m.adapter(first).ports, reinterpret_cast<PVOID>(0x300));
    sim::AdapterConfig config;
    config.name = "Other";
    sim::MiniportBlock& other = m.wrapper.addAdapter(config);
    sim::Wrapper::Binding bind(m.wrapper);
    // The edges are tried one port either way. 0x2F0 with 0x11 ports ends at 0x300 and so meets
    // the first adapter's range in a single port, while 0x2E0 with 0x20 ends at 0x2FF. 0xFFF0 with
    // 0x20 would end at 0x1000F, past the last port 0xFFFF, which is a plain failure and no
    // conflict.
    struct Case {
        UINT first, count;
        NDIS_STATUS status;
    } cases[] = {
        {0x300, 32, NDIS_STATUS_RESOURCE_CONFLICT},
        {0x31F, 1, NDIS_STATUS_RESOURCE_CONFLICT},
        {0x2F0, 0x11, NDIS_STATUS_RESOURCE_CONFLICT},
        {0x2E0, 0x20, NDIS_STATUS_SUCCESS},  // ends just below
        {0x320, 0x20, NDIS_STATUS_SUCCESS},  // starts just above
        {0xFFF0, 0x20, NDIS_STATUS_FAILURE},  // past the port space
    };
    // The cases build on one another: the two ranges that succeed stay registered for the checks
    // after the loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        PVOID offset = nullptr;
        EXPECT_EQ(NdisMRegisterIoPortRange(&offset, &other.head, c.first, c.count), c.status);
        if (c.status == NDIS_STATUS_SUCCESS) {
            EXPECT_EQ(offset, reinterpret_cast<PVOID>(ULONG_PTR{c.first}));
        }
    }
    EXPECT_TRUE(m.wrapper.portRegistered(0x2E0));
    // The upper range covers 0x320 to 0x33F, so 0x340 is the first port beyond it.
    EXPECT_FALSE(m.wrapper.portRegistered(0x340));

    // Deregistration must name a registration exactly.
    NdisMDeregisterIoPortRange(&other.head, 0x2E0, 0x10, reinterpret_cast<PVOID>(0x2E0));
    NdisMDeregisterIoPortRange(&other.head, 0x300, 32, reinterpret_cast<PVOID>(0x300));  // the other adapter's
    // One fault for the wrong length and one for the wrong owner; neither call releases anything,
    // as the checks further down show.
    EXPECT_EQ(m.wrapper.verifierFaults().size(), 2u);
    // Range and owner are right and only the offset is wrong. This is recorded as a fault, yet the
    // range is released, unlike in the two calls before.
    NdisMDeregisterIoPortRange(&other.head, 0x320, 0x20, reinterpret_cast<PVOID>(0x999));
    ASSERT_EQ(m.wrapper.verifierFaults().size(), 3u);
    EXPECT_THAT(m.wrapper.verifierFaults()[2], HasSubstr("port offset"));
    EXPECT_FALSE(m.wrapper.portRegistered(0x320));
    // Succeeds without a new fault because the earlier attempt with 0x10 ports left the whole
    // range registered.
    NdisMDeregisterIoPortRange(&other.head, 0x2E0, 0x20, reinterpret_cast<PVOID>(0x2E0));
    EXPECT_EQ(m.wrapper.verifierFaults().size(), 3u);
    EXPECT_TRUE(m.wrapper.portRegistered(0x300));
}

// --- Interrupts ----------------------------------------------------------------------------------

TEST(InterruptTest, AnIrqTakenByAnotherRegistrationIsRefused) {
    FakeMiniport m;
    sim::MiniportBlock& first = m.start("Fake1");  // IRQ 5
    ASSERT_EQ(first.state, sim::MiniportBlock::State::Running);
    // Registering an interrupt does two things, connecting the line at the processor and unmasking
    // it at the 8259; deregistering must undo both.
    EXPECT_TRUE(m.machine.cpu().connected(5));
    EXPECT_FALSE(m.machine.pic().masked(5));
    sim::AdapterConfig config;
    config.name = "Other";
    sim::MiniportBlock& other = m.wrapper.addAdapter(config);
    sim::Wrapper::Binding bind(m.wrapper);
    NDIS_MINIPORT_INTERRUPT interrupt{};
    EXPECT_EQ(NdisMRegisterInterrupt(&interrupt, &other.head, 5, 5, FALSE, FALSE, NdisInterruptLatched),
              NDIS_STATUS_RESOURCE_CONFLICT);
    EXPECT_EQ(NdisMRegisterInterrupt(&interrupt, &other.head, 2, 2, FALSE, FALSE, NdisInterruptLatched),
              NDIS_STATUS_RESOURCE_CONFLICT);  // the cascade
    EXPECT_EQ(NdisMRegisterInterrupt(&interrupt, &other.head, 7, 9, FALSE, FALSE, NdisInterruptLatched),
              NDIS_STATUS_FAILURE);  // vector and level disagree
    // Checked before the good registration, so that a connection left by the refused call for
    // vector 7 would show.
    EXPECT_FALSE(m.machine.cpu().connected(7));
    EXPECT_EQ(NdisMRegisterInterrupt(&interrupt, &other.head, 7, 7, FALSE, FALSE, NdisInterruptLatched),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(other.irq, 7);
    EXPECT_FALSE(m.machine.pic().masked(7));
    NdisMDeregisterInterrupt(&interrupt);
    EXPECT_TRUE(m.machine.pic().masked(7));
    EXPECT_FALSE(m.machine.cpu().connected(7));
    EXPECT_THAT(m.wrapper.verifierFaults(), IsEmpty());
}

// Raising the line runs the interrupt-level handler at once, and runDeferred then runs what it
// queued. Which handler that is depends on what the miniport asked for at registration: without an
// ISR the wrapper calls DisableInterrupt and queues the deferred part, with one the ISR's answer
// decides whether anything is queued.
TEST(InterruptTest, InterruptLevelHandlerThenHandleAndEnableAtDeferredLevel) {
    struct Case {
        const char* what;
        BOOLEAN requestIsr;
        BOOLEAN isrQueues;
        // Both lists are the whole log up to that moment, so the second repeats the first. For an
        // ISR that queues nothing they are equal.
        std::vector<std::string> afterInterrupt;
        std::vector<std::string> afterDeferred;
        sim::MiniportBlock::InterruptLevelRuns interruptLevelRuns;  // as the wrapper records them
    } cases[] = {
        {"DisableInterrupt", FALSE, TRUE, {"DisableInterrupt@interrupt"},
         {"DisableInterrupt@interrupt", "HandleInterrupt@deferred", "EnableInterrupt@deferred"},
         {.disableInterrupt = 1}},
        {"ISR queueing", TRUE, TRUE, {"ISR@interrupt"},
         {"ISR@interrupt", "HandleInterrupt@deferred", "EnableInterrupt@deferred"}, {.isr = 1}},
        {"ISR not queueing", TRUE, FALSE, {"ISR@interrupt"}, {"ISR@interrupt"}, {.isr = 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeMiniport m;
        m.plan.requestIsr = c.requestIsr;
        m.plan.isrQueuesDeferred = c.isrQueues;
        sim::MiniportBlock& block = m.start();
        // Raised with nothing bound: the service binds the wrapper and its
        // machine for the handler's port access.
        m.onDisableInterrupt = [](FakeAdapter& a) { READ_PORT_UCHAR(PortAddress(a.ioBase + 7)); };
        m.raise(5);
        EXPECT_EQ(m.log, c.afterInterrupt);
        m.wrapper.runDeferred();
        EXPECT_EQ(m.log, c.afterDeferred);
        // Counts the interrupts served, not the deferred runs, so it is 1 even when the ISR queued
        // nothing.
        EXPECT_EQ(block.interruptCount, 1);
        EXPECT_EQ(block.interruptLevelRuns, c.interruptLevelRuns);
        m.wrapper.haltAdapter(block);
        EXPECT_THAT(m.wrapper.verifierFaults(), IsEmpty());
    }
}

// The 8259s here are edge-triggered and no ISA line is shared: a request for
// either is connected as asked but is a finding.
TEST(InterruptTest, ASharedOrLevelSensitiveRequestIsAFinding) {
    // The request is recorded with its arguments and succeeds; the verifier's finding is the only
    // thing that tells the cases apart.
    struct Case {
        const char* what;
        BOOLEAN shared;
        NDIS_INTERRUPT_MODE mode;
        std::vector<std::string> faults;
    } cases[] = {
        {"latched, not shared", FALSE, NdisInterruptLatched, {}},
        {"shared", TRUE, NdisInterruptLatched, {"Fake1: asks to share interrupt 5, an edge-triggered ISA line"}},
        {"level-sensitive", FALSE, NdisInterruptLevelSensitive,
         {"Fake1: asks for a level-sensitive interrupt on edge-triggered line 5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeMiniport m;
        m.plan.sharedInterrupt = c.shared;
        m.plan.interruptMode = c.mode;
        sim::MiniportBlock& block = m.start();
        EXPECT_EQ(m.wrapper.verifierFaults(), c.faults);
        // Starting the fake makes three recorded calls, setting its attributes, registering its
        // ports and registering its interrupt, so the one of interest is the last.
        ASSERT_EQ(block.ndisCalls.size(), 3u);
        const sim::MiniportBlock::NdisCall& call = block.ndisCalls[2];
        EXPECT_EQ(call.kind, sim::MiniportBlock::NdisCall::Kind::RegisterInterrupt);
        EXPECT_EQ(call.shared, c.shared != FALSE);
        EXPECT_EQ(call.mode, c.mode);
        EXPECT_EQ(call.status, NDIS_STATUS_SUCCESS);
        m.wrapper.haltAdapter(block);
    }
}

// Shows two ways in which a deferred part could start too early: while an ordinary handler such as
// Send runs, and while HandleInterrupt itself runs. In both cases the interrupt-level part must
// still come at once.
TEST(InterruptTest, DeferredHandlersWaitForTheRunningHandlerAndNeverNest) {
    FakeMiniport m;
    sim::MiniportBlock& block = m.start();
    // An interrupt while a handler of the card runs: the interrupt-level part
    // at once, the deferred part only after the handler returns.
    m.wrapper.callHandler(&block, "Send", [&] {
        m.raise(5);
        m.log.push_back("Send returns");
    });
    // No run was asked for: callHandler itself starts the queued part on its way out of the
    // outermost handler.
    EXPECT_THAT(m.log, ElementsAre("DisableInterrupt@interrupt", "Send returns", "HandleInterrupt@deferred",
                                   "EnableInterrupt@deferred"));

    // An interrupt inside HandleInterrupt: served at interrupt level there,
    // its deferred part runs after EnableInterrupt, not inside.
    m.log.clear();
    int rounds = 0;
    m.onHandleInterrupt = [&](FakeAdapter&) {
        // Raised in the first round only; without the count the handler would queue itself again
        // without end.
        if (rounds++ == 0) m.raise(5);
    };
    m.raise(5);
    m.wrapper.run(sim::microseconds(10));
    // The second DisableInterrupt falls inside the first HandleInterrupt. The EnableInterrupt
    // after it still closes the first round, and the last two entries are the second round.
    EXPECT_THAT(m.log, ElementsAre("DisableInterrupt@interrupt", "HandleInterrupt@deferred",
                                   "DisableInterrupt@interrupt", "EnableInterrupt@deferred",
                                   "HandleInterrupt@deferred", "EnableInterrupt@deferred"));
    m.wrapper.haltAdapter(block);
    EXPECT_THAT(m.wrapper.verifierFaults(), IsEmpty());
}

// A handler that raises its own interrupt again on every call is a storm:
// stopped after 4096 deferred runs in a row, whether they cost no time or
// spread over many runs of the clock, which must add up as one run does.
TEST(InterruptTest, AnInterruptRaisedAgainForEverIsAStormAfter4096DeferredRuns) {
    // The same storm at two speeds. With no time passing, a run could never reach its end without
    // the bound. At 1 us a round a 1 ms run has room for about a thousand rounds, so 4096 is
    // reached only in the fifth run, which works only if the count outlives the end of a run.
    struct Case {
        const char* what;
        sim::Nanoseconds perRound;
        int runs;
    };
    for (const Case& c : {Case{"no time passes", 0, 1}, Case{"1 us a round, in 1 ms runs", sim::microseconds(1), 10}}) {
        SCOPED_TRACE(c.what);
        FakeMiniport m;
        sim::MiniportBlock& block = m.start();
        int rounds = 0;
        m.onHandleInterrupt = [&](FakeAdapter&) {
            ++rounds;
            m.machine.advance(c.perRound);
            // Raised from inside the handler, so the next deferred part is queued before this one
            // has finished and the queue is never found empty.
            m.raise(5);
        };
        m.raise(5);
        for (int r = 0; r < c.runs; ++r) m.wrapper.run(sim::milliseconds(1));
        // The handler stops at exactly the bound, and the runs left over start no more rounds and
        // add no second fault.
        EXPECT_EQ(rounds, 4096);
        EXPECT_THAT(m.wrapper.verifierFaults(),
                    ElementsAre("deferred interrupt handling was queued again 4096 times in a row"));
        m.wrapper.haltAdapter(block);
    }
}

// Interrupts apart, the queue found empty between them, are no storm however
// many there are.
TEST(InterruptTest, InterruptsServedOneByOneAreNoStorm) {
    FakeMiniport m;
    sim::MiniportBlock& block = m.start();
    int rounds = 0;
    m.onHandleInterrupt = [&](FakeAdapter&) { ++rounds; };
    // 5000 is chosen above the storm bound of 4096: a count that did not start again when the
    // queue ran empty would report a storm here.
    for (int i = 0; i < 5000; ++i) {
        m.raise(5);
        m.wrapper.run(sim::microseconds(1));
    }
    EXPECT_EQ(rounds, 5000);
    EXPECT_THAT(m.wrapper.verifierFaults(), IsEmpty());
    m.wrapper.haltAdapter(block);
}

// Lets the line be raised by an event on the machine's clock and not by the test, so a single run
// has to move time, take the interrupt and serve it. Events at 50 us and 60 us bracket the
// deferred handlers.
TEST(InterruptTest, RunLetsDeviceEventsInterruptAndServesThem) {
    FakeMiniport m;
    sim::MiniportBlock& block = m.start();
    m.machine.events().schedule(m.machine.now() + sim::microseconds(50), [&] { m.machine.pic().setLine(5, true); });
    m.machine.events().schedule(m.machine.now() + sim::microseconds(60), [&] { m.log.push_back("later event"); });
    m.wrapper.run(sim::microseconds(100));
    // The deferred handlers ran before time moved on to the next event.
    EXPECT_THAT(m.log, ElementsAre("DisableInterrupt@interrupt", "HandleInterrupt@deferred",
                                   "EnableInterrupt@deferred", "later event"));
    // The clock goes on to the run's end although the last event was at 60 us.
    EXPECT_EQ(m.machine.now(), sim::microseconds(100));
    m.wrapper.haltAdapter(block);
}

// No deferred run starts after the run's end, but one may start at it: a
// request raised at the last instant is served in that run.
TEST(InterruptTest, ARequestAtTheRunsLastInstantIsServedInThatRun) {
    FakeMiniport m;
    sim::MiniportBlock& block = m.start();
    // The event falls exactly on the end of the run below, 100 us after now, so the end has to
    // count as part of the run.
    m.machine.events().schedule(m.machine.now() + sim::microseconds(100), [&] { m.machine.pic().setLine(5, true); });
    m.wrapper.run(sim::microseconds(100));
    EXPECT_THAT(m.log, ElementsAre("DisableInterrupt@interrupt", "HandleInterrupt@deferred", "EnableInterrupt@deferred"));
    m.wrapper.haltAdapter(block);
}

// The deferred part is queued: the next run runs it, and nothing else.
void ExpectRunOnceMoreInTheNextRun(FakeMiniport& m, sim::MiniportBlock& block) {
    // Queued once and not twice, however it came to be queued.
    EXPECT_EQ(block.dpcQueued, 1);
    m.log.clear();
    m.wrapper.run(sim::microseconds(10));
    // No DisableInterrupt here: the interrupt-level part ran before, and a new one would mean that
    // the line had been taken again.
    EXPECT_THAT(m.log, ElementsAre("HandleInterrupt@deferred", "EnableInterrupt@deferred"));
    m.wrapper.haltAdapter(block);
    EXPECT_THAT(m.wrapper.verifierFaults(), IsEmpty());
}

// A deferred handler that runs past the run's end and is interrupted there
// finishes, but the deferred part it queued waits for the next run.
TEST(InterruptTest, DeferredHandlingQueuedAfterTheRunsEndWaitsForTheNextRun) {
    FakeMiniport m;
    sim::MiniportBlock& block = m.start();
    int rounds = 0;
    // The first round moves the clock to 20 us, past the end of the 10 us run, and only then
    // raises the line. The second returns at once, so the next run has just one round to serve.
    m.onHandleInterrupt = [&](FakeAdapter&) {
        if (rounds++ > 0) return;
        m.machine.advance(sim::microseconds(20));
        m.raise(5);
    };
    m.raise(5);
    m.wrapper.run(sim::microseconds(10));
    // EnableInterrupt belongs to the round already under way and so still runs, late as it is; the
    // second HandleInterrupt is what has to wait.
    EXPECT_THAT(m.log, ElementsAre("DisableInterrupt@interrupt", "HandleInterrupt@deferred",
                                   "DisableInterrupt@interrupt", "EnableInterrupt@deferred"));
    ExpectRunOnceMoreInTheNextRun(m, block);
}

// A snapshot taken with the deferred part queued holds it queued: restored
// after that part has run, it runs again.
TEST(InterruptTest, DeferredHandlingQueuedAtASnapshotIsQueuedAgainOnRestore) {
    FakeMiniport m;
    sim::MiniportBlock& block = m.start();
    m.raise(5);
    // Taken after the interrupt-level part and before the deferred one, the only moment at which
    // the queue holds something.
    const sim::Wrapper::AdapterSnapshot queued = m.wrapper.snapshotAdapter(block);
    m.wrapper.run(sim::microseconds(10));
    const std::vector<std::string> once = {"DisableInterrupt@interrupt", "HandleInterrupt@deferred",
                                           "EnableInterrupt@deferred"};
    EXPECT_EQ(m.log, once);
    // The line is not raised again: the deferred part that follows can come only from the restored
    // state.
    m.wrapper.restoreAdapter(block, queued);
    ExpectRunOnceMoreInTheNextRun(m, block);
}

// Deregisters an interrupt while its deferred part is queued, then raises the line again; neither
// may reach the miniport. The second half misuses the dead registration on purpose and checks that
// the verifier says so.
TEST(InterruptTest, NoHandlerRunsAfterDeregistration) {
    FakeMiniport m;
    sim::MiniportBlock& block = m.start();
    FakeAdapter& a = m.adapter(block);
    m.raise(5);  // deferred part queued
    sim::Wrapper::Binding bind(m.wrapper);
    NdisMDeregisterInterrupt(&a.interrupt);
    // The test deregisters in the driver's place, so the fake is told; otherwise its Halt would
    // give the interrupt back a second time and add a fault to those counted below.
    a.interruptRegistered = false;
    // The queued part is dropped here, not run, which is why the log stays at its one entry.
    m.wrapper.runDeferred();
    // The line is masked and connected to nothing by now, so raising it has no effect on the log.
    m.raise(5);
    m.wrapper.run(sim::microseconds(10));
    EXPECT_THAT(m.log, ElementsAre("DisableInterrupt@interrupt"));
    EXPECT_FALSE(m.machine.cpu().connected(5));
    EXPECT_TRUE(m.machine.pic().masked(5));
    EXPECT_EQ(block.handlerCallsAfterDeregister, 0);
    EXPECT_THAT(m.wrapper.verifierFaults(), IsEmpty());

    // What the verifier says when a driver goes on using it.
    NdisMSynchronizeWithInterrupt(&a.interrupt, [](PVOID) -> BOOLEAN { return TRUE; }, nullptr);
    NdisMDeregisterInterrupt(&a.interrupt);
    // One fault for synchronising with an interrupt that is gone and one for deregistering it
    // twice; both calls return and the test goes on.
    ASSERT_EQ(m.wrapper.verifierFaults().size(), 2u);
    EXPECT_THAT(m.wrapper.verifierFaults()[0], HasSubstr("deregistered"));
    EXPECT_THAT(m.wrapper.verifierFaults()[1], HasSubstr("not registered"));
    m.wrapper.haltAdapter(block);
    // The call after Halt adds a third fault, even though the handler body is empty.
    m.wrapper.callHandler(&block, "Send", [] {});
    ASSERT_EQ(m.wrapper.verifierFaults().size(), 3u);
    EXPECT_THAT(m.wrapper.verifierFaults()[2], HasSubstr("Send called after Halt"));
}

// Carries the test's state through the single PVOID that the callback receives, since a lambda
// passed as a plain function pointer can capture nothing. The callback writes down what it saw
// inside, and the test compares it after the call has returned.
struct SyncProbe {
    FakeMiniport* m;
    bool heldOff = false;
    std::size_t logInside = 0;
};

// The line is raised inside the synchronised callback, where the interrupt must stay pending. It
// is taken as soon as the call returns, before the test's next check, and its deferred part waits
// until Halt.
TEST(InterruptTest, SynchronizeHoldsOffAnInterruptArrivingInsideUntilItReturns) {
    FakeMiniport m;
    sim::MiniportBlock& block = m.start();
    FakeAdapter& a = m.adapter(block);
    sim::Wrapper::Binding bind(m.wrapper);
    SyncProbe probe{&m};
    BOOLEAN result = NdisMSynchronizeWithInterrupt(
        &a.interrupt,
        [](PVOID context) -> BOOLEAN {
            auto* p = static_cast<SyncProbe*>(context);
            p->heldOff = p->m->machine.cpu().heldOff();
            p->m->raise(5);
            p->m->machine.outByte(0x80, 0);  // a port access would take it, were it not held off
            p->logInside = p->m->log.size();
            return TRUE;
        },
        &probe);
    EXPECT_EQ(result, TRUE);
    EXPECT_TRUE(probe.heldOff);
    // An empty log inside proves that the port access after the raise did not let the interrupt
    // in.
    EXPECT_EQ(probe.logInside, 0u);
    EXPECT_THAT(m.log, ElementsAre("DisableInterrupt@interrupt"));
    EXPECT_FALSE(m.machine.cpu().heldOff());
    m.wrapper.haltAdapter(block);  // the queued deferred part runs first
    EXPECT_THAT(m.log, ElementsAre("DisableInterrupt@interrupt", "HandleInterrupt@deferred",
                                   "EnableInterrupt@deferred", "Halt@deferred"));
    EXPECT_THAT(m.wrapper.verifierFaults(), IsEmpty());
}

// --- Memory ----------------------------------------------------------------------------------------

TEST(MemoryTest, FreshMemoryIsPatternedAndBadFreesAreRecorded) {
    sim::Machine machine;
    sim::Wrapper wrapper(machine);
    sim::Wrapper::Binding bind(wrapper);
    // Three blocks for three fates: one is freed twice, one is freed with the wrong length and one
    // is never freed.
    PVOID a = nullptr, b = nullptr, c = nullptr;
    ASSERT_EQ(NdisAllocateMemory(&a, 16, 0, NdisHighestAcceptableAddress()), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(NdisAllocateMemory(&b, 32, 0, NdisHighestAcceptableAddress()), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(NdisAllocateMemory(&c, 8, 0, NdisHighestAcceptableAddress()), NDIS_STATUS_SUCCESS);
    // Fresh memory is filled with 0xCD and not with zeros, so a driver that counts on cleared
    // memory reads something visibly wrong.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(static_cast<UCHAR*>(a)[i], 0xCD);
    EXPECT_EQ(wrapper.bytesAllocated(), 56u);
    // Allocated outside any adapter's handler, so the block is put down to the driver as a whole;
    // the fake's own blocks carry the adapter's name.
    EXPECT_EQ(wrapper.allocations().at(a).owner, "driver");

    NdisFreeMemory(a, 16, 0);
    EXPECT_THAT(wrapper.memoryFaults(), IsEmpty());
    NdisFreeMemory(a, 16, 0);
    // Allocated as 32 bytes, so this is a fault, but the block is released all the same:
    // afterwards only the last one, of 8 bytes, is left.
    NdisFreeMemory(b, 24, 0);
    // The address of a local is certain not to have come from the wrapper.
    int never = 0;
    NdisFreeMemory(&never, 4, 0);
    EXPECT_THAT(wrapper.memoryFaults(), ElementsAre(HasSubstr("double free"), HasSubstr("freed as 24 bytes"),
                                                    HasSubstr("never allocated")));
    // The one left is a visible leak.
    ASSERT_EQ(wrapper.allocations().size(), 1u);
    EXPECT_EQ(wrapper.allocations().begin()->first, c);
    EXPECT_EQ(wrapper.bytesAllocated(), 8u);
}

// --- What a miniport must leave behind ------------------------------------------------------------

TEST(VerifierTest, ResourcesLeftByAFailedInitializeOrByHaltAreFaults) {
    // The three flags say what the miniport gives back, so a false one must show up as a fault.
    // The fault lists are compared whole and in order, so an extra finding fails a case as much as
    // a missing one.
    struct Case {
        const char* what;
        bool failInitialize;
        bool memory, ports, interrupt;  // given back
        std::vector<std::string> faults;
        // Defaults to false so that only the last case has to name it; the fake then leaves its
        // configuration handle open when Initialize returns.
        bool keepConfiguration = false;
    } cases[] = {
        {"failed Initialize that undoes everything", true, true, true, true, {}},
        {"failed Initialize keeps its memory", true, false, true, true,
         {"Fake1: after a failed Initialize, allocation #1 of 64 bytes is still allocated"}},
        {"failed Initialize keeps its ports", true, true, false, true,
         {"Fake1: after a failed Initialize, ports 0x300-0x31F are still registered"}},
        {"failed Initialize keeps its interrupt", true, true, true, false,
         {"Fake1: after a failed Initialize, interrupt 5 is still registered"}},
        {"Halt that gives everything back", false, true, true, true, {}},
        {"Halt keeps memory", false, false, true, true,
         {"Fake1: after Halt, allocation #1 of 64 bytes is still allocated"}},
        {"Halt keeps ports and interrupt", false, true, false, false,
         {"Fake1: after Halt, ports 0x300-0x31F are still registered",
          "Fake1: after Halt, interrupt 5 is still registered"}},
        {"Initialize leaves its configuration open", false, true, true, true,
         {"Fake1: Initialize returned with a configuration handle still open"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeMiniport m;
        m.plan.keepConfigurationOpen = c.keepConfiguration;
        // The same three flags steer different code in the fake: its own undoing when Initialize
        // fails, and its Halt handler when Initialize succeeds.
        if (c.failInitialize) {
            m.plan.initializeStatus = NDIS_STATUS_FAILURE;
            m.plan.undoMemory = c.memory;
            m.plan.undoPorts = c.ports;
            m.plan.undoInterrupt = c.interrupt;
        } else {
            m.plan.haltFreesMemory = c.memory;
            m.plan.haltReleasesPorts = c.ports;
            m.plan.haltDeregisters = c.interrupt;
        }
        sim::MiniportBlock& block = m.start();
        // A failed Initialize is not followed by Halt: the miniport has had its only chance to
        // give things back.
        if (!c.failInitialize) m.wrapper.haltAdapter(block);
        EXPECT_EQ(m.wrapper.verifierFaults(), c.faults);
        // The wrapper takes back ports and interrupt, so nothing spreads.
        EXPECT_FALSE(m.wrapper.portRegistered(0x300));
        EXPECT_FALSE(m.machine.cpu().connected(5));
        // Ports and interrupt are reclaimed by the wrapper, but a block left allocated stays in
        // the list, where it can be looked at.
        EXPECT_EQ(m.wrapper.allocations().size(), c.memory ? 0u : 1u);
        // Holds for the last case too: a handle that the miniport left open is closed by the
        // wrapper after it has been reported.
        EXPECT_EQ(m.wrapper.openConfigurations(), 0u);
    }
}

// The handler reads and then writes the foreign port 0x280. Two accesses give one fault, so a
// driver that polls a wrong port does not flood the list, and the access to its own 0x307 gives
// none.
TEST(VerifierTest, AHandlerTouchingPortsOutsideItsRangeIsAFaultOnce) {
    FakeMiniport m;
    sim::MiniportBlock& block = m.start();
    m.onHandleInterrupt = [](FakeAdapter& a) {
        READ_PORT_UCHAR(PortAddress(a.ioBase + 0x07));  // its own range
        READ_PORT_UCHAR(PortAddress(0x280));
        WRITE_PORT_UCHAR(PortAddress(0x280), 0);
    };
    m.raise(5);
    m.wrapper.runDeferred();
    EXPECT_THAT(m.wrapper.verifierFaults(), ElementsAre(HasSubstr("accesses port 0x280 outside")));
    m.wrapper.haltAdapter(block);
}

// The check follows the adapter's ranges as they change inside a handler:
// the ports the wrapper lets pass without a look are the running adapter's
// registered ones, no more, and not once they are given back.
TEST(VerifierTest, ThePortCheckFollowsTheRangesAsTheyChangeInsideAHandler) {
    // Each handler runs once as HandleInterrupt on an adapter that holds 0x300 to 0x31F. A null
    // fault means that the list has to stay empty.
    struct Case {
        const char* name;
        std::function<void(FakeAdapter&)> handler;
        const char* fault;  // the one expected, or null
    };
    const Case cases[] = {
        {"the first and the last port of its range",
         [](FakeAdapter& a) {
             READ_PORT_UCHAR(PortAddress(a.ioBase));
             // 32 ports from 0x300 on end at 0x31F, so this is the last one allowed; the next two
             // cases step one port past either end.
             READ_PORT_UCHAR(PortAddress(a.ioBase + 31));
         },
         nullptr},
        {"the port just above its range", [](FakeAdapter& a) { READ_PORT_UCHAR(PortAddress(a.ioBase + 32)); },
         "port 0x320 outside"},
        {"the port just below its range", [](FakeAdapter& a) { READ_PORT_UCHAR(PortAddress(a.ioBase - 1)); },
         "port 0x2FF outside"},
        {"a second range registered in the handler",
         [](FakeAdapter& a) {
             PVOID second = nullptr;
             ASSERT_EQ(NdisMRegisterIoPortRange(&second, a.handle, 0x280, 8), NDIS_STATUS_SUCCESS);
             // The last of the eight ports from 0x280, allowed from the moment the registration
             // returns.
             READ_PORT_UCHAR(PortAddress(0x287));
             NdisMDeregisterIoPortRange(a.handle, 0x280, 8, second);
         },
         nullptr},
        {"its range given back in the handler",
         [](FakeAdapter& a) {
             NdisMDeregisterIoPortRange(a.handle, a.ioBase, 32, a.ports);
             // The port was the adapter's a moment ago, so an access let through on remembered
             // bounds would be missed here.
             READ_PORT_UCHAR(PortAddress(a.ioBase + 7));
             // Registered again so that the fake holds its range when its Halt gives it back.
             ASSERT_EQ(NdisMRegisterIoPortRange(&a.ports, a.handle, a.ioBase, 32), NDIS_STATUS_SUCCESS);
         },
         "port 0x307 outside"},
        {"a second range, its first given back",
         [](FakeAdapter& a) {
             PVOID second = nullptr;
             ASSERT_EQ(NdisMRegisterIoPortRange(&second, a.handle, 0x280, 8), NDIS_STATUS_SUCCESS);
             NdisMDeregisterIoPortRange(a.handle, a.ioBase, 32, a.ports);
             // Allowed through the second range although the first is gone; the read after it, at
             // 0x300, is the one that must be found.
             READ_PORT_UCHAR(PortAddress(0x281));
             READ_PORT_UCHAR(PortAddress(a.ioBase));
             ASSERT_EQ(NdisMRegisterIoPortRange(&a.ports, a.handle, a.ioBase, 32), NDIS_STATUS_SUCCESS);
             NdisMDeregisterIoPortRange(a.handle, 0x280, 8, second);
         },
         "port 0x300 outside"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMiniport m;
        sim::MiniportBlock& block = m.start();
        m.onHandleInterrupt = c.handler;
        m.raise(5);
        m.wrapper.runDeferred();
        // The match asks for exactly one fault, so accesses that are allowed may not add another.
        if (c.fault) EXPECT_THAT(m.wrapper.verifierFaults(), ElementsAre(HasSubstr(c.fault)));
        else EXPECT_THAT(m.wrapper.verifierFaults(), IsEmpty());
        m.wrapper.haltAdapter(block);
    }
}

// Another adapter's interrupt served in the middle of a handler is checked
// against that adapter's ranges, and leaves the check on the first adapter's
// ranges again: the other's ports are not its.
TEST(VerifierTest, AfterANestedInterruptTheCheckIsOnTheRunningAdapterAgain) {
    FakeMiniport m;
    sim::MiniportBlock& first = m.start("Fake1");  // 0x300-0x31F, IRQ 5
    m.plan.ioBase = 0x340;
    m.plan.irq = 10;
    sim::MiniportBlock& second = m.start("Fake2");
    ASSERT_EQ(second.state, sim::MiniportBlock::State::Running);
    m.machine.pic().setMasked(sim::PicPair::kCascadeLine, false);
    m.onHandleInterrupt = [&m](FakeAdapter& a) {
        // The hook is shared by both adapters, and the second one's deferred part comes through
        // here as well, so it is filtered out by its base.
        if (a.ioBase != 0x300) return;
        m.raise(10);  // the second adapter's interrupt-level handler runs in here
        // 0x347 lies in the second adapter's range. If the check were still on that adapter after
        // its interrupt, this access of the first would pass unnoticed.
        READ_PORT_UCHAR(PortAddress(0x347));
    };
    m.onDisableInterrupt = [](FakeAdapter& a) {
        if (a.ioBase == 0x340) READ_PORT_UCHAR(PortAddress(0x348));  // its own
    };
    m.raise(5);
    m.wrapper.runDeferred();
    // Makes sure that the nested interrupt was really served; without it the test would prove
    // nothing about coming back from one.
    EXPECT_GE(m.wrapper.adapters()[1]->interruptCount, 1);
    EXPECT_THAT(m.wrapper.verifierFaults(), ElementsAre(HasSubstr("Fake1: accesses port 0x347 outside")));
    m.wrapper.haltAdapter(first);
    m.wrapper.haltAdapter(second);
}

// A hook set between handler calls sees every access of the next one, its
// own ports too.
TEST(VerifierTest, AHandlerPortHookSeesTheAdaptersOwnPorts) {
    FakeMiniport m;
    sim::MiniportBlock& block = m.start();
    std::vector<std::string> seen;
    // The hook is given the handler's name with the port, and it is called for the read and for
    // the write.
    m.wrapper.onHandlerPortAccess = [&](sim::MiniportBlock&, const char* handler, std::uint16_t port) {
        seen.push_back(std::string(handler) + " " + std::to_string(port));
    };
    m.onHandleInterrupt = [](FakeAdapter& a) {
        READ_PORT_UCHAR(PortAddress(a.ioBase + 7));
        WRITE_PORT_UCHAR(PortAddress(a.ioBase + 7), 0);
    };
    m.raise(5);
    m.wrapper.runDeferred();
    // Removed before Halt, whose own port accesses are not part of what is being tested.
    m.wrapper.onHandlerPortAccess = nullptr;
    // 775 is 0x307, the base 0x300 plus 7.
    EXPECT_THAT(seen, ElementsAre("HandleInterrupt 775", "HandleInterrupt 775"));
    m.wrapper.haltAdapter(block);
}

// A handler called where NDIS would never call it is a finding, whichever
// rule it breaks: a deferred handler beside another of the adapter's or at
// interrupt level, a nested one at interrupt level, an interrupt-level one
// outside it. A nested call inside a deferred one is the normal case.
TEST(VerifierTest, AHandlerCalledAtTheWrongLevelIsAFinding) {
    using Level = sim::HandlerLevel;
    // The level is what the caller claims for the handler, and the flag says where the call is
    // really made from. The verifier's findings come from comparing the two.
    struct Case {
        const char* what;
        bool fromInterrupt;  // made from DisableInterrupt, else from inside a Send
        const char* name;
        Level level;
        std::vector<std::string> faults;
    } cases[] = {
        {"deferred beside a deferred one", false, "QueryInformation", Level::Deferred,
         {"Fake1: QueryInformation called while another of its handlers runs"}},
        {"nested inside a deferred one", false, "TransferData", Level::Nested, {}},
        {"interrupt-level outside interrupt level", false, "ISR", Level::Interrupt,
         {"Fake1: ISR called outside interrupt level"}},
        {"nested at interrupt level", true, "TransferData", Level::Nested,
         {"Fake1: TransferData called at interrupt level"}},
        {"deferred at interrupt level", true, "HandleInterrupt", Level::Deferred,
         {"Fake1: HandleInterrupt called while another of its handlers runs",
          "Fake1: HandleInterrupt called at interrupt level"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeMiniport m;
        sim::MiniportBlock& block = m.start();
        bool called = false;
        // The body only notes that it ran. A call that breaks a rule is recorded and still made,
        // so the note is expected in all the cases.
        auto call = [&] { m.wrapper.callHandler(&block, c.name, [&] { called = true; }, c.level); };
        if (c.fromInterrupt) {
            // Raising the line brings the wrapper to DisableInterrupt, and the call under test is
            // made from inside it, at interrupt level. The deferred case breaks two rules there at
            // once and must give both findings, the running handler first.
            m.onDisableInterrupt = [&](FakeAdapter&) { call(); };
            m.raise(5);
            m.onDisableInterrupt = nullptr;
        } else {
            m.wrapper.callHandler(&block, "Send", call);
        }
        EXPECT_TRUE(called);
        EXPECT_EQ(m.wrapper.verifierFaults(), c.faults);
        m.wrapper.runDeferred();
        m.wrapper.haltAdapter(block);
    }
}

// The time bound watches every access, the adapter's own ports too: a
// handler that only ever reads its status register is stopped all the same.
TEST(VerifierTest, AHandlerSpinningOnItsOwnPortsIsStoppedAtTheTimeBound) {
    EXPECT_DEATH(
        {
            FakeMiniport m;
            m.start();
            m.wrapper.setHandlerTimeLimit(sim::milliseconds(1));
            m.onHandleInterrupt = [](FakeAdapter& a) {
                // Port accesses cost simulated time, and 5000 of them together outlast the 1 ms
                // bound. The loop is finite, so if the bound did not work the test would fail and
                // not hang. The whole block runs in a child process, because reaching the bound
                // ends the program.
                for (int i = 0; i < 5000; ++i) READ_PORT_UCHAR(PortAddress(a.ioBase + 7));
            };
            m.raise(5);
            m.wrapper.runDeferred();
        },
        "HandleInterrupt has run for more than 1000000 ns");
}

// The bound runs from the start of the outermost handler: interrupts served
// inside it do not start it again.
TEST(VerifierTest, AHandlerInterruptedOverAndOverIsStoppedAtTheTimeBoundAllTheSame) {
    EXPECT_DEATH(
        {
            FakeMiniport m;
            m.start();
            m.wrapper.setHandlerTimeLimit(sim::milliseconds(1));
            m.onHandleInterrupt = [&m](FakeAdapter& a) {
                for (int i = 0; i < 5000; ++i) {
                    // Puts an interrupt-level handler inside the running one in each round. If
                    // those started the clock again, the 5000 reads would pass and the process
                    // would not die.
                    m.raise(5);
                    READ_PORT_UCHAR(PortAddress(a.ioBase + 7));
                }
            };
            m.raise(5);
            m.wrapper.runDeferred();
        },
        "HandleInterrupt has run for more than 1000000 ns");
}

// The bound runs from the deferred handler's own start, not from the
// interrupt that queued it: one that starts late and stays inside the bound
// runs to its end.
TEST(VerifierTest, TheTimeBoundRunsFromTheDeferredHandlersOwnStart) {
    FakeMiniport m;
    m.start();
    m.wrapper.setHandlerTimeLimit(sim::milliseconds(1));
    int reads = 0;
    m.onHandleInterrupt = [&](FakeAdapter& a) {
        // 200 reads stay inside the 1 ms that 5000 of them exceed. The counter lives outside the
        // hook and shows that the loop was not cut short.
        for (; reads < 200; ++reads) READ_PORT_UCHAR(PortAddress(a.ioBase + 7));
    };
    m.raise(5);
    // Twice the bound passes between the interrupt and its deferred handler, so a clock started by
    // the interrupt would already have run out.
    m.machine.advance(sim::milliseconds(2));
    m.wrapper.runDeferred();
    EXPECT_EQ(reads, 200);
}

// Handlers nest a few deep; a driver whose calls nest without end is stopped
// with a message at the bound, not left to run past it.
TEST(VerifierTest, HandlerCallsNestedPastTheBoundStopTheRun) {
    // Opens handler calls inside one another and returns how many were reached. Send is the first
    // level and the nested TransferData calls are the rest, so a depth of 64 means one Send and 63
    // calls inside it.
    auto nest = [](sim::Wrapper& w, sim::MiniportBlock& block, int depth) {
        int reached = 0;
        // A std::function captured by reference, because the lambda has to pass itself on as the
        // body of the next call.
        std::function<void()> inner = [&] {
            if (++reached < depth) w.callHandler(&block, "TransferData", inner, sim::HandlerLevel::Nested);
        };
        w.callHandler(&block, "Send", inner);
        return reached;
    };
    {
        FakeMiniport m;
        sim::MiniportBlock& block = m.start();
        // The bound itself is still allowed; only the 65th level, in the death test below, stops
        // the program. The backslashes there make the brackets literal in the pattern.
        EXPECT_EQ(nest(m.wrapper, block, 64), 64);
        EXPECT_THAT(m.wrapper.verifierFaults(), IsEmpty());
        m.wrapper.haltAdapter(block);
    }
    EXPECT_DEATH(
        {
            FakeMiniport m;
            nest(m.wrapper, m.start(), 65);
        },
        "handler calls nested more than 64 deep \\(Send outermost\\)");
}

// While the first adapter runs and holds its block, a second one fails its Initialize. The check
// made at that failure may count only what the second left behind, or the first adapter's block
// would be reported as its leak.
TEST(VerifierTest, MemoryOfAnotherAdapterOrOfTheDriverIsNotCharged) {
    FakeMiniport m;
    sim::MiniportBlock& first = m.start("Fake1");
    // Ports and line must differ from the first adapter's; otherwise the second would fail on a
    // conflict and not with the planned status.
    m.plan.ioBase = 0x340;
    m.plan.irq = 11;
    m.plan.initializeStatus = NDIS_STATUS_FAILURE;
    m.start("Fake2");
    EXPECT_THAT(m.wrapper.verifierFaults(), IsEmpty());
    ASSERT_EQ(m.wrapper.allocations().size(), 1u);
    EXPECT_EQ(m.wrapper.allocations().begin()->second.owner, "Fake1");
    m.plan.initializeStatus = NDIS_STATUS_SUCCESS;
    m.wrapper.haltAdapter(first);
    EXPECT_THAT(m.wrapper.verifierFaults(), IsEmpty());
    EXPECT_TRUE(m.wrapper.allocations().empty());
}

// --- Error log ------------------------------------------------------------------------------------

TEST(ErrorLogTest, EntriesKeepCodeAndValuesAndReadAsAnEventViewerShowsThem) {
    FakeMiniport m;
    sim::MiniportBlock& block = m.start();
    sim::Wrapper::Binding bind(m.wrapper);
    // 12500 us is the 12.500000 ms that the descriptions below begin with.
    m.machine.advance(sim::microseconds(12500));
    // The count says how many values follow. They are written as ULONG because a variadic call
    // converts nothing to the type its reader expects.
    NdisWriteErrorLogEntry(&block.head, NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION, 2, ULONG{0x20000}, ULONG{7});
    NdisWriteErrorLogEntry(&block.head, NDIS_ERROR_CODE_ADAPTER_NOT_FOUND, 0);
    ASSERT_EQ(m.wrapper.errorLog().size(), 2u);
    const sim::ErrorLogEntry& e = m.wrapper.errorLog()[0];
    EXPECT_EQ(e.adapter, "Fake1");
    // The event number shown is the low half of the code: 0x1391 is 5009, and 0x138B in the second
    // entry is 5003.
    EXPECT_EQ(e.code, 0xC0001391u);
    // The values are kept as numbers here and become eight hex digits each only in the
    // description; an entry without values has no Data part at all.
    EXPECT_EQ(e.values, (std::vector<ULONG>{0x20000, 7}));
    EXPECT_EQ(sim::describe(e),
              "12.500000 ms  Error  Fake1  event 5009 (0xC0001391)  The network adapter does not support the "
              "configuration given.  Data: 00020000 00000007");
    EXPECT_EQ(sim::describe(m.wrapper.errorLog()[1]),
              "12.500000 ms  Error  Fake1  event 5003 (0xC000138B)  The network adapter was not found.");
    m.wrapper.clearErrorLog();
    EXPECT_TRUE(m.wrapper.errorLog().empty());
    m.wrapper.haltAdapter(block);
}

// --- Completions and indications are recorded as passed -------------------------------------------

// The resource calls in the order made, with what was passed, and the hook
// that runs inside each call.
TEST(RecorderTest, ResourceCallsKeepTheirOrderAndArguments) {
    using Kind = sim::MiniportBlock::NdisCall::Kind;
    FakeMiniport m;
    m.plan.requestIsr = TRUE;
    m.plan.keepConfigurationOpen = true;
    ASSERT_EQ(m.wrapper.loadDriver(FakeDriverEntry), NDIS_STATUS_SUCCESS);
    sim::AdapterConfig config;
    config.name = "Fake1";
    // Added and initialised in separate steps, since the hook has to be in place before Initialize
    // makes its first call.
    sim::MiniportBlock& block = m.wrapper.addAdapter(config);
    std::vector<Kind> hooked;
    std::vector<bool> connectedAtCall;
    block.onNdisCall = [&](const sim::MiniportBlock::NdisCall& call) {
        hooked.push_back(call.kind);
        // Samples the state of the line at the moment of the hook, which tells whether the hook
        // runs before or after the call takes effect.
        connectedAtCall.push_back(m.machine.cpu().connected(5));
    };
    m.machine.advance(sim::microseconds(7));
    m.wrapper.initializeAdapter(block);
    m.wrapper.haltAdapter(block);

    std::vector<Kind> kinds;
    for (const auto& call : block.ndisCalls) kinds.push_back(call.kind);
    const std::vector<Kind> expected = {Kind::SetAttributes, Kind::RegisterIoPortRange, Kind::RegisterInterrupt,
                                        Kind::DeregisterInterrupt, Kind::DeregisterIoPortRange};
    EXPECT_EQ(kinds, expected);
    EXPECT_EQ(hooked, expected);
    // The hook runs once the call has taken effect: the line is already connected at
    // RegisterInterrupt, the third call, and already disconnected at DeregisterInterrupt, the
    // fourth.
    EXPECT_EQ(connectedAtCall, (std::vector<bool>{false, false, true, false, false}));
    ASSERT_EQ(block.ndisCalls.size(), 5u);
    const auto& attributes = block.ndisCalls[0];
    EXPECT_EQ(attributes.context, block.context);
    EXPECT_FALSE(attributes.busMaster);
    EXPECT_EQ(attributes.interfaceType, NdisInterfaceIsa);
    EXPECT_TRUE(attributes.configurationOpen);  // this miniport never closes it
    EXPECT_EQ(attributes.configurationReads, 0);
    // Time moved on by 7 us before Initialize, so the record must carry the moment of the call and
    // not zero.
    EXPECT_EQ(attributes.time, sim::microseconds(7));
    EXPECT_EQ(block.ndisCalls[1].first, 0x300u);
    EXPECT_EQ(block.ndisCalls[1].count, 32u);
    const auto& interrupt = block.ndisCalls[2];
    EXPECT_EQ(interrupt.vector, 5u);
    EXPECT_EQ(interrupt.level, 5u);
    EXPECT_TRUE(interrupt.requestIsr);
    EXPECT_FALSE(interrupt.shared);
    EXPECT_EQ(interrupt.mode, NdisInterruptLatched);
    EXPECT_EQ(block.ndisCalls[4].first, 0x300u);

    // A refused registration is recorded with its status.
    sim::AdapterConfig otherConfig;
    otherConfig.name = "Fake2";
    sim::MiniportBlock& other = m.wrapper.addAdapter(otherConfig);
    sim::Wrapper::Binding bind(m.wrapper);
    PVOID ports = nullptr;
    // 0xFFF0 plus 32 goes past the last port, so the call fails; it must still appear in this
    // adapter's list, with the status the driver was given.
    EXPECT_EQ(NdisMRegisterIoPortRange(&ports, &other.head, 0xFFF0, 32), NDIS_STATUS_FAILURE);
    ASSERT_EQ(other.ndisCalls.size(), 1u);
    EXPECT_EQ(other.ndisCalls[0].status, NDIS_STATUS_FAILURE);
}

TEST(RecorderTest, SendCompletionsAndIndicationsKeepWhatWasPassed) {
    FakeMiniport m;
    sim::MiniportBlock& block = m.start();
    sim::Wrapper::Binding bind(m.wrapper);
    NDIS_PACKET packet{};
    // The packet never went through the wrapper's send, so this completion answers nothing. The
    // record is kept all the same, and the fault is checked at the end.
    NdisMSendComplete(&block.head, &packet, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(block.sendCompletions.size(), 1u);
    EXPECT_EQ(block.sendCompletions[0].packet, &packet);

    // An Ethernet header: a broadcast destination, a source address and the type 0x0800. The three
    // lookahead bytes are only the beginning of a 46-byte packet.
    UCHAR header[14] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0, 1, 0x08, 0x00};
    UCHAR lookahead[3] = {0x45, 0x00, 0x00};
    int receiveContext = 0;
    EthFilterDprIndicateReceive(NdisMiniportEthDB(&block.head), &receiveContext, reinterpret_cast<PCHAR>(header),
                                header, 14, lookahead, 3, 46);
    EthFilterDprIndicateReceiveComplete(NdisMiniportEthDB(&block.head));
    // Changing the driver's buffer after the call must not reach the record, which still has 0xFF
    // in its first byte.
    header[0] = 0;  // copied at the call
    ASSERT_EQ(block.indications.size(), 1u);
    const sim::ReceiveIndication& r = block.indications[0];
    EXPECT_EQ(r.receiveContext, &receiveContext);
    // The same buffer was passed as the address and as the header, and the record notes that they
    // are one.
    EXPECT_TRUE(r.addressIsHeader);
    EXPECT_EQ(r.header[0], 0xFF);
    EXPECT_EQ(r.header.size(), 14u);
    EXPECT_EQ(r.lookahead, (std::vector<std::uint8_t>{0x45, 0x00, 0x00}));
    EXPECT_EQ(r.packetSize, 46u);
    EXPECT_EQ(block.receiveCompletes, 1);
    m.wrapper.haltAdapter(block);
    // The packet was never handed to the fake: its completion is still recorded, and flagged.
    EXPECT_THAT(m.wrapper.verifierFaults(), ElementsAre(HasSubstr("never handed to the driver")));
}

// With the per-frame records off the wrapper keeps none, and what it does
// with each call is the same: the protocol still gets the frame, the fault
// is still found.
TEST(RecorderTest, RecordsTurnedOffKeepNothingAndChangeNothingElse) {
    FakeMiniport m;
    sim::MiniportBlock& block = m.start();
    block.keepRecords = false;
    // Stands in for a protocol above the adapter and counts what it receives. It copies a few
    // values out of each call, since the spans only view the driver's buffers.
    struct Counting : sim::Protocol {
        void receive(sim::ProtocolBinding&, NDIS_HANDLE, std::span<const std::uint8_t> header,
                     std::span<const std::uint8_t> lookahead, UINT packetSize) override {
            frames.push_back({header[0], lookahead.size(), packetSize});
        }
        struct Frame {
            std::uint8_t first;
            std::size_t lookahead;
            UINT size;
            bool operator==(const Frame&) const = default;
        };
        std::vector<Frame> frames;
    } protocol;
    sim::ProtocolBinding& binding = m.wrapper.bindProtocol(block, protocol, "counting");
    // The frames go to the broadcast address, so the binding has to ask for broadcasts or it would
    // receive nothing.
    binding.packetFilter = NDIS_PACKET_TYPE_BROADCAST;
    sim::Wrapper::Binding bind(m.wrapper);
    NDIS_PACKET packet{};
    NdisMSendComplete(&block.head, &packet, NDIS_STATUS_SUCCESS);
    UCHAR header[14] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 0, 1, 0x08, 0x00};
    UCHAR lookahead[3] = {0x45, 0x00, 0x00};
    int receiveContext = 0;
    for (int i = 0; i < 2; ++i)
        EthFilterDprIndicateReceive(NdisMiniportEthDB(&block.head), &receiveContext,
                                    reinterpret_cast<PCHAR>(header), header, 14, lookahead, 3, 46);
    EXPECT_TRUE(block.sendCompletions.empty());
    EXPECT_TRUE(block.indications.empty());
    // Both indications arrive although neither was recorded, which shows that delivery does not
    // depend on the records.
    EXPECT_EQ(protocol.frames, (std::vector<Counting::Frame>(2, {0xFF, 3, 46})));
    EXPECT_THAT(m.wrapper.verifierFaults(), ElementsAre(HasSubstr("never handed to the driver")));
    m.wrapper.haltAdapter(block);
}

// --- Sends ---------------------------------------------------------------------------------

// Keeps what the wrapper handed back, and may send more from a completion.
struct SendingProtocol : sim::Protocol {
    void sendComplete(sim::ProtocolBinding& binding, PNDIS_PACKET packet, NDIS_STATUS status) override {
        // Stored before the hook runs, so completions caused by a send made from the hook stand
        // after this one.
        completions.push_back({packet, status});
        if (onComplete) onComplete(binding, packet);
    }
    std::vector<std::pair<PNDIS_PACKET, NDIS_STATUS>> completions;
    std::function<void(sim::ProtocolBinding&, PNDIS_PACKET)> onComplete;
};

// An adapter of the fake with one protocol bound above it.
struct SendBed {
    FakeMiniport m;
    sim::MiniportBlock& block = m.start();
    SendingProtocol protocol;
    sim::ProtocolBinding& binding = m.wrapper.bindProtocol(block, protocol, "sender");
};

// A driver may answer a Send by returning a final status, and the wrapper then completes the
// packet to the protocol itself. If the driver has also called NdisMSendComplete inside Send, the
// returned status answers a packet already handed back; it must give a fault and no second
// completion.
TEST(SendTest, APacketTheDriverAnswersAtOnceIsHandedBackOnceWithItsStatus) {
    struct Case {
        const char* name;
        bool completedInside;  // NdisMSendComplete inside Send as well
        NDIS_STATUS returned;
        const char* fault;  // null: none
    };
    const Case cases[] = {
        {"success", false, NDIS_STATUS_SUCCESS, nullptr},
        {"failure", false, NDIS_STATUS_FAILURE, nullptr},
        {"completed and returned", true, NDIS_STATUS_SUCCESS,
         "Send returned 0x00000000 for packet #1 that it had already completed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendBed t;
        t.m.onSend = [&](FakeAdapter& a, PNDIS_PACKET packet) {
            if (c.completedInside) NdisMSendComplete(a.handle, packet, NDIS_STATUS_SUCCESS);
            return c.returned;
        };
        NDIS_PACKET packet{};
        EXPECT_EQ(t.m.wrapper.send(t.binding, &packet), c.returned);
        ASSERT_EQ(t.protocol.completions.size(), 1u);
        // When the driver completed the packet inside Send, that status is the one the protocol
        // saw, and the returned one comes too late to matter.
        EXPECT_EQ(t.protocol.completions[0].second, c.completedInside ? NDIS_STATUS_SUCCESS : c.returned);
        EXPECT_EQ(t.block.sends.outstanding(), 0u);
        // The packet is counted once, as sent or as failed, even where the driver answered it
        // twice.
        EXPECT_EQ(t.block.counts.sentOk + t.block.counts.sentFailed, 1u);
        EXPECT_EQ(t.block.counts.sentFailed, c.returned == NDIS_STATUS_FAILURE ? 1u : 0u);
        if (c.fault) EXPECT_THAT(t.m.wrapper.verifierFaults(), ElementsAre(HasSubstr(c.fault)));
        else EXPECT_THAT(t.m.wrapper.verifierFaults(), IsEmpty());
        t.m.wrapper.haltAdapter(t.block);
    }
}

// The driver completes the packet inside Send, the protocol hands it down
// again from that completion, and Send then returns success: the answer is for
// a hand-down that is over, so the packet stays with the driver.
TEST(SendTest, AnAnswerForAPacketSentAgainMeanwhileIsAFaultAndLeavesItHeld) {
    SendBed t;
    NDIS_PACKET packet{};
    bool inside = false;
    t.m.onSend = [&](FakeAdapter& a, PNDIS_PACKET p) {
        // The second hand-down comes through here while the first is still on the stack, and it is
        // left pending.
        if (inside) return NDIS_STATUS_PENDING;
        inside = true;
        NdisMSendComplete(a.handle, p, NDIS_STATUS_SUCCESS);
        return NDIS_STATUS_SUCCESS;
    };
    t.protocol.onComplete = [&](sim::ProtocolBinding& b, PNDIS_PACKET p) {
        t.protocol.onComplete = nullptr;
        EXPECT_EQ(t.m.wrapper.send(b, p), NDIS_STATUS_PENDING);
    };
    EXPECT_EQ(t.m.wrapper.send(t.binding, &packet), NDIS_STATUS_SUCCESS);
    EXPECT_THAT(t.m.wrapper.verifierFaults(), ElementsAre(HasSubstr("for packet #1 that it had already completed")));
    EXPECT_EQ(t.protocol.completions.size(), 1u);
    ASSERT_TRUE(t.block.sends.isOutstanding(&packet));
    // The serial is what tells two hand-downs of the same packet apart: the late answer is for
    // number 1, while number 2 is the one held, so it must stay.
    EXPECT_EQ(t.block.sends.find(&packet)->send.serial, 2u);
    t.m.wrapper.haltAdapter(t.block);
}

// A reset leaves two packets in the driver; completing the first, the
// protocol sends a third, and the driver's Send completes the second itself.
// The wrapper then has nothing left to complete of it.
TEST(SendTest, APacketTheDriverCompletesWhileAResetAbortsItsSendsIsCompletedOnce) {
    SendBed t;
    NDIS_PACKET first{}, second{}, third{};
    // With no hook set the fake leaves its sends pending, which gives the reset two packets to
    // abort.
    ASSERT_EQ(t.m.wrapper.send(t.binding, &first), NDIS_STATUS_PENDING);
    ASSERT_EQ(t.m.wrapper.send(t.binding, &second), NDIS_STATUS_PENDING);
    // Set only now, so it is first reached by the third packet's Send, in the middle of the reset.
    // It completes the second packet, which the reset had still to deal with.
    t.m.onSend = [&](FakeAdapter& a, PNDIS_PACKET) {
        NdisMSendComplete(a.handle, &second, NDIS_STATUS_SUCCESS);
        return NDIS_STATUS_PENDING;
    };
    t.protocol.onComplete = [&](sim::ProtocolBinding& b, PNDIS_PACKET p) {
        if (p == &first) {
            EXPECT_EQ(t.m.wrapper.send(b, &third), NDIS_STATUS_PENDING);
        }
    };
    EXPECT_EQ(t.m.wrapper.resetAdapter(t.block), NDIS_STATUS_SUCCESS);
    using Completion = std::pair<PNDIS_PACKET, NDIS_STATUS>;
    // The first was aborted by the wrapper and the second completed by the driver. A reset that
    // went by a list made at its start would complete the second again.
    EXPECT_THAT(t.protocol.completions, ElementsAre(Completion{&first, sim::kSendAbortedStatus},
                                                    Completion{&second, NDIS_STATUS_SUCCESS}));
    // Only the first packet counts as aborted by the wrapper, though two were held when the reset
    // began.
    EXPECT_EQ(t.block.sendsAbortedByWrapper, 1);
    EXPECT_THAT(t.m.wrapper.verifierFaults(), IsEmpty());
    // Handed down during the reset and not aborted by it: the third packet is still the driver's.
    EXPECT_TRUE(t.block.sends.isOutstanding(&third));
    t.protocol.onComplete = nullptr;
    t.m.onSend = nullptr;
    t.m.wrapper.haltAdapter(t.block);
}

// Packets sent from a completion inside the driver's Send fill the book while
// that Send runs; its answer still reaches the packet it was for, and what the
// driver keeps is reported, and aborted, in the order it was handed down.
TEST(SendTest, SendsMadeWhileTheDriverIsInSendLoseNoPacket) {
    SendBed t;
    // Sized once, so the packets keep their addresses while the wrapper holds pointers to them.
    std::vector<NDIS_PACKET> packets(42);
    NDIS_PACKET& first = packets[0];
    NDIS_PACKET& answered = packets[1];
    ASSERT_EQ(t.m.wrapper.send(t.binding, &first), NDIS_STATUS_PENDING);
    t.protocol.onComplete = [&](sim::ProtocolBinding& b, PNDIS_PACKET packet) {
        if (packet != &first) return;
        // Handed down from the last packet to the third, so the order of the addresses is the
        // reverse of the order of the sends and a report sorted by address would be caught.
        for (std::size_t i = packets.size() - 1; i >= 2; --i)
            EXPECT_EQ(t.m.wrapper.send(b, &packets[i]), NDIS_STATUS_PENDING);
    };
    t.m.onSend = [&](FakeAdapter& a, PNDIS_PACKET packet) {
        if (packet != &answered) return NDIS_STATUS_PENDING;
        // Completing the first packet makes the protocol send 40 more before this Send returns.
        // The answer below must still find its own packet, however much the book has grown in
        // between.
        NdisMSendComplete(a.handle, &first, NDIS_STATUS_SUCCESS);
        return NDIS_STATUS_SUCCESS;
    };
    EXPECT_EQ(t.m.wrapper.send(t.binding, &answered), NDIS_STATUS_SUCCESS);
    EXPECT_THAT(t.m.wrapper.verifierFaults(), IsEmpty());
    ASSERT_EQ(t.protocol.completions.size(), 2u);
    EXPECT_EQ(t.protocol.completions[1].first, &answered);
    // 42 packets were handed down and two have been answered, which leaves 40.
    EXPECT_EQ(t.block.sends.outstanding(), 40u);

    // Reports the packets without taking them from the driver: they are still there for Halt to
    // abort.
    EXPECT_EQ(t.m.wrapper.checkSendsCompleted(), 40);
    ASSERT_EQ(t.m.wrapper.verifierFaults().size(), 40u);
    // The first two packets took serials 1 and 2, so those left run from 3 to 42, in the order
    // they were sent.
    EXPECT_THAT(t.m.wrapper.verifierFaults()[0], HasSubstr("packet #3 sent by sender"));
    EXPECT_THAT(t.m.wrapper.verifierFaults()[39], HasSubstr("packet #42 sent by sender"));
    t.protocol.onComplete = nullptr;
    t.m.wrapper.haltAdapter(t.block);
    ASSERT_EQ(t.protocol.completions.size(), 42u);
    for (std::size_t i = 2; i < 42; ++i) {
        // Undoes the reversed sending: completion 2 belongs to packet 41, the first sent from the
        // hook, and completion 41 to packet 2.
        EXPECT_EQ(t.protocol.completions[i].first, &packets[packets.size() + 1 - i]) << i;
        EXPECT_EQ(t.protocol.completions[i].second, sim::kSendAbortedStatus);
    }
    EXPECT_EQ(t.block.sends.outstanding(), 0u);
}

}  // namespace
}  // namespace pcether::test
