// The interface chip's ports against the card's documented behaviour: station
// address, status bits, the EEPROM port's pacing clock and the configuration
// reload.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tests/sim/card/microwire_host.h"

namespace pcether::sim {
namespace {

using bench::kEwen;

// Exercises the chip through port reads and writes, with a separate bench per configuration so
// that the EEPROM words, probabilities and timing are fixed before power-up. The configuration
// word decides which connector is in use, and status reads follow that choice. A rewritten word
// has to pass through write enable, programming and a reload before it counts. Port accesses
// advance the machine's clock, so polling loops can measure the reload and the pacing clock in
// simulated time.
constexpr std::uint16_t kBase = 0x300;
constexpr std::uint16_t kStatusPort = kBase + chip::kStatus;

// Member order matters: the chip needs the machine and the faults, and the adapter needs the chip.
// Each bench owns its machine, so several can use the same base address at once.
struct ChipBench {
    Machine machine;
    FaultPlan faults;
    InterfaceChip chip;
    bench::ChipOnBus onBus;
    bench::MicrowireHost host;

    explicit ChipBench(const CardDescription& d, std::uint64_t seed = 5)
        : machine(seed), chip(machine, d, faults), onBus(machine, chip, kBase), host(machine, kBase) {}

    std::uint8_t status() { return machine.inByte(kStatusPort); }

    // The host's write only starts programming; the wait makes sure the word is stored before a
    // caller asks for a reload. A failed ASSERT_TRUE leaves this helper, not the calling test.
    void rewriteConfigWord(std::uint16_t value) {
        host.command(kEwen);
        host.write(chip::kConfigWord, value);
        ASSERT_TRUE(host.waitReady(milliseconds(3)));
    }
    // Asks for a reload; returns when the chip saw bit 5.
    Nanoseconds requestReload() {
        // Drops the enable line, which the host leaves set after a command, because bit 5 sent
        // together with it is no request.
        host.put(0x00);
        Nanoseconds at = machine.now();
        host.put(chip::kEepromReload);
        host.put(0x00);
        return at;
    }
    // Polls bit 6 until it reads 0; returns the time of that read.
    Nanoseconds awaitReloadDone() {
        // Ends the loop if the bit never clears; the caller then gets a time past the limit.
        Nanoseconds limit = machine.now() + milliseconds(1);
        for (;;) {
            Nanoseconds at = machine.now();
            if (!(host.get() & chip::kEepromReloading) || at > limit) return at;
        }
    }
};

CardDescription withConfigWord(std::uint16_t word4) {
    CardDescription d;
    d.eeprom[chip::kConfigWord] = word4;
    return d;
}

TEST(InterfaceChip, StationAddressPortsAreReadOnly) {
    const MacAddress chipAddress{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    CardDescription promOnly;
    CardDescription separate;
    separate.chipStationAddress = chipAddress;
    struct Case {
        const CardDescription& description;
        MacAddress expected;
    };
    for (const Case& c : {Case{promOnly, promOnly.stationAddress}, Case{separate, chipAddress}}) {
        ChipBench bench(c.description);
        // All six writes come before the first read, so a write that disturbed a neighbouring byte
        // would show too.
        for (unsigned i = 0; i < 6; ++i) bench.machine.outByte(kBase + chip::kStationAddress + i, 0xEE);
        for (unsigned i = 0; i < 6; ++i)
            EXPECT_EQ(bench.machine.inByte(kBase + chip::kStationAddress + i), c.expected[i]) << "byte " << i;
    }
}

TEST(InterfaceChip, PowerUpConnectorFollowsConfigWord4) {
    struct Case {
        std::uint16_t word4;
        Connector connector;
    };
    // Connector A is chosen when bit 1 or bit 2 is set, B when both are clear. 0xFFF9 has all the
    // other bits set and still gives B, while 0x0004 shows that bit 2 alone is enough for A.
    const Case cases[] = {
        {0x0002, Connector::A}, {0x0000, Connector::B}, {0x0006, Connector::A},
        {0x0004, Connector::A}, {0xFFF9, Connector::B}, {0xFFFF, Connector::A},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word4);
        ChipBench bench(withConfigWord(c.word4));
        EXPECT_EQ(bench.chip.activeConnector(), c.connector);
        EXPECT_EQ((bench.status() & chip::kStatusConnectorA) != 0, c.connector == Connector::A);
    }
}

TEST(InterfaceChip, ReloadTakesWord4WhileBit6ShowsBusy) {
    CardDescription d = withConfigWord(0x0002);
    ChipBench bench(d);
    bench.machine.trace().enable(true);

    // Bit 5 together with the line enable is no reload request.
    bench.host.put(chip::kEepromEnable | chip::kEepromReload);
    bench.host.put(chip::kEepromEnable);
    EXPECT_FALSE(bench.chip.reloading());

    struct Step {
        std::uint16_t word4;
        Connector after;
    };
    // Starting from A, the connector goes B, A, A, B: four reloads but three changes, because the
    // third reload finds A already in use.
    const Step steps[] = {{0x0000, Connector::B}, {0x0006, Connector::A}, {0x0002, Connector::A},
                          {0xFFF9, Connector::B}};
    int reloads = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.word4);
        Connector before = bench.chip.activeConnector();
        bench.rewriteConfigWord(s.word4);
        EXPECT_EQ(bench.chip.activeConnector(), before) << "a rewritten word takes effect only on reload";

