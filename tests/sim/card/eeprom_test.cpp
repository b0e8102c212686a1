// The configuration EEPROM against the Microwire protocol of its part, driven
// through the interface chip's EEPROM port.
#include <gtest/gtest.h>

#include <memory>

#include "tests/sim/card/microwire_host.h"

namespace pcether::sim {
namespace {

using bench::kErase;
using bench::kEwds;
using bench::kEwen;
using bench::kFrameBits;
using bench::kRead;
using bench::kWrite;

// Clocks serial frames into the EEPROM bit by bit through port writes and compares what the data
// line shows with the model's own state. The fixture gives each test a fresh machine and chip, so
// write enable and the program count start over. Programming runs on the machine's clock, which
// port accesses also advance, so tests wait by polling DO or by moving that clock.
constexpr std::uint16_t kBase = 0x300;

struct EepromBench : ::testing::Test {
    Machine machine{11};
    CardDescription description = withWords();
    FaultPlan faults;
    std::unique_ptr<InterfaceChip> chip;
    std::unique_ptr<bench::ChipOnBus> onBus;
    bench::MicrowireHost host{machine, kBase};

    // Read in reverse bit order, 0xA5C3 would come out as 0xC3A5, so a wrong shift direction shows
    // up.
    static CardDescription withWords() {
        CardDescription d;
        d.eeprom[0x00] = 0x1234;
        d.eeprom[0x2A] = 0xA5C3;
        d.eeprom[0x81] = 0x8001;
        d.eeprom[0xFF] = 0x7FFE;
        return d;
    }
    void SetUp() override { build(); }
    void build() {
        // The old adapter must go first: it refers to the chip about to be replaced and holds the
        // ports the new one claims. Plain assignment would construct the new adapter before
        // destroying the old, and its claim would fail.
        onBus.reset();
        chip = std::make_unique<InterfaceChip>(machine, description, faults);
        onBus = std::make_unique<bench::ChipOnBus>(machine, *chip, kBase);
    }
    Eeprom& eeprom() { return chip->eeprom(); }
};

TEST_F(EepromBench, ReadShowsDummyZeroThenBits15To0) {
    struct Case {
        std::uint8_t address;
        unsigned leadingZeros;
    };
    for (Case c : {Case{0x2A, 0}, Case{0x81, 3}, Case{0xFF, 1}, Case{0x00, 0}}) {
        SCOPED_TRACE(static_cast<int>(c.address));
        std::uint16_t expected = description.eeprom[c.address];
        host.select();
        host.send(0, c.leadingZeros);  // ignored until the start bit
        // The frame goes out without its last bit: for 0x2A, 0x62A >> 1 is 0x315, sent as ten
        // bits. DO can then be sampled on both sides of the final address clock.
        host.send((kRead | c.address) >> 1, kFrameBits - 1);
        EXPECT_TRUE(host.dataOut()) << "DO is not driven before the last address bit";
        host.clock(c.address & 1);
        EXPECT_FALSE(host.dataOut()) << "dummy 0";
        for (int bit = 15; bit >= 0; --bit) {
            host.clock(false);
            EXPECT_EQ(host.dataOut(), ((expected >> bit) & 1) != 0) << "bit " << bit;
        }
        host.deselect();
    }
}

TEST_F(EepromBench, CsLowAbandonsAFrame) {
    // Half a READ of word 0x2A, then CS low: the next frame starts afresh.
    host.select();
    host.send(kRead | 0x2A, 6);
    host.deselect();
    EXPECT_EQ(host.read(0x81), 0x8001);

    // A WRITE cut short never programs, even with writes enabled.
    host.command(kEwen);
    host.select();
    host.send(kWrite | 0x2A, kFrameBits);
    host.send(0x0000, 15);
    host.deselect();
    EXPECT_FALSE(eeprom().programming());
    // Longer than programming takes, so a write started by mistake would have landed before the
    // word is checked.
    machine.advance(milliseconds(5));
    EXPECT_EQ(eeprom().word(0x2A), 0xA5C3);
    EXPECT_EQ(eeprom().programCount(), 0);
}

TEST_F(EepromBench, WritesAndErasesNeedWriteEnable) {
    EXPECT_FALSE(eeprom().writeEnabled()) << "powers up write-disabled";
    host.write(0x2A, 0x0000);
    host.command(kErase | 0x81);
    EXPECT_FALSE(eeprom().programming());

    host.command(kEwen);
    EXPECT_TRUE(eeprom().writeEnabled());
    host.command(kEwds);
    EXPECT_FALSE(eeprom().writeEnabled());
    host.write(0x2A, 0x0000);
    EXPECT_FALSE(eeprom().programming());

    machine.advance(milliseconds(5));
    EXPECT_EQ(host.read(0x2A), 0xA5C3);
    EXPECT_EQ(host.read(0x81), 0x8001);
    EXPECT_EQ(eeprom().programCount(), 0);
}

TEST_F(EepromBench, WriteIsBusyForTheProgramTimeThenReady) {
    host.command(kEwen);
    host.write(0x2A, 0x00F0);
    Nanoseconds started = machine.now();  // CS fell at the last write
    EXPECT_TRUE(eeprom().programming());

    host.select();
    EXPECT_FALSE(host.dataOut()) << "busy";
    // The margin leaves room for the port read itself, which takes simulated time and could
    // otherwise cross the end of programming.
    machine.runUntil(started + description.eepromProgramTime - microseconds(5));
    EXPECT_FALSE(host.dataOut()) << "still busy just before the program time";
    // Ready shows on DO while CS stays high.
    machine.runUntil(started + description.eepromProgramTime + microseconds(1));
    EXPECT_TRUE(host.dataOut()) << "ready";
    host.deselect();

    EXPECT_FALSE(eeprom().programming());
    EXPECT_EQ(eeprom().programCount(), 1);
    EXPECT_EQ(host.read(0x2A), 0x00F0);
    EXPECT_EQ(eeprom().contents()[0x2A], 0x00F0);
    EXPECT_EQ(eeprom().word(0x81), 0x8001) << "no other word changes";
}

TEST_F(EepromBench, EraseSetsAllOnes) {
    host.command(kEwen);
    host.command(kErase | 0x00);
    EXPECT_TRUE(host.waitReady(milliseconds(3)));
    // Word 0 held 0x1234 before, so the ones come from the erase, which counts as one program
    // cycle.
    EXPECT_EQ(host.read(0x00), 0xFFFF);
    EXPECT_EQ(eeprom().programCount(), 1);
}

TEST_F(EepromBench, CommandsWhileBusyAreIgnored) {
    host.command(kEwen);
    host.command(kErase | 0x2A);
    // Had this frame been taken, writes would be disabled afterwards. The erase under way still
    // finishes.
    host.command(kEwds);  // clocked during the erase
    EXPECT_TRUE(eeprom().writeEnabled());
    EXPECT_TRUE(host.waitReady(milliseconds(3)));
    EXPECT_EQ(eeprom().word(0x2A), 0xFFFF);
}

TEST_F(EepromBench, ProgramFaults) {
    struct Case {
        const char* name;
        bool wontProgram;
        bool neverReady;
        bool readySeen;
        std::uint16_t after;
    };
    // The two faults are independent. A part that won't program still goes busy, then ready, and
    // counts the attempt, but keeps 0xA5C3; one that is never ready stores 0x0042 and only its DO
    // fails to rise.
    const Case cases[] = {
        {"sound", false, false, true, 0x0042},
        {"won't program", true, false, true, 0xA5C3},
        {"never ready", false, true, false, 0x0042},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        faults.eepromWontProgram = c.wontProgram;
        faults.eepromNeverReady = c.neverReady;
        // A new chip per case restores 0xA5C3 and a zero count, which the second row and the check
        // for one program cycle rely on.
        build();
        host.command(kEwen);
        host.write(0x2A, 0x0042);
        host.select();
        EXPECT_FALSE(host.dataOut()) << "goes busy";
        host.deselect();
        EXPECT_EQ(host.waitReady(milliseconds(4)), c.readySeen);
        EXPECT_FALSE(eeprom().programming());
        EXPECT_EQ(eeprom().programCount(), 1);
        // A READ is still taken and tells what the cell holds.
        EXPECT_EQ(host.read(0x2A), c.after);
    }
}

}  // namespace
}  // namespace pcether::sim
