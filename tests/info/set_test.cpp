/*
 * Sends set requests to one card's handler and checks the status, the two byte counts and the
 * adapter record afterwards. A table drives the main test: a row with a check describes an
 * accepted request, a row without one a refused request that must leave the record unchanged. Each
 * row runs on a new card prepared in the same way, so rows do not depend on their order. Two
 * further tests cover list slots that fall out of use and the fixed limit of five addresses.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "tests/info/info_fixture.h"

namespace pcether::test {
namespace {

constexpr MacAddress kGroup1{0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
constexpr MacAddress kGroup2{0x01, 0x00, 0x5E, 0x7F, 0xFF, 0xFA};
constexpr MacAddress kGroup3{0x01, 0x00, 0x5E, 0x00, 0x00, 0x05};
constexpr MacAddress kGroup4{0x01, 0x00, 0x5E, 0x00, 0x00, 0x0B};
constexpr MacAddress kGroup5{0x09, 0x00, 0x2B, 0x00, 0x00, 0x0F};
constexpr MacAddress kGroup6{0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
constexpr MacAddress kZero{};

// Reads the slot whether or not MulticastCount covers it, which lets the tests look past the end
// of the list. They pass 0 to 4.
MacAddress entry(const Adapter& a, unsigned i) {
    MacAddress m;
    std::memcpy(m.data(), a.MulticastList[i], 6);
    return m;
}

// Set through the handler: a table of requests, each against a record that
// already holds a filter, a lookahead and a two-address list.
struct SetCase {
    const char* what;
    NDIS_OID oid;
    Bytes data;
    NDIS_STATUS status;
    ULONG bytesRead;    // kUntouched: not written
    ULONG bytesNeeded;  // kUntouched: not written
    // For an accepted set: what the record holds afterwards.
    std::function<void(const Adapter&)> check;
};

std::vector<SetCase> setCases() {
    const ULONG F = OID_GEN_CURRENT_PACKET_FILTER;
    const ULONG L = OID_GEN_CURRENT_LOOKAHEAD;
    const ULONG M = OID_802_3_MULTICAST_LIST;
    // These helpers build the check for an accepted row. The returned lambdas hold the expected
    // value by copy, as they run after the helper has returned.
    auto filterIs = [](ULONG f) { return [f](const Adapter& a) { EXPECT_EQ(a.PacketFilter, f); }; };
    auto lookaheadIs = [](ULONG n) { return [n](const Adapter& a) { EXPECT_EQ(a.CurrentLookahead, n); }; };
    auto listIs = [](std::vector<MacAddress> want) {
        return [want](const Adapter& a) {
            // A failed ASSERT leaves just this lambda, so the remaining rows of the table still
            // run.
            ASSERT_EQ(a.MulticastCount, want.size());
            // Goes over five slots, not just those in use: the ones past the new list must read as
            // zero.
            for (unsigned i = 0; i < 5; ++i) {
                SCOPED_TRACE(i);
                EXPECT_EQ(entry(a, i), i < want.size() ? want[i] : kZero);
            }
        };
    };
    Bytes five = addressBytes({kGroup1, kGroup2, kGroup3, kGroup4, kGroup5});
    Bytes six = addressBytes({kGroup1, kGroup2, kGroup3, kGroup4, kGroup5, kGroup6});
    // The counts tell the refusals apart. An unsupported filter bit still reports 4 bytes read, a
    // wrong length reports 0, and a lookahead of 257 leaves both counts unwritten. For lists, 5
    // and 13 bytes fail because they are not multiples of six, while six addresses (36 bytes) fail
    // for being one too many. A mixed filter such as 0x41 is refused whole, without storing its
    // directed bit.
    return {
        {"filter: directed, multicast, broadcast, promiscuous", F, le32(0x2B), NDIS_STATUS_SUCCESS, 4, 0,
         filterIs(0x2B)},
        {"filter: all-local and an undefined bit are stored", F, le32(0x00010081), NDIS_STATUS_SUCCESS, 4, 0,
         filterIs(0x00010081)},
        {"filter: none", F, le32(0), NDIS_STATUS_SUCCESS, 4, 0, filterIs(0)},
        {"filter: source routing", F, le32(0x10), NDIS_STATUS_NOT_SUPPORTED, 4, 0, nullptr},
        {"filter: SMT with directed", F, le32(0x41), NDIS_STATUS_NOT_SUPPORTED, 4, 0, nullptr},
        {"filter: group", F, le32(0x1000), NDIS_STATUS_NOT_SUPPORTED, 4, 0, nullptr},
        {"filter: all functional", F, le32(0x2000), NDIS_STATUS_NOT_SUPPORTED, 4, 0, nullptr},
        {"filter: functional", F, le32(0x4000), NDIS_STATUS_NOT_SUPPORTED, 4, 0, nullptr},
        {"filter: MAC frame", F, le32(0x8000), NDIS_STATUS_NOT_SUPPORTED, 4, 0, nullptr},
        {"filter: 2-byte buffer", F, {0x0B, 0x00}, NDIS_STATUS_INVALID_LENGTH, 0, 0, nullptr},
        {"filter: 8-byte buffer", F, {0x0B, 0, 0, 0, 0, 0, 0, 0}, NDIS_STATUS_INVALID_LENGTH, 0, 0, nullptr},
        {"lookahead 256", L, le32(256), NDIS_STATUS_SUCCESS, 4, 0, lookaheadIs(256)},
        {"lookahead 0", L, le32(0), NDIS_STATUS_SUCCESS, 4, 0, lookaheadIs(0)},
        {"lookahead 257", L, le32(257), NDIS_STATUS_INVALID_LENGTH, kUntouched, kUntouched, nullptr},
        {"lookahead: 3-byte buffer", L, {0x40, 0, 0}, NDIS_STATUS_INVALID_LENGTH, 0, 0, nullptr},
        {"lookahead: 5-byte buffer", L, {0x40, 0, 0, 0, 0}, NDIS_STATUS_INVALID_LENGTH, 0, 0, nullptr},
        {"multicast: none", M, {}, NDIS_STATUS_SUCCESS, 0, 0, listIs({})},
        {"multicast: one", M, addressBytes({kGroup3}), NDIS_STATUS_SUCCESS, 6, 0, listIs({kGroup3})},
        {"multicast: five, in order", M, five, NDIS_STATUS_SUCCESS, 30, 0,
         listIs({kGroup1, kGroup2, kGroup3, kGroup4, kGroup5})},
        {"multicast: six", M, six, NDIS_STATUS_INVALID_LENGTH, 0, 0, nullptr},
        {"multicast: 13 bytes", M, Bytes(13, 0x01), NDIS_STATUS_INVALID_LENGTH, 0, 0, nullptr},
        {"multicast: 5 bytes", M, Bytes(5, 0x01), NDIS_STATUS_INVALID_LENGTH, 0, 0, nullptr},
        {"not settable: protocol options", OID_GEN_PROTOCOL_OPTIONS, le32(0), NDIS_STATUS_INVALID_OID, 0, 0,
         nullptr},
        {"not settable: supported list", OID_GEN_SUPPORTED_LIST, le32(0), NDIS_STATUS_INVALID_OID, 0, 0, nullptr},
        {"not settable: unknown", 0x00010114, le32(0), NDIS_STATUS_INVALID_OID, 0, 0, nullptr},
    };
}

TEST(SetTest, EachRequestGivesItsStatusCountsAndEffect) {
    for (const SetCase& c : setCases()) {
        SCOPED_TRACE(c.what);
        InfoPc pc;
        // The starting values differ from what the accepted rows set: filter 0x03, lookahead 128
        // and a list of two. A handler that reported success without storing anything would
        // therefore fail the row's check.
        ASSERT_EQ(pc.setList({kGroup6, kGroup2}), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(pc.setFilter(NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(pc.set(OID_GEN_CURRENT_LOOKAHEAD, le32(128)).status, NDIS_STATUS_SUCCESS);
        // The snapshot must come after the three preparing sets, or the comparison for refused
        // rows would see their changes.
        Adapter before = pc.adapter();

        RequestResult r = pc.set(c.oid, c.data);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.count, c.bytesRead);
        EXPECT_EQ(r.needed, c.bytesNeeded);
        // An accepted row looks at the fields its request is about. A null check marks a refusal.
        if (c.check) {
            c.check(pc.adapter());
        } else {
            // A refused set leaves the record exactly as it was.
            EXPECT_EQ(std::memcmp(&before, &pc.adapter(), sizeof(Adapter)), 0);
        }
    }
}

TEST(SetTest, AShorterListZeroesTheEntriesItNoLongerUses) {
    InfoPc pc;
    ASSERT_EQ(pc.setList({kGroup1, kGroup2, kGroup3, kGroup4, kGroup5}), NDIS_STATUS_SUCCESS);
    // Puts a different address in each of the first three slots, so leftovers of the first list
    // would show there too. Slots 3 and 4 held kGroup4 and kGroup5 and must now be zero.
    ASSERT_EQ(pc.setList({kGroup6, kGroup5, kGroup4}), NDIS_STATUS_SUCCESS);
    const Adapter& a = pc.adapter();
    EXPECT_EQ(a.MulticastCount, 3u);
    EXPECT_EQ(entry(a, 0), kGroup6);
    EXPECT_EQ(entry(a, 1), kGroup5);
    EXPECT_EQ(entry(a, 2), kGroup4);
    EXPECT_EQ(entry(a, 3), kZero);
    EXPECT_EQ(entry(a, 4), kZero);
}

TEST(SetTest, TheListLimitIsFiveWhateverMaximumWasConfigured) {
    // One value below five and one above it, so a limit taken from the configuration would fail in
    // one of the two runs.
    for (const char* maximum : {"2", "12"}) {
        SCOPED_TRACE(maximum);
        InfoPc pc(std::string("\"MaximumMulticastList\"=\"") + maximum + "\"\n");
        // The configured number is what a query reports, 2 or 12, even though sets do not go by
        // it.
        EXPECT_EQ(pc.query(OID_802_3_MAXIMUM_LIST_SIZE, 4).buffer, le32(static_cast<ULONG>(std::stoul(maximum))));
        EXPECT_EQ(pc.setList({kGroup1, kGroup2, kGroup3, kGroup4, kGroup5}), NDIS_STATUS_SUCCESS);
        EXPECT_EQ(pc.setList({kGroup1, kGroup2, kGroup3, kGroup4, kGroup5, kGroup6}), NDIS_STATUS_INVALID_LENGTH);
        // Still 5 from the accepted list, as the refused six must not touch the count.
        EXPECT_EQ(pc.adapter().MulticastCount, 5u);
    }
}

}  // namespace
}  // namespace pcether::test
