// A run of the image that faults stops with one clear line and exit 1 (or,
// for an image NT would not load, exit 2): each fault made in a copy of the
// built image, at a routine of its own, and run with the default scenario.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include <algorithm>

#include "sim/guest/driver_image.h"
#include "sim/guest/linker_map.h"
#include "sim/guest/pe_image.h"
#include "tests/tools/tool_support.h"

namespace pcether::sim::guest {
namespace {

const std::string Build = PCETHER_NT_BUILD_DIR;

struct Patch {
    const char* routine;
    std::vector<std::uint8_t> bytes;  // written at the routine's first byte
    const char* jumpTo = nullptr;     // or: a jump from the routine to this one
};

// A copy of the image with `patch` applied, its map beside it.
std::string patchedImage(test::TempDir& dir, const Patch& patch) {
    std::vector<std::uint8_t> file = readImageFile(Build + "/pcether.sys");
    const std::vector<std::uint8_t> mapText = readImageFile(Build + "/pcether.map");
    LinkerMap map = LinkerMap::parse(std::string_view(reinterpret_cast<const char*>(mapText.data()), mapText.size()));
    PeImage image = PeImage::parse(file, "pcether.sys");
    auto fileOffset = [&](std::uint32_t address) {
        const std::uint32_t rva = address - image.preferredBase();
        for (const ImageSection& s : image.sections()) {
            if (rva >= s.rva && rva < s.rva + s.rawSize) return s.rawOffset + (rva - s.rva);
        }
        ADD_FAILURE() << "no section holds " << patch.routine;
        return 0u;
    };
    const std::uint32_t at = *map.find(patch.routine);
    std::vector<std::uint8_t> bytes = patch.bytes;
    if (patch.jumpTo) {
        const std::int32_t rel = static_cast<std::int32_t>(*map.find(patch.jumpTo) - (at + 5));
        bytes = {0xE9, 0, 0, 0, 0};
        std::memcpy(&bytes[1], &rel, 4);
    }
    std::memcpy(&file[fileOffset(at)], bytes.data(), bytes.size());
    const std::string path = dir.file("pcether.sys");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                static_cast<std::streamsize>(file.size()));
    std::filesystem::copy_file(Build + "/pcether.map", dir.file("pcether.map"),
                               std::filesystem::copy_options::overwrite_existing);
    return path;
}

TEST(GuestRun, EachFaultStopsTheRunNamingAddressRoutineAndHandler) {
    if (!std::filesystem::exists(Build + "/pcether.sys")) GTEST_SKIP() << "build the nt preset";
    struct Case {
        Patch patch;
        std::vector<std::string> says;
    };
    const Case cases[] = {
        {{"CardSend", {0x0F, 0x0B}},
         {"pcether: guest fault in Send: an instruction the emulator refuses at 0x", " (CardSend)"}},
        {{"CardHalt", {0xA1, 0, 0, 0, 0}},
         {"pcether: guest fault in Halt: invalid read of 4 bytes at 0x00000000 by the instruction at 0x",
          " (CardHalt)"}},
        // A plain ret where six arguments are the routine's to pop.
        {{"CardQueryInformation", {0xC3}},
         {"pcether: guest fault in QueryInformation: returned with the stack unbalanced by -24 bytes"}},
        // INIT is gone once DriverEntry has returned.
        {{"CardHalt", {}, "NicCheckPresent"},
         {"pcether: guest fault in Halt: invalid instruction fetch from 1 bytes at 0x", " (NicCheckPresent)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.patch.routine);
        test::TempDir dir;
        test::ToolResult r = test::runTool({"run", "--no-progress", "--driver", patchedImage(dir, c.patch)});
        EXPECT_EQ(r.status, 1) << r.err;
        for (const std::string& s : c.says) EXPECT_NE(r.err.find(s), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

TEST(GuestRun, AnImageNtWouldNotLoadIsRefused) {
    if (!std::filesystem::exists(Build + "/pcether.sys")) GTEST_SKIP() << "build the nt preset";
    test::TempDir dir;
    std::vector<std::uint8_t> file = readImageFile(Build + "/pcether.sys");
    const std::string name = "NdisMSendComplete";
    auto it = std::search(file.begin(), file.end(), name.begin(), name.end());
    ASSERT_NE(it, file.end());
    it[name.size() - 1] = 's';  // NdisMSendComplets: no such export
    const std::string path = dir.file("pcether.sys");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(file.data()),
                                                static_cast<std::streamsize>(file.size()));
    std::filesystem::copy_file(Build + "/pcether.map", dir.file("pcether.map"));
    test::ToolResult r = test::runTool({"run", "--no-progress", "--driver", path});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "pcether: " + path + " imports NDIS.SYS!NdisMSendComplets, which the system does not "
                     "export; it is not loaded\n");
    EXPECT_EQ(r.out, "");

    test::ToolResult missing = test::runTool({"run", "--driver", dir.file("none.sys")});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("none.sys: cannot be read"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace pcether::sim::guest
