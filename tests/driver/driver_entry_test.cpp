/*
 * Checks what loading the driver leaves behind (the handler table given to the NDIS wrapper and a
 * cleared list), the driver's constant tables, and the unlinking of records from the global
 * AdapterList. The load tests let the Testbed's wrapper run DriverEntry and then read back what
 * was registered. The list tests skip the load: they link three records by hand and call
 * RemoveFromAdapterList directly. AdapterList is shared by both groups, so a list test must not
 * leave it pointing at its own records.
 */
#include <gtest/gtest.h>

#include "driver/adapter.h"
#include "driver/handlers.h"
#include "tests/support/testbed.h"

namespace pcether::test {
namespace {

TEST(DriverEntryTest, RegistersTheNdis30HandlerTable) {
    Testbed tb;
    // A non-null head that is never dereferenced here; the null check after the load can pass only
    // if loading resets the list.
    AdapterList = reinterpret_cast<Adapter*>(0x1);  // left over from an earlier load
    ASSERT_EQ(tb.wrapper().loadDriver(DriverEntry), STATUS_SUCCESS);
    EXPECT_EQ(AdapterList, nullptr);
    EXPECT_NE(WrapperHandle, nullptr);
    ASSERT_TRUE(tb.wrapper().miniportRegistered());

    const NDIS_MINIPORT_CHARACTERISTICS& t = tb.wrapper().characteristics();
    EXPECT_EQ(t.MajorNdisVersion, 3);
    EXPECT_EQ(t.MinorNdisVersion, 0);
    EXPECT_EQ(t.CheckForHangHandler, nullptr);
    EXPECT_EQ(t.ReconfigureHandler, nullptr);
    EXPECT_EQ(t.DisableInterruptHandler, &CardDisableInterrupt);
    EXPECT_EQ(t.EnableInterruptHandler, &CardEnableInterrupt);
    EXPECT_EQ(t.HaltHandler, &CardHalt);
    EXPECT_EQ(t.HandleInterruptHandler, &CardHandleInterrupt);
    EXPECT_EQ(t.InitializeHandler, &CardInitialize);
    EXPECT_EQ(t.ISRHandler, &CardIsr);
    EXPECT_EQ(t.QueryInformationHandler, &CardQueryInformation);
    EXPECT_EQ(t.ResetHandler, &CardReset);
    EXPECT_EQ(t.SendHandler, &CardSend);
    EXPECT_EQ(t.SetInformationHandler, &CardSetInformation);
    EXPECT_EQ(t.TransferDataHandler, &CardTransferData);
    EXPECT_EQ(tb.wrapper().handlerCalls(), 0);
}

TEST(DriverEntryTest, RefusedRegistrationFailsAndNoHandlerIsEverCalled) {
    Testbed tb;
    tb.wrapper().failCall(sim::WrapperOperation::RegisterMiniport, 1);
    EXPECT_EQ(static_cast<ULONG>(tb.wrapper().loadDriver(DriverEntry)), 0xC0000001u);
    EXPECT_FALSE(tb.wrapper().miniportRegistered());
    // The refusal comes after the wrapper was initialized, so that one initialization still
    // counts.
    EXPECT_EQ(tb.wrapper().wrapperInitializations(), 1);
    sim::AdapterConfig config;
    config.name = "pcether1";
    sim::MiniportBlock& block = tb.wrapper().addAdapter(config);
    tb.wrapper().initializeAdapter(block);  // NDIS has no handler to call
    EXPECT_EQ(tb.wrapper().handlerCalls(), 0);
}

TEST(DriverDataTest, ConstantTablesHoldTheirValues) {
    for (UCHAR b : PadBytes) EXPECT_EQ(b, 0x20);
    EXPECT_EQ(SupportedOidList[0], OID_GEN_SUPPORTED_LIST);
    EXPECT_EQ(SupportedOidList[8], OID_GEN_PROTOCOL_OPTIONS);
    EXPECT_EQ(SupportedOidList[30], OID_802_3_XMIT_MORE_COLLISIONS);
    EXPECT_STREQ(reinterpret_cast<const char*>(VendorDescription), "PCMCIA Ethernet Adapter.");
    // The text has 24 characters, 6 + 1 + 8 + 1 + 8, so index 24 must be the terminator.
    EXPECT_EQ(VendorDescription[24], 0);
}

// Three records a -> b -> c (c was initialized first, so it is the tail).
struct AdapterListTest : ::testing::Test {
    Adapter a{}, b{}, c{};
    void SetUp() override {
        c.Next = nullptr;
        b.Next = &c;
        a.Next = &b;
        AdapterList = &a;
    }
    // The records are members of the fixture and die with it; without this reset the global would
    // dangle into the next test.
    void TearDown() override { AdapterList = nullptr; }
};

TEST_F(AdapterListTest, RemovalAtHeadMovesTheHead) {
    RemoveFromAdapterList(&a);
    EXPECT_EQ(AdapterList, &b);
    EXPECT_EQ(b.Next, &c);
}

TEST_F(AdapterListTest, RemovalAtTailLeavesTheHeadAndEndsTheList) {
    RemoveFromAdapterList(&c);
    EXPECT_EQ(AdapterList, &a);
    EXPECT_EQ(a.Next, &b);
    EXPECT_EQ(b.Next, nullptr);
}

TEST_F(AdapterListTest, RemovalInTheMiddleRelinks) {
    RemoveFromAdapterList(&b);
    EXPECT_EQ(AdapterList, &a);
    EXPECT_EQ(a.Next, &c);
}

TEST_F(AdapterListTest, RemovingTheOnlyRecordEmptiesTheList) {
    // Starting the list at c, whose Next is already null, leaves a and b outside it, although b
    // still points to c.
    AdapterList = &c;
    RemoveFromAdapterList(&c);
    EXPECT_EQ(AdapterList, nullptr);
}

}  // namespace
}  // namespace pcether::test
