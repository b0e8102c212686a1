#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "driver/adapter.h"
#include "driver/handlers.h"
#include "nic/registers.h"
#include "tests/support/testbed.h"

namespace pcether::test {
namespace {

using sim::CardDescription;
using sim::WrapperOperation;

CardDescription cardAt(std::uint16_t ioBase, int irq) {
    CardDescription d;
    d.ioBase = ioBase;
    d.irq = irq;
    return d;
}

sim::AdapterConfig adapterConfig(const std::string& name, const std::string& values) {
    std::string text = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\" + name +
                       "\\Parameters]\n" + values;
    sim::Registry registry = sim::Registry::parse(text, "test.reg");
    EXPECT_EQ(registry.adapters().size(), 1u);
    return registry.adapters().at(0);
}

// A machine whose driver is loaded; adapters are added and initialized by the test.
struct Pc {
    Testbed tb;
    explicit Pc(CardDescription first = cardAt(0xC0, 10)) : tb(first) {
        EXPECT_EQ(tb.wrapper().loadDriver(DriverEntry), STATUS_SUCCESS);
    }
    sim::MiniportBlock& adapter(const std::string& values, std::optional<sim::McaSlot> slot = std::nullopt,
                                const std::string& name = "Pcether1") {
        return tb.wrapper().addAdapter(adapterConfig(name, values), slot);
    }
    NDIS_STATUS initialize(sim::MiniportBlock& block) { return tb.wrapper().initializeAdapter(block); }
    std::vector<std::uint32_t> codes() {
        std::vector<std::uint32_t> out;
        for (const auto& e : tb.wrapper().errorLog()) out.push_back(e.code);
        return out;
    }
};

void expectNoVerifierFaults(sim::Wrapper& w) {
    EXPECT_TRUE(w.memoryFaults().empty()) << ::testing::PrintToString(w.memoryFaults());
    EXPECT_TRUE(w.verifierFaults().empty()) << ::testing::PrintToString(w.verifierFaults());
}

// --- Configuration -------------------------------------------------------------------

struct ConfigCase {
    const char* what;
    std::string values;
    std::optional<sim::McaSlot> slot;
    CardDescription card;
    bool succeeds;
    // On success: what the record holds.
    ULONG ioBase = 0;
    int irq = 0;
    ULONG multicastList = 0;
    UCHAR busType = 0;
    // On failure: the one configuration error logged.
    ULONG loggedValue = 0;
};

sim::McaSlot posSlot(USHORT adapterId, UCHAR posData1) {
    sim::McaSlot s;
    s.slot = 1;
    s.pos.AdapterId = adapterId;
    s.pos.PosData1 = posData1;
    return s;
}

const std::vector<ConfigCase>& configCases() {
    static const std::vector<ConfigCase> cases = {
        {"no parameters", "", {}, cardAt(0xC0, 10), true, 0xC0, 10, 5, 0},
        {"registry settings", "\"IoBaseAddress\"=dword:00000300\n\"InterruptNumber\"=dword:00000005\n"
                              "\"MaximumMulticastList\"=\"12\"\n",
         {}, cardAt(0x300, 5), true, 0x300, 5, 12, 0},
        {"hex strings are hexadecimal", "\"IoBaseAddress\"=\"2a0\"\n\"InterruptNumber\"=\"b\"\n", {},
         cardAt(0x2A0, 11), true, 0x2A0, 11, 5, 0},
        {"interrupt number judged on its low byte", "\"InterruptNumber\"=dword:0000010a\n", {}, cardAt(0xC0, 10),
         true, 0xC0, 10, 5, 0},
        {"io base above 0xFFFF", "\"IoBaseAddress\"=dword:00020000\n", {}, cardAt(0xC0, 10), false, 0, 0, 0, 0,
         0x20000},
        {"interrupt number 2", "\"InterruptNumber\"=dword:00000002\n", {}, cardAt(0xC0, 10), false, 0, 0, 0, 0, 2},
        {"interrupt number 13", "\"InterruptNumber\"=dword:0000000d\n", {}, cardAt(0xC0, 10), false, 0, 0, 0, 0,
         13},
        {"interrupt number 0xFF is -1", "\"InterruptNumber\"=dword:000000ff\n", {}, cardAt(0xC0, 10), false, 0, 0,
         0, 0, 0xFFFFFFFF},
        {"micro channel POS 0x6C", "\"BusType\"=dword:00000003\n\"IoBaseAddress\"=dword:00000300\n",
         posSlot(0x56EA, 0x6C), cardAt(0x3800, 9), true, 0x3800, 9, 5, 3},
        {"micro channel POS 0xFC (IRQ 15 from POS is allowed)", "\"BusType\"=dword:00000003\n",
         posSlot(0x56EA, 0xFC), cardAt(0x360, 15), true, 0x360, 15, 5, 3},
        {"micro channel, another adapter id: registry used",
         "\"BusType\"=dword:00000003\n\"IoBaseAddress\"=dword:00000300\n\"InterruptNumber\"=dword:00000005\n",
         posSlot(0x1234, 0xFC), cardAt(0x300, 5), true, 0x300, 5, 5, 3},
        {"bus type keeps its low byte", "\"BusType\"=dword:00000103\n", posSlot(0x56EA, 0x6C), cardAt(0x3800, 9),
         true, 0x3800, 9, 5, 3},
        {"micro channel POS unreadable", "\"BusType\"=dword:00000003\n", {}, cardAt(0xC0, 10), false, 0, 0, 0, 0,
         0xC0001391},
    };
    return cases;
}

TEST(ConfigurationTest, RegistryContentsGiveTheirOutcome) {
    for (const ConfigCase& c : configCases()) {
        SCOPED_TRACE(c.what);
        Pc pc(c.card);
        sim::MiniportBlock& block = pc.adapter(c.values, c.slot);
        pc.tb.startTrace();
        NDIS_STATUS status = pc.initialize(block);
        if (c.succeeds) {
            ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
            ASSERT_NE(AdapterList, nullptr);
            EXPECT_EQ(AdapterList->IoBaseAddress, c.ioBase);
            EXPECT_EQ(AdapterList->InterruptNumber, c.irq);
            EXPECT_EQ(AdapterList->MaxMulticastList, c.multicastList);
            EXPECT_EQ(AdapterList->BusType, c.busType);
            EXPECT_TRUE(pc.tb.wrapper().errorLog().empty());
            pc.tb.wrapper().haltAdapter(block);
        } else {
            EXPECT_EQ(static_cast<ULONG>(status), 0xC0000001u);
            ASSERT_EQ(pc.tb.wrapper().errorLog().size(), 1u);
            const sim::ErrorLogEntry& e = pc.tb.wrapper().errorLog()[0];
            EXPECT_EQ(e.code, 0xC0001391u);
            EXPECT_EQ(e.values, std::vector<ULONG>{c.loggedValue});
            // A configuration error stops before any resource or port is touched.
            EXPECT_EQ(pc.tb.wrapper().calls(WrapperOperation::RegisterIoPortRange), 0);
            EXPECT_TRUE(pc.tb.cardAccesses().empty());
            EXPECT_EQ(AdapterList, nullptr);
        }
        EXPECT_TRUE(pc.tb.wrapper().allocations().empty());
        expectNoVerifierFaults(pc.tb.wrapper());
    }
}

TEST(ConfigurationTest, BadIoBaseStopsTheReadingBeforeTheInterruptNumber) {
    Pc pc;
    sim::MiniportBlock& block = pc.adapter("\"IoBaseAddress\"=dword:00020000\n\"InterruptNumber\"=dword:00000002\n");
    pc.initialize(block);
    // BusType and IoBaseAddress only: InterruptNumber and MaximumMulticastList are never read.
    EXPECT_EQ(pc.tb.wrapper().calls(WrapperOperation::ReadConfiguration), 2);
    EXPECT_EQ(pc.codes(), std::vector<std::uint32_t>{0xC0001391u});
}

TEST(ConfigurationTest, OnlyASixByteNetworkAddressIsTaken) {
    const sim::MacAddress prom = CardDescription{}.stationAddress;
    struct Case {
        const char* value;
        sim::MacAddress expected;
    } cases[] = {
        {"02-00-00-00-00-01", {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}},
        {"02-00-00-00-00", prom},
        {"02-00-00-00-00-01-02-03", prom},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        Pc pc;
        sim::MiniportBlock& block = pc.adapter(std::string("\"NetworkAddress\"=\"") + c.value + "\"\n");
        ASSERT_EQ(pc.initialize(block), NDIS_STATUS_SUCCESS);
        sim::MacAddress station, permanent, par;
        for (int i = 0; i < 6; ++i) {
            station[i] = AdapterList->StationAddress[i];
            permanent[i] = AdapterList->PermanentAddress[i];
            par[i] = pc.tb.card().controller().registers().par[i];
        }
        EXPECT_EQ(station, c.expected);
        EXPECT_EQ(par, c.expected);
        EXPECT_EQ(permanent, prom);
        pc.tb.wrapper().haltAdapter(block);
    }
}

TEST(ConfigurationTest, MediumIsTheFirst8023EntryAndNoneMeansUnsupported) {
    Pc pc;
    sim::MiniportBlock& block = pc.adapter("");
    EXPECT_EQ(pc.tb.wrapper().initializeAdapter(block, {NdisMedium802_5, NdisMedium802_3, NdisMedium802_3}),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(block.selectedMedium, 1u);
    pc.tb.wrapper().haltAdapter(block);

    sim::MiniportBlock& other = pc.adapter("", {}, "Pcether2");
    EXPECT_EQ(pc.tb.wrapper().initializeAdapter(other, {NdisMedium802_5}), NDIS_STATUS_UNSUPPORTED_MEDIA);
    EXPECT_EQ(pc.tb.wrapper().initializeAdapter(other, {}), NDIS_STATUS_UNSUPPORTED_MEDIA);
    EXPECT_EQ(pc.tb.wrapper().calls(WrapperOperation::AllocateMemory), 1);
}

// --- Failure unwinding ---------------------------------------------------------------------

// Passes every access through to the card, except that once the station
// address has been read (six word reads of the data port in a row) and CR is
// written 0x21 again, CR reads back 0x00, as if the controller stopped
// answering just as it is opened.
class FailsAtOpen : public sim::PortDevice {
public:
    explicit FailsAtOpen(sim::Card& card) : card_(card) {}
    std::uint8_t readByte(std::uint16_t port) override {
        wordReads_ = 0;
        if (armed_ && port == base()) return 0x00;
        return card_.readByte(port);
    }
    void writeByte(std::uint16_t port, std::uint8_t value) override {
        if (port == base() && value == CR_STOP_ABORT && wordReads_ == 6) armed_ = true;
        wordReads_ = 0;
        card_.writeByte(port, value);
    }
    std::uint16_t readWord(std::uint16_t port) override {
        wordReads_ = port == base() + NIC_DATA_PORT ? wordReads_ + 1 : 0;
        return card_.readWord(port);
    }
    void writeWord(std::uint16_t port, std::uint16_t value) override {
        wordReads_ = 0;
        card_.writeWord(port, value);
    }

private:
    std::uint16_t base() const { return card_.description().ioBase; }
    sim::Card& card_;
    int wordReads_ = 0;
    bool armed_ = false;
};

enum class Step { Medium, Allocation, Configuration, PortRange, Probe, MemoryTest, Open, Interrupt };

struct FailureCase {
    const char* what;
    Step step;
    NDIS_STATUS status;
    std::vector<std::uint32_t> logged;
    int portRangeCalls;  // NdisMRegisterIoPortRange calls, the good card's included
};

TEST(FailureTest, EachFailingStepUnwindsWhatItRegistered) {
    const FailureCase cases[] = {
        {"no 802.3 medium", Step::Medium, NDIS_STATUS_UNSUPPORTED_MEDIA, {}, 1},
        // Initialize returns the wrapper's own status for these two.
        {"allocation", Step::Allocation, sim::injectedFailureStatus(WrapperOperation::AllocateMemory), {}, 1},
        {"configuration", Step::Configuration, sim::injectedFailureStatus(WrapperOperation::OpenConfiguration), {},
         1},
        {"port range", Step::PortRange, NDIS_STATUS_FAILURE, {}, 2},
        {"probe: no card", Step::Probe, NDIS_STATUS_FAILURE, {0xC000138B}, 2},
        {"memory test", Step::MemoryTest, NDIS_STATUS_FAILURE, {0xC000138B}, 2},
        {"open", Step::Open, NDIS_STATUS_FAILURE, {0xC000138B}, 2},
        {"interrupt", Step::Interrupt, NDIS_STATUS_FAILURE, {0xC000138C}, 2},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.what);
        // A card that is up already, and the one that fails.
        Pc pc(cardAt(0x300, 5));
        sim::MiniportBlock& good = pc.adapter("\"IoBaseAddress\"=dword:00000300\n\"InterruptNumber\"=dword:5\n", {},
                                              "Pcether1");
        ASSERT_EQ(pc.initialize(good), NDIS_STATUS_SUCCESS);
        Adapter* head = AdapterList;
        std::size_t allocations = pc.tb.wrapper().allocations().size();

        if (c.step != Step::Probe) pc.tb.addCard(cardAt(0xC0, 10));
        std::unique_ptr<FailsAtOpen> shim;
        std::vector<NDIS_MEDIUM> media = {NdisMedium802_3};
        switch (c.step) {
        case Step::Medium: media = {NdisMedium802_5}; break;
        case Step::Allocation: pc.tb.wrapper().failCall(WrapperOperation::AllocateMemory, 1); break;
        case Step::Configuration: pc.tb.wrapper().failCall(WrapperOperation::OpenConfiguration, 1); break;
        case Step::PortRange: pc.tb.wrapper().failCall(WrapperOperation::RegisterIoPortRange, 1); break;
        case Step::Probe: break;
        case Step::MemoryTest: pc.tb.card(1).faults().ramFaults[0x6000] = {0x01, 0x01}; break;
        case Step::Open:
            shim = std::make_unique<FailsAtOpen>(pc.tb.card(1));
            pc.tb.machine().bus().release(&pc.tb.card(1));
            ASSERT_TRUE(pc.tb.machine().bus().claim(0xC0, 32, shim.get()));
            break;
        case Step::Interrupt: pc.tb.wrapper().failCall(WrapperOperation::RegisterInterrupt, 1); break;
        }
        sim::MiniportBlock& failing = pc.adapter("", {}, "Pcether2");
        pc.tb.startTrace();
        NDIS_STATUS status = pc.tb.wrapper().initializeAdapter(failing, media);

        EXPECT_EQ(status, c.status);
        std::vector<std::uint32_t> logged;
        for (const auto& e : pc.tb.wrapper().errorLog()) {
            logged.push_back(e.code);
            EXPECT_TRUE(e.values.empty());
        }
        EXPECT_EQ(logged, c.logged);
        EXPECT_EQ(AdapterList, head);
        EXPECT_EQ(head->Next, nullptr);
        EXPECT_EQ(pc.tb.wrapper().allocations().size(), allocations);
        EXPECT_FALSE(pc.tb.wrapper().portRegistered(0xC0));
        EXPECT_TRUE(pc.tb.wrapper().portRegistered(0x300));
        EXPECT_FALSE(pc.tb.machine().cpu().connected(10));
        EXPECT_EQ(pc.tb.wrapper().calls(WrapperOperation::RegisterIoPortRange), c.portRangeCalls);
        if (c.step == Step::Open || c.step == Step::Interrupt) {
            // Taken off the list, the controller stopped.
            std::vector<Access> accesses = pc.tb.cardAccesses(1);
            ASSERT_FALSE(accesses.empty());
            EXPECT_EQ(accesses.back(), W(NIC_CR, CR_STOP));
        }
        expectNoVerifierFaults(pc.tb.wrapper());
        pc.tb.wrapper().haltAdapter(good);
        EXPECT_TRUE(pc.tb.wrapper().allocations().empty());
    }
}

// --- A good card ------------------------------------------------------------------------------

TEST(InitializeTest, AGoodCardEndsRunningWithAnEmptyRing) {
    Pc pc;
    sim::MiniportBlock& block = pc.adapter("");
    pc.tb.startTrace();
    ASSERT_EQ(pc.initialize(block), NDIS_STATUS_SUCCESS);

    const auto& r = pc.tb.card().controller().registers();
    EXPECT_EQ(r.tcr, 0x00);
    EXPECT_EQ(r.imr, 0x1B);
    EXPECT_EQ(r.pstart, 0x4C);
    EXPECT_EQ(r.bnry, 0x4C);
    EXPECT_EQ(r.curr, 0x4D);
    EXPECT_EQ(r.pstop, 0x80);
    EXPECT_EQ(r.rcr, 0x00);
    EXPECT_EQ(r.dcr, 0x49);
    EXPECT_EQ(r.cr & (CR_STA | CR_STP), CR_STA);

    Adapter* a = AdapterList;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->MiniportAdapterHandle, &block.head);
    EXPECT_EQ(block.context, a);
    EXPECT_EQ(a->Next, nullptr);
    EXPECT_EQ(a->TxBufferAddress, 0x4000u);
    EXPECT_EQ(a->TxStartPage, 0x40);
    EXPECT_EQ(a->RxRingAddress, 0x4C00u);
    EXPECT_EQ(a->RxFirstPage, 0x4C);
    EXPECT_EQ(a->RxRingEndAddress, 0x8000u);
    EXPECT_EQ(a->RxStopPage, 0x80);
    EXPECT_EQ(a->ActiveTxPage, -1);
    EXPECT_EQ(a->NextTxPage, 0u);
    EXPECT_EQ(a->OldestTxPage, 0u);
    EXPECT_EQ(a->InterruptMask, 0x1B);
    EXPECT_EQ(a->CurrentLookahead, 256u);
    EXPECT_EQ(a->TransmitPageCount, 12u);
    EXPECT_EQ(a->IoPort, PortAddress(0xC0));
    EXPECT_TRUE(pc.tb.wrapper().portRegistered(0xC0));
    EXPECT_TRUE(pc.tb.wrapper().portRegistered(0xC0 + 31));
    EXPECT_TRUE(pc.tb.machine().cpu().connected(10));
    EXPECT_FALSE(pc.tb.machine().pic().masked(10));