        Nanoseconds requested = bench.requestReload();
        ASSERT_TRUE(bench.host.get() & chip::kEepromReloading);
        EXPECT_EQ(bench.chip.activeConnector(), before) << "switches at the end of the reload";
        // Polling notices the end up to one read late, hence the extra microsecond in the upper
        // bound.
        Nanoseconds busy = bench.awaitReloadDone() - requested;
        EXPECT_GE(busy, d.reloadTime);
        EXPECT_LE(busy, d.reloadTime + microseconds(1));
        EXPECT_EQ(bench.chip.activeConnector(), s.after);
        EXPECT_EQ((bench.status() & chip::kStatusConnectorA) != 0, s.after == Connector::A);
        EXPECT_EQ(bench.chip.reloadCount(), ++reloads);
    }
    EXPECT_EQ(bench.chip.connectorChanges(), 3);

    bool noted = false;
    for (const TraceRecord& r : bench.machine.trace().records())
        noted = noted || r.text == "card@0x300: reload done, connector A -> B";
    EXPECT_TRUE(noted);
}

// Every read samples the fault bit of the connector in use; the other
// connector's bit and the unused bits stay 0.
TEST(InterfaceChip, FaultSignalFollowsMediumOfConnectorInUse) {
    struct Case {
        std::uint16_t word4;
        MediumState a;
        MediumState b;
        double expected;  // share of reads with the in-use connector's bit
    };
    // Sound and noisy media give the lower share, faulty and absent ones the higher. In each row
    // the idle connector's medium would give the opposite share, so sampling the wrong connector
    // fails.
    const Case cases[] = {
        {0x0002, MediumState::Sound, MediumState::Faulty, 0.2},
        {0x0002, MediumState::Faulty, MediumState::Sound, 0.7},
        {0x0002, MediumState::None, MediumState::Sound, 0.7},
        {0x0000, MediumState::Faulty, MediumState::Sound, 0.2},
        {0x0000, MediumState::Sound, MediumState::None, 0.7},
        {0x0002, MediumState::Noisy, MediumState::Faulty, 0.2},
        {0x0000, MediumState::Faulty, MediumState::Noisy, 0.2},
    };
    constexpr int kReads = 4000;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.word4) + " expects " + ::testing::PrintToString(c.expected));
        CardDescription d = withConfigWord(c.word4);
        d.faultSignalWhenSound = 0.2;
        d.faultSignalWhenFaulty = 0.7;
        ChipBench bench(d, 1234);
        bench.chip.setMedium(Connector::A, c.a);
        bench.chip.setMedium(Connector::B, c.b);
        bool onA = bench.chip.activeConnector() == Connector::A;
        std::uint8_t own = onA ? chip::kStatusFaultA : chip::kStatusFaultB;
        std::uint8_t steady = onA ? chip::kStatusConnectorA : 0;
        int shown = 0;
        for (int i = 0; i < kReads; ++i) {
            std::uint8_t s = bench.status();
            // With the connector's own fault bit masked out, just the connector A flag may remain,
            // or nothing when B is in use.
            ASSERT_EQ(s & ~own, steady) << "read " << i;
            shown += (s & own) != 0;
        }
        // For a share of 0.7 over 4000 reads the standard deviation is about 0.007, so the
        // tolerance spans four deviations yet stays far below the 0.5 between the two
        // probabilities. The fixed seed makes the result repeatable.
        EXPECT_NEAR(static_cast<double>(shown) / kReads, c.expected, 0.03);
    }
}

