// The ring functions called directly: header checks and repair, the check
// against the ring and the indication, the boundary and current page.
#include <optional>

#include "tests/nic/nic_test_support.h"
#include "tests/receive/receive_fixture.h"

namespace pcether::test::receive {
namespace {

using RingTest = ReceiveFixture;
using nic::Rd;
using nic::SameSequence;
using nic::Wr;

TEST_F(RingTest, HeaderChecksRepairAndTheCheckAgainstTheRing) {
    struct Case {
        const char* what;
        UCHAR nextRxPage;
        Bytes raw;  // header and the frame's first two bytes, as in card memory
        BOOLEAN accepted;
        Bytes header;        // Adapter.RxHeader afterwards
        unsigned dataOffset;  // from the header's address
        std::optional<ULONG> indicatedLength;  // none: IndicateFrame rejects
    };
    const Case cases[] = {
        {"sound header", 0x50, {0x01, 0x53, 0x40, 0x02, 0x02, 0x00}, TRUE, {0x01, 0x53, 0x40, 0x02}, 4, 572},
        {"CRC status, sound header two bytes on", 0x50, {0x02, 0x53, 0x01, 0x53, 0x40, 0x02}, TRUE,
         {0x01, 0x53, 0x40, 0x02}, 6, 572},
        {"count defect 0x40/0x40, next page 3 on", 0x50, {0x01, 0x53, 0x40, 0x40, 0x02, 0x00}, TRUE,
         {0x01, 0x53, 0x40, 0x02}, 4, 572},
        {"count defect with a low byte of 0xFE", 0x50, {0x01, 0x53, 0xFE, 0xFE, 0x02, 0x00}, TRUE,
         {0x01, 0x53, 0xFE, 0x01}, 4, 0x1FE - 4},
        {"count defect with a low byte of 0xFC", 0x50, {0x01, 0x53, 0xFC, 0xFC, 0x02, 0x00}, TRUE,
         {0x01, 0x53, 0xFC, 0x02}, 4, 0x2FC - 4},
        // From 0xFD on the header no longer fits in the last page: one page less.
        {"count defect with a low byte of 0xFD", 0x50, {0x01, 0x53, 0xFD, 0xFD, 0x02, 0x00}, TRUE,
         {0x01, 0x53, 0xFD, 0x01}, 4, 0x1FD - 4},
        {"count defect with a low byte of 0xFF", 0x50, {0x01, 0x53, 0xFF, 0xFF, 0x02, 0x00}, TRUE,
         {0x01, 0x53, 0xFF, 0x01}, 4, 0x1FF - 4},
        {"count defect on a frame that wraps", 0x7E, {0x01, 0x4D, 0x40, 0x40, 0x02, 0x00}, TRUE,
         {0x01, 0x4D, 0x40, 0x02}, 4, 572},
        {"count repair undone when its length fails: the header stands as read", 0x50,
         {0x01, 0x60, 0x02, 0x02, 0x02, 0x00}, TRUE, {0x01, 0x60, 0x02, 0x02}, 4, std::nullopt},
        {"group status at the second position is not tested", 0x50, {0x02, 0x53, 0x21, 0x53, 0x40, 0x02}, TRUE,
         {0x21, 0x53, 0x40, 0x02}, 6, 572},
        {"count defect, high byte 0 is true", 0x50, {0x01, 0x51, 0x00, 0x00, 0x02, 0x00}, FALSE,
         {0x01, 0x51, 0x00, 0x00}, 4, std::nullopt},
        {"length 59", 0x50, {0x01, 0x51, 0x3F, 0x00, 0x02, 0x00}, FALSE, {0x01, 0x51, 0x3F, 0x00}, 4, std::nullopt},
        {"length 1515", 0x50, {0x01, 0x56, 0xEF, 0x05, 0x02, 0x00}, FALSE, {0x01, 0x56, 0xEF, 0x05}, 4,
         std::nullopt},
        {"length 1514", 0x50, {0x01, 0x56, 0xEE, 0x05, 0x02, 0x00}, TRUE, {0x01, 0x56, 0xEE, 0x05}, 4, 1514},
        {"group status on a unicast frame: kept at the first position", 0x50, {0x21, 0x53, 0x40, 0x02, 0x02, 0x00},
         TRUE, {0x21, 0x53, 0x40, 0x02}, 4, 572},
        {"group status on a group frame", 0x50, {0x21, 0x53, 0x40, 0x02, 0x01, 0x00}, TRUE,
         {0x21, 0x53, 0x40, 0x02}, 4, 572},
        // Headers sound at both positions: at the first, count 0x80/0x80 is
        // repaired to 0x0280 (next page 3 on); two bytes on, status 0x80
        // (DFR), next page 0x80 and count 0x0240 pass as well. Only the
        // status of the first sends the check to the second, which is then
        // taken (and not indicated: its next page is not where 0x0240 ends).
        {"CRC status moves the check on", 0x50, {0x03, 0x53, 0x80, 0x80, 0x40, 0x02}, TRUE,
         {0x80, 0x80, 0x40, 0x02}, 6, std::nullopt},
        {"FAE status moves the check on", 0x50, {0x05, 0x53, 0x80, 0x80, 0x40, 0x02}, TRUE,
         {0x80, 0x80, 0x40, 0x02}, 6, std::nullopt},
        {"FO status moves the check on", 0x50, {0x09, 0x53, 0x80, 0x80, 0x40, 0x02}, TRUE,
         {0x80, 0x80, 0x40, 0x02}, 6, std::nullopt},
        {"MPA status moves the check on", 0x50, {0x10, 0x53, 0x80, 0x80, 0x40, 0x02}, TRUE,
         {0x80, 0x80, 0x40, 0x02}, 6, std::nullopt},
        {"DIS status moves the check on", 0x50, {0x41, 0x53, 0x80, 0x80, 0x40, 0x02}, TRUE,
         {0x80, 0x80, 0x40, 0x02}, 6, std::nullopt},
        {"PRX alone keeps the first", 0x50, {0x01, 0x53, 0x80, 0x80, 0x40, 0x02}, TRUE, {0x01, 0x53, 0x80, 0x02}, 4,
         0x280 - 4},
        {"DFR keeps the first", 0x50, {0x81, 0x53, 0x80, 0x80, 0x40, 0x02}, TRUE, {0x81, 0x53, 0x80, 0x02}, 4,
         0x280 - 4},
        {"group status, group bit clear: the second is taken", 0x50, {0x21, 0x53, 0x80, 0x80, 0x40, 0x02}, TRUE,
         {0x80, 0x80, 0x40, 0x02}, 6, std::nullopt},
        {"group status, group bit set: the first stays", 0x50, {0x21, 0x53, 0x80, 0x80, 0x41, 0x02}, TRUE,
         {0x21, 0x53, 0x80, 0x02}, 4, 0x280 - 4},
        // Failed at both positions, the first stands as read: unrepaired, its
        // count fails the final test.
        {"DIS status, the second unsound too", 0x50, {0x41, 0x53, 0x80, 0x80, 0x3F, 0x00}, FALSE,
         {0x41, 0x53, 0x80, 0x80}, 4, std::nullopt},
        {"next page below the ring", 0x50, {0x01, 0x4B, 0x40, 0x02, 0x02, 0x00}, FALSE, {0x01, 0x4B, 0x40, 0x02}, 4,
         std::nullopt},
        {"next page PSTOP: accepted, not indicated", 0x7D, {0x01, 0x80, 0x40, 0x02, 0x02, 0x00}, TRUE,
         {0x01, 0x80, 0x40, 0x02}, 4, std::nullopt},
        {"next page neither e nor e + 1", 0x50, {0x01, 0x58, 0x40, 0x02, 0x02, 0x00}, TRUE,
         {0x01, 0x58, 0x40, 0x02}, 4, std::nullopt},
        {"next page e + 1", 0x50, {0x01, 0x54, 0x40, 0x02, 0x02, 0x00}, TRUE, {0x01, 0x54, 0x40, 0x02}, 4, 572},
        {"next page wraps: 0x7F + 2 pages gives 0x4E", 0x7F, {0x01, 0x4E, 0x40, 0x02, 0x02, 0x00}, TRUE,
         {0x01, 0x4E, 0x40, 0x02}, 4, 572},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint16_t at = PageAddress(c.nextRxPage);
        tb.card().memory().write(at, c.raw);
        a.NextRxPage = c.nextRxPage;
        block.indications.clear();

        EXPECT_EQ(ReadReceiveHeader(&a), c.accepted);
        EXPECT_EQ(Bytes(a.RxHeader, a.RxHeader + 4), c.header);
        EXPECT_EQ(a.RxDataAddress, static_cast<ULONG>(at + c.dataOffset));
        if (!c.accepted) continue;
        a.RxFrameLength = 0;
        a.CurrentRxPage = c.header[1];  // CURR where the frame says the next one starts
        EXPECT_EQ(IndicateFrame(&a), c.indicatedLength ? 0u : 1u);
        EXPECT_EQ(block.indications.size(), c.indicatedLength ? 1u : 0u);
        if (!c.indicatedLength) continue;
        EXPECT_EQ(a.RxFrameLength, *c.indicatedLength);
        EXPECT_EQ(block.indications[0].packetSize, *c.indicatedLength - 14);
        EXPECT_TRUE(a.ReceiveIndicated);
    }
}

// A header consistent in itself whose pages run over CURR is not one the
// controller wrote: followed, it can lead round stale frames that never
// come back to CURR, and the pass would never end.
TEST_F(RingTest, AHeaderWhosePagesRunOverCurrIsNotIndicated) {
    struct Case {
        const char* what;
        UCHAR nextRxPage, next, curr;
        bool indicated;
        UCHAR countHigh = 0x02;  // 0x240: 572 bytes, three pages; 0x1C0 takes two
    };
    const Case cases[] = {
        {"CURR at the next page", 0x50, 0x53, 0x53, true},
        {"CURR further on", 0x50, 0x53, 0x60, true},
        {"CURR behind, the ring's other side", 0x50, 0x53, 0x4F, true},
        {"CURR one page short of the next page", 0x50, 0x53, 0x52, false},
        {"CURR on the frame's second page", 0x50, 0x53, 0x51, false},
        {"wrapping frame, CURR on its last page", 0x7E, 0x4D, 0x4C, false},
        {"wrapping frame, CURR on its second page", 0x7E, 0x4D, 0x7F, false},
        {"wrapping frame, CURR at the next page", 0x7E, 0x4D, 0x4D, true},
        {"frame ending at PSTOP, CURR on its second page", 0x7E, 0x4C, 0x7F, false, 0x01},
        {"frame ending at PSTOP, CURR at PSTART", 0x7E, 0x4C, 0x4C, true, 0x01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        a.NextRxPage = c.nextRxPage;
        a.CurrentRxPage = c.curr;
        const UCHAR h[4] = {RSR_PRX, c.next, static_cast<UCHAR>(c.countHigh == 0x02 ? 0x40 : 0xC0), c.countHigh};
        for (UINT i = 0; i < 4; ++i) a.RxHeader[i] = h[i];
        block.indications.clear();
        EXPECT_EQ(IndicateFrame(&a), c.indicated ? 0u : 1u);
        EXPECT_EQ(block.indications.size(), c.indicated ? 1u : 0u);
    }
}

TEST_F(RingTest, IndicationGivesTheHeaderAndLookaheadFromTheAdapter) {
    struct Case {
        ULONG frameLength;
        ULONG currentLookahead;
        UINT lookaheadSize;
    };
    const Case cases[] = {{60, 256, 46}, {60, 0, 0}, {1514, 256, 256}, {300, 100, 100}, {100, 86, 86}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.frameLength << " bytes, lookahead " << c.currentLookahead);
        const ULONG count = c.frameLength + 4;
        a.NextRxPage = 0x50;
        a.RxHeader[0] = RSR_PRX;
        a.RxHeader[1] = static_cast<UCHAR>(0x50 + (count + 4 + 255) / 256);
        a.RxHeader[2] = LowByte(count);
        a.RxHeader[3] = HighByte(count);
        a.CurrentLookahead = c.currentLookahead;
        for (UINT i = 0; i < LOOKAHEAD_BUFFER_SIZE; ++i) a.Lookahead[i] = static_cast<UCHAR>(i);
        block.indications.clear();
        ASSERT_EQ(IndicateFrame(&a), 0u);
        ASSERT_EQ(block.indications.size(), 1u);
        const sim::ReceiveIndication& r = block.indications[0];
        EXPECT_EQ(r.receiveContext, &a);
        EXPECT_TRUE(r.addressIsHeader);
        EXPECT_EQ(r.header, Bytes(a.Lookahead, a.Lookahead + 14));
        EXPECT_EQ(r.lookahead, Bytes(a.Lookahead + 14, a.Lookahead + 14 + c.lookaheadSize));
        EXPECT_EQ(r.packetSize, c.frameLength - 14);
    }
}

TEST_F(RingTest, BoundaryStaysOnePageBehindTheNextHeaderWithinTheRing) {
    const std::pair<UCHAR, UCHAR> cases[] = {{0x4C, 0x7F}, {0x4D, 0x4C}, {0x50, 0x4F}, {0x7F, 0x7E}};
    for (auto [next, bnry] : cases) {
        SCOPED_TRACE(::testing::Message() << "next page 0x" << std::hex << unsigned(next));
        a.NextRxPage = next;
        tb.startTrace();
        UpdateBoundary(&a);
        EXPECT_TRUE(SameSequence(tb.cardAccesses(), {Wr(NIC_BNRY, bnry)}));
    }
}

TEST_F(RingTest, CurrentPageIsReadOnPageOneAndTheControllerLeftOnPageZero) {
    RingAt(0x63);
    a.CurrentRxPage = 0;
    tb.startTrace();
    ReadCurrentPage(&a);
    EXPECT_TRUE(SameSequence(tb.cardAccesses(), {Wr(NIC_CR, 0x62), Rd(NIC_CURR, 0x63), Wr(NIC_CR, 0x22)}));
    EXPECT_EQ(a.CurrentRxPage, 0x63);
}

}  // namespace
}  // namespace pcether::test::receive
