// The card pulled from its socket at a seeded moment inside one of the
// driver's activities: Initialize (each step of media selection among them),
// a receive pass, an overflow recovery, a copy into the transmit area, an OID
// set that writes RCR and MAR, the interrupt-level handler, Reset and Halt,
// or while the driver is idle. Each seed runs its scenario once with a sound
// card to find when the driver is inside the activity, then again with the
// card pulled at one of those port accesses chosen by the seed (idle: at a
// seeded point between the scenario's steps). Every run must end, complete
// every packet once, give all memory back, leave the verifier with nothing to
// say and the 8259 masks as they were (the card's line masked once its
// interrupt was given back); Reset must fail exactly when the card was gone
// before it began, and the error log hold only the entries a missing card
// calls for. A table per activity says what the driver then did. With the
// NT image every activity runs too, on fewer seeds (the emulated processor is
// slower).
#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "tests/reliability/station.h"

namespace pcether::test::reliability {
namespace {

enum class Moment {
    Initialize,
    MediaStatusReads,
    MediaEepromRewrite,
    MediaReload,
    MediaSelfTest,
    ReceivePass,
    OverflowRecovery,
    TransmitCopy,
    FilterSet,
    InterruptLevel,
    Idle,
    Reset,
    Halt
};
constexpr Moment kMoments[] = {Moment::Initialize,      Moment::MediaStatusReads, Moment::MediaEepromRewrite,
                               Moment::MediaReload,     Moment::MediaSelfTest,    Moment::ReceivePass,
                               Moment::OverflowRecovery, Moment::TransmitCopy,    Moment::FilterSet,
                               Moment::InterruptLevel,  Moment::Idle,             Moment::Reset,
                               Moment::Halt};
const char* toString(Moment m) {
    switch (m) {
    case Moment::Initialize: return "initialization";
    case Moment::MediaStatusReads: return "media: status reads";
    case Moment::MediaEepromRewrite: return "media: EEPROM rewrite";
    case Moment::MediaReload: return "media: reload";
    case Moment::MediaSelfTest: return "media: self-test";
    case Moment::ReceivePass: return "receive pass";
    case Moment::OverflowRecovery: return "overflow recovery";
    case Moment::TransmitCopy: return "copy into transmit area";
    case Moment::FilterSet: return "filter/multicast set";
    case Moment::InterruptLevel: return "interrupt level";
    case Moment::Idle: return "idle";
    case Moment::Reset: return "reset";
    case Moment::Halt: return "halt";
    }
    return "?";
}
bool IsMediaStep(Moment m) {
    return m == Moment::MediaStatusReads || m == Moment::MediaEepromRewrite || m == Moment::MediaReload ||
           m == Moment::MediaSelfTest;
}

constexpr std::uint16_t kTxAreaStart = 0x4000;
constexpr std::uint16_t kRingStart = 0x4C00;
// No handler may take longer than this, and no run longer than kRunBound.
constexpr sim::Nanoseconds kHandlerBound = sim::milliseconds(2000);
constexpr sim::Nanoseconds kRunBound = sim::milliseconds(5000);
// The 8259 masks before the driver loads: the card's line (IRQ 10, the
// slave's line 2) open, so that a self-test that does not put it back shows.
constexpr std::uint8_t kMasterMask = 0xFB, kSlaveMask = 0xFB, kCardLineOnSlave = 0x04;
constexpr std::uint16_t kChipStatus = 0x1D, kEepromPort = 0x1E;
// The points between the scenario's steps where an idle driver may lose its card.
constexpr int kIdlePoints = 7;

// Whether the driver is inside the activity at this port access.
bool Inside(Moment m, sim::Machine& machine, sim::Card& card, sim::MiniportBlock& block, bool recovering,
            std::string_view handler, std::uint16_t port) {
    const std::uint16_t remote = card.controller().registers().crda;
    const bool deferred = handler == "HandleInterrupt" || handler == "TransferData" || handler == "Send";
    const unsigned offset = unsigned{port} - card.description().ioBase;
    const bool initialize = handler == "Initialize";
    const auto& media = card.chip().mediaLog();
    const bool rewritten = std::any_of(media.begin(), media.end(), [](const sim::MediaLogEntry& e) {
        return e.kind == sim::MediaLogEntry::Kind::ConfigWordChanged;
    });
    switch (m) {
    case Moment::Initialize: return initialize;
    case Moment::MediaStatusReads: return initialize && offset == kChipStatus;
    case Moment::MediaEepromRewrite: return initialize && offset == kEepromPort && !rewritten;
    case Moment::MediaReload: return initialize && offset == kEepromPort && rewritten;
    // The self-test runs with the card's line masked at the 8259, before
    // Initialize registers the interrupt.
    case Moment::MediaSelfTest:
        return initialize && offset < 0x20 && offset != kChipStatus && offset != kEepromPort &&
               machine.pic().masked(card.description().irq) && !block.interrupt;
    case Moment::FilterSet: return handler == "SetInformation";
    // The interrupt is registered without RequestIsr, so NDIS masks the card
    // through CardDisableInterrupt; CardIsr would do the same.
    case Moment::InterruptLevel: return handler == "ISR" || handler == "DisableInterrupt";
    case Moment::Idle: return false;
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
    sim::Nanoseconds resetBegan = 0, resetEnded = 0;
    std::size_t packets = 0;
    std::size_t completedByDriver = 0;  // the rest the wrapper completed after Reset or Halt
    std::size_t indicated = 0;
    std::size_t intact = 0;
    std::vector<NDIS_ERROR_CODE> logged;
};

// A multicast list that changes every call, so each set reaches the driver.
void SetFilterAndMulticast(Station& s, int round) {
    if (!s.running() || !s.binding) return;
    ULONG filter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST | NDIS_PACKET_TYPE_MULTICAST;
    ULONG done = 0, needed = 0;
    s.wrapper().setInformation(*s.binding, OID_GEN_CURRENT_PACKET_FILTER, &filter, sizeof filter, &done, &needed);
    std::uint8_t list[12] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01, 0x01, 0x00, 0x5E, 0x00, 0x01,
                             static_cast<std::uint8_t>(round)};
    s.wrapper().setInformation(*s.binding, OID_802_3_MULTICAST_LIST, list, sizeof list, &done, &needed);
}

// Mostly short frames, now and then a long one: many port accesses cost
// run time, and a few full-size frames are enough to fill the transmit area.
std::size_t Length(Station& s) { return s.Below(8) == 0 ? 1000 + s.Below(515) : 60 + s.Below(200); }

// The scenario: Initialize; traffic both ways with replies sent from inside
// indications; a flood while the host is late, so the ring overflows; a
// reset with frames in the transmit area and the queue; more traffic; Halt.
// With `removeAt` set, the card is pulled then, and with `idlePoint` set at
// that point between the scenario's steps; with `watch` set, `times` gets the
// time of every port access inside that activity. Media steps run on a card
// whose connector A has no link, so that selection moves it to B.
Outcome Scenario(Build build, std::uint64_t seed, Moment moment, std::optional<sim::Nanoseconds> removeAt,
                 std::optional<int> idlePoint, std::optional<Moment> watch, std::vector<sim::Nanoseconds>* times) {
    sim::CardDescription d;
    if (IsMediaStep(moment)) d.connectorA = sim::MediumState::Faulty;
    Station s(seed, d, std::nullopt, build);
    s.machine().pic().writeByte(0x21, kMasterMask);
    s.machine().pic().writeByte(0xA1, kSlaveMask);
    s.wrapper().setHandlerTimeLimit(kHandlerBound);
    if (watch) {
        s.wrapper().onHandlerPortAccess = [&](sim::MiniportBlock& b, const char* handler, std::uint16_t port) {
            const bool recovering =
                b.context && s.Field(sim::guest::AdapterField::OverflowRecovery, &Adapter::OverflowRecovery);
            if (Inside(*watch, s.machine(), s.card(), b, recovering, handler, port))
                times->push_back(s.machine().now());
        };
    }
    std::optional<sim::Nanoseconds> removedAt = removeAt;
    if (removeAt) s.card().scheduleRemoval(*removeAt);
    // An idle driver: no handler runs while the card goes.
    int point = 0;
    auto idle = [&] {
        if (idlePoint != point++) return;
        EXPECT_EQ(s.block->activeHandlers, 0);
        s.card().faults().setRemoved(true);
        s.card().controller().updateInterruptLine();
        removedAt = s.machine().now();
    };
    Outcome out;
    out.initialized = s.Initialize() == NDIS_STATUS_SUCCESS;
    // Looking for Initialize needs nothing after it.
    if (out.initialized && !(watch && (*watch == Moment::Initialize || IsMediaStep(*watch)))) {
        s.rx.onFrame = [&](sim::ProtocolBinding&, const sim::RecordingProtocol::Frame& f) {
            if (f.bytes.size() > 20 && f.bytes[14] % 4 == 0) s.Send(60 + f.bytes.size() % 300);
        };
        idle();
        for (int round = 0; round < 3; ++round) {
            for (std::size_t i = 0, n = 2 + s.Below(4); i < n; ++i) s.Send(Length(s));
            for (std::size_t i = 0, n = 3 + s.Below(6); i < n; ++i)
                s.peer.sendAt(s.machine().now() + sim::microseconds(s.Below(2000)), s.PeerFrame(Length(s)));
            s.wrapper().run(sim::microseconds(500 + s.Below(1000)));
            SetFilterAndMulticast(s, round);
            s.wrapper().run(sim::milliseconds(2));
            idle();
        }
        // Late host: the flood overruns the ring.
        s.Mask();
        s.Flood(40 + s.Below(20), 300 + s.Below(300));
        s.machine().advance(sim::milliseconds(20 + s.Below(10)));
        s.Send(Length(s));
        s.Unmask();
        s.wrapper().run(sim::milliseconds(40));
        idle();
        // A reset with the transmit area full and packets queued behind it.
        for (std::size_t i = 0, n = 4 + s.Below(10); i < n; ++i) s.Send(Length(s));
        if (s.running()) {
            out.resetCalled = true;
            out.resetBegan = s.machine().now();
            out.resetStatus = s.wrapper().resetAdapter(*s.block);
            out.resetEnded = s.machine().now();
        }
        idle();
        for (std::size_t i = 0, n = 2 + s.Below(4); i < n; ++i) s.Send(Length(s));
        s.Flood(3 + s.Below(6), Length(s));
        s.wrapper().run(sim::milliseconds(10));
        idle();
    }
    const bool interruptWasRegistered = s.wrapper().calls(sim::WrapperOperation::RegisterInterrupt) > 0;
    s.Halt();
    s.wrapper().run(sim::milliseconds(1));

    // What must hold, whatever the moment.
    EXPECT_LT(s.machine().now(), kRunBound) << "the run did not end in bounded time";
    EXPECT_EQ(s.wrapper().checkSendsCompleted(), 0);
    for (const auto& [packet, n] : s.CompletionsPerPacket()) EXPECT_EQ(n, 1) << "a packet completed " << n << " times";
    EXPECT_TRUE(s.wrapper().verifierFaults().empty()) << ::testing::PrintToString(s.wrapper().verifierFaults());
    EXPECT_TRUE(s.wrapper().memoryFaults().empty()) << ::testing::PrintToString(s.wrapper().memoryFaults());
    EXPECT_EQ(s.wrapper().bytesAllocated(), 0u) << "memory left after Halt";
    EXPECT_EQ(s.GuestFault(), "");
    EXPECT_NE(s.block->state, sim::MiniportBlock::State::Running);
    EXPECT_FALSE(s.wrapper().interruptRegistered(s.card().description().irq));
    EXPECT_EQ(s.machine().pic().masterMask(), kMasterMask) << "the master 8259's mask changed";
    EXPECT_EQ(s.machine().pic().slaveMask(), kSlaveMask | (interruptWasRegistered ? kCardLineOnSlave : 0))
        << "the slave 8259's mask is not as before, with the card's line masked once its interrupt was given back";

    // Reset fails exactly when the card was gone before it began, and says
    // so in the log; a failed Initialize logs that it found no adapter.
    const bool goneBeforeReset = removedAt && *removedAt < out.resetBegan;
    const bool goneAfterReset = !removedAt || *removedAt > out.resetEnded;
    if (out.resetCalled && goneBeforeReset) {
        EXPECT_EQ(out.resetStatus, NDIS_STATUS_FAILURE) << "Reset of a card that is gone";
    }
    if (out.resetCalled && goneAfterReset) {
        EXPECT_EQ(out.resetStatus, NDIS_STATUS_SUCCESS) << "Reset of a card still there";
    }
    std::size_t restartFailures = 0, notFound = 0;
    for (const auto& e : s.wrapper().errorLog()) {
        if (e.code == NDIS_ERROR_CODE_HARDWARE_FAILURE && e.values == std::vector<ULONG>{0, 1}) {
            ++restartFailures;
        } else if (e.code == NDIS_ERROR_CODE_ADAPTER_NOT_FOUND && e.values.empty()) {
            ++notFound;
        } else if (e.code == NDIS_ERROR_CODE_HARDWARE_FAILURE && e.values.size() == 2 && e.values[0] == 1) {
            // A priming read that timed out while a packet was copied.
        } else {
            ADD_FAILURE() << "an error-log entry a missing card does not call for: 0x" << std::hex << e.code;
        }
    }
    EXPECT_EQ(restartFailures, out.resetCalled && out.resetStatus != NDIS_STATUS_SUCCESS ? 1u : 0u)
        << "a failed Reset logs its restart once";
    EXPECT_EQ(notFound, out.initialized ? 0u : 1u) << "a failed Initialize logs ADAPTER_NOT_FOUND once";
    if (!removedAt) {
        EXPECT_TRUE(s.wrapper().errorLog().empty()) << "a sound card logged something";
    }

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

std::size_t SeedCount(Build build) {
    if (build == Build::Image) return 2 * std::size(kMoments);
    if (const char* n = std::getenv("PCETHER_REMOVAL_SEEDS")) return static_cast<std::size_t>(std::strtoull(n, nullptr, 10));
#if defined(__SANITIZE_ADDRESS__)
    return 2 * std::size(kMoments);  // two per activity: each run costs a second here
#else
    return 300;
#endif
}

class SurpriseRemoval : public ::testing::TestWithParam<Build> {};

TEST_P(SurpriseRemoval, EveryRunEndsWithEveryPacketCompletedOnceAndNothingLeft) {
    const Build build = GetParam();
    if (build == Build::Image && NtImage().empty()) GTEST_SKIP() << "build the nt preset";
    const std::size_t seeds = SeedCount(build);
    std::map<Moment, Tally> tally;
    for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
        const Moment moment = kMoments[seed % std::size(kMoments)];
        SCOPED_TRACE(fmt::format("seed {}, card pulled during {}", seed, toString(moment)));
        std::mt19937_64 pick(seed * 0x9E3779B97F4A7C15ull);
        std::optional<sim::Nanoseconds> at;
        std::optional<int> idlePoint;
        if (moment == Moment::Idle) {
            idlePoint = static_cast<int>(pick() % kIdlePoints);
        } else {
            std::vector<sim::Nanoseconds> times;
            Scenario(build, seed, moment, std::nullopt, std::nullopt, moment, &times);
            ASSERT_FALSE(times.empty()) << "the scenario never reached the activity";
            at = times[pick() % times.size()];
        }
        Outcome o = Scenario(build, seed, moment, at, idlePoint, std::nullopt, nullptr);
        if (::testing::Test::HasFailure()) {
            std::cout << "failing run: seed " << seed << ", card pulled at " << (at ? *at : 0) << " ns (idle point "
                      << (idlePoint ? *idlePoint : -1) << ") during " << toString(moment) << "\n";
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

INSTANTIATE_TEST_SUITE_P(EitherBuild, SurpriseRemoval, ::testing::Values(Build::Host, Build::Image), BuildName);

}  // namespace
}  // namespace pcether::test::reliability
