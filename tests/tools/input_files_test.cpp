// Input files: only regular files of sane size are read; a registry saved as
// UTF-16 (as newer registry editors write it) reads like its ASCII original.
#include <gtest/gtest.h>

#include <filesystem>

#include "sim/ndis/registry.h"
#include "tests/tools/tool_support.h"

namespace pcether::test {
namespace {

using sim::InputFileError;
using sim::Registry;
using sim::RegistryError;

std::string utf16(const std::string& text, bool little, bool bom = true) {
    std::string out;
    auto unit = [&](unsigned u) {
        char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out += little ? std::string{lo, hi} : std::string{hi, lo};
    };
    if (bom) unit(0xFEFF);
    // The text is ASCII apart from the bytes of U+00E9 and U+1F600, which
    // are given as UTF-8 and written as their UTF-16 units.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "\xC3\xA9") == 0) {
            unit(0xE9);
            ++i;
        } else if (text.compare(i, 4, "\xF0\x9F\x98\x80") == 0) {
            unit(0xD83D);
            unit(0xDE00);
            i += 3;
        } else {
            unit(static_cast<unsigned char>(text[i]));
        }
    }
    return out;
}

const std::string kExport =
    "Windows Registry Editor Version 5.00\r\n\r\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Pcether1\\Parameters]\r\n"
    "\"IoBaseAddress\"=dword:00000340\r\n"
    "\"Comment\"=\"caf\xC3\xA9 \xF0\x9F\x98\x80\"\r\n";

TEST(RegistryText, Utf16WithByteOrderMarkReadsLikeTheSameText) {
    Registry plain = Registry::parse(kExport, "r.reg");
    for (bool little : {true, false}) {
        SCOPED_TRACE(little ? "little-endian" : "big-endian");
        Registry r = Registry::parse(utf16(kExport, little), "r.reg");
        ASSERT_EQ(r.adapters().size(), 1u);
        EXPECT_EQ(r.adapters()[0].name, "Pcether1");
        EXPECT_EQ(r.adapters()[0].find("IoBaseAddress")->dword, 0x340u);
        EXPECT_EQ(r.adapters()[0].find("Comment")->string, plain.adapters()[0].find("Comment")->string);
        EXPECT_EQ(r.adapters()[0].find("Comment")->string, "caf\xC3\xA9 \xF0\x9F\x98\x80");
    }
}

TEST(RegistryText, MalformedUtf16IsRefusedSayingSo) {
    std::string lone = utf16("REGEDIT4\n\n", true) + std::string("\x00\xD8", 2) + utf16("x", true, false);
    std::string reversed = utf16("REGEDIT4\n", true) + std::string("\x00\xDC", 2);
    std::string odd = utf16("REGEDIT4\n", true) + "x";
    struct Case {
        const char* name;
        std::string text;
        int line;
        const char* says;
    };
    const Case cases[] = {
        {"a high surrogate without its low half", lone, 3, "malformed UTF-16"},
        {"a low surrogate first", reversed, 2, "malformed UTF-16"},
        {"an odd number of bytes", odd, 0, "UTF-16 text with an odd number of bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            Registry::parse(c.text, "r.reg");
            ADD_FAILURE() << "accepted";
        } catch (const RegistryError& e) {
            EXPECT_EQ(e.line(), c.line);
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

TEST(InputFile, OnlyRegularFilesOfSaneSizeAreRead) {
    TempDir dir;
    std::string small = dir.write("small.reg", "REGEDIT4\n");
    EXPECT_EQ(sim::readInputFile(small), "REGEDIT4\n");
    EXPECT_EQ(sim::readInputFile(small, 9), "REGEDIT4\n");
    struct Case {
        std::string path;
        std::uintmax_t limit;
        const char* says;
    };
    const Case cases[] = {
        {small, 8, "is 9 bytes, more than the 8"},
        {dir.file("absent.reg"), sim::kMaxInputFileBytes, "no such file"},
        {dir.file(""), sim::kMaxInputFileBytes, "is a directory"},
        {"/dev/zero", sim::kMaxInputFileBytes, "is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            sim::readInputFile(c.path, c.limit);
            ADD_FAILURE() << "read";
        } catch (const InputFileError& e) {
            EXPECT_EQ(e.path(), c.path);
            EXPECT_NE(e.message().find(c.says), std::string::npos) << e.what();
        }
    }
    // A UTF-16 registry file is read through the tool like any other.
    std::string reg = dir.write("u16.reg", utf16(kExport, true));
    std::string machine = dir.write("m.toml", "[[card]]\nio_base = 0x340\nirq = 10\n");
    ToolResult r = runTool({"run", "-m", machine, "-r", reg});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("adapter Pcether1: Initialize returned 0x00000000"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace pcether::test
