/*
 * Runs the driver's Initialize and Halt handlers on a simulated PC and compares what the driver's
 * record says with what the wrapper, the card and the port trace saw. A test builds a Pc, which
 * loads the driver, adds an adapter from registry text, may plant a fault, starts the trace and
 * then initializes. An adapter that came up is halted again, so that leftover allocations, ports
 * or list entries show up as failures. OpenWatch sits between bus and card where a test must act
 * at the moment the controller is opened. The tests share the driver's global AdapterList, which
 * holds the records of the running adapters.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "driver/adapter.h"
#include "driver/handlers.h"
#include "nic/registers.h"
#include "sim/card/crc32.h"
#include "tests/support/testbed.h"

namespace pcether::test {
namespace {

using sim::CardDescription;
using sim::WrapperOperation;
using Call = sim::MiniportBlock::NdisCall;
using Kind = Call::Kind;

// Sets the base port and IRQ and leaves the other fields at the description's defaults, among them
// the station address that later tests compare with.
CardDescription cardAt(std::uint16_t ioBase, int irq) {
    CardDescription d;
    d.ioBase = ioBase;
    d.irq = irq;
    return d;
}

// Goes through the real registry-text parser, so `values` must hold complete lines in .reg syntax,
// each with its own newline, and dword values are hexadecimal. An empty string gives an adapter
// without parameters.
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
    // The default card sits at 0xC0 with IRQ 10, where the driver looks when the registry gives no
    // parameters. EXPECT is used because GoogleTest's ASSERT macros return from the enclosing
    // function, which does not work in a constructor.
    explicit Pc(CardDescription first = cardAt(0xC0, 10)) : tb(first) {
        EXPECT_EQ(tb.wrapper().loadDriver(DriverEntry), STATUS_SUCCESS);
    }
    // The name becomes part of the registry key, so a test with two adapters passes a different
    // name for each. Such tests go on using the first reference after adding the second adapter.
    sim::MiniportBlock& adapter(const std::string& values, std::optional<sim::McaSlot> slot = std::nullopt,
                                const std::string& name = "Pcether1") {
        return tb.wrapper().addAdapter(adapterConfig(name, values), slot);
    }
    NDIS_STATUS initialize(sim::MiniportBlock& block) { return tb.wrapper().initializeAdapter(block); }
    // Keeps the order of the log and drops the values attached to the entries; tests that care
    // about those read errorLog() directly.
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

// Reduces the recorded NDIS calls to their kinds, so that one vector comparison checks the number
// of calls and their order together.
std::vector<Kind> kindsOf(const sim::MiniportBlock& block) {
    std::vector<Kind> out;
    for (const Call& c : block.ndisCalls) out.push_back(c.kind);
    return out;
}

// --- Configuration -------------------------------------------------------------------

struct ConfigCase {
    // Rows are filled by position. A success row stops after busType and leaves loggedValue at 0,
    // while a failure row writes four zeros for the record fields to reach loggedValue. Inserting
    // a field in the middle shifts the rows without necessarily breaking the build.
    std::string what;
    std::string values;
    // Left empty for an adapter without a Micro Channel slot; with bus type 3 that makes the POS
    // read fail.
    std::optional<sim::McaSlot> slot;
    // In a success row the card stands where the driver should end up, not where the registry
    // points: the POS 0x6C row has 0x300 in the registry but its card at 0x3800. A driver that
    // chose the wrong source would find no card there.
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

// Both POS tables, row by row: I/O base row i comes with IRQ row 7 - i.
const USHORT kPosIoBase[8] = {0x800, 0x1800, 0x2800, 0x3800, 0x300, 0x320, 0x340, 0x360};
// The list has gaps, so an index is not an offset from the first IRQ: row 3 is 9, not 6.
const int kPosIrq[8] = {3, 4, 5, 9, 10, 11, 14, 15};

std::vector<ConfigCase> configCases() {
    // Narrowing decides several rows. Interrupt number 0x10A is cut to 0x0A, giving IRQ 10, and
    // 0xFF is read as a signed byte, so -1 is logged as 0xFFFFFFFF. Bus type 0x103 is cut to 3 and
    // takes the Micro Channel path. Strings differ by setting: "2a0", "b" and the bus type "10"
    // are read as hexadecimal, but the multicast list size "12" means decimal 12. Without a
    // setting, the multicast size is 5.
    std::vector<ConfigCase> cases = {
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
        {"io base 0x10000", "\"IoBaseAddress\"=dword:00010000\n", {}, cardAt(0xC0, 10), false, 0, 0, 0, 0,
         0x10000},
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
        {"bus type string is hexadecimal", "\"BusType\"=\"10\"\n", {}, cardAt(0xC0, 10), true, 0xC0, 10, 5, 0x10},
        {"micro channel POS unreadable", "\"BusType\"=dword:00000003\n", {}, cardAt(0xC0, 10), false, 0, 0, 0, 0,
         0xC0001391},
    };
    for (int i = 0; i < 8; ++i) {
        // The POS byte carries two 3-bit indexes, the I/O row in bits 7-5 and the IRQ row in bits
        // 4-2. For i = 1 it is 1 << 5 | 6 << 2 = 0x38, which selects base 0x1800 and IRQ 14. Since
        // i and 7 - i are never equal, a decoder that swapped the two fields would fail in all
        // eight rows.
        auto pos = static_cast<UCHAR>(i << 5 | (7 - i) << 2);
        cases.push_back({"micro channel POS row " + std::to_string(i), "\"BusType\"=dword:00000003\n",
                         posSlot(0x56EA, pos), cardAt(kPosIoBase[i], kPosIrq[7 - i]), true, kPosIoBase[i],
                         kPosIrq[7 - i], 5, 3});
    }
    return cases;
}

TEST(ConfigurationTest, RegistryContentsGiveTheirOutcome) {
    for (const ConfigCase& c : configCases()) {
        SCOPED_TRACE(c.what);
        // A new machine for each row, so call counts, error log and trace start empty and the
        // totals below belong to this row alone.
        Pc pc(c.card);
        sim::MiniportBlock& block = pc.adapter(c.values, c.slot);
        pc.tb.startTrace();
        NDIS_STATUS status = pc.initialize(block);
        if (c.succeeds) {
            // A fatal failure here ends the whole test and not just this row; the checks below
            // dereference AdapterList and index ndisCalls, which need the success.
            ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
            ASSERT_NE(AdapterList, nullptr);
            EXPECT_EQ(AdapterList->IoBaseAddress, c.ioBase);
            EXPECT_EQ(AdapterList->InterruptNumber, c.irq);
            EXPECT_EQ(AdapterList->MaxMulticastList, c.multicastList);
            EXPECT_EQ(AdapterList->BusType, c.busType);
            EXPECT_TRUE(pc.tb.wrapper().errorLog().empty());

            // What NDIS was told, in order: attributes once the configuration
            // is read and closed (ISA on Micro Channel too), the ports, the
            // interrupt as a latched, unshared ISA line.
            ASSERT_EQ(kindsOf(block),
                      (std::vector<Kind>{Kind::SetAttributes, Kind::RegisterIoPortRange, Kind::RegisterInterrupt}));
            const Call& attributes = block.ndisCalls[0];
            EXPECT_EQ(attributes.context, AdapterList);
            EXPECT_FALSE(attributes.busMaster);
            EXPECT_EQ(attributes.interfaceType, NdisInterfaceIsa);
            EXPECT_FALSE(attributes.configurationOpen);
            // The left side is the number of reads made up to the SetAttributes call, the right
            // side the total after Initialize. Equality means that no setting was read after the
            // attributes were set.
            EXPECT_EQ(attributes.configurationReads, pc.tb.wrapper().calls(WrapperOperation::ReadConfiguration));
            EXPECT_EQ(block.ndisCalls[1].first, c.ioBase);
            EXPECT_EQ(block.ndisCalls[1].count, 32u);
            const Call& interrupt = block.ndisCalls[2];
            // Vector and level are both the plain IRQ number. In the POS 0xFC row, for example,
            // both are 15.
            EXPECT_EQ(interrupt.vector, static_cast<UINT>(c.irq));
            EXPECT_EQ(interrupt.level, static_cast<UINT>(c.irq));
            EXPECT_FALSE(interrupt.requestIsr);
            EXPECT_FALSE(interrupt.shared);
            EXPECT_EQ(interrupt.mode, NdisInterruptLatched);
            // A running adapter still owns its record, so it must be halted before the allocation
            // check after the branches.
            pc.tb.wrapper().haltAdapter(block);
        } else {
            EXPECT_EQ(static_cast<ULONG>(status), 0xC0000001u);
            ASSERT_EQ(pc.tb.wrapper().errorLog().size(), 1u);
            const sim::ErrorLogEntry& e = pc.tb.wrapper().errorLog()[0];
            EXPECT_EQ(e.code, 0xC0001391u);
            // The logged value is the setting as the driver judged it, after narrowing. When the
            // POS data cannot be read there is no setting to report, and the value equals the
            // error code itself.
            EXPECT_EQ(e.values, std::vector<ULONG>{c.loggedValue});
            // A configuration error stops before any resource or port is
            // touched; a refused configuration sets no attributes either.
            EXPECT_TRUE(block.ndisCalls.empty());
            EXPECT_EQ(pc.tb.wrapper().calls(WrapperOperation::RegisterIoPortRange), 0);
            EXPECT_TRUE(pc.tb.cardAccesses().empty());
            EXPECT_EQ(AdapterList, nullptr);
        }
        EXPECT_TRUE(pc.tb.wrapper().allocations().empty());
        expectNoVerifierFaults(pc.tb.wrapper());
    }
}

// The row with the bad I/O base also has a bad interrupt number. Reading stops after BusType and
// IoBaseAddress, so the count is 2 and the second bad value is neither read nor logged.
TEST(ConfigurationTest, ABadSettingStopsTheReadingAtOnce) {
    struct Case {
        const char* what;
        const char* values;
        int reads;  // of BusType, IoBaseAddress, InterruptNumber, MaximumMulticastList
        std::vector<std::uint32_t> logged;
    } cases[] = {
        {"good settings", "\"InterruptNumber\"=dword:0000000a\n", 4, {}},
        {"bad io base", "\"IoBaseAddress\"=dword:00020000\n\"InterruptNumber\"=dword:00000002\n", 2, {0xC0001391u}},
        {"bad interrupt number", "\"InterruptNumber\"=dword:00000002\n", 3, {0xC0001391u}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pc pc;
        sim::MiniportBlock& block = pc.adapter(c.values);
        pc.initialize(block);
        EXPECT_EQ(pc.tb.wrapper().calls(WrapperOperation::ReadConfiguration), c.reads);
        EXPECT_EQ(pc.codes(), c.logged);
        // Only the good row ends up running; the other two never came up and have nothing to halt.
        if (block.state == sim::MiniportBlock::State::Running) pc.tb.wrapper().haltAdapter(block);
    }
}

// 0xFFFF is inside the accepted range: media selection runs on the raw ports,
// which wrap to 0x0000-0x001E, and only the port registration refuses the
// range, which fails Initialize without a log entry.
TEST(ConfigurationTest, IoBase0xFFFFPassesTheConfigurationButNotThePortRegistration) {
    // The default card stays at 0xC0, outside the wrapped range, so an access that reached it
    // would fail the port check below.
    Pc pc;
    sim::MiniportBlock& block = pc.adapter("\"IoBaseAddress\"=dword:0000ffff\n");
    pc.tb.startTrace();
    EXPECT_EQ(pc.initialize(block), NDIS_STATUS_FAILURE);
    EXPECT_TRUE(pc.tb.wrapper().errorLog().empty());
    ASSERT_EQ(kindsOf(block), (std::vector<Kind>{Kind::SetAttributes, Kind::RegisterIoPortRange}));
    EXPECT_EQ(block.ndisCalls[1].first, 0xFFFFu);
    EXPECT_NE(block.ndisCalls[1].status, NDIS_STATUS_SUCCESS);

    // Keeps the loop from passing on an empty trace: at least one wrapped access has to be seen.
    bool eepromPortUsed = false;
    for (const sim::TraceRecord& r : pc.tb.records()) {
        // Other records, such as stalls and notes, are not port accesses and would make the range
        // check meaningless.
        if (r.kind != sim::TraceKind::Read && r.kind != sim::TraceKind::Write) continue;
        if (r.port == 0x21 || r.port == 0xA1) continue;  // the self-test's 8259 mask
        EXPECT_TRUE(r.port == 0xFFFF || r.port <= 0x001E) << "port 0x" << std::hex << r.port;
        // 0xFFFF + 0x1E is 0x1001D, which is 0x001D in 16 bits. The last port of the range, offset
        // 0x1F, wraps to 0x001E, the upper limit checked above.
        if (r.port == 0x001D) eepromPortUsed = true;  // 0xFFFF + 0x1E
    }
    EXPECT_TRUE(eepromPortUsed);
    EXPECT_TRUE(pc.tb.wrapper().allocations().empty());
    expectNoVerifierFaults(pc.tb.wrapper());
}

// Port 0 is a port like any other: a card there comes up, and the driver's
// register addresses are formed from a base that is a null pointer (the
// sanitizer build sees any pointer arithmetic on it).
TEST(ConfigurationTest, ACardAtPortZeroComesUpAndGoesDown) {
    Pc pc(cardAt(0x000, 10));
    sim::MiniportBlock& block = pc.adapter("\"IoBaseAddress\"=dword:00000000\n");
    ASSERT_EQ(pc.initialize(block), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(block.ports.at(0).first, 0u);
    // TCR is 0x02 while the controller is in internal loopback, so 0x00 shows that the bring-up
    // ran through to its last step.
    EXPECT_EQ(pc.tb.card().controller().registers().tcr, 0x00);
    pc.tb.wrapper().haltAdapter(block);
    EXPECT_TRUE(pc.tb.wrapper().allocations().empty());
    expectNoVerifierFaults(pc.tb.wrapper());
}

TEST(ConfigurationTest, OnlyASixByteNetworkAddressIsTaken) {
    // The expected address when the setting is ignored: the one the default card carries in its
    // PROM. The rejected rows have five and eight bytes, one too short and one too long.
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
        // A valid setting replaces the station address and what the controller is programmed with,
        // while the permanent address goes on reporting the PROM.
        EXPECT_EQ(permanent, prom);
        pc.tb.wrapper().haltAdapter(block);
    }
}

TEST(ConfigurationTest, MediumIsTheFirst8023EntryAndNoneMeansUnsupported) {
    Pc pc;
    sim::MiniportBlock& block = pc.adapter("");
    EXPECT_EQ(pc.tb.wrapper().initializeAdapter(block, {NdisMedium802_5, NdisMedium802_3, NdisMedium802_3}),
              NDIS_STATUS_SUCCESS);
    // An index into the media array as offered: entry 0 is 802.5, and entries 1 and 2 both match,
    // so the lower one wins.
    EXPECT_EQ(block.selectedMedium, 1u);
    pc.tb.wrapper().haltAdapter(block);

    sim::MiniportBlock& other = pc.adapter("", {}, "Pcether2");
    EXPECT_EQ(pc.tb.wrapper().initializeAdapter(other, {NdisMedium802_5}), NDIS_STATUS_UNSUPPORTED_MEDIA);
    EXPECT_EQ(pc.tb.wrapper().initializeAdapter(other, {}), NDIS_STATUS_UNSUPPORTED_MEDIA);
    // The count covers all three initializations on this wrapper. It stays at 1 because the medium
    // is checked before the record is allocated, so the two refusals allocate nothing.
    EXPECT_EQ(pc.tb.wrapper().calls(WrapperOperation::AllocateMemory), 1);
}

// --- Failure unwinding ---------------------------------------------------------------------

// Passes every access through to the card and calls `atOpen` as the open
// begins: at the write of CR = 0x21 that follows the station-address read (six
// word reads of the data port in a row). With `failOpen`, CR reads back 0x00
// from then on, as if the controller stopped answering just as it is opened.
class OpenWatch : public sim::PortDevice {
public:
    // The card has to release its 32 ports before this object can claim the same range. Machine
    // and card are held by reference, so the watch must be destroyed before the Pc that owns them.
    OpenWatch(sim::Machine& machine, sim::Card& card, bool failOpen)
        : bus_(machine.bus()), card_(card), failOpen_(failOpen) {
        bus_.release(&card_);
        EXPECT_TRUE(bus_.claim(base(), 32, this));
    }
    // Puts the card back on the bus in the same order, release and then claim, so that later
    // accesses reach it directly.
    ~OpenWatch() override {
        bus_.release(this);
        bus_.claim(base(), 32, &card_);
    }
    // May stay empty. It is set after construction but must be in place before Initialize runs, as
    // the open is detected once per object.
    std::function<void()> atOpen;

    std::uint8_t readByte(std::uint16_t port) override {
        // Each access that is not a word read of the data port resets the count, so only an
        // unbroken run of six is taken for the address read.
        wordReads_ = 0;
        // Limited to the command register and to the time after the open began; earlier reads pass
        // through, so probe and memory test still succeed and the failure falls on the open.
        if (failOpen_ && armed_ && port == base()) return 0x00;
        return card_.readByte(port);
    }
    void writeByte(std::uint16_t port, std::uint8_t value) override {
        // The same CR value is written at other times too, for instance when the controller is
        // quiesced, so the value alone does not mark the open. The exact count of 6 does, and
        // armed_ lets it fire only once.
        if (port == base() && value == CR_STOP_ABORT && wordReads_ == 6 && !armed_) {
            armed_ = true;
            // Runs before the write is passed on, so the callback sees the driver's state while
            // the card has not yet received the first access of the open.
            if (atOpen) atOpen();
        }
        wordReads_ = 0;
        card_.writeByte(port, value);
    }
    std::uint16_t readWord(std::uint16_t port) override {
        // A longer run of word reads goes past 6 and no longer matches, so a bulk transfer from
        // the data port is not mistaken for the address read.
        wordReads_ = port == base() + NIC_DATA_PORT ? wordReads_ + 1 : 0;
        return card_.readWord(port);
    }
    void writeWord(std::uint16_t port, std::uint16_t value) override {
        wordReads_ = 0;
        card_.writeWord(port, value);
    }

private:
    std::uint16_t base() const { return card_.description().ioBase; }
    sim::PortBus& bus_;
    sim::Card& card_;
    bool failOpen_;
    int wordReads_ = 0;
    bool armed_ = false;
};

// The point at which Initialize is made to fail. The test's switch maps each value to a planted
// fault, except Probe, which simply gets no second card.
enum class Step { Medium, Allocation, Configuration, PortRange, Probe, MemoryTest, Open, Interrupt };

struct FailureCase {
    const char* what;
    Step step;
    NDIS_STATUS status;
    std::vector<std::uint32_t> logged;
    // The good card accounts for one call. Medium, allocation and configuration fail before the
    // port registration and leave it at 1; the other five steps reach it and make it 2.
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
        // With one adapter up, its record is the whole list. Head, allocation count and registered
        // ports are compared with this state after the failure, so the unwinding must also leave
        // the good adapter alone.
        Adapter* head = AdapterList;
        std::size_t allocations = pc.tb.wrapper().allocations().size();

        // The failing adapter has no parameters, so the driver looks for its card at 0xC0. The
        // card is present in all other steps, which leaves the planted fault as the cause of the
        // failure.
        if (c.step != Step::Probe) pc.tb.addCard(cardAt(0xC0, 10));
        // Declared after pc and therefore destroyed before it, as the watch needs the machine and
        // the card in its destructor. It stays null in all steps but Open.
        std::unique_ptr<OpenWatch> shim;
        std::vector<NDIS_MEDIUM> media = {NdisMedium802_3};
        switch (c.step) {
        case Step::Medium: media = {NdisMedium802_5}; break;
        // The faults are planted after the good adapter was initialized, so its own calls to the
        // same wrapper functions have already succeeded.
        case Step::Allocation: pc.tb.wrapper().failCall(WrapperOperation::AllocateMemory, 1); break;
        case Step::Configuration: pc.tb.wrapper().failCall(WrapperOperation::OpenConfiguration, 1); break;
        case Step::PortRange: pc.tb.wrapper().failCall(WrapperOperation::RegisterIoPortRange, 1); break;
        case Step::Probe: break;
        // The address lies inside the card's buffer memory, which runs from 0x4000 up to 0x8000,
        // so the memory test comes across it.
        case Step::MemoryTest: pc.tb.card(1).faults().ramFaults[0x6000] = {0x01, 0x01}; break;
        case Step::Open: shim = std::make_unique<OpenWatch>(pc.tb.machine(), pc.tb.card(1), true); break;
        case Step::Interrupt: pc.tb.wrapper().failCall(WrapperOperation::RegisterInterrupt, 1); break;
        }
        sim::MiniportBlock& failing = pc.adapter("", {}, "Pcether2");
        // The record is at the head of the list while the controller is
        // opened and while the interrupt is registered, so that the failure
        // path has it to take off.
        Adapter* record = nullptr;
        bool listedAtOpen = false, listedAtInterrupt = false;
        // True only when the new record is the head and links to the good adapter's record, which
        // shows that it was put in front and the old list kept.
        auto listed = [&] { return record != nullptr && AdapterList == record && record->Next == head; };
        failing.onNdisCall = [&](const Call& call) {
            // The SetAttributes call hands NDIS the record as its context. The pointer is taken
            // from there because a failing Initialize never leaves the record on AdapterList for
            // the test to find afterwards.
            if (call.kind == Kind::SetAttributes) record = static_cast<Adapter*>(call.context);
            if (call.kind == Kind::RegisterInterrupt) listedAtInterrupt = listed();
        };
        if (shim) shim->atOpen = [&] { listedAtOpen = listed(); };
        pc.tb.startTrace();
        NDIS_STATUS status = pc.tb.wrapper().initializeAdapter(failing, media);
        // The flag is set only through the watch, which exists for this step alone; in other steps
        // it stays false and says nothing.
        if (c.step == Step::Open) {
            EXPECT_TRUE(listedAtOpen);
        }
        if (c.step == Step::Interrupt) {
            EXPECT_TRUE(listedAtInterrupt);
        }

        EXPECT_EQ(status, c.status);
        std::vector<std::uint32_t> logged;
        for (const auto& e : pc.tb.wrapper().errorLog()) {
            logged.push_back(e.code);
            // Unlike a configuration error, these entries carry a code and no values.
            EXPECT_TRUE(e.values.empty());
        }
        EXPECT_EQ(logged, c.logged);
        EXPECT_EQ(AdapterList, head);
        EXPECT_EQ(head->Next, nullptr);
        EXPECT_EQ(pc.tb.wrapper().allocations().size(), allocations);
        EXPECT_FALSE(pc.tb.wrapper().portRegistered(0xC0));
        EXPECT_TRUE(pc.tb.wrapper().portRegistered(0x300));
        // IRQ 10 belongs to the failing adapter. Even when the interrupt registration itself is
        // refused, nothing may remain connected to it.
        EXPECT_FALSE(pc.tb.machine().cpu().connected(10));
        EXPECT_EQ(pc.tb.wrapper().calls(WrapperOperation::RegisterIoPortRange), c.portRangeCalls);
        if (c.step == Step::Open || c.step == Step::Interrupt) {
            // Taken off the list, the controller stopped.
            std::vector<Access> accesses = pc.tb.cardAccesses(1);
            ASSERT_FALSE(accesses.empty());
            EXPECT_EQ(accesses.back(), W(NIC_CR, CR_STOP));
        }
        expectNoVerifierFaults(pc.tb.wrapper());
        // Halting the good adapter last shows that it still works after its neighbour's failure.
        // The empty allocation list that follows then covers both adapters.
        pc.tb.wrapper().haltAdapter(good);
        EXPECT_TRUE(pc.tb.wrapper().allocations().empty());
    }
}

// --- A good card ------------------------------------------------------------------------------

TEST(InitializeTest, AGoodCardEndsRunningWithAnEmptyRing) {
    Pc pc;
    sim::MiniportBlock& block = pc.adapter("");
    Adapter* record = nullptr;
    bool listedAtOpen = false;
    // Only remembers the record; whether it is listed is checked later, when the watch reports the
    // open.
    block.onNdisCall = [&](const Call& call) {
        if (call.kind == Kind::SetAttributes) record = static_cast<Adapter*>(call.context);
    };
    {
        // The inner block ends the watch right after Initialize, so the card is back on its ports
        // before the frame is received below.
        OpenWatch watch(pc.tb.machine(), pc.tb.card(), false);
        watch.atOpen = [&] { listedAtOpen = record != nullptr && AdapterList == record && record->Next == nullptr; };
        pc.tb.startTrace();
        ASSERT_EQ(pc.initialize(block), NDIS_STATUS_SUCCESS);
    }
    EXPECT_TRUE(listedAtOpen) << "the record is on AdapterList before the controller is opened";

    const auto& r = pc.tb.card().controller().registers();
    EXPECT_EQ(r.tcr, 0x00);
    EXPECT_EQ(r.imr, 0x1B);
    // The receive ring takes pages 0x4C to 0x7F, which is 52 pages of 256 bytes. BNRY on the first
    // page and CURR one page ahead of it is the empty state.
    EXPECT_EQ(r.pstart, 0x4C);
    EXPECT_EQ(r.bnry, 0x4C);
    EXPECT_EQ(r.curr, 0x4D);
    EXPECT_EQ(r.pstop, 0x80);
    EXPECT_EQ(r.rcr, 0x00);
    EXPECT_EQ(r.dcr, 0x49);
    // Only the start and stop bits are compared; the remaining bits of CR depend on the last
    // command and are left open.
    EXPECT_EQ(r.cr & (CR_STA | CR_STP), CR_STA);

    Adapter* a = AdapterList;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->MiniportAdapterHandle, &block.head);
    EXPECT_EQ(block.context, a);
    EXPECT_EQ(a->Next, nullptr);
    // The layout follows from the page count: 12 transmit pages of 256 bytes are 0xC00 bytes, so
    // the ring begins at 0x4000 + 0xC00 = 0x4C00. The page fields hold the same addresses divided
    // by 256, for example 0x4C00 as 0x4C.
    EXPECT_EQ(a->TxBufferAddress, 0x4000u);
    EXPECT_EQ(a->TxStartPage, 0x40);
    EXPECT_EQ(a->RxRingAddress, 0x4C00u);
    EXPECT_EQ(a->RxFirstPage, 0x4C);
    EXPECT_EQ(a->RxRingEndAddress, 0x8000u);
    EXPECT_EQ(a->RxStopPage, 0x80);
    EXPECT_EQ(a->ActiveTxPage, -1);
    EXPECT_EQ(a->NextTxPage, 0u);
    EXPECT_EQ(a->OldestTxPage, 0u);
    // The record's copy of the mask must agree with the controller's IMR, checked above as 0x1B.
    EXPECT_EQ(a->InterruptMask, 0x1B);
    EXPECT_EQ(a->CurrentLookahead, 256u);
    EXPECT_EQ(a->TransmitPageCount, 12u);
    EXPECT_EQ(a->IoPort, PortAddress(0xC0));
    EXPECT_TRUE(pc.tb.wrapper().portRegistered(0xC0));
    // The last port of the range, 0xDF; together with the first it shows that both ends of the 32
    // ports are registered.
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
    // The record count serves as "not found"; the ASSERT_LT below turns a missing note into a
    // clear failure.
    std::size_t connected = records.size();
    for (std::size_t i = 0; i < records.size(); ++i) {
        const auto& rec = records[i];
        // The name is asked before the record is decoded, because a port stands for different
        // registers depending on the page selected in CR. Each record then goes through decode(),
        // in order, to keep the decoder's page up to date.
        bool tcr = rec.kind == sim::TraceKind::Write && decoder.registerName(rec.port, true) == "TCR";
        decoder.decode(rec);
        if (tcr) tcrWrites.push_back(i);
        if (rec.kind == sim::TraceKind::Note && rec.text.find("interrupt") != std::string::npos &&
            rec.text.find("registered") != std::string::npos)
            connected = i;
    }
    ASSERT_GE(tcrWrites.size(), 2u);
    // Earlier TCR writes belong to steps such as the memory test, so the pair of interest is
    // counted from the end. The size check above keeps the subtraction from going below zero.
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

    // A frame for the station makes the card interrupt: registered without
    // RequestIsr, the card is served by DisableInterrupt at interrupt level.
    std::vector<std::uint8_t> frame(a->StationAddress, a->StationAddress + 6);
    frame.insert(frame.end(), {0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00});
    frame.resize(60, 0x11);
    std::uint32_t fcs = sim::frameCheckSequence(frame.data(), frame.size());
    // The checksum is computed over the 60 bytes before it is appended, and goes out with its
    // lowest byte first.
    for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>(fcs >> (8 * i)));
    pc.tb.card().receiveFromWire(frame);
    // Lets simulated time pass so that the reception can raise the interrupt and the wrapper can
    // deliver it.
    pc.tb.wrapper().run(sim::microseconds(100));
    EXPECT_GE(block.interruptLevelRuns.disableInterrupt, 1);
    EXPECT_EQ(block.interruptLevelRuns.isr, 0);

    pc.tb.wrapper().haltAdapter(block);
    expectNoVerifierFaults(pc.tb.wrapper());
}

// The reset-state poll of the hardware set-up: at most 16382 reads of ISR, a
// 4 us stall after each that does not show RST; running out is no failure.
TEST(InitializeTest, TheResetStatePollGivesUpQuietlyAfter16382Reads) {
    struct Case {
        const char* what;
        // Number of ISR reads that do not yet show RST. With 16381, read 16382 is the first to
        // show it, so there is one stall fewer than reads. One million merely lies far beyond the
        // limit, and there the last read is followed by a stall as well.
        int rstHeldForReads;
        int reads;
        int stalls;
    } cases[] = {
        {"RST at once", 0, 1, 0},
        {"RST first seen on read 16382", 16381, 16382, 16381},
        {"RST never seen", 1000000, 16382, 16382},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pc pc;
        sim::MiniportBlock& block = pc.adapter("");
        pc.tb.card().faults().holdRstForReads(c.rstHeldForReads);
        pc.tb.startTrace();
        ASSERT_EQ(pc.initialize(block), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(AdapterList->CardMemorySize, 0x4000u) << "the memory test ran after the poll";

        // The poll lies between the RBCR1 write that ends the set-up and the
        // first write of TCR = 0x02, which starts the memory test.
        const auto& records = pc.tb.records();
        sim::TraceDecoder decoder;
        decoder.addCard(0xC0);
        std::vector<std::string> names;
        std::size_t start = 0, end = records.size();
        // Stops at the first loopback write, so names ends at index `end` and the lookup in the
        // counting loop below stays inside it.
        for (std::size_t i = 0; i < records.size() && end == records.size(); ++i) {
            bool write = records[i].kind == sim::TraceKind::Write;
            std::string name = decoder.registerName(records[i].port, write);
            decoder.decode(records[i]);
            names.push_back(name);
            // Overwritten by each RBCR1 write until the loop ends, so the last one before the
            // memory test remains.
            if (write && name == "RBCR1") start = i;
            if (write && name == "TCR" && records[i].value == TCR_INTERNAL_LOOPBACK) end = i;
        }
        ASSERT_LT(end, records.size());
        int reads = 0, stalls = 0;
        std::uint64_t stalled = 0;
        for (std::size_t i = start; i < end; ++i) {
            if (records[i].kind == sim::TraceKind::Read && names[i] == "ISR") ++reads;
            if (records[i].kind == sim::TraceKind::Stall) {
                ++stalls;
                stalled += records[i].micros;
            }
        }
        EXPECT_EQ(reads, c.reads);
        EXPECT_EQ(stalls, c.stalls);
        EXPECT_EQ(stalled, 4u * static_cast<std::uint64_t>(c.stalls));  // 65.528 ms when RST never shows
        pc.tb.wrapper().haltAdapter(block);
        expectNoVerifierFaults(pc.tb.wrapper());
    }
}

TEST(InitializeTest, ThePermanentAddressIsTheLowByteOfEachPromWord) {
    CardDescription d = cardAt(0xC0, 10);
    // High bytes that differ from the address bytes, so a driver that took the wrong half of a
    // word would produce a different address.
    d.promHighBytes = {0xFF, 0x12, 0x80, 0x01, 0xA5, 0x5A};
    Pc pc(d);
    // Checks the set-up itself: if the filler never reached the PROM, the test would pass without
    // proving anything.
    ASSERT_EQ(pc.tb.card().memory().peek(0x0001), 0xFF);  // word 0's high byte
    sim::MiniportBlock& block = pc.adapter("");
    ASSERT_EQ(pc.initialize(block), NDIS_STATUS_SUCCESS);
    sim::MacAddress permanent, station;
    for (int i = 0; i < 6; ++i) {
        permanent[i] = AdapterList->PermanentAddress[i];
        station[i] = AdapterList->StationAddress[i];
    }
    EXPECT_EQ(permanent, d.stationAddress);
    EXPECT_EQ(station, d.stationAddress);
    EXPECT_EQ(pc.tb.card().controller().registers().par, d.stationAddress);
    pc.tb.wrapper().haltAdapter(block);
}

TEST(InitializeTest, MediaSelectionRunsInsideInitialization) {
    CardDescription d = cardAt(0xC0, 10);
    // Only connector B has a working medium while the card starts on A, as asserted below, so
    // ending on B takes a switch made during initialization.
    d.connectorA = sim::MediumState::Faulty;
    d.connectorB = sim::MediumState::Sound;
    d.eeprom[4] = 0x0006;
    Pc pc(d);
    ASSERT_EQ(pc.tb.card().chip().activeConnector(), sim::Connector::A);
    sim::MiniportBlock& block = pc.adapter("");
    ASSERT_EQ(pc.initialize(block), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(MediaMode, 1);
    EXPECT_EQ(pc.tb.card().chip().activeConnector(), sim::Connector::B);
    // The selection also reaches the EEPROM: word 4 was set to 0x0006 above and must read 0x0000
    // afterwards.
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
    // New records go in at the head, so the adapter initialized last comes first and the first one
    // is the tail.
    EXPECT_EQ(AdapterList, secondRecord);
    EXPECT_EQ(secondRecord->Next, firstRecord);

    pc.tb.startTrace();
    // Two clocks are read. The 250 ms wait has to pass in simulated time, while the real time
    // spent must stay below 100 ms, which shows that the stall does not block the test.
    sim::Nanoseconds before = pc.tb.machine().now();
    auto wall0 = std::chrono::steady_clock::now();
    pc.tb.wrapper().haltAdapter(first);
    auto wall = std::chrono::steady_clock::now() - wall0;
    // Halting the first adapter removes the tail: the head stays and the remaining record must end
    // the list. firstRecord is not dereferenced from here on, because Halt has freed it.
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
    // Stalls are in microseconds, so 250000 is the 250 ms wait, and no other stall follows it.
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

// Halt in its order: the controller quiesced, the interrupt given back, the
// 250 ms wait, the ports given back, and only then the record unlinked and freed.
TEST(HaltTest, QuiesceInterruptWaitPortsThenTheRecord) {
    Pc pc;
    sim::MiniportBlock& block = pc.adapter("");
    ASSERT_EQ(pc.initialize(block), NDIS_STATUS_SUCCESS);
    // Used only for comparison; after Halt the pointer refers to freed memory and must not be
    // followed.
    Adapter* record = AdapterList;
    struct Seen {
        Kind kind;
        std::size_t traceIndex;  // trace records made before the call
        sim::Nanoseconds time;
        bool listed;
        bool allocated;
    };
    std::vector<Seen> seen;
    // Installed after Initialize, so only the calls made by Halt are collected. List and
    // allocations are sampled inside each call, since afterwards the record is already gone.
    block.onNdisCall = [&](const Call& call) {
        seen.push_back({call.kind, pc.tb.records().size(), call.time, AdapterList == record,
                        pc.tb.wrapper().allocations().count(record) == 1});
    };
    pc.tb.startTrace();
    pc.tb.wrapper().haltAdapter(block);

    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].kind, Kind::DeregisterInterrupt);
    EXPECT_EQ(seen[1].kind, Kind::DeregisterIoPortRange);
    // NicQuiesce's accesses, every one before the interrupt is given back.
    const std::vector<Access> quiesce = {W(NIC_CR, CR_STOP_ABORT),  W(NIC_RBCR1, 0), W(NIC_RBCR0, 0),
                                         R(NIC_ISR, ISR_RST),       W(NIC_TCR, TCR_INTERNAL_LOOPBACK),
                                         W(NIC_CR, CR_START_ABORT)};
    EXPECT_EQ(pc.tb.cardAccesses(), quiesce);
    std::vector<std::size_t> stalls;
    for (std::size_t i = 0; i < pc.tb.records().size(); ++i) {
        const sim::TraceRecord& r = pc.tb.records()[i];
        // Restricts the check to the card's ports 0xC0 to 0xDF; accesses to other devices, such as
        // the interrupt controller, may come later.
        bool cardAccess = (r.kind == sim::TraceKind::Read || r.kind == sim::TraceKind::Write) && r.port >= 0xC0 &&
                          r.port < 0xC0 + 32;
        if (cardAccess) {
            EXPECT_LT(i, seen[0].traceIndex) << "card access after the interrupt was given back";
        }
        if (r.kind == sim::TraceKind::Stall) stalls.push_back(i);
    }
    // The one wait lies between the two deregistrations.
    ASSERT_EQ(stalls.size(), 1u);
    EXPECT_EQ(pc.tb.records()[stalls[0]].micros, 250000u);
    // traceIndex is the number of records before the call and thus the index of the next one. A
    // stall recorded first after the interrupt was given back has exactly that index, hence GE
    // here and LT for the second call.
    EXPECT_GE(stalls[0], seen[0].traceIndex);
    EXPECT_LT(stalls[0], seen[1].traceIndex);
    EXPECT_GE(seen[1].time - seen[0].time, sim::milliseconds(250));
    // Still listed and allocated while the ports go back; neither afterwards.
    EXPECT_TRUE(seen[1].listed);
    EXPECT_TRUE(seen[1].allocated);
    EXPECT_EQ(AdapterList, nullptr);
    EXPECT_TRUE(pc.tb.wrapper().allocations().empty());
    expectNoVerifierFaults(pc.tb.wrapper());
}

}  // namespace
}  // namespace pcether::test

namespace pcether::test {
namespace {

// The same machine and seed give the same run, access for access; the seed
// reaches the sampled status bits of a connector with a marginal signal.
TEST(DeterminismTest, SameSeedSameTraceAndTheSeedMatters) {
    // Builds a complete new machine for each run and reloads the driver, so the returned trace
    // text depends on the seed and not on an earlier run.
    auto run = [](std::uint64_t seed) {
        CardDescription d = cardAt(0xC0, 10);
        d.connectorA = sim::MediumState::Faulty;
        d.faultSignalWhenFaulty = 0.5;  // a marginal link: the majority vote depends on the draws
        Testbed tb(d, seed);
        EXPECT_EQ(tb.wrapper().loadDriver(DriverEntry), STATUS_SUCCESS);
        sim::MiniportBlock& block = tb.wrapper().addAdapter(adapterConfig("Pcether1", ""));
        tb.startTrace();
        tb.wrapper().initializeAdapter(block);
        // The status of Initialize is not checked, because the trace is what counts. If the
        // adapter came up, halting it adds the shutdown to the trace and frees the record.
        if (block.state == sim::MiniportBlock::State::Running) tb.wrapper().haltAdapter(block);
        return tb.decodedTrace();
    };
    std::string first = run(11);
    EXPECT_EQ(run(11), first);
    bool differs = false;
    // A different seed may happen to lead to the same votes, so up to eight seeds, 12 to 19, are
    // tried and the first difference ends the search.
    for (std::uint64_t seed = 12; seed < 20 && !differs; ++seed) differs = run(seed) != first;
    EXPECT_TRUE(differs);
}

}  // namespace
}  // namespace pcether::test
