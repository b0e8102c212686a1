// The driver's EEPROM routines against the card's interface chip and EEPROM.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "media/eeprom.h"
#include "nic/registers.h"
#include "tests/media/media_support.h"
#include "tests/support/testbed.h"

namespace pcether::test::media {
namespace {

constexpr std::uint16_t kBase = 0x300;
// The routines take the full port address, while the recorded accesses are compared by their
// offset from the base.
constexpr USHORT kPort = kBase + CHIP_EEPROM_PORT;

// Places words at both ends of the address range and on either side of 0x80, so a lost address bit
// would fetch the wrong one. 0x8001 shows a lost first or last data bit, and 0xFFFF and 0x0000 a
// line read as stuck.
sim::CardDescription withWords() {
    sim::CardDescription d;
    d.ioBase = kBase;
    d.eeprom[0x00] = 0xFFFF;
    d.eeprom[0x04] = 0x5A3C;
    d.eeprom[0x81] = 0x8001;
    d.eeprom[0xFF] = 0x0000;
    return d;
}

// Every access of these routines is the processor's own IN/OUT on the EEPROM
// port, and timing is counted in reads, never stalled.
void expectOnlyEepromPortByProcessor(const Testbed& bed) {
    EXPECT_TRUE(bed.stalls().empty());
    for (const sim::TraceRecord& r : bed.records()) {
        // Other kinds of trace record carry no port access to judge.
        if (r.kind != sim::TraceKind::Read && r.kind != sim::TraceKind::Write) continue;
        ASSERT_EQ(r.port, kPort);
        ASSERT_EQ(r.path, sim::AccessPath::Processor);
        ASSERT_EQ(r.width, 1);
    }
}

// The number of reads between one write and the next, for every write.
std::vector<int> readsAfterEachWrite(const std::vector<Access>& accesses) {
    std::vector<int> runs;
    for (const Access& a : accesses) {
        // Opens a new count at each write. Reads before the first write belong to none and are
        // dropped, so W R R W R gives 2, 1.
        if (a.write) runs.push_back(0);
        else if (!runs.empty()) ++runs.back();
    }
    return runs;
}

TEST(EepromBitDelay, FollowsThePacingLevel) {
    // Levels the pacing bit holds for successive steps of three reads; the
    // last level then stays.
    struct Case {
        const char* name;
        std::vector<bool> levels;
        int reads;
    };
    // A high level at the start costs one more step, 12 + 3 = 15 reads. If the level sticks, the
    // delay gives up after 45 reads in total, whichever level it hangs on.
    const Case cases[] = {
        {"low, high, low", {false, true, false}, 12},
        {"high first, then low, high, low", {true, false, true, false}, 15},
        {"stuck low", {false}, 45},
        {"stuck high", {true}, 45},
        {"low, high, then stuck high", {false, true}, 45},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testbed bed(withWords());
        sim::Machine& m = bed.machine();
        sim::InterfaceChip& chip = bed.card().chip();
        // One step lasts three byte accesses, so each level is seen by three reads.
        sim::Nanoseconds step = 3 * m.timing().byteAccess;
        for (std::size_t i = 0; i < c.levels.size(); ++i) {
            bool level = c.levels[i];
            // The level is copied because the loop variable is gone when the event fires.
            m.events().schedule(m.now() + i * step, [&chip, level] { chip.forcePacingLevel(level); });
        }
        // Lets the event due at the current time run, so the first level is in place before the
        // first read.
        m.advance(0);
        bed.startTrace();
        EepromBitDelay(kPort);
        EXPECT_EQ(readsOf(bed.cardAccesses(), CHIP_EEPROM_PORT), c.reads);
        expectOnlyEepromPortByProcessor(bed);
    }
}

TEST(EepromShiftOut, SendsTheLowBitsMostSignificantFirst) {
    struct Case {
        USHORT count;
        USHORT value;
        std::vector<int> bits;
    };
    // The first row is a read command for address 4: three leading bits 1 1 0, then the eight
    // address bits 00000100. With count 3, 0xFFF5 sends just its low bits 101, and count 0 sends
    // nothing.
    const Case cases[] = {
        {11, EEPROM_COMMAND_READ | 4, {1, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0}},
        {16, 0x8001, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {3, 0xFFF5, {1, 0, 1}},
        {0, 0xFFFF, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        Testbed bed(withWords());
        bed.startTrace();
        // The shift routine does no framing itself, so the test raises and drops the select around
        // it.
        EepromSelect(kPort);
        EepromShiftOut(kPort, c.count, c.value);
        EepromDeselect(kPort);
        // The select itself clocks one 0 before the frame.
        std::vector<int> expected{0};
        expected.insert(expected.end(), c.bits.begin(), c.bits.end());
        EXPECT_EQ(eepromFrames(bed.cardAccesses()), std::vector<std::vector<int>>{expected});
    }
}

TEST(EepromReadWord, ReturnsTheStoredWord) {
    // One card serves the whole loop, so each later read also shows that the command before it
    // left the interface ready for the next.
    Testbed bed(withWords());
    for (UCHAR address : {UCHAR{0x04}, UCHAR{0x00}, UCHAR{0x81}, UCHAR{0xFF}}) {
        SCOPED_TRACE(static_cast<int>(address));
        bed.startTrace();
        EXPECT_EQ(EepromReadWord(kPort, address), withWords().eeprom[address]);
        EXPECT_EQ(eepromCommands(bed.cardAccesses()), std::vector<EepromCommand>{ReadCmd(address)});
        // CS and SK are left low between commands.
        EXPECT_EQ(lastWrite(bed.cardAccesses(), "EEPROM"), EEPROM_ENABLE);
        expectOnlyEepromPortByProcessor(bed);
    }
}

TEST(EepromWriteWord, ErasesWritesAndVerifies) {
    struct Case {
        std::uint16_t before;
        std::uint16_t data;
    };
    // These changes only clear bits, 0x0006 to 0x0002 for example, but the erase is still expected
    // before the write.
    const Case cases[] = {{0x0006, 0x0002}, {0x0006, 0x0000}, {0xFFFF, 0xFFFB}, {0xFFFF, 0xFFF9}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data);
        sim::CardDescription d = withWords();
        d.eeprom[4] = c.before;
        Testbed bed(d);
        bed.startTrace();
        // The data comes before the address in the argument list.
        EXPECT_EQ(EepromWriteWord(kPort, c.data, 4), 0);
        const sim::Eeprom& e = bed.card().chip().eeprom();
        EXPECT_EQ(e.word(4), c.data);
        // A wrongly shifted address would erase or write some other word, so the rest of the
        // EEPROM is compared too.
        for (unsigned a = 0; a < sim::Eeprom::kWords; ++a) {
            if (a != 4) {
                ASSERT_EQ(e.word(a), d.eeprom[a]) << "word " << a;
            }
        }
        // One programming operation for the erase and one for the write.
        EXPECT_EQ(e.programCount(), 2);
        EXPECT_FALSE(e.writeEnabled()) << "left write-protected";
        // The write enable must come first and the disable before the verifying read, so the part
        // is protected again whatever the verify finds.
        std::vector<EepromCommand> expected{EwenCmd(), EraseCmd(4), WriteCmd(4, c.data), EwdsCmd(), ReadCmd(4)};
        EXPECT_EQ(eepromCommands(bed.cardAccesses()), expected);
        expectOnlyEepromPortByProcessor(bed);
    }
}

TEST(EepromWriteWord, FaultyPartsAreJudgedByTheVerify) {
    // With the pacing level stuck, every bit delay takes 45 reads, so a ready
    // wait that runs out shows as 45 + 255 * (45 + 1) reads after the write
    // that raises SK at its start.
    constexpr int kExhaustedWait = 45 + 255 * 46;
    struct Case {
        const char* name;
        bool neverReady;
        bool wontProgram;
        LONG result;
        std::uint16_t stored;
        int exhaustedWaits;
    };
    // The result follows the word read back and not the waits. A part that never reports ready but
    // stores 0x1234 gives 0 after two expired waits, one for the erase and one for the write. A
    // part that keeps 0x5A3C gives -1.
    const Case cases[] = {
        {"sound", false, false, 0, 0x1234, 0},
        {"never ready", true, false, 0, 0x1234, 2},
        {"won't program", false, true, -1, 0x5A3C, 0},
        {"never ready and won't program", true, true, -1, 0x5A3C, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Testbed bed(withWords());
        bed.card().faults().eepromNeverReady = c.neverReady;
        bed.card().faults().eepromWontProgram = c.wontProgram;
        // Holding the level still makes the length of a bit delay exact, which is what lets the
        // test recognize waits by their number of reads.
        bed.card().chip().forcePacingLevel(false);
        bed.startTrace();
        EXPECT_EQ(EepromWriteWord(kPort, 0x1234, 4), c.result);
        EXPECT_EQ(bed.card().chip().eeprom().word(4), c.stored);
        // The sequence goes on after a wait has run out.
        std::vector<EepromCommand> expected{EwenCmd(), EraseCmd(4), WriteCmd(4, 0x1234), EwdsCmd(), ReadCmd(4)};
        EXPECT_EQ(eepromCommands(bed.cardAccesses()), expected);
        int exhausted = 0;
        int longDelays = 0;
        for (int n : readsAfterEachWrite(bed.cardAccesses())) {
            exhausted += n == kExhaustedWait;
            // The pause follows a write's own bit delay, so it shows as 45 + 65535 = 65580 reads.
            longDelays += n == 45 + 65535;
        }
        EXPECT_EQ(exhausted, c.exhaustedWaits);
        EXPECT_EQ(longDelays, 1) << "65535 reads between the erase and the write";
    }
}

TEST(EepromReload, WaitsForTheChipBoundedly) {
    struct Case {
        const char* name;
        std::uint16_t word4;
        sim::Nanoseconds reloadTime;
        sim::Connector after;
        bool finishes;
    };
    // Word 4 decides the connector: 0x0002 for A, 0x0000 for B. The last case takes longer to
    // reload than the routine polls, so the card is still on A when it returns.
    const Case cases[] = {
        {"to connector B", 0x0000, sim::microseconds(100), sim::Connector::B, true},
        {"stays on A", 0x0002, sim::microseconds(100), sim::Connector::A, true},
        {"never finishes", 0x0000, sim::milliseconds(1000), sim::Connector::A, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::CardDescription d = withWords();
        // Starts on A, and the reload time is set in the description before the card is built from
        // it.
        d.eeprom[4] = 0x0002;
        d.reloadTime = c.reloadTime;
        Testbed bed(d);
        // The rewrite alone does not move the card.
        ASSERT_EQ(EepromWriteWord(kPort, c.word4, 4), 0);
        ASSERT_EQ(bed.card().chip().activeConnector(), sim::Connector::A);

        // Started after the rewrite, so the four writes expected below are the reload's own.
        bed.startTrace();
        EepromReload(kPort);
        EXPECT_EQ(bed.card().chip().activeConnector(), c.after);

        std::vector<Access> all = bed.cardAccesses();
        std::vector<Access> writes;
        for (const Access& a : all) {
            if (a.write) writes.push_back(a);
        }
        EXPECT_EQ(writes, (std::vector<Access>{W(CHIP_EEPROM_PORT, 0x00), W(CHIP_EEPROM_PORT, 0x00),
                                               W(CHIP_EEPROM_PORT, EEPROM_RELOAD), W(CHIP_EEPROM_PORT, 0x00)}));
        // The reads after the last write: its bit delay (12 to 45), then the poll.
        int tail = readsAfterEachWrite(all).back();
        ASSERT_FALSE(all.back().write);
        if (c.finishes) {
            EXPECT_FALSE(all.back().value & EEPROM_RELOADING) << "stops at the first read without bit 6";
            // The read before the last still had the bit set, so the poll stopped neither early
            // nor late.
            EXPECT_TRUE(all[all.size() - 2].value & EEPROM_RELOADING);
            EXPECT_LT(tail, 200);
        } else {
            // A poll that runs out makes 65535 reads on top of the 12 to 45 of the bit delay.
            EXPECT_GE(tail, 65535 + 12);
            EXPECT_LE(tail, 65535 + 45);
            EXPECT_TRUE(all.back().value & EEPROM_RELOADING);
        }
        expectOnlyEepromPortByProcessor(bed);
    }
}

}  // namespace
}  // namespace pcether::test::media
