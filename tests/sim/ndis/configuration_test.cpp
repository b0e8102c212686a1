/*
 * Checks how the simulated wrapper answers a driver's configuration calls: typed registry reads,
 * the network address, MCA POS data and the opening and closing of handles. The tests share a
 * fixture that adds one adapter to a fresh wrapper and opens its configuration; a test then reads
 * through the handle or the adapter's context and closes the handle itself. Most of them walk a
 * table of registry values or slots, with refusals listed beside successes. Misuse, such as a
 * second close or a foreign context, is expected to show up in the wrapper's list of verifier
 * faults.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sim/ndis/wrapper.h"

namespace pcether::sim {
namespace {

// A wrapper with one configured adapter and its configuration open, as
// Initialize has it.
struct Configured {
    // Declaration order matters: the wrapper is built on the machine and the binding on the
    // wrapper, and members are constructed from the top down and destroyed in reverse.
    Machine machine;
    Wrapper wrapper{machine};
    Wrapper::Binding bind{wrapper};
    MiniportBlock* block = nullptr;
    NDIS_HANDLE handle = nullptr;

    // Leaves the configuration open, and there is no destructor to close it, so a test must call
    // NdisCloseConfiguration on the handle. The status starts as a failure, so an open that never
    // wrote it would be noticed.
    explicit Configured(AdapterConfig config, std::optional<McaSlot> slot = std::nullopt) {
        config.name = "Pcether1";
        block = &wrapper.addAdapter(std::move(config), slot);
        NDIS_STATUS status = NDIS_STATUS_FAILURE;
        NdisOpenConfiguration(&status, &handle, &block->configurationContext);
        EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
    }

    // The status, and the integer on success.
    std::pair<NDIS_STATUS, ULONG> read(const char16_t* keyword, NDIS_PARAMETER_TYPE type) {
        std::u16string k(keyword);
        // NDIS_STRING lengths count bytes, not characters, and leave out the terminator: the five
        // characters of "vALUE" give 10. The keyword is copied into k because the buffer pointer
        // is not const.
        NDIS_STRING s{static_cast<USHORT>(k.size() * 2), static_cast<USHORT>(k.size() * 2), k.data()};
        PNDIS_CONFIGURATION_PARAMETER p = nullptr;
        NDIS_STATUS status = NDIS_STATUS_PENDING;
        NdisReadConfiguration(&status, &p, handle, &s, type);
        // The parameter is looked at only after a success; p may still be null otherwise.
        if (status != NDIS_STATUS_SUCCESS) return {status, 0};
        return {status, p->ParameterData.IntegerData};
    }
};

TEST(ConfigurationTest, TypedReadsOfStringsAndDwords) {
    struct Case {
        const char* what;
        std::optional<RegistryValue> value;  // as "Value"
        NDIS_PARAMETER_TYPE type;
        bool succeeds;
        // Compared only when the read succeeds; the failing rows hold 0 as a filler.
        ULONG expected;
    } cases[] = {
        {"dword, integer", RegistryValue::ofDword(0x12C), NdisParameterInteger, true, 300},
        {"dword, hex: taken as it is", RegistryValue::ofDword(0x12C), NdisParameterHexInteger, true, 0x12C},
        {"decimal string", RegistryValue::ofString("300"), NdisParameterInteger, true, 300},
        {"hex string", RegistryValue::ofString("12c"), NdisParameterHexInteger, true, 0x12C},
        {"hex string with 0x", RegistryValue::ofString("0x2A0"), NdisParameterHexInteger, true, 0x2A0},
        {"hex digits read as decimal", RegistryValue::ofString("12c"), NdisParameterInteger, false, 0},
        {"negative decimal", RegistryValue::ofString("-1"), NdisParameterInteger, true, 0xFFFFFFFF},
        {"largest", RegistryValue::ofString("4294967295"), NdisParameterInteger, true, 0xFFFFFFFF},
        {"past 32 bits", RegistryValue::ofString("4294967296"), NdisParameterInteger, false, 0},
        {"past 32 bits, hex", RegistryValue::ofString("100000000"), NdisParameterHexInteger, false, 0},
        {"junk", RegistryValue::ofString("3 00"), NdisParameterInteger, false, 0},
        {"junk, hex", RegistryValue::ofString("2g0"), NdisParameterHexInteger, false, 0},
        {"empty", RegistryValue::ofString(""), NdisParameterInteger, false, 0},
        {"bare 0x", RegistryValue::ofString("0x"), NdisParameterHexInteger, false, 0},
        {"binary", RegistryValue{RegistryValue::Type::Binary, {}, 0, {1, 2}, 3}, NdisParameterInteger, false, 0},
        {"missing", std::nullopt, NdisParameterInteger, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AdapterConfig config;
        // For the "missing" row nothing is set, so the keyword is absent rather than empty, which
        // is a row of its own.
        if (c.value) config.set("Value", *c.value);
        // A new machine and wrapper for each row, so faults or open handles from one cannot colour
        // the next.
        Configured pc(config);
        auto [status, value] = pc.read(u"vALUE", c.type);  // keywords ignore case
        if (c.succeeds) {
            EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
            EXPECT_EQ(value, c.expected);
        } else {
            EXPECT_EQ(status, NDIS_STATUS_FAILURE);
        }
        NdisCloseConfiguration(pc.handle);
        EXPECT_TRUE(pc.wrapper.verifierFaults().empty());
    }
}

// Three reads through one handle, all looked at after the last, show that a later read does not
// overwrite the result of an earlier one.
TEST(ConfigurationTest, ReadParametersStayValidUntilTheHandleIsClosed) {
    AdapterConfig config;
    config.setDword("A", 1).setString("B", "2").setString("Name", "card");
    Configured pc(config);
    NDIS_STRING a = NDIS_STRING_CONST("A"), b = NDIS_STRING_CONST("B"), name = NDIS_STRING_CONST("Name");
    PNDIS_CONFIGURATION_PARAMETER pa = nullptr, pb = nullptr, pn = nullptr;
    NDIS_STATUS status;
    NdisReadConfiguration(&status, &pa, pc.handle, &a, NdisParameterInteger);
    NdisReadConfiguration(&status, &pb, pc.handle, &b, NdisParameterInteger);
    NdisReadConfiguration(&status, &pn, pc.handle, &name, NdisParameterString);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    EXPECT_NE(pa, pb);
    EXPECT_EQ(pa->ParameterData.IntegerData, 1u);
    EXPECT_EQ(pb->ParameterData.IntegerData, 2u);
    ASSERT_EQ(pn->ParameterType, NdisParameterString);
    // Length is in bytes, so it is halved to count UTF-16 units: 8 bytes for the 4 of "card". The
    // count is passed because nothing here relies on a terminator.
    EXPECT_EQ(std::u16string(pn->ParameterData.StringData.Buffer, pn->ParameterData.StringData.Length / 2), u"card");
    EXPECT_EQ(pc.wrapper.openConfigurations(), 1u);
    NdisCloseConfiguration(pc.handle);
    EXPECT_EQ(pc.wrapper.openConfigurations(), 0u);
    EXPECT_TRUE(pc.wrapper.verifierFaults().empty());
    // A deliberate second close of the same handle, which must add exactly one fault to the list
    // just seen empty.
    NdisCloseConfiguration(pc.handle);
    EXPECT_EQ(pc.wrapper.verifierFaults().size(), 1u);
}

// Five, six and eight bytes are all accepted, with dashes, colons or no separator. Refused are an
// odd digit, as in "020", a half byte between separators, a separator at either end, and a dword
// in place of a string.
TEST(ConfigurationTest, NetworkAddressIsHexBytesOfAnyCount) {
    struct Case {
        std::optional<RegistryValue> value;
        bool succeeds;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {RegistryValue::ofString("02-00-00-00-00-01"), true, {0x02, 0, 0, 0, 0, 0x01}},
        {RegistryValue::ofString("02:00:c0:aa:bb"), true, {0x02, 0, 0xC0, 0xAA, 0xBB}},
        {RegistryValue::ofString("0200C0AABBCCDDEE"), true, {0x02, 0, 0xC0, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}},
        {RegistryValue::ofString("020"), false, {}},
        {RegistryValue::ofString("02-0-00"), false, {}},
        {RegistryValue::ofString("02-00-0g"), false, {}},
        {RegistryValue::ofString("-02-00"), false, {}},
        {RegistryValue::ofString("02-00-"), false, {}},
        {RegistryValue::ofString(""), false, {}},
        {RegistryValue::ofDword(0x020000), false, {}},
        {std::nullopt, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value->string : "missing");
        AdapterConfig config;
        // Stored in lower case, so the lookup has to ignore case here too.
        if (c.value) config.set("networkaddress", *c.value);
        Configured pc(config);
        NDIS_STATUS status = NDIS_STATUS_PENDING;
        PVOID address = nullptr;
        // Starts at a value no row expects, so the zero checked after a failure must have been
        // written by the call.
        UINT length = 99;
        NdisReadNetworkAddress(&status, &address, &length, pc.handle);
        if (c.succeeds) {
            ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
            const auto* p = static_cast<const std::uint8_t*>(address);
            // The bytes are copied out while the handle is still open.
            EXPECT_EQ(std::vector<std::uint8_t>(p, p + length), c.bytes);
        } else {
            EXPECT_EQ(status, NDIS_STATUS_FAILURE);
            EXPECT_EQ(length, 0u);
        }
        NdisCloseConfiguration(pc.handle);
    }
}

// An McaSlot is written as its number, then the adapter id and four POS bytes. With no SlotNumber
// slot 1 is read; SlotNumber 3 selects the second entry; 5 matches none and fails. An adapter
// given its own slot 2 gets that one, although the machine's list has no slot 2.
TEST(ConfigurationTest, PosDataComesFromTheSlotTheAdapterNames) {
    const std::vector<McaSlot> machineSlots = {{1, {0x56EA, 0x6C, 1, 2, 3}}, {3, {0x1234, 0xFC, 0, 0, 0}}};
    struct Case {
        const char* what;
        std::optional<ULONG> slotNumber;
        std::optional<McaSlot> own;
        bool succeeds;
        UINT slot;
        USHORT adapterId;
        UCHAR posData1;
    } cases[] = {
        {"default slot 1", std::nullopt, std::nullopt, true, 1, 0x56EA, 0x6C},
        {"SlotNumber 3", 3, std::nullopt, true, 3, 0x1234, 0xFC},
        {"no such slot", 5, std::nullopt, false, 0, 0, 0},
        {"the adapter's own slot", std::nullopt, McaSlot{2, {0x56EA, 0x80, 0, 0, 0}}, true, 2, 0x56EA, 0x80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AdapterConfig config;
        if (c.slotNumber) config.setDword("SlotNumber", *c.slotNumber);
        Configured pc(config, c.own);
        // Set after the adapter was added and its configuration opened, so the slots have to be
        // looked up when the read is made.
        pc.wrapper.setMcaSlots(machineSlots);
        NDIS_STATUS status = NDIS_STATUS_PENDING;
        UINT slot = 0;
        NDIS_MCA_POS_DATA pos{};
        // Takes the adapter's configuration context, not the handle that the other reads use.
        NdisReadMcaPosInformation(&status, &pc.block->configurationContext, &slot, &pos);
        if (c.succeeds) {
            ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
            EXPECT_EQ(slot, c.slot);
            EXPECT_EQ(pos.AdapterId, c.adapterId);
            EXPECT_EQ(pos.PosData1, c.posData1);
        } else {
            EXPECT_EQ(status, NDIS_STATUS_FAILURE);
        }
        NdisCloseConfiguration(pc.handle);
    }
    // An ISA machine has no slots at all.
    Configured isa(AdapterConfig{});
    NDIS_STATUS status = NDIS_STATUS_PENDING;
    UINT slot = 0;
    NDIS_MCA_POS_DATA pos{};
    NdisReadMcaPosInformation(&status, &isa.block->configurationContext, &slot, &pos);
    EXPECT_EQ(status, NDIS_STATUS_FAILURE);
    NdisCloseConfiguration(isa.handle);
}

TEST(ConfigurationTest, AContextThatIsNoAdaptersIsRefused) {
    Configured pc(AdapterConfig{});
    int stranger = 0;
    // Starts as success, so the refusal has to be written by the call.
    NDIS_STATUS status = NDIS_STATUS_SUCCESS;
    NDIS_HANDLE handle = nullptr;
    // The address of a local int stands in for a context that belongs to no adapter; the open must
    // fail and record one fault.
    NdisOpenConfiguration(&status, &handle, &stranger);
    EXPECT_EQ(status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(pc.wrapper.verifierFaults().size(), 1u);
    // Closes the handle from the fixture's own successful open; the refused one has nothing to
    // close.
    NdisCloseConfiguration(pc.handle);
}

}  // namespace
}  // namespace pcether::sim