TEST(InterfaceChip, SameSeedGivesSameStatusReads) {
    CardDescription d;
    // At one half, two unrelated runs of 64 reads would match with a chance of only 1 in 2^64.
    d.faultSignalWhenSound = 0.5;
    ChipBench first(d, 99), second(d, 99), other(d, 100);
    std::vector<std::uint8_t> a, b, c;
    for (int i = 0; i < 64; ++i) {
        a.push_back(first.status());
        b.push_back(second.status());
        c.push_back(other.status());
    }
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

TEST(InterfaceChip, ScriptedFaultSignalIsConsumedByReadsOfItsConnector) {
    // 15 of 30 reads, then sampling at probability 0 takes over.
    std::vector<bool> pattern;
    for (int i = 0; i < 30; ++i) pattern.push_back(i % 2 == 0);
    struct Case {
        std::uint16_t word4;
        std::uint8_t bit;
    };
    for (Case c : {Case{0x0002, chip::kStatusFaultA}, Case{0x0000, chip::kStatusFaultB}}) {
        SCOPED_TRACE(c.word4);
        CardDescription d = withConfigWord(c.word4);
        d.faultSignalWhenSound = 0.0;
        ChipBench bench(d);
        bool onA = bench.chip.activeConnector() == Connector::A;
        // The idle connector's script is never read while it is not in use.
        bench.chip.scriptFaultSignal(onA ? Connector::B : Connector::A, std::vector<bool>(40, true));
        bench.chip.scriptFaultSignal(bench.chip.activeConnector(), pattern);
        for (int i = 0; i < 30; ++i)
            EXPECT_EQ((bench.status() & c.bit) != 0, pattern[i]) << "read " << i;
        // Both fault bits are checked here. The idle script's 40 set entries would cover all 40
        // reads of this case, so a leak from it would show.
        for (int i = 0; i < 10; ++i)
            EXPECT_EQ(bench.status() & (chip::kStatusFaultA | chip::kStatusFaultB), 0) << "after script " << i;
    }
}

TEST(InterfaceChip, PacingClockTogglesEveryHalfPeriodUnlessForced) {
    // Both values are whole multiples of the read interval, so the spacing of observed edges can
    // be compared exactly.
    for (Nanoseconds half : {microseconds(4), microseconds(7)}) {
        SCOPED_TRACE(half);
        CardDescription d;
        d.eepromPacingHalfPeriod = half;
        ChipBench bench(d);
        bench.machine.advance(nanoseconds(300));  // sample off the edges
        // One read a microsecond; record where the level changes.
        std::vector<Nanoseconds> edges;
        bool last = bench.host.get() & chip::kEepromPacing;
        for (int i = 0; i < 100; ++i) {
            Nanoseconds t = bench.machine.now();
            bool level = bench.host.get() & chip::kEepromPacing;
            if (level != last) edges.push_back(t);
            last = level;
        }
        // A hundred reads span about 100 microseconds, giving some 25 edges at a half period of 4
        // and 14 at 7. Without this check the next loop could pass with nothing to compare.
        ASSERT_GE(edges.size(), 10u);
        for (std::size_t i = 1; i < edges.size(); ++i) EXPECT_EQ(edges[i] - edges[i - 1], half);

        for (bool level : {true, false}) {
            bench.chip.forcePacingLevel(level);
            // Fifty reads last about seven of the longer half periods, so a clock still running
            // would be caught.
            for (int i = 0; i < 50; ++i) ASSERT_EQ((bench.host.get() & chip::kEepromPacing) != 0, level);
        }
        bench.chip.forcePacingLevel(std::nullopt);
        bool first = bench.host.get() & chip::kEepromPacing;
        bool toggled = false;
        // Twenty reads outlast the longer half period of 7 microseconds, so a resumed clock must
        // change level within the loop.
        for (int i = 0; i < 20 && !toggled; ++i) toggled = ((bench.host.get() & chip::kEepromPacing) != 0) != first;
        EXPECT_TRUE(toggled);
    }
}

TEST(InterfaceChip, EepromLinesAreDrivenOnlyWithTheEnableBit) {
    CardDescription d;
    d.eeprom[0x10] = 0x0000;
    ChipBench bench(d);
    // A READ clocked with bit 0 clear never reaches the part: no dummy 0.
    auto frame = bench::kRead | 0x10;
    bench.host.put(chip::kEepromCs);
    for (int i = bench::kFrameBits - 1; i >= 0; --i) {
        // DI is set while SK is low and held as SK rises, as in the host's clock(), so the enable
        // bit is the only difference.
        std::uint8_t di = ((frame >> i) & 1) ? chip::kEepromDi : 0;
        bench.host.put(chip::kEepromCs | di);
        bench.host.put(chip::kEepromCs | chip::kEepromSk | di);
    }
    EXPECT_TRUE(bench.host.get() & chip::kEepromDo);
    bench.host.put(0);
    // The same frame with the enable bit does read.
    bool dummy = true;
    EXPECT_EQ(bench.host.read(0x10, &dummy), 0x0000);
    EXPECT_FALSE(dummy);
}

}  // namespace
}  // namespace pcether::sim
