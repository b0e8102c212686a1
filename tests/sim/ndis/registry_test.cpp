/*
 * Feeds REGEDIT4 texts to Registry::parse and checks what comes back. One text mixes the value
 * kinds, repeats a key in another letter case and breaks a hex value over two lines; its keys,
 * adapters and values are then looked up. A table of broken texts follows, where parse must throw
 * a RegistryError naming the file, the line and the reason. The texts are literals, and the name
 * passed beside them is the one the errors give back.
 */
#include <gtest/gtest.h>

#include <string>

#include "sim/ndis/registry.h"

namespace pcether::sim {
namespace {

TEST(RegistryTest, AGoodFileGivesItsAdaptersInFileOrder) {
    // Four headings make three keys, because the last one is the second in lower case. Two of the
    // three end in Parameters, in whatever case, and those two become adapters named after the key
    // above.
    const char* text =
        "REGEDIT4\r\n"
        "\r\n"
        "; two adapters\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Pcether1]\r\n"
        "\"Start\"=dword:00000003\r\n"
        "\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Pcether1\\Parameters]\r\n"
        "\"IoBaseAddress\"=dword:00000300\r\n"
        "\"NetworkAddress\"=\"02-00-00-00-00-01\"\r\n"
        "\"Comment\"=\"say \\\"hi\\\" to C:\\\\temp\"   ; trailing comment\r\n"
        "\"Blob\"=hex:01,02,\\\r\n"
        "  03,ff\r\n"
        "\r\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Pcether2\\PARAMETERS]\r\n"
        "\"BusType\"=dword:3\r\n"
        "\"Names\"=hex(7):41,00,00,00\r\n"
        "@=\"default\"\r\n"
        "\r\n"
        "[hkey_local_machine\\system\\currentcontrolset\\services\\pcether1\\parameters]\r\n"
        "\"MaximumMulticastList\"=\"12\"\r\n"
        "\"ioBASEaddress\"=dword:00000320\r\n";
    Registry r = Registry::parse(text, "adapters.reg");
    EXPECT_EQ(r.keys().size(), 3u);
    ASSERT_EQ(r.adapters().size(), 2u);

    const AdapterConfig& first = r.adapters()[0];
    EXPECT_EQ(first.name, "Pcether1");
    // The path keeps the spelling of the first heading, not that of the lower-case repeat.
    EXPECT_EQ(first.keyPath, "HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Pcether1\\Parameters");
    // Four names come from the first section and MaximumMulticastList from the repeat;
    // ioBASEaddress replaces IoBaseAddress and adds nothing.
    EXPECT_EQ(first.values.size(), 5u);  // the key written twice is one key
    ASSERT_NE(first.find("IOBASEADDRESS"), nullptr);
    EXPECT_EQ(first.find("IoBaseAddress")->type, RegistryValue::Type::Dword);
    EXPECT_EQ(first.find("IoBaseAddress")->dword, 0x320u);  // the later line wins
    EXPECT_EQ(first.find("NetworkAddress")->string, "02-00-00-00-00-01");
    EXPECT_EQ(first.find("Comment")->string, "say \"hi\" to C:\\temp");
    EXPECT_EQ(first.find("MaximumMulticastList")->string, "12");
    ASSERT_EQ(first.find("Blob")->type, RegistryValue::Type::Binary);
    EXPECT_EQ(first.find("Blob")->bytes, (std::vector<std::uint8_t>{0x01, 0x02, 0x03, 0xFF}));
    EXPECT_EQ(first.find("Start"), nullptr);  // the service key is not the adapter's

    const AdapterConfig& second = r.adapters()[1];
    EXPECT_EQ(second.name, "Pcether2");
    EXPECT_EQ(second.find("BusType")->dword, 3u);
    // The number in hex(7) is kept beside the bytes, and the @ line is found under the empty name.
    EXPECT_EQ(second.find("Names")->binaryType, 7u);
    EXPECT_EQ(second.find("")->string, "default");

    ASSERT_NE(r.findKey("hkey_local_machine\\system\\currentcontrolset\\services\\PCETHER1"), nullptr);
    EXPECT_EQ(r.findKey("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\Pcether1")->values.size(), 1u);
}

TEST(RegistryTest, AMalformedFileIsRefusedWithItsLineNumber) {
    const std::string key = "[HKEY_LOCAL_MACHINE\\Services\\Pcether1\\Parameters]\n";
    // The message is a fragment to be found in the error's text, not the whole of it.
    struct Case {
        std::string text;
        int line;
        const char* message;
    } cases[] = {
        {"", 1, "expected REGEDIT4 on the first line"},
        {"REGEDIT5\n", 1, "expected REGEDIT4 on the first line"},
        {"REGEDIT4\n\"A\"=dword:1\n", 2, "value outside any [key]"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\Pcether1\\Parameters\n", 2, "expected ']'"},
        {"REGEDIT4\n[]\n", 2, "expected a key path"},
        {"REGEDIT4\n[A\\\\Parameters]\n", 2, "empty key name"},
        {"REGEDIT4\n[-A\\B]\n", 2, "key deletion"},
        {"REGEDIT4\n[Parameters]\n", 2, "instance key above it"},
        {"REGEDIT4\n" + key + "\n\"A\"=dword:123456789\n", 4, "1 to 8 hex digits"},
        {"REGEDIT4\n" + key + "\"A\"=dword:\n", 3, "1 to 8 hex digits"},
        {"REGEDIT4\n" + key + "\"A\"=dword:1 2\n", 3, "unexpected text after the dword"},
        {"REGEDIT4\n" + key + "\"A\"=\"unterminated\n", 3, "expected '\"' to close the string"},
        {"REGEDIT4\n" + key + "\"A\"=\"bad \\n escape\"\n", 3, "unknown escape"},
        {"REGEDIT4\n" + key + "\"A\"=\"x\" y\n", 3, "unexpected text after the string"},
        {"REGEDIT4\n" + key + "\"A\" dword:1\n", 3, "expected '='"},
        {"REGEDIT4\n" + key + "\"A\"=word:1\n", 3, "expected a \"string\", dword: or hex: value"},
        {"REGEDIT4\n" + key + "\"A\"=-\n", 3, "value deletion"},
        {"REGEDIT4\n" + key + "\"A\"=hex:0g\n", 3, "expected a hex byte"},
        {"REGEDIT4\n" + key + "\"A\"=hex:01 02\n", 3, "expected ','"},
        {"REGEDIT4\n" + key + "\"A\"=hex:01,\\\n  02,\n", 4, "expected a hex byte after ','"},
        {"REGEDIT4\n" + key + "\"A\"=hex:01,\\\n", 3, "continue on the next line"},
        {"REGEDIT4\n" + key + "\"A\"=hex(x):01\n", 3, "hex(N):"},
        {"REGEDIT4\n" + key + "A=1\n", 3, "expected a [key] or a \"name\"=value line"},
        {"REGEDIT4\n" + key + "\n[B\\pcether1\\Parameters]\n", 4, "already configured on line 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            // Reaching the next line means that the text was accepted, which fails the case
            // without ending the loop.
            Registry::parse(c.text, "adapters.reg");
            ADD_FAILURE() << "accepted";
        } catch (const RegistryError& e) {
            EXPECT_EQ(e.line(), c.line);
            EXPECT_EQ(e.file(), "adapters.reg");
            EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
            EXPECT_EQ(std::string(e.what()), "adapters.reg:" + std::to_string(c.line) + ": " + e.message());
        }
    }
}

}  // namespace
}  // namespace pcether::sim
