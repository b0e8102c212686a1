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

// Checks which input files the registry parser and the tool accept, and the words of each refusal.
// Registry texts are encoded here as UTF-16 and given to the parser directly or through a
// temporary file; malformed ones must throw with the expected line and reason. Captures are built
// record by record and replayed through a generated scenario. They are either refused with status
// 2 and no output, or found again byte for byte in the capture the run writes.
std::string utf16(const std::string& text, bool little, bool bom = true) {
    std::string out;
    // Appends one 16-bit unit in the chosen byte order: 0x00E9 becomes E9 00 in little-endian and
    // 00 E9 in big-endian.
    auto unit = [&](unsigned u) {
        char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out += little ? std::string{lo, hi} : std::string{hi, lo};
    };
    // The mark goes through the same path as the text, giving FF FE or FE FF. Passing false gives
    // a piece that can be appended to text already begun.
    if (bom) unit(0xFEFF);
    // The text is ASCII apart from the bytes of U+00E9 and U+1F600, which
    // are given as UTF-8 and written as their UTF-16 units.
    for (std::size_t i = 0; i < text.size(); ++i) {
        // compare stops at the end of the string, so a text ending within these bytes is simply no
        // match.
        if (text.compare(i, 2, "\xC3\xA9") == 0) {
            unit(0xE9);
            ++i;
        } else if (text.compare(i, 4, "\xF0\x9F\x98\x80") == 0) {
            // A code point above 0xFFFF takes two units: 0x1F600 - 0x10000 = 0xF600, whose upper
            // ten bits 0x3D give 0xD83D and whose lower ten 0x200 give 0xDE00.
            unit(0xD83D);
            unit(0xDE00);
            i += 3;
        } else {
            // Without the cast a byte above 0x7F could be negative, and its sign would fill the
            // high byte of the unit.
            unit(static_cast<unsigned char>(text[i]));
        }
    }
    return out;
}

// The comment value holds one character of a single UTF-16 unit and one of a surrogate pair, so
// decoding is tried on both.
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
        // Checked against the literal as well, since two parses that went wrong in the same way
        // would still agree with each other.
        EXPECT_EQ(r.adapters()[0].find("Comment")->string, "caf\xC3\xA9 \xF0\x9F\x98\x80");
    }
}

TEST(RegistryText, MalformedUtf16IsRefusedSayingSo) {
    std::string lone = utf16("REGEDIT4\n\n", true) + std::string("\x00\xD8", 2) + utf16("x", true, false);
    std::string reversed = utf16("REGEDIT4\n", true) + std::string("\x00\xDC", 2);
    // A mark, nine units and one more byte make 21 bytes. The fault lies in the length of the
    // whole text, so the expected line is 0.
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
    // The limit is inclusive: the text has exactly 9 bytes, and a limit of 8 is refused below.
    EXPECT_EQ(sim::readInputFile(small, 9), "REGEDIT4\n");
    struct Case {
        std::string path;
        std::uintmax_t limit;
        const char* says;
    };
    // The last path is a device that never reaches an end, so it must be refused for its type and
    // not by reading until the limit.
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
    // The card sits at 0x340 because that is the IoBaseAddress in kExport; at another base the
    // adapter would not find it.
    std::string machine = dir.write("m.toml", "[[card]]\nio_base = 0x340\nirq = 10\n");
    ToolResult r = runTool({"run", "-m", machine, "-r", reg});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("adapter Pcether1: Initialize returned 0x00000000"), std::string::npos) << r.out;
}

// A scenario whose scripted peer replays `file` (relative to the scenario).
std::string replayScenario(const TempDir& dir, const std::string& file) {
    return dir.write("replay.toml", "duration_ms = 5\n[[card]]\nio_base = 0x300\nirq = 10\n"
                                    "connector_a = { state = \"sound\", segment = \"lan\" }\n"
                                    "[registry.Pcether1]\nIoBaseAddress = 0x300\n[[segment]]\nname = \"lan\"\n"
                                    "[[peer]]\nname = \"p\"\nkind = \"scripted\"\n[[peer.traffic]]\nkind = \"replay\"\n"
                                    "file = \"" + file + "\"\n");
}

