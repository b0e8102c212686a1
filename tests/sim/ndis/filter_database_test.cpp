// The wrapper's filter database above the driver: which bindings a frame is
// indicated to, TransferData only from inside an indication, and the
// receive-complete indication.
#include <gmock/gmock.h>

#include <functional>
#include <span>

#include "nic/card_memory.h"
#include "sim/ndis/packets.h"
#include "tests/receive/receive_fixture.h"

namespace pcether::test::receive {
namespace {

using ::testing::HasSubstr;
using FilterDatabaseTest = ReceiveFixture;

constexpr ULONG DIRECTED = NDIS_PACKET_TYPE_DIRECTED, BROADCAST = NDIS_PACKET_TYPE_BROADCAST,
                MULTICAST = NDIS_PACKET_TYPE_MULTICAST, ALL_MULTICAST = NDIS_PACKET_TYPE_ALL_MULTICAST,
                PROMISCUOUS = NDIS_PACKET_TYPE_PROMISCUOUS;
const sim::MacAddress kGroupA{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
const sim::MacAddress kGroupB{0x01, 0x00, 0x5E, 0x00, 0x00, 0x02};  // on nobody's list
const sim::MacAddress kBroadcast{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
const sim::MacAddress kOwn{0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
const sim::MacAddress kOther{0x02, 0x00, 0x00, 0x00, 0x00, 0x77};

// Builds a 60-byte frame that is zero past its destination and hands it straight to the filter,
// without the card or the driver's receive code. The 14 header bytes leave 60 - 14 = 46 bytes of
// data, all of them passed as lookahead, so the lookahead and packet sizes agree.
void Indicate(sim::MiniportBlock& block, const sim::MacAddress& destination, Adapter* context) {
    UCHAR frame[60] = {};
    std::copy(destination.begin(), destination.end(), frame);
    EthFilterDprIndicateReceive(NdisMiniportEthDB(&block.head), context, reinterpret_cast<PCHAR>(frame), frame, 14,
                                frame + 14, 46, 46);
}

// Each row rewrites the filter and list of the fixture's one binding, indicates a single frame and
// checks two views of the result: what the protocol recorded and how many bindings the wrapper
// says it served.
TEST_F(FilterDatabaseTest, EachBindingGetsWhatItsOwnFilterAndListAskFor) {
    struct Case {
        const char* what;
        ULONG filter;
        std::vector<sim::MacAddress> list;
        sim::MacAddress destination;
        bool indicated;
    };
    // Broadcast is a class of its own here. Although its address has the group bit set, a binding
    // with only ALL_MULTICAST must not get it. The list likewise counts only together with
    // MULTICAST: a listed group is refused when the filter holds just DIRECTED and BROADCAST.
    const Case cases[] = {
        {"directed to the station", DIRECTED, {}, kOwn, true},
        {"directed to another station", DIRECTED, {}, kOther, false},
        {"another station, promiscuous", PROMISCUOUS, {}, kOther, true},
        {"directed, binding wants broadcasts only", BROADCAST, {}, kOwn, false},
        {"broadcast", BROADCAST, {}, kBroadcast, true},
        {"broadcast, binding wants directed only", DIRECTED, {}, kBroadcast, false},
        {"broadcast, all multicast", ALL_MULTICAST, {}, kBroadcast, false},
        {"multicast on the list", MULTICAST, {kGroupA}, kGroupA, true},
        {"multicast off the list (the card's hash let it in)", MULTICAST, {kGroupA}, kGroupB, false},
        {"multicast on the list without MULTICAST", DIRECTED | BROADCAST, {kGroupA}, kGroupA, false},
        {"any multicast with ALL_MULTICAST", ALL_MULTICAST, {}, kGroupB, true},
        {"multicast, promiscuous", PROMISCUOUS, {}, kGroupB, true},
        {"no filter", 0, {}, kOwn, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        binding.packetFilter = c.filter;
        binding.multicastList = c.list;
        protocol.frames.clear();
        Indicate(block, c.destination, &a);
        EXPECT_EQ(protocol.frames.size(), c.indicated ? 1u : 0u);
        // An indication that no binding takes must still be recorded, with a count of 0. Otherwise
        // back() would be the entry of an earlier row, and the second row would read the first
        // row's 1.
        EXPECT_EQ(block.indications.back().bindingsIndicated, c.indicated ? 1 : 0);
    }
}

// An indication that breaks a rule is a finding; one whose buffers are
// missing, or made from inside another, goes no further. A lookahead longer
// than the frame is reported and still indicated.
TEST_F(FilterDatabaseTest, AnIndicationBreakingARuleIsAFinding) {
    // A protocol that indicates again from inside the indication it is given.
    struct Reentering : sim::Protocol {
        sim::MiniportBlock* block = nullptr;
        int received = 0;
        void receive(sim::ProtocolBinding&, NDIS_HANDLE context, std::span<const std::uint8_t>,
                     std::span<const std::uint8_t>, UINT) override {
            // Only the first receive indicates again, so the recursion ends even if the wrapper
            // were to let the nested indication through. The context is cast back to the Adapter
            // that the outer Indicate passed in.
            if (received++ == 0) Indicate(*block, kOwn, static_cast<Adapter*>(context));
        }
    };
    Reentering again;
    UCHAR frame[60] = {};
    std::copy(kOwn.begin(), kOwn.end(), frame);
    PETH_FILTER filter = NdisMiniportEthDB(&block.head);
    struct Case {
        const char* what;
        // The call is stored and made later, so that the loop can take the fault count just before
        // it and see exactly what it added.
        std::function<void()> indicate;
        std::size_t framesIndicated;
        std::string fault;
    } cases[] = {
        {"a header length without a header",
         [&] { EthFilterDprIndicateReceive(filter, &a, nullptr, nullptr, 14, frame + 14, 46, 46); }, 0,
         "receive indicated with a length but no buffer"},
        {"a lookahead length without a lookahead",
         [&] { EthFilterDprIndicateReceive(filter, &a, reinterpret_cast<PCHAR>(frame), frame, 14, nullptr, 46, 46); },
         0, "receive indicated with a length but no buffer"},
        {"more lookahead than frame",
         [&] {
             EthFilterDprIndicateReceive(filter, &a, reinterpret_cast<PCHAR>(frame), frame, 14, frame + 14, 46, 40);
         },
         1, "receive indicated with 46 lookahead bytes of a 40-byte frame"},
        {"from inside another indication",  // last: the binding stays
         [&] {
             again.block = &block;
             tb.wrapper().bindProtocol(block, again, "again").packetFilter = DIRECTED;
             // The count of 1 is the fixture protocol's: the outer frame reaches it, and the
             // nested one, refused by the wrapper, must not add a second.
             Indicate(block, kOwn, &a);
         },
         1, "receive indicated from inside a receive indication"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        protocol.frames.clear();
        const std::size_t before = tb.wrapper().verifierFaults().size();
        c.indicate();
        EXPECT_EQ(protocol.frames.size(), c.framesIndicated);
        // Exactly one new fault is required, and the assertion stops the test before back() could
        // be called on an empty list.
        ASSERT_EQ(tb.wrapper().verifierFaults().size(), before + 1);
        EXPECT_THAT(tb.wrapper().verifierFaults().back(), HasSubstr(c.fault));
    }
}

// Three frames are shared out by filter. The station's own goes to the fixture's binding, group A
// to the multicast binding, and group B to neither, since it is on no list. The single
// receive-complete then reaches both open bindings whether or not the last frame was theirs.
TEST_F(FilterDatabaseTest, BindingsAreServedApartAndCompletionGoesToEveryOpenOne) {
    sim::RecordingProtocol multicastOnly, closed;
    sim::ProtocolBinding& second = tb.wrapper().bindProtocol(block, multicastOnly, "multicast");
    second.packetFilter = MULTICAST;
    second.multicastList = {kGroupA};
    sim::ProtocolBinding& third = tb.wrapper().bindProtocol(block, closed, "closed");
    third.packetFilter = PROMISCUOUS;
    // The binding is promiscuous when it closes and would have taken all three frames, so its
    // empty record can only come from the unbinding, not from its filter.
    tb.wrapper().unbindProtocol(third);
    binding.packetFilter = DIRECTED;

    Indicate(block, kOwn, &a);
    Indicate(block, kGroupA, &a);
    Indicate(block, kGroupB, &a);
    EthFilterDprIndicateReceiveComplete(NdisMiniportEthDB(&block.head));

    ASSERT_EQ(protocol.frames.size(), 1u);
    EXPECT_EQ(protocol.frames[0].header[0], kOwn[0]);
    ASSERT_EQ(multicastOnly.frames.size(), 1u);
    // The last destination byte tells the groups apart: 0x01 for group A, 0x02 for group B.
    EXPECT_EQ(multicastOnly.frames[0].header[5], kGroupA[5]);
    EXPECT_TRUE(closed.frames.empty());
    EXPECT_EQ(protocol.receiveCompletes, 1);
    EXPECT_EQ(multicastOnly.receiveCompletes, 1);
    EXPECT_EQ(closed.receiveCompletes, 0);
    // The block counts the driver's call once, however many bindings it was passed on to.
    EXPECT_EQ(block.receiveCompletes, 1);
}

TEST_F(FilterDatabaseTest, TransferDataOnlyFromInsideTheBindingsOwnIndication) {
    // Keeps the fixture's protocol from making transfers of its own, which would upset the
    // transfer counts compared in each row.
    protocol.setTransfer(sim::RecordingProtocol::Transfer::None);
    sim::RecordingProtocol other;
    sim::ProtocolBinding& otherBinding = tb.wrapper().bindProtocol(block, other, "other");
    // The same directed frame is now indicated to this binding too. That lets a row call
    // transferData for `binding` while the wrapper is inside the other binding's indication.
    otherBinding.packetFilter = DIRECTED;
    sim::NdisPacket packet({{Bytes(100, 0), std::nullopt}});
    struct Case {
        const char* what;
        bool inside;
        bool ownBinding;
        bool ownContext;
        const char* fault;
    };
    const Case cases[] = {
        {"inside its indication", true, true, true, nullptr},
        {"outside any indication", false, true, true, "outside a receive indication"},
        {"inside another binding's indication", true, false, true, "outside a receive indication"},
        {"with another receive context", true, true, false, "receive context it was not given"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t faultsBefore = tb.wrapper().verifierFaults().size();
        const std::size_t transfersBefore = block.transfers.size();
        // Neither outcome leaves these starting values: success gives 10 bytes and a refusal gives
        // 0. A call that failed to write its results would therefore show.
        NDIS_STATUS status = NDIS_STATUS_PENDING;
        UINT transferred = 77;
        auto ask = [&] {
            int otherContext = 0;
            // The address of a local can't equal that of the adapter, so the wrapper sees a
            // receive context it did not hand out.
            NDIS_HANDLE context = c.ownContext ? static_cast<NDIS_HANDLE>(&a) : &otherContext;
            status = tb.wrapper().transferData(binding, context, 0, 10, packet.ndis(), &transferred);
        };
        // The callback set by an earlier row refers to that row's `ask` and its locals, which are
        // gone by now. Both must be cleared before another frame arrives.
        protocol.onFrame = nullptr;
        other.onFrame = nullptr;
        if (c.inside) {
            (c.ownBinding ? protocol : other).onFrame = [&](sim::ProtocolBinding&, const auto&) { ask(); };
            // Unlike Indicate, this goes through the driver's own receive functions with a frame
            // that arrived on the card, so a permitted transfer has real data behind it. The
            // header is read before the lookahead is fetched, and the frame is indicated last,
            // which runs the callback.
            RingAt(0x50);
            Arrive(MakeFrame(60, 1));
            ASSERT_TRUE(ReadReceiveHeader(&a));
            CardReadMemory(&a, a.Lookahead, a.RxDataAddress, 74);
            ASSERT_EQ(IndicateFrame(&a), 0u);
        } else {
            ask();
        }
        const auto& faults = tb.wrapper().verifierFaults();
        if (c.fault) {
            EXPECT_EQ(status, NDIS_STATUS_FAILURE);
            EXPECT_EQ(transferred, 0u);
            ASSERT_EQ(faults.size(), faultsBefore + 1);
            EXPECT_THAT(faults.back(), HasSubstr(c.fault));
            EXPECT_EQ(block.transfers.size(), transfersBefore);  // the driver was not called
        } else {
            EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
            EXPECT_EQ(transferred, 10u);
            EXPECT_EQ(faults.size(), faultsBefore);
            EXPECT_EQ(block.transfers.size(), transfersBefore + 1);
        }
    }
}

// The wrapper holds the driver's answer against the indicated frame.
TEST_F(FilterDatabaseTest, ADriverThatReportsMoreThanTheFrameHoldsIsCaught) {
    protocol.setTransfer(sim::RecordingProtocol::Transfer::None);
    // The packet has room for 4000 bytes, more than the driver's false frame length, so the
    // packet's size is not what limits the transfer.
    sim::NdisPacket packet({{Bytes(4000, 0), std::nullopt}});
    UINT transferred = 0;
    protocol.onFrame = [&](sim::ProtocolBinding& b, const auto&) {
        // The length changes inside the indication, after the wrapper has been told of a 46-byte
        // frame. The driver then copies by its own figure, 3000 - 14 = 2986 bytes, and the wrapper
        // must notice that this is more than the 46 it was shown.
        a.RxFrameLength = 3000;  // the driver's idea of the frame goes wrong
        tb.wrapper().transferData(b, &a, 0, 4000, packet.ndis(), &transferred);
    };
    RingAt(0x50);
    Arrive(MakeFrame(60, 1));
    ASSERT_TRUE(ReadReceiveHeader(&a));
    CardReadMemory(&a, a.Lookahead, a.RxDataAddress, 74);
    ASSERT_EQ(IndicateFrame(&a), 0u);
    EXPECT_EQ(transferred, 3000u - 14);
    ASSERT_EQ(tb.wrapper().verifierFaults().size(), 1u);
    EXPECT_THAT(tb.wrapper().verifierFaults()[0], HasSubstr("(46-byte frame) reported 2986"));
}

}  // namespace
}  // namespace pcether::test::receive
