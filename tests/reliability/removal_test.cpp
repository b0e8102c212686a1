// The card pulled from its socket at a seeded moment inside one of the
// driver's activities: Initialize, a receive pass, an overflow recovery, a
// copy into the transmit area, Reset and Halt. Each seed runs its scenario
// once with a sound card to find when the driver is inside the activity,
// then again with the card pulled at one of those port accesses chosen by the
// seed. Every run must end, complete every packet once, give all memory back
// and leave the verifier with nothing to say; a table per activity says what
// the driver then did.
#include <cstdlib>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "tests/reliability/station.h"

namespace pcether::test::reliability {
namespace {

enum class Moment { Initialize, ReceivePass, OverflowRecovery, TransmitCopy, Reset, Halt };
constexpr Moment kMoments[] = {Moment::Initialize, Moment::ReceivePass, Moment::OverflowRecovery,
                               Moment::TransmitCopy, Moment::Reset,      Moment::Halt};
const char* toString(Moment m) {
    switch (m) {
    case Moment::Initialize: return "initialization";
    case Moment::ReceivePass: return "receive pass";
    case Moment::OverflowRecovery: return "overflow recovery";
    case Moment::TransmitCopy: return "copy into transmit area";
    case Moment::Reset: return "reset";
    case Moment::Halt: return "halt";
    }
    return "?";
}

constexpr std::uint16_t kTxAreaStart = 0x4000;
constexpr std::uint16_t kRingStart = 0x4C00;
// No handler may take longer than this, and no run longer than kRunBound.
constexpr sim::Nanoseconds kHandlerBound = sim::milliseconds(2000);
constexpr sim::Nanoseconds kRunBound = sim::milliseconds(5000);

// Whether the driver is inside the activity at this port access.
bool Inside(Moment m, sim::Card& card, sim::MiniportBlock& block, std::string_view handler) {
    const std::uint16_t remote = card.controller().registers().crda;
    const bool deferred = handler == "HandleInterrupt" || handler == "TransferData" || handler == "Send";
    const auto* a = static_cast<const Adapter*>(block.context);
    const bool recovering = a != nullptr && a->OverflowRecovery;
    switch (m) {
    case Moment::Initialize: return handler == "Initialize";
    case Moment::Reset: return handler == "Reset";
    case Moment::Halt: return handler == "Halt";
    case Moment::OverflowRecovery: return deferred && recovering;
    case Moment::ReceivePass: return (handler == "HandleInterrupt" || handler == "TransferData") && !recovering &&
                                     remote >= kRingStart;
    case Moment::TransmitCopy: return deferred && remote >= kTxAreaStart && remote < kRingStart;
    }
    return false;
}

// What one run did, for the report.
struct Outcome {
    bool initialized = false;
    NDIS_STATUS resetStatus = NDIS_STATUS_SUCCESS;
    bool resetCalled = false;
    std::size_t packets = 0;
    std::size_t completedByDriver = 0;  // the rest the wrapper completed after Reset or Halt
    std::size_t indicated = 0;
    std::size_t intact = 0;
    std::vector<NDIS_ERROR_CODE> logged;
};

// Mostly short frames, now and then a long one: many port accesses cost
// run time, and a few full-size frames are enough to fill the transmit area.
std::size_t Length(Station& s) { return s.Below(8) == 0 ? 1000 + s.Below(515) : 60 + s.Below(200); }

// The scenario: Initialize; traffic both ways with replies sent from inside
// indications; a flood while the host is late, so the ring overflows; a
// reset with frames in the transmit area and the queue; more traffic; Halt.
// With `removeAt` set, the card is pulled then; with `watch` set, `times`
// gets the time of every port access inside that activity.
Outcome Scenario(std::uint64_t seed, std::optional<sim::Nanoseconds> removeAt, std::optional<Moment> watch,
                 std::vector<sim::Nanoseconds>* times) {
    Station s(seed);
    s.wrapper().setHandlerTimeLimit(kHandlerBound);
    if (watch) {
        s.wrapper().onHandlerPortAccess = [&](sim::MiniportBlock& b, const char* handler, std::uint16_t) {
            if (Inside(*watch, s.card(), b, handler)) times->push_back(s.machine().now());
        };
    }
    if (removeAt) s.card().scheduleRemoval(*removeAt);
    Outcome out;
    out.initialized = s.Initialize() == NDIS_STATUS_SUCCESS;
    // Looking for Initialize needs nothing after it.
    if (out.initialized && watch != Moment::Initialize) {
        s.rx.onFrame = [&](sim::ProtocolBinding&, const sim::RecordingProtocol::Frame& f) {
            if (f.bytes.size() > 20 && f.bytes[14] % 4 == 0) s.Send(60 + f.bytes.size() % 300);
        };
        for (int round = 0; round < 3; ++round) {
            for (std::size_t i = 0, n = 2 + s.Below(4); i < n; ++i) s.Send(Length(s));
            for (std::size_t i = 0, n = 3 + s.Below(6); i < n; ++i)
                s.peer.sendAt(s.machine().now() + sim::microseconds(s.Below(2000)), s.PeerFrame(Length(s)));
            s.wrapper().run(sim::milliseconds(3));
        }
        // Late host: the flood overruns the ring.
        s.Mask();
        s.Flood(40 + s.Below(20), 300 + s.Below(300));
        s.machine().advance(sim::milliseconds(20 + s.Below(10)));
        s.Send(Length(s));
        s.Unmask();
        s.wrapper().run(sim::milliseconds(40));
        // A reset with the transmit area full and packets queued behind it.
        for (std::size_t i = 0, n = 4 + s.Below(10); i < n; ++i) s.Send(Length(s));
        if (s.running()) {
            out.resetCalled = true;
            out.resetStatus = s.wrapper().resetAdapter(*s.block);
        }
        for (std::size_t i = 0, n = 2 + s.Below(4); i < n; ++i) s.Send(Length(s));
        s.Flood(3 + s.Below(6), Length(s));
        s.wrapper().run(sim::milliseconds(10));
    }
    s.Halt();
    s.wrapper().run(sim::milliseconds(1));

    // What must hold, whatever the moment.
    EXPECT_LT(s.machine().now(), kRunBound) << "the run did not end in bounded time";
    EXPECT_EQ(s.wrapper().checkSendsCompleted(), 0);
    for (const auto& [packet, n] : s.CompletionsPerPacket()) EXPECT_EQ(n, 1) << "a packet completed " << n << " times";
    EXPECT_TRUE(s.wrapper().verifierFaults().empty()) << ::testing::PrintToString(s.wrapper().verifierFaults());
    EXPECT_TRUE(s.wrapper().memoryFaults().empty()) << ::testing::PrintToString(s.wrapper().memoryFaults());
    EXPECT_EQ(s.wrapper().bytesAllocated(), 0u) << "memory left after Halt";
    EXPECT_NE(s.block->state, sim::MiniportBlock::State::Running);
    EXPECT_FALSE(s.wrapper().interruptRegistered(s.card().description().irq));

    out.packets = s.packets.size();
    out.completedByDriver = s.packets.size() - static_cast<std::size_t>(s.block->sendsAbortedByWrapper);
    out.indicated = s.rx.frames.size();
    out.intact = s.IntactIndications();
    for (const auto& e : s.wrapper().errorLog()) out.logged.push_back(e.code);
    return out;
}

struct Tally {
    std::size_t runs = 0, initFailed = 0, resets = 0, resetFailed = 0, packets = 0, byDriver = 0, indicated = 0,
                altered = 0;
    std::map<NDIS_ERROR_CODE, std::size_t> logged;
};

std::size_t SeedCount() {
    if (const char* n = std::getenv("PCETHER_REMOVAL_SEEDS")) return static_cast<std::size_t>(std::strtoull(n, nullptr, 10));
#if defined(__SANITIZE_ADDRESS__)
    return 12;  // two per activity: each run costs a second here
#else
    return 300;
#endif
}

TEST(SurpriseRemoval, EveryRunEndsWithEveryPacketCompletedOnceAndNothingLeft) {
    const std::size_t seeds = SeedCount();
    std::map<Moment, Tally> tally;
    for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
        const Moment moment = kMoments[seed % std::size(kMoments)];
        SCOPED_TRACE(fmt::format("seed {}, card pulled during {}", seed, toString(moment)));
        std::vector<sim::Nanoseconds> times;
        Scenario(seed, std::nullopt, moment, &times);
        ASSERT_FALSE(times.empty()) << "the scenario never reached the activity";
        std::mt19937_64 pick(seed * 0x9E3779B97F4A7C15ull);
        const sim::Nanoseconds at = times[pick() % times.size()];
        Outcome o = Scenario(seed, at, std::nullopt, nullptr);
        if (::testing::Test::HasFailure()) {
            std::cout << "failing run: seed " << seed << ", card pulled at " << at << " ns during "
                      << toString(moment) << "\n";
            return;
        }
        Tally& t = tally[moment];
        ++t.runs;
        t.initFailed += !o.initialized;
        t.resets += o.resetCalled;
        t.resetFailed += o.resetCalled && o.resetStatus != NDIS_STATUS_SUCCESS;
        t.packets += o.packets;
        t.byDriver += o.completedByDriver;
        t.indicated += o.indicated;
        t.altered += o.indicated - o.intact;
        for (NDIS_ERROR_CODE c : o.logged) ++t.logged[c];
    }
    std::cout << fmt::format("{:<24} {:>5} {:>9} {:>7} {:>9} {:>8} {:>10} {:>9} {:>7}  error log\n", "card pulled during",
                             "runs", "init fail", "resets", "reset fail", "packets", "by driver", "indicated",
                             "altered");
    for (Moment m : kMoments) {
        const Tally& t = tally[m];
        std::string log;
        for (const auto& [code, n] : t.logged) log += fmt::format("0x{:08X}x{} ", code, n);
        std::cout << fmt::format("{:<24} {:>5} {:>9} {:>7} {:>9} {:>8} {:>10} {:>9} {:>7}  {}\n", toString(m), t.runs,
                                 t.initFailed, t.resets, t.resetFailed, t.packets, t.byDriver, t.indicated, t.altered,
                                 log.empty() ? "-" : log);
    }
}

}  // namespace
}  // namespace pcether::test::reliability
