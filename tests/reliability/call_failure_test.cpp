// Every NDIS call that can fail, failed in turn: during Initialize each call
// of each operation, one run per call; during traffic and during Reset every
// operation armed to fail, and the indications refused by every protocol.
// Each run must end cleanly: the status NDIS expects, the log entry the
// failure calls for and no other, nothing left allocated or registered.
// The Initialize tables run with the NT image as well as the host build.
#include <iostream>
#include <memory>

#include <fmt/format.h>

#include "tests/receive/traffic.h"
#include "tests/reliability/station.h"

namespace pcether::test::reliability {
namespace {

using sim::WrapperOperation;

constexpr WrapperOperation kOperations[] = {
    WrapperOperation::AllocateMemory,     WrapperOperation::OpenConfiguration,   WrapperOperation::ReadConfiguration,
    WrapperOperation::ReadNetworkAddress, WrapperOperation::ReadMcaPosInformation, WrapperOperation::RegisterIoPortRange,
    WrapperOperation::RegisterInterrupt,  WrapperOperation::IndicateReceive};

// Nothing of the adapter is left with the wrapper.
void ExpectNothingLeft(Station& s) {
    EXPECT_EQ(s.wrapper().bytesAllocated(), 0u);
    EXPECT_FALSE(s.wrapper().portRegistered(s.card().description().ioBase));
    EXPECT_FALSE(s.wrapper().interruptRegistered(s.card().description().irq));
    EXPECT_EQ(s.wrapper().openConfigurations(), 0u);
    EXPECT_EQ(s.wrapper().checkSendsCompleted(), 0);
    EXPECT_TRUE(s.wrapper().verifierFaults().empty()) << ::testing::PrintToString(s.wrapper().verifierFaults());
    EXPECT_TRUE(s.wrapper().memoryFaults().empty()) << ::testing::PrintToString(s.wrapper().memoryFaults());
    EXPECT_EQ(s.GuestFault(), "");
}

std::vector<NDIS_ERROR_CODE> Logged(Station& s) {
    std::vector<NDIS_ERROR_CODE> codes;
    for (const auto& e : s.wrapper().errorLog()) codes.push_back(e.code);
    return codes;
}

struct FailedCall {
    WrapperOperation op;
    int call;
    NDIS_STATUS status;
    std::vector<NDIS_ERROR_CODE> logged;
    std::vector<ULONG> values = {};  // of the one entry logged, when checked
    int reads = -1;                  // configuration reads made, when checked
};

// Fails each call of the table in turn on a fresh station made by `make`;
// first checks that the table holds every call a sound Initialize makes.
template <typename MakeStation>
void FailEachInTurn(const std::vector<FailedCall>& cases, MakeStation make) {
    {
        auto s = make();
        ASSERT_EQ(s->Initialize(), NDIS_STATUS_SUCCESS);
        for (WrapperOperation op : kOperations) {
            const auto rows = std::count_if(cases.begin(), cases.end(), [&](const FailedCall& c) { return c.op == op; });
            EXPECT_EQ(s->wrapper().calls(op), rows) << sim::toString(op) << ": a call no row fails";
        }
        s->Halt();
        ExpectNothingLeft(*s);
    }
    for (const FailedCall& c : cases) {
        SCOPED_TRACE(fmt::format("{} call {} failed", sim::toString(c.op), c.call));
        auto s = make();
        s->wrapper().failCall(c.op, c.call);
        EXPECT_EQ(s->Initialize(), c.status);
        EXPECT_EQ(Logged(*s), c.logged);
        if (!c.values.empty() && !s->wrapper().errorLog().empty()) {
            EXPECT_EQ(s->wrapper().errorLog().front().values, c.values);
        }
        if (c.reads >= 0) {
            EXPECT_EQ(s->wrapper().calls(WrapperOperation::ReadConfiguration), c.reads) << "reading went on";
        }
        if (s->running()) {
            // A card that came up on defaults carries a frame.
            s->Send(100);
            s->wrapper().run(sim::milliseconds(2));
            EXPECT_EQ(s->heardByPeer.size(), 1u);
        }
        s->Halt();
        ExpectNothingLeft(*s);
    }
}

// Each Initialize table, with either build of the driver.
class CallFailureInitialize : public ::testing::TestWithParam<Build> {
protected:
    void SetUp() override {
        if (GetParam() == Build::Image && NtImage().empty()) GTEST_SKIP() << "build the nt preset";
    }
};

TEST_P(CallFailureInitialize, EveryCallFailedInTurnEndsCleanly) {
    // The card sits at 0x300, IRQ 10: without the IoBaseAddress read the
    // default 0xC0 finds no card; without the others the defaults serve.
    FailEachInTurn(
        {
            {WrapperOperation::AllocateMemory, 1, NDIS_STATUS_RESOURCES, {}},
            {WrapperOperation::OpenConfiguration, 1, NDIS_STATUS_FAILURE, {}},
            {WrapperOperation::ReadNetworkAddress, 1, NDIS_STATUS_SUCCESS, {}},
            {WrapperOperation::ReadConfiguration, 1, NDIS_STATUS_SUCCESS, {}},  // BusType
            {WrapperOperation::ReadConfiguration, 2, NDIS_STATUS_FAILURE, {NDIS_ERROR_CODE_ADAPTER_NOT_FOUND}},
            {WrapperOperation::ReadConfiguration, 3, NDIS_STATUS_SUCCESS, {}},  // InterruptNumber
            {WrapperOperation::ReadConfiguration, 4, NDIS_STATUS_SUCCESS, {}},  // MaximumMulticastList
            {WrapperOperation::RegisterIoPortRange, 1, NDIS_STATUS_FAILURE, {}},
            {WrapperOperation::RegisterInterrupt, 1, NDIS_STATUS_FAILURE, {NDIS_ERROR_CODE_INTERRUPT_CONNECT}},
        },
        [this] { return std::make_unique<Station>(1, sim::CardDescription{}, std::nullopt, GetParam()); });
}

// A Micro Channel adapter takes its I/O base and IRQ from the slot's POS
// data (0x6C: 0x3800, IRQ 9) and reads neither setting from the registry.
TEST_P(CallFailureInitialize, EveryCallOfAMicroChannelOneFailedInTurnEndsCleanly) {
    sim::CardDescription d;
    d.ioBase = 0x3800;
    d.irq = 9;
    sim::McaSlot slot;
    slot.slot = 1;
    slot.pos.AdapterId = 0x56EA;
    slot.pos.PosData1 = 0x6C;
    FailEachInTurn(
        {
            {WrapperOperation::AllocateMemory, 1, NDIS_STATUS_RESOURCES, {}},
            {WrapperOperation::OpenConfiguration, 1, NDIS_STATUS_FAILURE, {}},
            {WrapperOperation::ReadNetworkAddress, 1, NDIS_STATUS_SUCCESS, {}},
            // Without BusType the registry's own settings, which name the same card, serve.
            {WrapperOperation::ReadConfiguration, 1, NDIS_STATUS_SUCCESS, {}},
            {WrapperOperation::ReadMcaPosInformation, 1, NDIS_STATUS_FAILURE,
             {NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION}, {0xC0001391}, 1},
            {WrapperOperation::ReadConfiguration, 2, NDIS_STATUS_SUCCESS, {}},  // MaximumMulticastList
            {WrapperOperation::RegisterIoPortRange, 1, NDIS_STATUS_FAILURE, {}},
            {WrapperOperation::RegisterInterrupt, 1, NDIS_STATUS_FAILURE, {NDIS_ERROR_CODE_INTERRUPT_CONNECT}},
        },
        [&] { return std::make_unique<Station>(1, d, slot, GetParam()); });
}

INSTANTIATE_TEST_SUITE_P(EitherBuild, CallFailureInitialize, ::testing::Values(Build::Host, Build::Image), BuildName);

// Traffic both ways and a reset with every operation armed to fail on its
// next call: the driver calls none of them then, so none can fail it.
// Indications are what NDIS can fail there: a protocol may refuse any frame.
TEST(CallFailure, TrafficAndResetCallNothingThatCanFailAndRefusedFramesCostNothing) {
    receive::Traffic t({}, 3);
    ASSERT_TRUE(t.f.up());
    sim::Wrapper& w = t.f.wrapper();
    std::map<WrapperOperation, int> before;
    for (WrapperOperation op : kOperations) {
        before[op] = w.calls(op);
        if (op != WrapperOperation::IndicateReceive) w.failCall(op, 1);
    }
    // Every third indication refused by every protocol.
    for (int n = 1; n <= 300; n += 3) w.failCall(WrapperOperation::IndicateReceive, n);
    std::deque<sim::NdisPacket> packets;
    for (int round = 0; round < 6; ++round) {
        t.Flood(20, 100 + 200 * static_cast<std::size_t>(round));
        for (int i = 0; i < 8; ++i) {
            std::vector<std::uint8_t> f = TestFrame(60 + 150 * static_cast<std::size_t>(i), static_cast<std::uint8_t>(i));
            packets.push_back(sim::NdisPacket::split(f, {14}));
            t.f.send(packets.back());
        }
        if (round == 3) {
            EXPECT_EQ(t.f.reset(), NDIS_STATUS_SUCCESS);
        }
        t.Run(sim::milliseconds(40));
    }
    ASSERT_TRUE(t.f.runUntilIdle());
    for (WrapperOperation op : kOperations) {
        if (op != WrapperOperation::IndicateReceive) {
            EXPECT_EQ(w.calls(op), before[op]) << sim::toString(op) << " called during traffic or reset";
        }
    }
    const sim::MiniportBlock& block = t.f.block();
    const std::size_t refused = static_cast<std::size_t>((block.indications.size() + 2) / 3);
    EXPECT_GT(block.indications.size(), 60u);
    EXPECT_EQ(t.rx.frames.size(), block.indications.size() - refused) << "a refused frame reached the protocol";
    EXPECT_EQ(t.adapter().FramesRcvOk, block.indications.size()) << "a refused frame is still received";
    EXPECT_EQ(t.adapter().NextRxPage, t.f.regs().curr) << "the ring drains past refused frames";
    for (const auto& fr : t.rx.frames) {
        auto it = t.sentBySerial.find(receive::SerialOf(fr.bytes));
        EXPECT_TRUE(fr.complete && it != t.sentBySerial.end() && it->second == fr.bytes) << "a frame altered";
    }
    EXPECT_TRUE(w.errorLog().empty());
    t.f.halt();
    EXPECT_EQ(w.bytesAllocated(), 0u);
    t.f.expectClean();
}

}  // namespace
}  // namespace pcether::test::reliability
