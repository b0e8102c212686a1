#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "driver/platform/ndis.h"
#include "sim/machine/machine.h"
#include "tests/sim/machine/allocations.h"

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

// The service that runs is kept until it returns, whatever it does to its
// own connection, replacing itself twice included; the last replacement
// serves the next request.
TEST_F(Fixture, AServiceThatDisconnectsOrReplacesItselfFinishesAsItWas) {
    const std::string first(40, 'a');  // captures too big to be kept in place
    machine.cpu().connect(5, [this, first] {
        machine.cpu().connect(5, [this, never = std::string(40, 'n')] { log.push_back(never); });
        machine.cpu().connect(5, [this, second = std::string(40, 'b')] {
            machine.cpu().disconnect(5);
            log.push_back(second);
            machine.outByte(0x301, 0);
        });
        log.push_back(first);
        machine.outByte(0x301, 0);
    });
    machine.outByte(0x301, 1);
    EXPECT_TRUE(machine.cpu().connected(5));
    machine.outByte(0x301, 1);
    EXPECT_FALSE(machine.cpu().connected(5));
    machine.outByte(0x301, 1);  // no one left to serve it
    EXPECT_EQ(log, (std::vector<std::string>{first, std::string(40, 'b')}));
    EXPECT_EQ(machine.cpu().spuriousCount(), 1);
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

namespace pcether::sim {
namespace {

TEST(PicPriorityTest, RequestsAreServedZeroOneThenTheSlaveThenThreeToSeven) {
    Machine machine(1);
    std::vector<int> order;
    for (int irq = 0; irq < 16; ++irq) {
        if (irq == PicPair::kCascadeLine) continue;
        machine.cpu().connect(irq, [&order, &machine, irq] {
            order.push_back(irq);
            machine.pic().setLine(irq, false);
        });
    }
    struct Case {
        const char* name;
        std::uint8_t master, slave;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"all unmasked", 0x00, 0x00, {0, 1, 8, 9, 10, 11, 12, 13, 14, 15, 3, 4, 5, 6, 7}},
        {"cascade masked", 0x04, 0x00, {0, 1, 3, 4, 5, 6, 7}},
        {"some masked", 0x22, 0x81, {0, 9, 10, 11, 12, 13, 14, 3, 4, 6, 7}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        order.clear();
        machine.cpu().holdOff();
        machine.outByte(PicPair::kMasterMaskPort, c.master);
        machine.outByte(PicPair::kSlaveMaskPort, c.slave);
        for (int irq = 0; irq < 16; ++irq) {
            machine.pic().setLine(irq, false);
            if (irq != PicPair::kCascadeLine) machine.pic().setLine(irq, true);
        }
        machine.cpu().release();
        machine.deliverInterrupts();
        EXPECT_EQ(order, c.expected);
    }
}

// A data port that counts its words and may move them in blocks.
// Moves at most `blockWords` words in a block (0: none), as a device whose
// next word must go alone does.
class WordCounter : public PortDevice {
public:
    explicit WordCounter(std::size_t blockWords) : blockWords_(blockWords) {}
    std::uint8_t readByte(std::uint16_t) override { return 0; }
    void writeByte(std::uint16_t, std::uint8_t) override {}
    std::uint16_t readWord(std::uint16_t) override {
        ++alone;
        return static_cast<std::uint16_t>(++words);
    }
    std::size_t readWords(std::uint16_t, std::uint16_t* out, std::size_t count) override {
        const std::size_t n = std::min(count, blockWords_);
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint16_t>(++words);
        return n;
    }
    unsigned words = 0;
    unsigned alone = 0;  // words read one access at a time

private:
    std::size_t blockWords_;
};

// An event inside a string transfer runs between the words where it falls,
// and the interrupt it raises is served right there, block or no block,
// traced or not (untraced, a whole block goes without a look at the clock).
TEST(StringTransferTest, EventsAndInterruptsFallBetweenTheSameWordsAsOneByOne) {
    struct Case {
        Nanoseconds offset;     // of the event from the transfer's start
        unsigned wordsBefore;   // words read when the service runs
    };
    const Case cases[] = {{0, 0}, {1, 1}, {1500, 3}, {1501, 4}, {4999, 10}, {5000, 10}};
    for (bool traced : {true, false})
    for (std::size_t blocks : {0, 3, 100}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << (traced ? "traced, " : "untraced, ") << "blocks of " << blocks
                                              << ", event at +" << c.offset);
            Machine machine(1);
            machine.trace().enable(traced);
            WordCounter port(blocks);
            ASSERT_TRUE(machine.bus().claim(0x310, 2, &port));
            machine.pic().setMasked(5, false);
            unsigned seenWords = ~0u;
            Nanoseconds seenAt = 0;
            machine.cpu().connect(5, [&] {
                seenWords = port.words;
                seenAt = machine.now();
                machine.pic().setLine(5, false);
            });
            const Nanoseconds start = machine.now();
            if (c.offset == 0) {
                machine.pic().setLine(5, true);  // waiting already: served after the first word
            } else {
                machine.events().schedule(start + c.offset, [&] { machine.pic().setLine(5, true); });
            }
            std::uint16_t words[10] = {};
            machine.inWords(0x310, words, 10);
            const unsigned expectedWords = c.offset == 0 ? 1 : c.wordsBefore;
            EXPECT_EQ(seenWords, expectedWords);
            // Served at the event's own time, inside the word it fell in.
            EXPECT_EQ(seenAt, c.offset == 0 ? start + 500 : start + c.offset);
            EXPECT_EQ(machine.now(), start + 5000);
            for (unsigned i = 0; i < 10; ++i) EXPECT_EQ(words[i], i + 1);
            if (!traced) continue;
            ASSERT_EQ(machine.trace().records().size(), 10u);
            for (unsigned i = 0; i < 10; ++i) EXPECT_EQ(machine.trace().records()[i].time, start + 500 * i);
        }
    }
}

// A block cut short leaves the next word to go alone, as the device asks,
// and the transfer goes on in blocks after it.
TEST(StringTransferTest, AWordAfterABlockCutShortGoesAlone) {
    Machine machine(1);
    WordCounter port(3);
    ASSERT_TRUE(machine.bus().claim(0x310, 2, &port));
    std::uint16_t words[10] = {};
    machine.inWords(0x310, words, 10);
    EXPECT_EQ(port.alone, 2u);  // 3, one alone, 3, one alone, 2
    for (unsigned i = 0; i < 10; ++i) EXPECT_EQ(words[i], i + 1);
    EXPECT_EQ(machine.now(), 10 * machine.timing().wordAccess);
}

}  // namespace
}  // namespace pcether::sim