TEST(ReplayFile, AnythingThatCannotBeReplayedWholeIsRefusedAtLoad) {
    TempDir dir;
    const std::string frame = pcapRecord(0, 60, 60);
    struct Case {
        const char* name;
        std::string bytes;  // empty: no file at all
        std::string says;
    };
    // Sizes sit just past each limit: 1515 against 1514, 13 against a 14-byte header, 65 against
    // 64. The text and pcapng cases are longer than the 24-byte file header, so they are refused
    // for their content. Records count from 1, and 40 bytes of a record leave 40 - 16 = 24 of its
    // frame.
    const Case cases[] = {
        {"no such file", "", "no such file"},
        {"text", "REGEDIT4\nnot a capture at all\n", "not a pcap file"},
        {"20 bytes", pcapHeader().substr(0, 20), "cut off in its file header (20 of 24 bytes)"},
        {"pcapng", std::string("\x0A\x0D\x0D\x0A", 4) + std::string(24, '\0'), "a pcapng file, not a pcap file (save it as pcap)"},
        {"another link type", pcapHeader(105) + frame, "link type 105, not Ethernet (1)"},
        {"a record cut in its header", pcapHeader() + frame + frame.substr(0, 10),
         "record 2: cut off in its header (10 of 16 bytes)"},
        {"a record cut in its frame", pcapHeader() + frame + frame.substr(0, 40),
         "record 2: cut off (24 of its 60 bytes in the file)"},
        {"over the snap length", pcapHeader(1, 64) + pcapRecord(0, 65, 65), "record 1: 65 bytes, more than the file's snap length 64"},
        {"captured short", pcapHeader() + pcapRecord(0, 96, 1000), "record 1: captured 96 of its 1000 bytes"},
        {"longer than a frame", pcapHeader() + pcapRecord(0, 1515, 1515), "record 1: 1515 bytes, longer than an Ethernet frame (1514)"},
        {"shorter than a header", pcapHeader() + pcapRecord(0, 13, 13), "record 1: 13 bytes, shorter than an Ethernet header"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = dir.file(std::string(c.name) + ".pcap");
        std::filesystem::remove(file);
        // Empty bytes mean that no file is written, so a case for a file of zero length would need
        // another marker.
        if (!c.bytes.empty()) dir.write(std::string(c.name) + ".pcap", c.bytes);
        std::string scenario = replayScenario(dir, std::string(c.name) + ".pcap");
        ToolResult r = runTool({"run", scenario});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // The whole of stderr is compared, so a second message would fail too. The scenario names
        // the file alone, while the message gives its path resolved against the scenario's
        // directory.
        EXPECT_EQ(r.err, "pcether: " + scenario + ":15: peer[1].traffic[1].file: \"" + file + "\": " + c.says + "\n");
    }
}

TEST(ReplayFile, IsSentWholeWithShortFramesPaddedAndSaidSo) {
    TempDir dir;
    // Times count from the first record, here 5 s into the capture.
    std::string records = pcapRecord(5000000, 60, 60) + pcapRecord(5000100, 42, 42) + pcapRecord(5000250, 1514, 1514);
    dir.write("c.pcap", pcapHeader() + records);
    ToolResult r = runTool({"run", replayScenario(dir, "c.pcap"), "--pcap", dir.file("out.pcap")});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  replay: " + dir.file("c.pcap") + ": 3 frames, 1 of them under 60 bytes, padded to 60\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  frames: 3 sent, 0 received"), std::string::npos) << r.out;
    // What went on the wire: the three frames as captured, the short one padded with zeros.
    std::string out = fileText(dir.file("out.pcap"));
    // A file header of 24 bytes, three record headers of 16 and the frames make 1706 bytes. The
    // offsets below rely on this size, so a mismatch ends the test here.
    ASSERT_EQ(out.size(), 24u + 3 * 16 + 60 + 60 + 1514);
    // Dropping the 16-byte record header leaves the frame alone, so the time given here does not
    // matter; 42 + 18 zeros make 60.
    std::string padded = pcapRecord(0, 42, 42).substr(16) + std::string(18, '\0');
    // The second frame starts after the file header, the first record and its own record header,
    // at byte 116.
    EXPECT_EQ(out.substr(24 + 16 + 60 + 16, 60), padded);
    EXPECT_EQ(out.substr(out.size() - 1514), pcapRecord(0, 1514, 1514).substr(16));
}

}  // namespace
}  // namespace pcether::test
