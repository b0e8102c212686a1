/*
 * Checks the packets that tests hand to the driver, reading them as a driver would through the
 * buffer chain and the NDIS query calls. Walk copies the chain out, so split, refill and moved
 * packets can be compared by content. Other tests cover the cached counts, which are stale until
 * NdisQueryPacket computes them, and the refusal of bad cuts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "sim/ndis/packets.h"

namespace pcether::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Neighbouring bytes differ, so a misplaced cut or a swapped buffer shows. Values wrap after 255,
// which the 1514-byte step reaches.
Bytes Numbered(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i + 1);
    return b;
}

// The chain as the driver walks it: through the links, with NdisQueryBuffer.
std::vector<Bytes> Walk(PNDIS_PACKET packet) {
    std::vector<Bytes> out;
    // An empty buffer adds an empty entry instead of being skipped, so the result also shows how
    // many buffers the chain has.
    for (PNDIS_BUFFER b = packet->Private.Head; b != nullptr; NdisGetNextBuffer(b, &b)) {
        PVOID address = nullptr;
        UINT length = 0;
        NdisQueryBuffer(b, &address, &length);
        auto* bytes = static_cast<std::uint8_t*>(address);
        out.emplace_back(bytes, bytes + length);
    }
    return out;
}

TEST(NdisPacket, SplitCutsTheDataAtEachPosition) {
    const Bytes data = Numbered(10);
    struct Case {
        std::vector<std::size_t> cuts;
        std::vector<std::size_t> lengths;
    };
    // Cuts are offsets from the start of the data, not lengths, and n cuts make n + 1 buffers.
    // Cuts 3, 3, 7 in 10 bytes give 3, 0, 4 and 3: a repeated cut makes an empty buffer, as does
    // one at either end.
    const Case cases[] = {
        {{}, {10}},
        {{4}, {4, 6}},
        {{0}, {0, 10}},
        {{10}, {10, 0}},
        {{3, 3, 7}, {3, 0, 4, 3}},
        {{0, 0, 10, 10}, {0, 0, 10, 0, 0}},
        {{1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.cuts));
        NdisPacket packet = NdisPacket::split(data, c.cuts);
        std::vector<Bytes> chain = Walk(packet.ndis());

        std::vector<std::size_t> lengths;
        Bytes joined;
        for (const Bytes& b : chain) {
            lengths.push_back(b.size());
            joined.insert(joined.end(), b.begin(), b.end());
        }
        EXPECT_EQ(lengths, c.lengths);
        EXPECT_EQ(joined, data);
        EXPECT_EQ(packet.bytes(), data);
        EXPECT_EQ(packet.ndis()->Private.Tail, packet.buffer(packet.bufferCount() - 1));
        EXPECT_EQ(packet.ndis()->Private.Tail->Next, nullptr);
    }
}

TEST(NdisPacket, SplitRefusesCutsOutOfOrderOrPastTheEnd) {
    const Bytes data = Numbered(4);
    // The first list goes backwards and the second cuts beyond the 4 bytes. A cut equal to the
    // length is allowed, as the cases above show.
    EXPECT_THROW(NdisPacket::split(data, {3, 2}), std::invalid_argument);
    EXPECT_THROW(NdisPacket::split(data, {5}), std::invalid_argument);
}

// A packet made again holds what a new split would: each step's bytes and
// cuts, shorter or longer than before, more or fewer buffers, one built with
// page offsets among them; its header is cleared and its counts stale, and it
// stays where it is.
TEST(NdisPacket, RefillMakesThePacketAsSplitWouldInPlace) {
    NdisPacket packet({{Bytes(100), 4000}, {Bytes(3), 0}});
    const PNDIS_PACKET ndis = packet.ndis();
    struct Step {
        std::size_t length;
        std::vector<std::size_t> cuts;
    };
    const Step steps[] = {
        {60, {14}}, {20, {14}}, {1514, {14}}, {60, {14}}, {10, {}}, {0, {0, 0}}, {30, {5, 9, 30}}, {8, {4}},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(testing::Message() << "step " << i);
        Bytes data = Numbered(step.length);
        // Shifts the values by 16 a step, so that bytes left over from the step before would not
        // pass for the new ones.
        for (auto& b : data) b = static_cast<std::uint8_t>(b + i * 16);
        // What the driver leaves in the packet must not survive.
        std::memset(ndis->MiniportReserved, 0xA5, sizeof ndis->MiniportReserved);
        UINT physical = 0, count = 0, total = 0;
        // Querying marks the counts valid, so the stale state checked below must come from refill.
        NdisQueryPacket(ndis, &physical, &count, nullptr, &total);

        packet.refill(data, step.cuts);
        NdisPacket fresh = NdisPacket::split(data, step.cuts);
        EXPECT_EQ(packet.ndis(), ndis);
        EXPECT_EQ(Walk(ndis), Walk(fresh.ndis()));
        EXPECT_EQ(packet.bytes(), data);
        EXPECT_EQ(packet.bufferCount(), step.cuts.size() + 1);
        EXPECT_EQ(ndis->Private.Tail, packet.buffer(packet.bufferCount() - 1));
        EXPECT_EQ(ndis->Private.Tail->Next, nullptr);
        EXPECT_EQ(ndis->Private.ValidCounts, FALSE);
        EXPECT_EQ(ndis->Private.TotalLength, NdisPacket::kStaleCount);
        EXPECT_EQ(Bytes(ndis->MiniportReserved, ndis->MiniportReserved + sizeof ndis->MiniportReserved),
                  Bytes(sizeof ndis->MiniportReserved, 0));
        NdisQueryPacket(ndis, &physical, &count, nullptr, &total);
        EXPECT_EQ(total, step.length);
        EXPECT_EQ(count, step.cuts.size() + 1);
    }
}

TEST(NdisPacket, RefillRefusesBadCutsAndKeepsThePacket) {
    NdisPacket packet = NdisPacket::split(Numbered(6), {2});
    EXPECT_THROW(packet.refill(Numbered(4), {3, 2}), std::invalid_argument);
    EXPECT_THROW(packet.refill(Numbered(4), {5}), std::invalid_argument);
    // The cuts must be checked before anything is changed, because a refused refill has to leave
    // the old bytes and the old cut at 2.
    EXPECT_EQ(Walk(packet.ndis()), (std::vector<Bytes>{{1, 2}, {3, 4, 5, 6}}));
}

TEST(NdisPacket, CountsAreStaleUntilQueried) {
    // Page offsets fix how many pages each buffer spans; an empty buffer counts as one.
    NdisPacket packet({{Bytes(100), 4000}, {Bytes(4096), 0}, {Bytes{}, 17}, {Bytes(1), 4095}});
    NDIS_PACKET_PRIVATE& p = packet.ndis()->Private;
    EXPECT_EQ(p.ValidCounts, FALSE);
    // The total is 100 + 4096 + 0 + 1 = 4197. Before a query the field must not already hold it,
    // or code that skips the query would seem to work.
    EXPECT_NE(p.TotalLength, 4197u);

    UINT physical = 0, count = 0, total = 0;
    PNDIS_BUFFER first = nullptr;
    NdisQueryPacket(packet.ndis(), &physical, &count, &first, &total);
    EXPECT_EQ(total, 4197u);
    EXPECT_EQ(count, 4u);
    // The first buffer ends at 4000 + 100 = 4100, past the 4096-byte page, so it spans two pages.
    // The full page at offset 0 and the single byte at 4095 each fit in one.
    EXPECT_EQ(physical, 2u + 1u + 1u + 1u);
    EXPECT_EQ(first, packet.buffer(0));
    EXPECT_EQ(p.ValidCounts, TRUE);

    packet.invalidateCounts();
    EXPECT_EQ(p.ValidCounts, FALSE);
}

TEST(NdisPacket, StaysInPlaceWhenMoved) {
    NdisPacket packet = NdisPacket::split(Numbered(6), {2});
    PNDIS_PACKET ndis = packet.ndis();
    std::vector<NdisPacket> held;
    held.push_back(std::move(packet));
    // The driver and the wrapper hold the raw packet pointer, so moving the owner must not
    // relocate the packet.
    EXPECT_EQ(held[0].ndis(), ndis);
    EXPECT_EQ(Walk(ndis), (std::vector<Bytes>{{1, 2}, {3, 4, 5, 6}}));
}

TEST(NdisPacket, QueryBufferAnswersTheLengthAlone) {
    NdisPacket packet = NdisPacket::ofSizes({0, 3});
    // Starts at 99 so that the length 0 of the empty buffer is seen to be written.
    UINT length = 99;
    NdisQueryBuffer(packet.buffer(0), nullptr, &length);
    EXPECT_EQ(length, 0u);
    NdisQueryBuffer(packet.buffer(1), nullptr, &length);
    EXPECT_EQ(length, 3u);
    EXPECT_EQ(packet.bytes(), (Bytes{0, 0, 0}));
}

}  // namespace
}  // namespace pcether::sim