namespace pcether::sim {
namespace {

// The queue against the obvious model: events sorted by (time, order of
// scheduling), with cancels, pops and schedules interleaved; slots freed by
// a pop or a cancel are reused, and a stale id must not cancel the event that
// took its slot.
TEST(EventQueueTest, RunsInTimeThenSchedulingOrderThroughCancelsAndReuse) {
    EventQueue q;
    std::map<std::pair<Nanoseconds, int>, EventQueue::EventId> model;  // (time, order) -> id
    std::vector<int> ran;
    Random random(3);
    int order = 0;
    std::vector<EventQueue::EventId> stale;
    // Places taken among the events of a time, for events scheduled later.
    std::vector<std::pair<std::uint64_t, int>> reserved;
    for (int step = 0; step < 4000; ++step) {
        const auto what = random.below(11);
        if (what == 10) {
            reserved.push_back({q.reserveOrder(), order++});
        } else if (what == 9 && !reserved.empty()) {
            const Nanoseconds at = random.below(50);
            const auto [place, n] = reserved.front();
            reserved.erase(reserved.begin());
            model[{at, n}] = q.scheduleInOrder(at, place, [&ran, n] { ran.push_back(n); });
        } else if (what < 5 || model.empty()) {
            const Nanoseconds at = random.below(50);  // many ties
            const int n = order++;
            // Actions of every kind: kept in place, too big for that, and a
            // std::function; cancelled or run, each is freed once.
            if (n % 3 == 0) {
                model[{at, n}] = q.schedule(at, [&ran, n] { ran.push_back(n); });
            } else if (n % 3 == 1) {
                model[{at, n}] = q.schedule(at, [&ran, tag = std::to_string(n) + std::string(32, ' ')] {
                    ran.push_back(std::stoi(tag));
                });
            } else {
                model[{at, n}] = q.schedule(at, std::function<void()>([&ran, n] { ran.push_back(n); }));
            }
        } else if (what < 7) {
            auto it = std::next(model.begin(), static_cast<long>(random.below(model.size())));
            EXPECT_TRUE(q.cancel(it->second));
            stale.push_back(it->second);
            model.erase(it);
        } else if (what < 8 && !stale.empty()) {
            EXPECT_FALSE(q.cancel(stale[random.below(stale.size())]));
        } else {
            Nanoseconds at = 0;
            q.runNext([&](Nanoseconds t) { at = t; });
            ASSERT_FALSE(ran.empty());
            EXPECT_EQ(ran.back(), model.begin()->first.second);
            EXPECT_EQ(at, model.begin()->first.first);
            stale.push_back(model.begin()->second);
            model.erase(model.begin());
        }
        ASSERT_EQ(q.size(), model.size());
        EXPECT_EQ(q.nextDue(), model.empty() ? ~Nanoseconds{0} : model.begin()->first.first);
    }
}

// What an action captures is released once: when it has run, when it is
// cancelled, or with the queue; and a running action's captures stay in
// place while it schedules enough events to need more slots.
TEST(EventQueueTest, CapturesReleasedOnceAndStableWhileTheActionRuns) {
    auto token = std::make_shared<int>(7);
    const std::string big(64, 'x');  // too big to be kept in place
    {
        EventQueue q;
        int sum = 0;
        q.schedule(1, [token, &sum] { sum += *token; });
        q.schedule(2, [token, big, &sum] { sum += static_cast<int>(big.size()); });
        const auto cancelled = q.schedule(3, [token] {});
        q.schedule(4, [token] {});  // left pending
        q.schedule(0, [&q, token, tag = std::string(20, 'y'), &sum] {
            for (int i = 0; i < 600; ++i) q.schedule(10 + i, [&sum] { ++sum; });
            sum += static_cast<int>(tag.size()) + *token;
        });
        EXPECT_EQ(token.use_count(), 6);
        EXPECT_TRUE(q.cancel(cancelled));
        EXPECT_EQ(token.use_count(), 5);
        Nanoseconds at = 0;
        for (int i = 0; i < 3; ++i) q.runNext([&](Nanoseconds t) { at = t; });
        EXPECT_EQ(at, 2u);
        EXPECT_EQ(sum, 20 + 7 + 7 + 64);
        EXPECT_EQ(token.use_count(), 2);
        EXPECT_EQ(q.size(), 601u);
    }
    EXPECT_EQ(token.use_count(), 1);
}

// Once the queue has grown to a steady run's size, scheduling takes no
// memory: the slots of events run or cancelled are taken again, and the heap
// keeps its storage.
TEST(EventQueueTest, ASteadyRunSchedulesWithoutAllocating) {
    EventQueue q;
    int ran = 0;
    std::size_t before = 0;
    for (int round = 0; round < 2000; ++round) {
        if (round == 100) before = allocations();
        const Nanoseconds t = static_cast<Nanoseconds>(round) * 10;
        // The later ones first, so that the earlier go ahead of them.
        q.schedule(t + 3, [&ran] { ++ran; });
        const auto cancelled = q.schedule(t + 2, [&ran] { ran += 100; });
        q.schedule(t + 1, [&ran] { ++ran; });
        q.cancel(cancelled);
        q.runNext([](Nanoseconds) {});
        q.runNext([](Nanoseconds) {});
    }
    EXPECT_EQ(allocations(), before);
    EXPECT_EQ(ran, 4000);
    EXPECT_TRUE(q.empty());
}

// The observer is not called for the ports it passes, and is for the ports
// on either side of them; a new observer starts by seeing everything.
TEST(AccessObserverTest, PassedPortsSkipTheCallAndTheirNeighboursDoNot) {
    Machine machine(1);
    std::vector<std::uint16_t> seen;
    auto record = [](void* context, std::uint16_t port, bool, AccessPath) {
        static_cast<std::vector<std::uint16_t>*>(context)->push_back(port);
    };
    machine.setAccessObserver(record, &seen);
    machine.setObserverPasses(0x300, 0x20);
    for (std::uint16_t port : {0x2FF, 0x300, 0x31F, 0x320}) machine.inByte(port);
    std::uint16_t words[3];
    machine.inWords(0x310, words, 3);
    machine.outWords(0x320, words, 3);
    EXPECT_EQ(seen, (std::vector<std::uint16_t>{0x2FF, 0x320, 0x320, 0x320, 0x320}));
    seen.clear();
    machine.setObserverPasses(0, 0x10000);
    machine.outByte(0xFFFF, 0);
    machine.outByte(0, 0);
    EXPECT_TRUE(seen.empty());
    machine.setAccessObserver(record, &seen);
    machine.outByte(0x300, 0);
    EXPECT_EQ(seen, std::vector<std::uint16_t>{0x300});
}

// A device whose registers the machine may reach through its window: the
// bank reads registers 0-14 from `regs` and leaves 15 to the device; a write
// by the bank adds 0x10 to the value, one by the bus 0x20, so each test sees
// which way an access went.
class WindowDevice : public PortDevice {
public:
    explicit WindowDevice(Machine& m) : pic(m.pic()) {
        m.bus().claim(0x300, 16, this);
        for (unsigned i = 0; i < 15; ++i) bank.reads[i] = &regs[i];
        bank.writes.fill([](void* d, std::uint8_t v, std::size_t offset) {
            static_cast<WindowDevice*>(d)->regs[offset] = static_cast<std::uint8_t>(v + 0x10);
        });
        window = m.bus().claimWindow(0x300, this, this);
        if (window) {
            window->bank = &bank;
            window->open = true;
            m.bus().windowChanged();
        }
    }
    std::uint8_t readByte(std::uint16_t port) override { return static_cast<std::uint8_t>(0x80 | (port & 0xF)); }
    void writeByte(std::uint16_t port, std::uint8_t v) override { regs[port & 0xF] = static_cast<std::uint8_t>(v + 0x20); }

