#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "driver/platform/ndis.h"
#include "sim/machine/machine.h"

namespace pcether::sim {
namespace {

// A device with one latch per port; writing 1 to port base+1 raises its
// interrupt line, 0 lowers it.
class LineDevice : public PortDevice {
public:
    LineDevice(Machine& m, int irq) : machine_(m), irq_(irq) {}
    std::uint8_t readByte(std::uint16_t port) override { return latch_[port & 3]; }
    void writeByte(std::uint16_t port, std::uint8_t v) override {
        latch_[port & 3] = v;
        if ((port & 3) == 1) machine_.pic().setLine(irq_, v != 0);
    }

private:
    Machine& machine_;
    int irq_;
    std::uint8_t latch_[4]{};
};

struct Fixture : ::testing::Test {
    Machine machine{7};
    LineDevice device{machine, 5};
    std::vector<std::string> log;

    void SetUp() override {
        ASSERT_TRUE(machine.bus().claim(0x300, 4, &device));
        machine.cpu().connect(5, [this] { log.push_back("isr"); });
        machine.pic().setMasked(5, false);
    }
};

TEST_F(Fixture, UnclaimedPortsReadAllOnesAndClaimsCannotOverlap) {
    EXPECT_EQ(machine.inByte(0x280), 0xFF);
    EXPECT_EQ(machine.inWord(0x280), 0xFFFF);
    machine.outByte(0x280, 0x12);  // ignored, no crash
    EXPECT_FALSE(machine.bus().claim(0x303, 2, &device));
    EXPECT_TRUE(machine.bus().claim(0x304, 2, &device));
}

TEST_F(Fixture, PortAccessesCostBusTime) {
    Nanoseconds t0 = machine.now();
    machine.inByte(0x300);
    EXPECT_EQ(machine.now() - t0, microseconds(1));
    machine.inWord(0x300);
    EXPECT_EQ(machine.now() - t0, microseconds(1) + nanoseconds(500));
}

TEST_F(Fixture, StallAdvancesVirtualTimeOnlyAndRunsDueEvents) {
    bool fired = false;
    machine.events().schedule(milliseconds(100), [&] { fired = true; });
    Machine::Binding bind(machine);
    auto wall0 = std::chrono::steady_clock::now();
    KeStallExecutionProcessor(250000);
    auto wall = std::chrono::steady_clock::now() - wall0;
    EXPECT_EQ(machine.now(), milliseconds(250));
    EXPECT_TRUE(fired);
    EXPECT_LT(wall, std::chrono::milliseconds(50));
}

TEST_F(Fixture, EdgeOnMaskedLineIsDeliveredWhenUnmaskedWhileStillHigh) {
    machine.pic().setMasked(5, true);
    machine.outByte(0x301, 1);  // rising edge while masked
    EXPECT_TRUE(log.empty());
    // Unmasking through the mask port delivers right after that access.
    std::uint8_t mask = machine.inByte(PicPair::kMasterMaskPort);
    machine.outByte(PicPair::kMasterMaskPort, static_cast<std::uint8_t>(mask & ~0x20));
    EXPECT_EQ(log.size(), 1u);
    // The line stays high: no new edge, no new request.
    machine.outByte(0x301, 1);
    EXPECT_EQ(log.size(), 1u);
}

TEST_F(Fixture, EdgeOnMaskedLineIsForgottenIfTheLineFellBeforeUnmasking) {
    machine.pic().setMasked(5, true);
    machine.outByte(0x301, 1);
    machine.outByte(0x301, 0);
    machine.outByte(PicPair::kMasterMaskPort, 0xDB);
    EXPECT_TRUE(log.empty());
}

TEST_F(Fixture, SlaveLinesNeedTheCascadeUnmasked) {
    LineDevice slaveDevice(machine, 10);
    ASSERT_TRUE(machine.bus().claim(0x310, 4, &slaveDevice));
    machine.cpu().connect(10, [this] { log.push_back("irq10"); });
    machine.outByte(PicPair::kSlaveMaskPort, 0xFB);  // IRQ 10 unmasked
    machine.outByte(PicPair::kMasterMaskPort, 0xFF);  // cascade masked
    machine.outByte(0x311, 1);
    EXPECT_TRUE(log.empty());
    machine.outByte(PicPair::kMasterMaskPort, 0xFB);
    EXPECT_EQ(log, std::vector<std::string>{"irq10"});
}

TEST_F(Fixture, InterruptArrivesBetweenTwoWritesButNotInsideAHeldOffRegion) {
    machine.cpu().connect(5, [this] {
        log.push_back("isr");
        machine.outByte(0x301, 0);  // the service quiets its device
    });
    // An event raises the line during the first write's bus cycle.
    machine.events().schedule(machine.now() + nanoseconds(500), [this] { device.writeByte(0x301, 1); });
    machine.outByte(0x302, 0xA1);
    log.push_back("second write");
    machine.outByte(0x302, 0xA2);
    EXPECT_EQ(log, (std::vector<std::string>{"isr", "second write"}));

    log.clear();
    machine.cpu().holdOff();
    machine.events().schedule(machine.now() + nanoseconds(500), [this] { device.writeByte(0x301, 1); });
    machine.outByte(0x302, 0xB1);
    log.push_back("second write");
    machine.outByte(0x302, 0xB2);
    machine.cpu().release();
    log.push_back("released");
    machine.deliverInterrupts();
    EXPECT_EQ(log, (std::vector<std::string>{"second write", "released", "isr"}));
}

TEST_F(Fixture, InterruptServiceRunsAtTheTimeItsEventFiresDuringAStall) {
    Nanoseconds seen = 0;
    machine.cpu().connect(5, [&] {
        seen = machine.now();
        machine.outByte(0x301, 0);
    });
    machine.events().schedule(microseconds(300), [this] { device.writeByte(0x301, 1); });
    machine.stall(1000);
    EXPECT_EQ(seen, microseconds(300));
    EXPECT_EQ(machine.now(), microseconds(1000));  // the service ran inside the stall, not after it
}

TEST(RandomTest, SameSeedSameSequenceAndChanceFollowsProbability) {
    Random a(42), b(42);
    int hits = 0;
    for (int i = 0; i < 10000; ++i) {
        EXPECT_EQ(a.next(), b.next());
        if (a.chance(0.25)) ++hits;
        b.chance(0.25);
    }
    EXPECT_NEAR(hits, 2500, 200);
}

TEST(TraceDecoderTest, NamesRegistersByPageAndBits) {
    TraceDecoder d;
    d.addCard(0x300);
    auto rec = [](TraceKind k, std::uint16_t port, std::uint16_t v) {
        TraceRecord r;
        r.kind = k;
        r.port = port;
        r.value = v;
        return r;
    };
    EXPECT_NE(d.decode(rec(TraceKind::Write, 0x30F, 0x1B)).find("IMR         0x1B [PRX PTX TXE OVW]"),
              std::string::npos);
    EXPECT_NE(d.decode(rec(TraceKind::Write, 0x300, 0x61)).find("CR          0x61 [STP RD2 PS0]"),
              std::string::npos);
    EXPECT_NE(d.decode(rec(TraceKind::Write, 0x30F, 0x00)).find("MAR7"), std::string::npos);
    EXPECT_NE(d.decode(rec(TraceKind::Write, 0x300, 0x21)).find("[STP RD2]"), std::string::npos);
    EXPECT_NE(d.decode(rec(TraceKind::Read, 0x30F, 0x00)).find("CNTR2"), std::string::npos);
    EXPECT_NE(d.decode(rec(TraceKind::Read, 0x307, 0x80)).find("ISR         0x80 [RST]"), std::string::npos);
    EXPECT_NE(d.decode(rec(TraceKind::Read, 0x31E, 0x80)).find("EEPROM"), std::string::npos);
    EXPECT_NE(d.decode(rec(TraceKind::Write, 0x21, 0x20)).find("PIC1_MASK"), std::string::npos);
}

}  // namespace
}  // namespace pcether::sim