    // Internal loopback from NicOpen until the interrupt is connected, and
    // normal operation only after that: the last two TCR writes are 0x02 then
    // 0x00, with the interrupt registration between them.
    const auto& records = pc.tb.records();
    sim::TraceDecoder decoder;
    decoder.addCard(0xC0);
    std::vector<std::size_t> tcrWrites;
    std::size_t connected = records.size();
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& rec = records[i];
        bool tcr = rec.kind == sim::TraceKind::Write && decoder.registerName(rec.port, true) == "TCR";
        decoder.decode(rec);
        if (tcr) tcrWrites.push_back(i);
        if (rec.kind == sim::TraceKind::Note && rec.text.find("interrupt") != std::string::npos &&
            rec.text.find("registered") != std::string::npos)
            connected = i;
    }
    ASSERT_GE(tcrWrites.size(), 2u);
    std::size_t open = tcrWrites[tcrWrites.size() - 2], normal = tcrWrites.back();
    EXPECT_EQ(records[open].value, 0x02);
    EXPECT_EQ(records[normal].value, 0x00);
    ASSERT_LT(connected, records.size()) << "the wrapper notes the interrupt registration in the trace";
    EXPECT_LT(open, connected);
    EXPECT_LT(connected, normal);

    // The whole bring-up reads as register names.
    std::string decoded = pc.tb.decodedTrace();
    EXPECT_NE(decoded.find("W CR          0x61 [STP RD2 PS0]"), std::string::npos);
    EXPECT_NE(decoded.find("W CURR        0x4D"), std::string::npos);
    EXPECT_NE(decoded.find("W IMR         0x1B [PRX PTX TXE OVW]"), std::string::npos);

