// Media selection against the card model: which connector the card ends on,
// what was written to the EEPROM and how many self-tests ran, for the
// situations detection has to tell apart. The table runs with the NT image
// as well: its own MediaSelect called on the emulated i386 while DriverEntry
// runs (the routine lies in INIT, which goes when DriverEntry returns).
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "media/loopback.h"
#include "media/select.h"
#include "nic/registers.h"
#include "tests/media/media_support.h"
#include "tests/support/driver_state.h"
#include "tests/support/testbed.h"

namespace pcether::test::media {
namespace {

constexpr std::uint16_t kBase = 0x300;
constexpr int kIrq = 10;
constexpr sim::MacAddress kChipAddress{0x02, 0x60, 0x8C, 0x44, 0x55, 0x66};

using sim::Connector;
using sim::MediumState;

// A fault signal shown in `perThirty` of every 30 consecutive status reads,
// however the reads fall: the pattern repeats with period 30.
std::vector<bool> signalIn(int perThirty) {
    std::vector<bool> reads;
    for (int i = 0; i < 4 * 30; ++i) reads.push_back(i % 30 < perThirty);
    return reads;
}

// Self-tests on connector B that pass, by number (1-based); the others fail
// because B's segment is open while they run.
using PassingTests = std::function<bool(int test)>;

struct Row {
    const char* name;
    LONG mode;
    Connector start;
    std::uint16_t word4;
    int signalA;  // of 30 status reads on A
    int signalB;  // of 30 on B
    PassingTests passes;
    // Expected:
    LONG result;
    LONG modeAfter;
    Connector end;
    std::vector<std::uint16_t> writes;  // to word 4, in order
    int selfTests;
    bool eepromWontProgram = false;
    MediumState mediumA = MediumState::Sound;
};

bool always(int) { return true; }
bool never(int) { return false; }
bool sixteenthOfEachSeries(int n) { return n % 16 == 0; }
bool sixteenthOfTheFirstOnly(int n) { return n == 16; }

const Row kRows[] = {
    // On A: the signal alone decides for A.
    {"A sound", 3, Connector::A, 0x0002, 0, 30, always, 0, 0, Connector::A, {}, 0},
    {"A signal 14 of 30", 3, Connector::A, 0x0002, 14, 30, always, 0, 0, Connector::A, {}, 0},
    {"A signal 15 of 30, B passes", 3, Connector::A, 0x0006, 15, 0, always, 0, 1, Connector::B, {0x0000}, 2},
    {"A faulty, B signal 15 of 30, passes", 3, Connector::A, 0xFFFF, 30, 15, always, 0, 1, Connector::B,
     {0xFFF9}, 2},
    {"A faulty, B signal 16 of 30", 3, Connector::A, 0x0006, 30, 16, always, 1, 1, Connector::B, {0x0000}, 0},
    {"A faulty, B fails every self-test", 3, Connector::A, 0x0006, 30, 0, never, 1, 0, Connector::A,
     {0x0000, 0x0002}, 16},
    {"A faulty, B from 0xFFFF fails", 3, Connector::A, 0xFFFF, 30, 0, never, 1, 0, Connector::A,
     {0xFFF9, 0xFFFB}, 16},
    // The switch to B does not take: the self-tests run on A, and the card is
    // not switched "back" to the connector it never left.
    {"A faulty, EEPROM won't program", 3, Connector::A, 0x0006, 30, 0, never, 1, 0, Connector::A, {0x0000}, 16,
     true, MediumState::Faulty},
    // On B: B needs a quiet signal and two passing series.
    {"B sound", 3, Connector::B, 0x0000, 30, 0, always, 0, 1, Connector::B, {}, 2},
    {"B signal 15 of 30", 3, Connector::B, 0xFFF9, 30, 15, always, 0, 1, Connector::B, {}, 2},
    {"B passes on the 16th try of each series", 3, Connector::B, 0x0000, 30, 0, sixteenthOfEachSeries, 0, 1,
     Connector::B, {}, 32},
    {"B signal 16 of 30, A sound", 3, Connector::B, 0x0000, 0, 16, always, 0, 0, Connector::A, {0x0002}, 0},
    {"B signal 16 of 30, A signal 15", 3, Connector::B, 0xFFF9, 15, 16, always, 1, 0, Connector::A, {0xFFFB},
     0},
    {"B fails every self-test, A signal 14", 3, Connector::B, 0x0000, 14, 0, never, 0, 0, Connector::A,
     {0x0002}, 16},
    {"B's second series fails, A faulty", 3, Connector::B, 0x0000, 30, 0, sixteenthOfTheFirstOnly, 1, 0,
     Connector::A, {0x0002}, 32},
    // Report only.
    {"report on A", -1, Connector::A, 0x0002, 30, 30, never, 0, 0, Connector::A, {}, 0},
    {"report on B", -1, Connector::B, 0x0000, 30, 30, never, 0, 1, Connector::B, {}, 0},
};

struct Selection {
    Testbed bed;
    PortShim shim;
    SelfTestProgress progress;
    std::vector<Access> eepromWrites;

    explicit Selection(const Row& row) : bed(description(row)), shim(bed.machine(), kBase) {
        sim::InterfaceChip& chip = bed.card().chip();
        chip.scriptFaultSignal(Connector::A, signalIn(row.signalA));
        chip.scriptFaultSignal(Connector::B, signalIn(row.signalB));
        // Each self-test starts with a read of the reset port; B's medium is
        // set for the test that starts.
        PassingTests passes = row.passes;
        shim.onWrite = [this](unsigned offset, std::uint8_t value) {
            progress.sawWrite(offset, value);
            if (offset == CHIP_EEPROM_PORT) eepromWrites.push_back(W(offset, value));
        };
        shim.onRead = [this, passes, &chip](unsigned offset, std::uint8_t value) {
            progress.sawRead(offset);
            if (offset == NIC_RESET_PORT)
                chip.setMedium(Connector::B, passes(progress.tests) ? MediumState::Sound : MediumState::Faulty);
            return value;
        };
    }

