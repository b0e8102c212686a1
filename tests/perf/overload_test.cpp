// A driver slower than the wire: with the bus three times slower the host
// build falls behind a 64-byte flood. The card must miss frames, the
// deferred handler return, and every run end; and a run made in 1 ms slices
// must be the very run made in one.
#include <gtest/gtest.h>

#include "bench/flood.h"
#include "nic/registers.h"

namespace {

using namespace pcether;

// Long enough for the deferred handler to return many times.
constexpr sim::Nanoseconds kWindow = sim::milliseconds(200);
constexpr UCHAR kCauses = ISR_PRX | ISR_PTX | ISR_RXE | ISR_TXE | ISR_OVW | ISR_CNT;

bench::FloodOptions slowBus() {
    bench::FloodOptions o;
    o.frameBytes = 64;
    o.timing.byteAccess = sim::microseconds(3);
    o.timing.wordAccess = sim::microseconds(3) / 2;
    return o;
}

struct Outcome {
    sim::Nanoseconds end = 0;
    std::size_t received = 0, missed = 0, interrupts = 0, deferred = 0;
    std::uint64_t trace = 0xCBF29CE484222325ull;  // FNV-1a of every record's time, port and value
    void add(const std::vector<sim::TraceRecord>& records) {
        for (const sim::TraceRecord& r : records) {
            for (std::uint64_t v : {r.time, std::uint64_t{r.port}, std::uint64_t{r.value}})
                trace = (trace ^ v) * 0x100000001B3ull;
        }
    }
};

Outcome flood(bool inSlices) {
    bench::Flood f(slowBus());
    EXPECT_TRUE(f.ok);
    // A deferred call that never returns stops the test at once.
    f.wrapper.setHandlerTimeLimit(sim::milliseconds(500));
    f.start(std::size_t{1} << 20);
    f.machine.trace().enable(true);
    Outcome o;
    const sim::Nanoseconds start = f.machine.now();
    const sim::Nanoseconds window = kWindow;
    if (inSlices) {
        o.missed = bench::runInSlices(f.wrapper, f.card, *f.block, window, [&] {
            o.add(f.machine.trace().records());
            f.machine.trace().clear();
            EXPECT_EQ(f.adapter().InterruptStatus & kCauses, 0) << "a cause taken and left waiting";
        });
    } else {
        f.wrapper.run(window);
        o.add(f.machine.trace().records());
        for (const sim::FrameRecord& r : f.card.controller().frameRecord()) o.missed += bench::notTaken(r);
    }
    o.end = f.machine.now() - start;
    o.received = f.protocol.received;
    o.interrupts = f.block->interruptCount;
    o.deferred = f.block->deferredCount;
    EXPECT_TRUE(f.wrapper.verifierFaults().empty()) << f.wrapper.verifierFaults().front();
    return o;
}

TEST(Overload, ADriverSlowerThanTheWireMissesFramesAndEveryRunEnds) {
    const Outcome o = flood(true);
    // One deferred call serves at most 32 causes, each a receive pass of 11
    // frames at most, before the run can end.
    EXPECT_GE(o.end, kWindow);
    EXPECT_LT(o.end, kWindow + 32 * 11 * sim::microseconds(300));
    EXPECT_GT(o.received, 0u);
    EXPECT_GT(o.missed, o.received / 4) << "the card kept up with a driver slower than the wire";
    EXPECT_GT(o.deferred, 1u);
}

TEST(Overload, ARunInSlicesIsTheRunMadeInOne) {
    const Outcome sliced = flood(true), whole = flood(false);
    EXPECT_EQ(sliced.end, whole.end);
    EXPECT_EQ(sliced.received, whole.received);
    EXPECT_EQ(sliced.missed, whole.missed);
    EXPECT_EQ(sliced.interrupts, whole.interrupts);
    EXPECT_EQ(sliced.deferred, whole.deferred);
    EXPECT_EQ(sliced.trace, whole.trace);
}

}  // namespace