    pc.tb.wrapper().haltAdapter(block);
    expectNoVerifierFaults(pc.tb.wrapper());
}

TEST(InitializeTest, MediaSelectionRunsInsideInitialization) {
    CardDescription d = cardAt(0xC0, 10);
    d.connectorA = sim::MediumState::Faulty;
    d.connectorB = sim::MediumState::Sound;
    d.eeprom[4] = 0x0006;
    Pc pc(d);
    ASSERT_EQ(pc.tb.card().chip().activeConnector(), sim::Connector::A);
    sim::MiniportBlock& block = pc.adapter("");
    ASSERT_EQ(pc.initialize(block), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(MediaMode, 1);
    EXPECT_EQ(pc.tb.card().chip().activeConnector(), sim::Connector::B);
    EXPECT_EQ(pc.tb.card().chip().eeprom().word(4), 0x0000);
    pc.tb.wrapper().haltAdapter(block);
}

// --- Two cards and halt ---------------------------------------------------------------------------

TEST(HaltTest, TwoCardsComeAndGoWithoutDisturbingEachOther) {
    Pc pc(cardAt(0x300, 5));
    pc.tb.addCard(cardAt(0x340, 11));
    sim::MiniportBlock& first =
        pc.adapter("\"IoBaseAddress\"=dword:300\n\"InterruptNumber\"=dword:5\n", {}, "Pcether1");
    sim::MiniportBlock& second =
        pc.adapter("\"IoBaseAddress\"=dword:340\n\"InterruptNumber\"=dword:b\n", {}, "Pcether2");
    ASSERT_EQ(pc.initialize(first), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(pc.initialize(second), NDIS_STATUS_SUCCESS);
    Adapter* firstRecord = static_cast<Adapter*>(first.context);
    Adapter* secondRecord = static_cast<Adapter*>(second.context);
    EXPECT_EQ(AdapterList, secondRecord);
    EXPECT_EQ(secondRecord->Next, firstRecord);

    pc.tb.startTrace();
    sim::Nanoseconds before = pc.tb.machine().now();
    auto wall0 = std::chrono::steady_clock::now();
    pc.tb.wrapper().haltAdapter(first);
    auto wall = std::chrono::steady_clock::now() - wall0;
    EXPECT_EQ(AdapterList, secondRecord);
    EXPECT_EQ(secondRecord->Next, nullptr);
    EXPECT_FALSE(pc.tb.wrapper().portRegistered(0x300));
    EXPECT_TRUE(pc.tb.wrapper().portRegistered(0x340));
    EXPECT_FALSE(pc.tb.machine().cpu().connected(5));
    EXPECT_TRUE(pc.tb.machine().cpu().connected(11));
    // Quiesced: started in internal loopback.
    EXPECT_EQ(pc.tb.card(0).controller().registers().tcr, 0x02);
    std::vector<std::uint32_t> stalls = pc.tb.stalls();
    ASSERT_FALSE(stalls.empty());
    EXPECT_EQ(stalls.back(), 250000u);
    EXPECT_GE(pc.tb.machine().now() - before, sim::milliseconds(250));
    EXPECT_LT(wall, std::chrono::milliseconds(100));

    pc.tb.wrapper().haltAdapter(second);
    EXPECT_EQ(AdapterList, nullptr);
    EXPECT_TRUE(pc.tb.wrapper().allocations().empty());
    EXPECT_FALSE(pc.tb.wrapper().portRegistered(0x340));
    EXPECT_FALSE(pc.tb.machine().cpu().connected(11));
    expectNoVerifierFaults(pc.tb.wrapper());
}

}  // namespace
}  // namespace pcether::test

namespace pcether::test {
namespace {

// The same machine and seed give the same run, access for access; the seed
// reaches the sampled status bits of a connector with a marginal signal.
TEST(DeterminismTest, SameSeedSameTraceAndTheSeedMatters) {
    auto run = [](std::uint64_t seed) {
        CardDescription d = cardAt(0xC0, 10);
        d.connectorA = sim::MediumState::Faulty;
        d.faultSignalWhenFaulty = 0.5;  // a marginal link: the majority vote depends on the draws
        Testbed tb(d, seed);
        EXPECT_EQ(tb.wrapper().loadDriver(DriverEntry), STATUS_SUCCESS);
        sim::MiniportBlock& block = tb.wrapper().addAdapter(adapterConfig("Pcether1", ""));
        tb.startTrace();
        tb.wrapper().initializeAdapter(block);
        if (block.state == sim::MiniportBlock::State::Running) tb.wrapper().haltAdapter(block);
        return tb.decodedTrace();
    };
    std::string first = run(11);
    EXPECT_EQ(run(11), first);
    bool differs = false;
    for (std::uint64_t seed = 12; seed < 20 && !differs; ++seed) differs = run(seed) != first;
    EXPECT_TRUE(differs);
}

}  // namespace
}  // namespace pcether::test