    static sim::CardDescription description(const Row& row) {
        sim::CardDescription d;
        d.ioBase = kBase;
        d.irq = kIrq;
        d.chipStationAddress = kChipAddress;
        d.eeprom[4] = row.word4;
        d.connectorA = row.mediumA;
        return d;
    }
};

// What a selection leaves: its result, the mode and the driver's variables.
struct Selected {
    LONG result = -2;
    LONG mode = -2;
    USHORT word4 = 0;
    UCHAR irq = 0;
    std::vector<std::uint8_t> chipAddress;
};

Selected Select(Selection& s, LONG mode, Build build) {
    Selected out;
    if (build == Build::Host) {
        out.mode = mode;
        out.result = MediaSelect(kBase, kIrq, &out.mode);
        out.word4 = EepromConfigWord;
        out.irq = MediaIrq;
        out.chipAddress.assign(ChipStationAddress, ChipStationAddress + CHIP_ADDRESS_LENGTH);
        return out;
    }
    // The image's own MediaMode holds the mode, as Initialize passes it.
    sim::guest::GuestDriver guest(s.bed.wrapper(), NtImage());
    guest.onRegistered = [&] {
        const std::uint32_t modeAt = guest.image().address("MediaMode");
        guest.cpu().write32(modeAt, static_cast<std::uint32_t>(mode));
        const std::uint32_t select = guest.image().address("MediaSelect");
        out.result = static_cast<LONG>(guest.cpu().call(select, {kBase, kIrq, modeAt}, "MediaSelect", true));
    };
    s.bed.wrapper().loadDriver(guest.entryRoutine());
    EXPECT_EQ(guest.fault(), "");
    out.mode = guest.readLong("MediaMode");
    const std::vector<std::uint8_t> word4 = guest.readBytes("EepromConfigWord", 2);
    out.word4 = static_cast<USHORT>(word4[0] | word4[1] << 8);
    out.irq = guest.readBytes("MediaIrq", 1)[0];
    out.chipAddress = guest.readBytes("ChipStationAddress", CHIP_ADDRESS_LENGTH);
    return out;
}

class MediaSelectTable : public ::testing::TestWithParam<Build> {
protected:
    void SetUp() override {
        if (GetParam() == Build::Image && NtImage().empty()) GTEST_SKIP() << "build the nt preset";
    }
};

TEST_P(MediaSelectTable, ChoosesTheConnectorThatWorks) {
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        Selection s(row);
        s.bed.card().faults().eepromWontProgram = row.eepromWontProgram;
        ASSERT_EQ(s.bed.card().chip().activeConnector(), row.start);

        const Selected got = Select(s, row.mode, GetParam());
        EXPECT_EQ(got.result, row.result);
        EXPECT_EQ(got.mode, row.modeAfter);
        EXPECT_EQ(s.bed.card().chip().activeConnector(), row.end);

        EXPECT_EQ(configWordWrites(s.eepromWrites), row.writes);
        const sim::Eeprom& eeprom = s.bed.card().chip().eeprom();
        bool rewritten = !row.writes.empty() && !row.eepromWontProgram;
        EXPECT_EQ(eeprom.word(4), rewritten ? row.writes.back() : row.word4);
        EXPECT_EQ(eeprom.programCount(), 2 * static_cast<int>(row.writes.size())) << "an erase and a write each";
        EXPECT_EQ(s.progress.tests, row.selfTests);

        EXPECT_EQ(got.word4, row.word4) << "word 4 as read at the start";
        EXPECT_EQ(got.irq, kIrq);
        EXPECT_EQ(got.chipAddress, std::vector<std::uint8_t>(kChipAddress.begin(), kChipAddress.end()));
    }
}

INSTANTIATE_TEST_SUITE_P(EitherBuild, MediaSelectTable, ::testing::Values(Build::Host, Build::Image), BuildName);

TEST(MediaSelect, ReachesTheChipByProcessorInstructionsAndTheRestThroughTheHal) {
    // A switch from A to B with self-tests: every kind of access.
    const Row& row = kRows[2];
    ASSERT_EQ(row.writes.size(), 1u);
    ASSERT_EQ(row.selfTests, 2);
    Selection s(row);
    s.bed.startTrace();
    LONG mode = 3;
    ASSERT_EQ(MediaSelect(kBase, kIrq, &mode), 0);
    ASSERT_EQ(selfTests(s.bed.cardAccesses()), 2);

    EXPECT_TRUE(s.bed.stalls().empty());
    int processorAccesses = 0;
    for (const sim::TraceRecord& r : s.bed.records()) {
        if (r.kind != sim::TraceKind::Read && r.kind != sim::TraceKind::Write) continue;
        ASSERT_EQ(r.width, 1);
        unsigned offset = r.port - kBase;
        bool chipPort = r.port >= kBase && (offset == CHIP_EEPROM_PORT ||
                                            (offset >= CHIP_STATION_ADDRESS && offset < CHIP_STATION_ADDRESS + 6));
        ASSERT_EQ(r.path, chipPort ? sim::AccessPath::Processor : sim::AccessPath::Hal)
            << "port 0x" << std::hex << r.port;
        processorAccesses += chipPort;
    }
    EXPECT_GT(processorAccesses, 0);
}

}  // namespace
}  // namespace pcether::test::media
