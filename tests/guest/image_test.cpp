// pcether.sys itself, as the nt preset builds it, loaded as NT loads a driver:
// at a base that is not its preferred one, its imports bound to the system's
// routines, DriverEntry run on the emulated i386, INIT gone afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "sim/guest/driver_image.h"

namespace pcether::sim::guest {
namespace {

const std::string ImagePath = std::string(PCETHER_NT_BUILD_DIR) + "/pcether.sys";

struct ImageFixture : ::testing::Test {
    GuestCpu cpu;
    std::uint32_t registeredLength = 0;
    std::uint32_t table[15] = {};  // the 60-byte handler table, as 32-bit words
    DriverImage::Bindings bindings;

    void SetUp() override {
        // A skip in SetUp also keeps the test body from running, so the tests read the file
        // without checking for it again.
        if (!std::filesystem::exists(ImagePath)) GTEST_SKIP() << "no " << ImagePath << ": build the nt preset";
        // The made-up handle goes out through the guest pointer in argument 0. It must come back
        // as argument 0 of the registration and be found in the driver's WrapperHandle.
        bindings["NdisInitializeWrapper"] = [](StubCall& c) {
            c.cpu().write32(c.arg(0), 0x00C0FFEE);
            return 0u;
        };
        // Argument 1 is a guest address, so the table is copied to host memory word by word.
        // Fifteen words are read whatever length argument 2 gives; the test checks that length
        // separately.
        bindings["NdisMRegisterMiniport"] = [this](StubCall& c) {
            EXPECT_EQ(c.arg(0), 0x00C0FFEEu);
            registeredLength = c.arg(2);
            for (unsigned i = 0; i < 15; ++i) table[i] = c.cpu().read32(c.arg(1) + 4 * i);
            return 0u;
        };
    }
};

TEST_F(ImageFixture, DriverEntryRunsAtAMovedBaseAndRegistersItsHandlersThere) {
    DriverImage driver(cpu, ImagePath, bindings);
    // At the preferred base, the pointer checks below would pass even if no relocation had been
    // applied.
    ASSERT_NE(driver.base(), driver.image().preferredBase());
    EXPECT_EQ(cpu.call(driver.entry(), {0x1000, 0x2000}, "DriverEntry"), 0u);
    EXPECT_EQ(registeredLength, 60u);
    // The mask keeps the two version bytes, major in the low one, and ignores the upper half of
    // the word.
    EXPECT_EQ(table[0] & 0xFFFF, 3u);  // NDIS 3.0
    // The handler pointers are relocated: each is its routine at this base.
    struct Slot {
        unsigned word;
        const char* routine;
    };
    // An index counts 32-bit words, so word 3 is byte offset 12. Words 2 and 10 are left out
    // because they must be null.
    const Slot slots[] = {{3, "CardDisableInterrupt"}, {4, "CardEnableInterrupt"}, {5, "CardHalt"},
                          {6, "CardHandleInterrupt"},  {7, "CardInitialize"},      {8, "CardIsr"},
                          {9, "CardQueryInformation"}, {11, "CardReset"},          {12, "CardSend"},
                          {13, "CardSetInformation"},  {14, "CardTransferData"}};
    for (const Slot& s : slots) EXPECT_EQ(table[s.word], driver.address(s.routine)) << s.routine;
    EXPECT_EQ(table[2], 0u);   // no CheckForHang
    EXPECT_EQ(table[10], 0u);  // no Reconfigure
    EXPECT_EQ(cpu.read32(driver.address("WrapperHandle")), 0x00C0FFEEu);
    EXPECT_EQ(driver.nearestRoutine(driver.address("CardSend") + 3), "CardSend+0x3");
}

TEST_F(ImageFixture, InitIsGoneOnceDriverEntryHasReturned) {
    DriverImage driver(cpu, ImagePath, bindings);
    const std::uint32_t probe = driver.address("NicCheckPresent");
    EXPECT_EQ(driver.nearestRoutine(probe), "NicCheckPresent");
    // Shows that the address is readable first, so the later throw comes from the discard and not
    // from a bad address.
    EXPECT_NO_THROW(cpu.read32(probe));
    cpu.call(driver.entry(), {0, 0}, "DriverEntry");
    driver.discardInit();
    EXPECT_THROW(cpu.read32(probe), GuestFault);
    try {
        cpu.call(probe, {0}, "Initialize");
        ADD_FAILURE() << "INIT ran after it was discarded";
    } catch (const GuestFault& e) {
        EXPECT_NE(std::string(e.what()).find("guest fault in Initialize: invalid instruction fetch from"),
                  std::string::npos)
            << e.what();
        // The routine is still named although its memory can no longer be read.
        EXPECT_NE(std::string(e.what()).find("(NicCheckPresent)"), std::string::npos) << e.what();
    }
    // Resident code stays.
    EXPECT_NO_THROW(cpu.read32(driver.address("CardSend")));
}

TEST_F(ImageFixture, AnImportTheSystemDoesNotExportRefusesTheLoad) {
    std::vector<std::uint8_t> file = readImageFile(ImagePath);
    PeImage image = PeImage::parse(file, "pcether.sys");
    EXPECT_EQ(image.imports().size(), systemExports().size());
    // The name is captured by value because the returned resolver outlives this call's parameter.
    // Each import it resolves gets the same dummy address, which is enough since nothing is
    // executed.
    auto allBut = [](std::string missing) {
        return [missing](const std::string& module, const std::string& name) -> std::optional<std::uint32_t> {
            if (name == missing) return std::nullopt;
            return module == "NDIS.SYS" || module == "HAL.DLL" ? std::optional<std::uint32_t>(0x1000) : std::nullopt;
        };
    };
    // The control case: same base and same kind of resolver, so the refusal below is due to the
    // one missing name.
    EXPECT_NO_THROW(image.layOut(0x00800000, allBut("")));
    try {
        image.layOut(0x00800000, allBut("NdisMSendComplete"));
        ADD_FAILURE() << "loaded with an unbound import";
    } catch (const ImageError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "pcether.sys imports NDIS.SYS!NdisMSendComplete, which the system does not export; it is not loaded");
    }
}

TEST_F(ImageFixture, EachRelocationMovesItsWordByTheChangeOfBase) {
    PeImage image = PeImage::parse(readImageFile(ImagePath), "pcether.sys");
    // Imports resolve to 0 in both layouts, so import slots add nothing to the differing bytes.
    auto any = [](const std::string&, const std::string&) { return std::optional<std::uint32_t>(0); };
    const std::vector<std::uint8_t> atHome = image.layOut(image.preferredBase(), any);
    // The low 16 bits of the shift are zero, so only the upper two bytes of a relocated word can
    // change.
    const std::vector<std::uint8_t> moved = image.layOut(image.preferredBase() + 0x00730000, any);
    ASSERT_GT(image.relocations().size(), 10u);
    std::size_t changed = 0;
    for (std::size_t i = 0; i + 4 <= atHome.size(); ++i) changed += atHome[i] != moved[i];
    std::size_t expected = 0;
    for (std::uint32_t rva : image.relocations()) {
        // Copied with memcpy because a relocated word need not be aligned.
        std::uint32_t a, b;
        std::memcpy(&a, &atHome[rva], 4);
        std::memcpy(&b, &moved[rva], 4);
        EXPECT_EQ(b - a, 0x00730000u) << std::hex << rva;
        // Counts the bytes that differ in this word. 0x00012345 becomes 0x00742345, one byte;
        // 0x00A01234 becomes 0x01131234, two, because the addition carries into the top byte.
        expected += ((a >> 16) & 0xFF) != ((b >> 16) & 0xFF) ? 1 : 0;
        expected += (a >> 24) != (b >> 24) ? 1 : 0;
    }
    EXPECT_EQ(changed, expected);  // nothing but the relocated words moved
}

TEST_F(ImageFixture, MalformedImagesAreRefusedWithWhatIsWrong) {
    const std::vector<std::uint8_t> good = readImageFile(ImagePath);
    // An accepted file yields "accepted", which contains none of the expected phrases, so wrongly
    // accepting one fails its case.
    auto refusal = [](std::vector<std::uint8_t> file) {
        try {
            PeImage::parse(std::move(file), "bad.sys");
        } catch (const ImageError& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    // Patches a fresh copy, low byte first as the format stores words, so the cases do not affect
    // each other.
    auto withWord = [&](std::size_t at, std::uint16_t value) {
        std::vector<std::uint8_t> f = good;
        f[at] = static_cast<std::uint8_t>(value);
        f[at + 1] = static_cast<std::uint8_t>(value >> 8);
        return f;
    };
    // The word at 0x3C is the file offset of the PE signature. The 4-byte signature and 20-byte
    // file header put the optional header at pe + 24.
    std::uint32_t pe;
    std::memcpy(&pe, &good[0x3C], 4);
    struct Case {
        std::vector<std::uint8_t> file;
        std::string says;
    };
    const Case cases[] = {
        {std::vector<std::uint8_t>(good.begin(), good.begin() + 100), "lies past the end"},
        {withWord(0, 0x0000), "no MZ header"},
        {withWord(pe + 4, 0x8664), "not an i386 image"},
        {withWord(pe + 4 + 18, 0x0103), "has no base relocations"},  // relocations stripped
        {withWord(pe + 24, 0x20B), "not a PE32 image"},
    };
    for (const Case& c : cases) EXPECT_NE(refusal(c.file).find(c.says), std::string::npos) << refusal(c.file);
}

}  // namespace
}  // namespace pcether::sim::guest