    PicPair& pic;
    std::array<std::uint8_t, 16> regs{};
    RegisterBank bank;
    RegisterWindow* window = nullptr;
};

// The window takes an access only while it is open and none of its ports is
// observed or traced; its reads come from the bank, except where the bank
// has none.
TEST(RegisterWindowTest, AccessesGoByTheWindowOnlyWhileItIsOpenAndQuiet) {
    auto record = [](void* context, std::uint16_t port, bool, AccessPath) {
        static_cast<std::vector<std::uint16_t>*>(context)->push_back(port);
    };
    struct Row {
        const char* what;
        bool observer;
        std::uint16_t passFirst;
        std::uint32_t passCount;
        bool traced;
        bool open;
        bool byWindow;
        std::size_t observed;  // of the three accesses below
    };
    const Row rows[] = {
        {"no observer", false, 0, 0, false, true, true, 0},
        {"passes cover the window", true, 0x300, 0x20, false, true, true, 0},
        {"passes from below", true, 0x2F0, 0x20, false, true, true, 0},
        {"passes start one port in", true, 0x301, 0x20, false, true, false, 0},
        {"passes end one port short", true, 0x2F1, 0x1E, false, true, false, 1},
        {"observer sees all", true, 0, 0, false, true, false, 3},
        {"traced", false, 0, 0, true, true, false, 0},
        {"closed", false, 0, 0, false, false, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Machine machine;
        WindowDevice device(machine);
        ASSERT_NE(device.window, nullptr);
        std::vector<std::uint16_t> seen;
        if (row.observer) {
            machine.setAccessObserver(record, &seen);
            machine.setObserverPasses(row.passFirst, row.passCount);
        }
        machine.trace().enable(row.traced);
        device.window->open = row.open;
        machine.bus().windowChanged();
        device.regs[3] = 0x5A;
        machine.outByte(0x305, 1);
        EXPECT_EQ(device.regs[5], row.byWindow ? 0x11 : 0x21);
        EXPECT_EQ(machine.inByte(0x303), row.byWindow ? 0x5A : 0x83);
        EXPECT_EQ(machine.inByte(0x30F), 0x8F);  // no read in the bank
        EXPECT_EQ(machine.now(), 3 * machine.timing().byteAccess);
        EXPECT_EQ(seen.size(), row.observed);
        if (row.traced) {
            EXPECT_EQ(machine.trace().records().size(), 3u);
        }
    }
}

// The window is used only while the bus maps its ports to their owner: a
// device put in the owner's place sees every access. One device holds the
// window at a time; released, it can be claimed again.
TEST(RegisterWindowTest, FollowsTheBusAndHasOneHolderAtATime) {
    Machine machine;
    WindowDevice first(machine);
    ASSERT_NE(first.window, nullptr);
    LineDevice shim(machine, 3);
    machine.bus().release(&first);
    ASSERT_TRUE(machine.bus().claim(0x30C, 4, &shim));
    machine.outByte(0x30E, 0x44);
    EXPECT_EQ(machine.inByte(0x30E), 0x44);
    EXPECT_EQ(machine.inByte(0x303), 0xFF);
    machine.bus().release(&shim);
    ASSERT_TRUE(machine.bus().claim(0x300, 15, &first));
    EXPECT_EQ(machine.inByte(0x303), 0x83) << "a port of the window is not the owner's";
    ASSERT_TRUE(machine.bus().claim(0x30F, 1, &first));
    first.regs[3] = 0x5A;
    EXPECT_EQ(machine.inByte(0x303), 0x5A);

    EXPECT_EQ(machine.bus().claimWindow(0x400, &shim, &shim), nullptr);
    machine.bus().releaseWindow(first.window);
    EXPECT_EQ(machine.inByte(0x303), 0x83);  // by the bus again
    EXPECT_NE(machine.bus().claimWindow(0x400, &shim, &shim), nullptr);
}

// A window access lets its bus time pass as any other: an event due by its
// end runs inside it, and an interrupt left waiting is taken after it.
TEST(RegisterWindowTest, AnAccessRunsWhatFallsDueAndTakesAWaitingInterrupt) {
    for (bool write : {false, true}) {
        SCOPED_TRACE(write ? "write" : "read");
        Machine machine;
        WindowDevice device(machine);
        std::vector<std::string> log;
        machine.cpu().connect(5, [&] {
            log.push_back("isr");
            machine.pic().setLine(5, false);
        });
        machine.pic().setMasked(5, false);
        auto access = [&] {
            if (write) machine.outByte(0x301, 0);
            else machine.inByte(0x301);
        };
        machine.events().schedule(machine.timing().byteAccess, [&] { log.push_back("event"); });
        access();
        EXPECT_EQ(log, std::vector<std::string>{"event"});
        machine.cpu().holdOff();
        machine.pic().setLine(5, true);
        machine.cpu().release();
        access();
        EXPECT_EQ(log, (std::vector<std::string>{"event", "isr"}));
    }
}

// A request the processor can take is served right after the window access
// that finds it waiting or raises it, whenever and however it came to be
// deliverable, and after that access's bus time; one held off waits, the
// accesses costing their bus time as ever, until the hold ends.
TEST(RegisterWindowTest, ARequestIsTakenRightAfterTheAccessThatFindsOrRaisesIt) {
    enum class How { RaisedByTheWrite, LeftWaiting, Unmasked, HeldOff };
    struct Row {
        const char* what;
        How how;
        Nanoseconds start;  // the clock when the request comes
        bool write;
    };
    const Row rows[] = {
        {"raised by the write's routine", How::RaisedByTheWrite, 5000, true},
        {"raised by the write at time 0", How::RaisedByTheWrite, 0, true},
        {"left waiting, then a read", How::LeftWaiting, 5000, false},
        {"left waiting, then a write", How::LeftWaiting, 5000, true},
        {"left waiting at time 0", How::LeftWaiting, 0, false},
        {"unmasked while high", How::Unmasked, 5000, false},
        {"held off", How::HeldOff, 5000, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Machine machine;
        WindowDevice device(machine);
        ASSERT_NE(device.window, nullptr);
        device.bank.writes[1] = [](void* d, std::uint8_t v, std::size_t) {
            static_cast<WindowDevice*>(d)->pic.setLine(5, v != 0);
        };
        std::vector<Nanoseconds> served;
        device.regs[3] = 0x5A;
        machine.cpu().connect(5, [&] {
            served.push_back(machine.now());
            device.regs[3] = 0xEE;
            machine.pic().setLine(5, false);
        });
        machine.pic().setMasked(5, row.how == How::Unmasked);
        if (row.start) machine.stall(static_cast<std::uint32_t>(row.start / 1000));
        ASSERT_EQ(machine.now(), row.start);
        const Nanoseconds byte = machine.timing().byteAccess;
        auto access = [&]() -> int {
            if (!row.write) return machine.inByte(0x303);
            machine.outByte(0x301, 1);
            return -1;
        };
        switch (row.how) {
        case How::RaisedByTheWrite:
            break;
        case How::LeftWaiting:
            machine.pic().setLine(5, true);
            break;
        case How::Unmasked:
            machine.pic().setLine(5, true);
            machine.pic().setMasked(5, false);
            break;
        case How::HeldOff:
            machine.cpu().holdOff();
            machine.pic().setLine(5, true);
            for (int i = 0; i < 3; ++i) access();
            EXPECT_TRUE(served.empty());
            EXPECT_EQ(machine.now(), row.start + 3 * byte);
            machine.cpu().release();
            break;
        }
        EXPECT_TRUE(served.empty());
        const Nanoseconds before = machine.now();
        const int read = access();
        EXPECT_EQ(served, std::vector<Nanoseconds>{before + byte});
        if (!row.write) {
            EXPECT_EQ(read, 0x5A) << "the byte as it stood when read, not as served";
        }
        // Served, the request leaves the accesses as they were.
        machine.inByte(0x303);
        machine.inByte(0x303);
        EXPECT_EQ(served.size(), 1u);
        EXPECT_EQ(machine.now(), before + 3 * byte);
    }
}

// What the 8259 pair tells the machine's fast path a byte access costs: its
// bus time, but the end of time while any request is deliverable.
TEST(PicPairTest, TheByteStepIsTheEndOfTimeWhileARequestIsDeliverable) {
    PicPair pic;
    constexpr std::uint64_t kEnd = ~std::uint64_t{0};
    EXPECT_EQ(pic.byteStep(), 0u);
    pic.setByteAccessTime(1000);
    EXPECT_EQ(pic.byteStep(), 1000u);
    pic.setMasked(5, false);
    pic.setLine(5, true);
    EXPECT_EQ(pic.byteStep(), kEnd);
    pic.setLine(3, true);  // masked: still one deliverable
    pic.setMasked(5, true);
    EXPECT_EQ(pic.byteStep(), 1000u) << "masked";
    pic.setMasked(5, false);
    EXPECT_EQ(pic.byteStep(), kEnd) << "unmasked while high";
    pic.setLine(5, false);
    EXPECT_EQ(pic.byteStep(), 1000u) << "the line fell";
    pic.setLine(5, true);
    pic.writeByte(PicPair::kMasterMaskPort, 0xDB);  // 5 and 2 open, 3 masked
    EXPECT_EQ(pic.byteStep(), kEnd);
    pic.setMasked(3, false);
    pic.acknowledge(5);
    EXPECT_EQ(pic.byteStep(), kEnd) << "3 still waits";
    pic.acknowledge(3);
    EXPECT_EQ(pic.byteStep(), 1000u) << "both acknowledged";
    pic.setByteAccessTime(700);
    EXPECT_EQ(pic.byteStep(), 700u);
}

// With no machine bound to the thread, every HAL routine stops the run
// (the port routines reach a stand-in whose accesses all go the long way);
// a binding ends by putting the one before it back.
TEST(UnboundTest, EveryHalRoutineStopsTheRunWithNoMachineBound) {
    alignas(2) USHORT words[4] = {};
    auto* port8 = reinterpret_cast<PUCHAR>(0x300);
    auto* port16 = reinterpret_cast<PUSHORT>(0x310);
    auto* odd = reinterpret_cast<PUSHORT>(reinterpret_cast<unsigned char*>(words) + 1);
    UCHAR bytes[2] = {};
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"READ_PORT_UCHAR", [&] { (void)READ_PORT_UCHAR(port8); }},
        {"WRITE_PORT_UCHAR", [&] { WRITE_PORT_UCHAR(port8, 1); }},
        {"READ_PORT_USHORT", [&] { (void)READ_PORT_USHORT(port16); }},
        {"WRITE_PORT_USHORT", [&] { WRITE_PORT_USHORT(port16, 1); }},
        {"READ_PORT_BUFFER_USHORT", [&] { READ_PORT_BUFFER_USHORT(port16, words, 2); }},
        {"READ_PORT_BUFFER_USHORT, none", [&] { READ_PORT_BUFFER_USHORT(port16, words, 0); }},
        {"READ_PORT_BUFFER_USHORT, odd", [&] { READ_PORT_BUFFER_USHORT(port16, odd, 0); }},
        {"WRITE_PORT_BUFFER_USHORT", [&] { WRITE_PORT_BUFFER_USHORT(port16, words, 2); }},
        {"WRITE_PORT_BUFFER_USHORT, none", [&] { WRITE_PORT_BUFFER_USHORT(port16, words, 0); }},
        {"WRITE_PORT_BUFFER_USHORT, odd", [&] { WRITE_PORT_BUFFER_USHORT(port16, odd, 0); }},
        {"READ_PORT_BUFFER_UCHAR", [&] { READ_PORT_BUFFER_UCHAR(port8, bytes, 2); }},
        {"WRITE_PORT_BUFFER_UCHAR", [&] { WRITE_PORT_BUFFER_UCHAR(port8, bytes, 2); }},
        {"KeStallExecutionProcessor", [] { KeStallExecutionProcessor(1); }},
        {"ProcessorInByte", [] { (void)ProcessorInByte(0x300); }},
        {"ProcessorOutByte", [] { ProcessorOutByte(0x300, 1); }},
    };
    EXPECT_FALSE(Machine::bound());
    for (const auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        EXPECT_DEATH(call(), "a HAL routine was called with no machine bound");
    }
    {
        Machine machine;
        Machine::Binding bind(machine);
        EXPECT_TRUE(Machine::bound());
        EXPECT_EQ(&Machine::current(), &machine);
        EXPECT_EQ(READ_PORT_UCHAR(port8), 0xFF);
    }
    EXPECT_FALSE(Machine::bound());
    EXPECT_DEATH((void)READ_PORT_UCHAR(port8), "no machine bound") << "after the binding ended";
}

// A buffer at an odd address gets the same bytes, low byte first, as an
// aligned one; and a long buffer the same words as short ones, word by word
// or in blocks, each word charged with tracing off as with it on.
TEST(HalBufferTest, AlignedAndUnalignedBuffersGetTheSameBytes) {
    struct Counter : PortDevice {
        explicit Counter(bool inBlocks) : blocks(inBlocks) {}
        std::uint8_t readByte(std::uint16_t) override { return 0; }
        void writeByte(std::uint16_t, std::uint8_t) override {}
        std::uint16_t readWord(std::uint16_t) override { return next++; }
        void writeWord(std::uint16_t, std::uint16_t v) override { written.push_back(v); }
        std::size_t readWords(std::uint16_t, std::uint16_t* out, std::size_t count) override {
            if (!blocks) return 0;
            for (std::size_t i = 0; i < count; ++i) out[i] = next++;
            return count;
        }
        std::size_t writeWords(std::uint16_t, const std::uint16_t* in, std::size_t count) override {
            if (!blocks) return 0;
            written.insert(written.end(), in, in + count);
            return count;
        }
        bool blocks;
        std::uint16_t next = 0x0102;
        std::vector<std::uint16_t> written;
    };
    for (bool blocks : {false, true})
    for (ULONG count : {1u, 5u, 700u}) {
        SCOPED_TRACE(blocks ? "blocks" : "word by word");
        SCOPED_TRACE(count);
        std::vector<std::uint8_t> expected;
        for (ULONG i = 0; i < count; ++i) {
            const auto w = static_cast<std::uint16_t>(0x0102 + i);
            expected.push_back(static_cast<std::uint8_t>(w));
            expected.push_back(static_cast<std::uint8_t>(w >> 8));
        }
        for (std::size_t offset : {0u, 1u}) {
            SCOPED_TRACE(offset);
            Machine machine(1);
            Counter port(blocks);
            ASSERT_TRUE(machine.bus().claim(0x310, 2, &port));
            Machine::Binding bind(machine);
            alignas(4) std::uint8_t storage[2 * 700 + 2] = {};
            auto* buffer = reinterpret_cast<PUSHORT>(storage + offset);
            const Nanoseconds start = machine.now();
            READ_PORT_BUFFER_USHORT(reinterpret_cast<PUSHORT>(0x310), buffer, count);
            EXPECT_TRUE(std::equal(expected.begin(), expected.end(), storage + offset));
            EXPECT_EQ(machine.now() - start, count * machine.timing().wordAccess);
            WRITE_PORT_BUFFER_USHORT(reinterpret_cast<PUSHORT>(0x310), buffer, count);
            ASSERT_EQ(port.written.size(), count);
            for (ULONG i = 0; i < count; ++i) EXPECT_EQ(port.written[i], 0x0102 + i);
            EXPECT_EQ(machine.now() - start, 2 * count * machine.timing().wordAccess);
        }
    }
}

}  // namespace
}  // namespace pcether::sim
