// TransferData: ranges clipped to the frame without wrap-around, buffer
// chains, and frames that run past the end of the ring.
#include <limits>

#include "nic/card_memory.h"
#include "sim/ndis/packets.h"
#include "tests/receive/receive_fixture.h"

namespace pcether::test::receive {
namespace {

// SetUp stores one wrapping frame and indicates it, which leaves the adapter describing that
// frame. The first two tests then copy ranges of it through Transfer into packets prefilled with
// 0xEE, so both the bytes moved and the bytes left alone can be checked. The last test makes no
// transfer of its own and examines what the protocol did during SetUp's indication.
class TransferDataTest : public ReceiveFixture {
protected:
    // A 1000-byte frame stored at page 0x7E: its data runs from 0x7E04 past
    // the ring's end and goes on at 0x4C00.
    void SetUp() override {
        // The order matters: the ring must be placed before the frame arrives, and the header read
        // before RxDataAddress is used. 508 bytes fit from 0x7E04 to 0x8000, so 494 bytes behind
        // the MAC header precede the wrap and 492 follow it.
        RingAt(0x7E);
        Arrive(frame);
        ASSERT_TRUE(ReadReceiveHeader(&a));
        CardReadMemory(&a, a.Lookahead, a.RxDataAddress, 14 + 256);  // as the receive pass does
        ASSERT_EQ(IndicateFrame(&a), 0u);
        ASSERT_EQ(a.RxFrameLength, frame.size());
        ASSERT_EQ(a.RxDataAddress, 0x7E04u);
    }

    NDIS_STATUS Transfer(sim::NdisPacket& packet, UINT offset, UINT bytes, UINT& transferred) {
        // A value no case expects, so a call that leaves the count unset shows up, on failure as
        // well.
        transferred = 0xDEADu;
        return CardTransferData(packet.ndis(), &transferred, &a, &a, offset, bytes);
    }

    const Bytes frame = MakeFrame(1000, 5);
};

TEST_F(TransferDataTest, RangesAreClippedToTheFrameAndNeverWrap) {
    constexpr UINT kMax = std::numeric_limits<UINT>::max();
    const UINT data = static_cast<UINT>(frame.size() - 14);  // 986 bytes behind the MAC header
    struct Case {
        const char* what;
        UINT offset;
        UINT bytes;
        NDIS_STATUS status;
        UINT transferred;
    };
    // Offsets count from behind the 14-byte MAC header. With a 32-bit UINT, kMax - 13 + 14 is 0
    // and kMax - 5 + 14 is 8, so an unchecked sum would land back inside the frame. Likewise 14 +
    // 10 + (kMax - 23) comes to 0, though 976 bytes are left to copy.
    const Case cases[] = {
        {"the whole frame", 0, data, NDIS_STATUS_SUCCESS, data},
        {"offset at the end", data, 10, NDIS_STATUS_SUCCESS, 0},
        {"one past the end", data + 1, 10, NDIS_STATUS_FAILURE, 0},
        {"more asked than left", 100, 5000, NDIS_STATUS_SUCCESS, data - 100},
        {"nothing asked", 10, 0, NDIS_STATUS_SUCCESS, 0},
        {"start past the ring's end", 600, 200, NDIS_STATUS_SUCCESS, 200},
        {"start exactly at the ring's end", 0x8000 - 0x7E04 - 14, 100, NDIS_STATUS_SUCCESS, 100},
        {"largest offset", kMax, 10, NDIS_STATUS_FAILURE, 0},
        {"offset that wraps to the frame's start", kMax - 13, 10, NDIS_STATUS_FAILURE, 0},
        {"offset that wraps into the header", kMax - 5, 10, NDIS_STATUS_FAILURE, 0},
        {"largest length", 10, kMax, NDIS_STATUS_SUCCESS, data - 10},
        {"length that wraps the sum", 10, kMax - 23, NDIS_STATUS_SUCCESS, data - 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Larger than the frame, so only the frame's end can limit the count.
        sim::NdisPacket packet({{Bytes(2000, 0xEE), std::nullopt}});
        UINT transferred;
        EXPECT_EQ(Transfer(packet, c.offset, c.bytes, transferred), c.status);
        EXPECT_EQ(transferred, c.transferred);
        Bytes got = packet.bytes();
        Bytes want(2000, 0xEE);
        // The failing rows must skip this: their offsets would put the iterator outside the frame.
        if (c.transferred) {
            auto from = frame.begin() + 14 + c.offset;
            std::copy(from, from + c.transferred, want.begin());
        }
        EXPECT_EQ(got, want);
    }
}

TEST_F(TransferDataTest, BuffersAreFilledInChainOrderAsFarAsTheyHold) {
    struct Case {
        const char* what;
        std::vector<std::size_t> buffers;
        UINT offset;
        UINT bytes;
        UINT transferred;
    };
    // Here the buffers may set the limit, and running out of them is still success. From offset
    // 200 the wrap comes 294 bytes into the first 300-byte buffer; the 494-byte buffer ends
    // exactly on it.
    const Case cases[] = {
        {"three 100-byte buffers for 250 bytes", {100, 100, 100}, 0, 250, 250},
        {"one 100-byte buffer for 250 bytes", {100}, 0, 250, 100},
        {"an empty buffer is passed over", {0, 60, 0, 60}, 0, 100, 100},
        {"buffers across the ring's end", {300, 300, 300}, 200, 700, 700},
        {"a buffer ending at the ring's end", {494, 100}, 0, 594, 594},
        {"a packet with no buffer: nothing moved, success", {}, 0, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<sim::BufferPiece> pieces;
        for (std::size_t n : c.buffers) pieces.push_back({Bytes(n, 0xEE), std::nullopt});
        sim::NdisPacket packet(std::move(pieces));
        UINT transferred;
        EXPECT_EQ(Transfer(packet, c.offset, c.bytes, transferred), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(transferred, c.transferred);
        Bytes got = packet.bytes();
        // Guards the iterator arithmetic below.
        ASSERT_GE(got.size(), c.transferred);
        EXPECT_EQ(Bytes(got.begin(), got.begin() + c.transferred),
                  Bytes(frame.begin() + 14 + c.offset, frame.begin() + 14 + c.offset + c.transferred));
        EXPECT_EQ(Bytes(got.begin() + c.transferred, got.end()), Bytes(got.size() - c.transferred, 0xEE));
    }
}

// Through the wrapper, as a protocol asks from inside the indication: the
// rest of a wrapping frame reaches it, and the wrapper found nothing amiss.
TEST_F(TransferDataTest, AProtocolGetsTheRestOfTheFrameFromInsideTheIndication) {
    ASSERT_EQ(block.indications.size(), 1u);
    EXPECT_EQ(block.indications[0].bindingsIndicated, 1);
    for (auto& v : tb.wrapper().verifierFaults()) ADD_FAILURE() << v;
    ASSERT_EQ(protocol.frames.size(), 1u);
    const sim::RecordingProtocol::Frame& f = protocol.frames[0];
    EXPECT_TRUE(f.transferAsked);
    EXPECT_EQ(f.transferStatus, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(f.lookahead.size(), 256u);
    // 730 bytes: 238 up to the ring's end and 492 from 0x4C00.
    EXPECT_EQ(f.transferred, 1000u - 14 - 256);
    EXPECT_EQ(f.bytes, frame);
    ASSERT_EQ(block.transfers.size(), 1u);
    EXPECT_EQ(block.transfers[0].byteOffset, 256u);
    EXPECT_TRUE(tb.wrapper().verifierFaults().empty());
}

}  // namespace
}  // namespace pcether::test::receive
