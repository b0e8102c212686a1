/*
 * Checks the driver's answers to information queries: the bytes, the status and the two counts,
 * for buffers that fit, fall short or are too large. Most tests call the handler through InfoPc,
 * whose sentinel-filled buffer and counts reveal anything written that should not be. The expected
 * supported list serves both as an answer to compare and as the source of OIDs to query one by
 * one. The last test goes through a bound protocol instead, to cover the wrapper's path to the
 * same handler.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/info/info_fixture.h"

namespace pcether::test {
namespace {

using ::testing::Each;
using ::testing::ElementsAreArray;

// The supported list as NDIS receives it, in its stored order.
const std::vector<ULONG> kSupportedList = {
    0x00010101, 0x00010102, 0x00010103, 0x00010104, 0x00010105, 0x00010106, 0x00010111, 0x00010113,
    0x00010112, 0x00010107, 0x00010108, 0x00010109, 0x0001010A, 0x0001010B, 0x0001010C, 0x0001010D,
    0x00010110, 0x0001010E, 0x0001010F, 0x00020101, 0x00020102, 0x00020103, 0x00020104, 0x00020105,
    0x01010101, 0x01010102, 0x01010103, 0x01010104, 0x01020101, 0x01020102, 0x01020103,
};

// Each OID takes four bytes, low byte first, so the 31 entries give an answer of 124 bytes.
Bytes supportedListBytes() {
    Bytes out;
    for (ULONG oid : kSupportedList) {
        Bytes b = le32(oid);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// The terminating zero is part of the answer: the 24 characters of the vendor description take 25
// bytes.
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s) + 1); }

// A record whose every answered field holds its own value, so an answer taken
// from the wrong field shows.
constexpr MacAddress kPromAddress{0x02, 0x1A, 0x2B, 0x12, 0x34, 0x56};
// Differs from the PROM address so that the permanent and the current address cannot be confused.
// It takes effect through the NetworkAddress registry value, which a test has to pass to InfoPc.
constexpr MacAddress kConfiguredAddress{0x02, 0x00, 0x00, 0x00, 0x00, 0x02};

// Writes straight into the live record after initialization, bypassing the handlers. The counters
// differ in both their high and low bytes, so a truncated or byte-swapped answer fails as well as
// one from the wrong field.
void giveDistinctValues(Adapter& a) {
    a.FramesXmitOk = 0x01000011;
    a.FramesRcvOk = 0x02000022;
    a.FramesXmitBad = 0x03000033;
    a.CrcErrors = 0x04000044;
    a.MissedPackets = 0x05000055;
    a.FrameAlignmentErrors = 0x06000066;
    a.OneRetry = 0x07000077;
    a.MoreThanOneRetry = 0x08000088;
    a.CurrentLookahead = 0xC8;
    a.MaxMulticastList = 9;
}

struct QueryCase {
    const char* what;
    NDIS_OID oid;
    Bytes answer;
};

// Lengths vary by OID: the driver version is two bytes, 0x0300 with the low byte first, and the
// addresses are six. Link speed counts in units of 100 bit/s, so 100000 means 10 Mbit/s. The
// maximum total size is the 1500 byte frame plus the 14 byte Ethernet header. The vendor id is the
// first three bytes of the PROM address followed by a zero.
std::vector<QueryCase> answeredOids() {
    return {
        {"supported list", 0x00010101, supportedListBytes()},
        {"hardware status", 0x00010102, le32(0)},
        {"media supported", 0x00010103, le32(0)},
        {"media in use", 0x00010104, le32(0)},
        {"maximum lookahead", 0x00010105, le32(256)},
        {"maximum frame size", 0x00010106, le32(1500)},
        {"maximum total size", 0x00010111, le32(1514)},
        {"MAC options", 0x00010113, le32(0x0F)},
        {"link speed", 0x00010107, le32(100000)},
        {"transmit buffer space", 0x00010108, le32(3072)},
        {"receive buffer space", 0x00010109, le32(5120)},
        {"transmit block size", 0x0001010A, le32(256)},
        {"receive block size", 0x0001010B, le32(256)},
        {"vendor id", 0x0001010C, {0x02, 0x1A, 0x2B, 0x00}},
        {"vendor description", 0x0001010D, text("PCMCIA Ethernet Adapter.")},
        {"driver version", 0x00010110, {0x00, 0x03}},
        {"current lookahead", 0x0001010F, le32(0xC8)},
        {"frames sent", 0x00020101, le32(0x01000011)},
        {"frames received", 0x00020102, le32(0x02000022)},
        {"send errors", 0x00020103, le32(0x03000033)},
        {"receive errors: CRC", 0x00020104, le32(0x04000044)},
        {"no buffer: missed", 0x00020105, le32(0x05000055)},
        {"permanent address", 0x01010101, Bytes(kPromAddress.begin(), kPromAddress.end())},
        {"current address", 0x01010102, Bytes(kConfiguredAddress.begin(), kConfiguredAddress.end())},
        {"maximum list size", 0x01010104, le32(9)},
        {"alignment errors", 0x01020101, le32(0x06000066)},
        {"one collision", 0x01020102, le32(0x07000077)},
        {"more collisions", 0x01020103, le32(0x08000088)},
    };
}

TEST(QueryTest, EachAnsweredOidGivesExactlyItsBytes) {
    InfoPc pc("\"NetworkAddress\"=\"02-00-00-00-00-02\"\n");
    giveDistinctValues(pc.adapter());
    // Started after initialization, which does access the card, so the check at the end sees the
    // queries alone.
    pc.tb().startTrace();
    const std::vector<QueryCase> cases = answeredOids();
    // The supported list has 31 OIDs and three of them are refused, which leaves 28. A new
    // answered OID needs a row here and a new count.
    ASSERT_EQ(cases.size(), 28u);
    for (const QueryCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t n = c.answer.size();

        // BytesNeeded must be set to 0 on success, not left at its sentinel.
        RequestResult exact = pc.query(c.oid, n);
        EXPECT_EQ(exact.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(exact.count, n);
        EXPECT_EQ(exact.needed, 0u);
        EXPECT_EQ(exact.buffer, c.answer);

        // One byte short: nothing copied, nothing written but BytesNeeded.
        RequestResult shortBuffer = pc.query(c.oid, n - 1);
        EXPECT_EQ(shortBuffer.status, NDIS_STATUS_INVALID_LENGTH);
        EXPECT_EQ(shortBuffer.needed, n);
        EXPECT_EQ(shortBuffer.count, kUntouched);
        EXPECT_THAT(shortBuffer.buffer, Each(kBufferFill));

        // Larger: the answer, and the bytes beyond it left alone.
        RequestResult larger = pc.query(c.oid, n + 7);
        EXPECT_EQ(larger.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(larger.count, n);
        EXPECT_EQ(larger.needed, 0u);
        EXPECT_EQ(Bytes(larger.buffer.begin(), larger.buffer.begin() + static_cast<long>(n)), c.answer);
        EXPECT_THAT(Bytes(larger.buffer.begin() + static_cast<long>(n), larger.buffer.end()), Each(kBufferFill));
    }
    // Answers come from the record, never from the card.
    EXPECT_TRUE(pc.tb().cardAccesses().empty());
}

TEST(QueryTest, UnansweredOidsAreRefusedWithoutWritingAnything) {
    InfoPc pc;
    const struct {
        const char* what;
        NDIS_OID oid;
    } cases[] = {
        {"listed: packet filter", 0x0001010E},
        {"listed: protocol options", 0x00010112},
        {"listed: multicast list", 0x01010103},
        {"unlisted: general, after the last listed", 0x00010114},
        {"unlisted: statistics, directed bytes sent", 0x00020201},
        {"unlisted: 802.3, after the last counter", 0x01020104},
        {"unlisted: 802.5 permanent address", 0x02010101},
        {"unlisted: zero", 0x00000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // 256 bytes exceed the longest answer, the 124 byte list, so a refusal cannot be due to
        // the length. Unlike a short buffer, an unknown OID leaves BytesNeeded alone too.
        RequestResult r = pc.query(c.oid, 256);
        EXPECT_EQ(r.status, NDIS_STATUS_INVALID_OID);
        EXPECT_EQ(r.count, kUntouched);
        EXPECT_EQ(r.needed, kUntouched);
        EXPECT_THAT(r.buffer, Each(kBufferFill));
    }
}

TEST(QueryTest, TheSupportedListHoldsThirtyOneOidsInItsStoredOrder) {
    InfoPc pc;
    RequestResult r = pc.query(OID_GEN_SUPPORTED_LIST, 124);
    ASSERT_EQ(r.status, NDIS_STATUS_SUCCESS);
    std::vector<ULONG> oids(31);
    // Copying the raw bytes into ULONGs relies on a little-endian host with a four byte ULONG, 31
    // * 4 = 124.
    std::memcpy(oids.data(), r.buffer.data(), 124);
    EXPECT_THAT(oids, ElementsAreArray(kSupportedList));
    // Every listed OID is either answered or one of the three left to NDIS.
    int answered = 0;
    for (ULONG oid : oids) {
        if (pc.query(oid, 256).status == NDIS_STATUS_SUCCESS) ++answered;
    }
    EXPECT_EQ(answered, 28);
}

TEST(QueryTest, AProtocolsQueryReachesTheDriverThroughTheWrapper) {
    InfoPc pc;
    sim::Protocol protocol;
    sim::ProtocolBinding& binding = pc.wrapper().bindProtocol(pc.block(), protocol, "query");
    // Two bytes longer than the address, so the last two must keep the fill value. No
    // NetworkAddress is configured here, so the current address equals the card's station address.
    Bytes buffer(8, kBufferFill);
    ULONG written = kUntouched;
    ULONG needed = kUntouched;
    EXPECT_EQ(pc.wrapper().queryInformation(binding, OID_802_3_CURRENT_ADDRESS, buffer.data(), 8, &written, &needed),
              NDIS_STATUS_SUCCESS);
    EXPECT_EQ(written, 6u);
    EXPECT_EQ(buffer, (Bytes{0x02, 0x1A, 0x2B, 0x12, 0x34, 0x56, kBufferFill, kBufferFill}));
    EXPECT_EQ(pc.block().queryRequests, 1);
    // With 5 bytes for a 6 byte address the request still reaches the driver, which raises the
    // block's request count to 2.
    EXPECT_EQ(pc.wrapper().queryInformation(binding, OID_802_3_CURRENT_ADDRESS, buffer.data(), 5, &written, &needed),
              NDIS_STATUS_INVALID_LENGTH);
    EXPECT_EQ(needed, 6u);
    pc.wrapper().unbindProtocol(binding);
    // Once the binding is gone the wrapper fails the query itself. The request count stays at 2,
    // which shows that the driver was not called.
    EXPECT_EQ(pc.wrapper().queryInformation(binding, OID_802_3_CURRENT_ADDRESS, buffer.data(), 8, &written, &needed),
              NDIS_STATUS_FAILURE);
    EXPECT_EQ(pc.block().queryRequests, 2);
}

}  // namespace
}  // namespace pcether::test
