// The command line: refusals exit 2 with one line naming what is wrong; help,
// version, seed and duration; outputs never overwrite inputs.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/tools/tool_support.h"

namespace pcether::test {
namespace {

// Each case runs the tool once and must give status 2, nothing on stdout and a single stderr line
// containing the expected fragment. A second table repeats some refusals with --json, and the end
// checks that files named as outputs kept their contents.
TEST(PcetherCommandLine, RefusalsExitTwoWithOneLineNamingTheFault) {
    TempDir dir;
    std::string scenario = dir.write("s.toml", fileText(sourcePath("scenarios/one-card.toml")));
    std::string big = dir.file("big.reg");
    // Growing the empty file to one byte over 16 MiB gives 16 * 1048576 + 1 = 16777217 bytes, the
    // number the big.reg case expects in the message.
    std::filesystem::resize_file(dir.write("big.reg", ""), (16u << 20) + 1);
    std::string replayed = dir.write("old.pcap", pcapHeader());
    // Names old.pcap by its bare file name, in the same directory. It is never given on the
    // command line as an input, so the case that aims --pcap at it shows that files named inside a
    // scenario count as inputs too.
    std::string replaying = dir.write("replay.toml", "[registry.P]\n[[segment]]\nname = \"lan\"\n[[peer]]\n"
                                                     "name = \"p\"\nkind = \"scripted\"\n[[peer.traffic]]\n"
                                                     "kind = \"replay\"\nfile = \"old.pcap\"\n");
    std::string machine = sourcePath("examples/machine.toml");
    // The --tap cases differ in the segments on offer: this scenario has one free segment, so only
    // the interface name can be at fault; the next has two, and the last has one already bridged
    // to tap0.
    std::string segment = dir.write("segment.toml", "[[segment]]\nname = \"lan\"\n");
    std::string segments = dir.write("segments.toml", "[[segment]]\nname = \"a\"\n[[segment]]\nname = \"b\"\n");
    std::string bridged = dir.write("bridged.toml", "[[segment]]\nname = \"lan\"\n[[bridge]]\ninterface = \"tap0\"\n");
    // Outputs aimed at inputs aim at copies, so that a fault cannot spoil the sources.
    std::string registry = dir.write("adapters.reg", fileText(sourcePath("examples/adapters.reg")));

    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // Each row pairs the arguments with a fragment of the message, not the whole of it.
    // 18446744073709551616 is 2^64, one more than a 64-bit seed can hold, and 86400000.1 ms is a
    // tenth of a millisecond over a day. Forms such as "nan", "0x10", " 5" and "+5" are ones the C
    // library's strtod would accept, so these rows fail if the tool relies on it alone.
    const Case cases[] = {
        {{"run", "--frob"}, "--frob (see pcether run --help)"},
        {{"frob"}, "unknown command \"frob\""},
        {{}, "subcommand is required"},
        {{"run", "--seed"}, "--seed"},
        {{"run", "--seed", "-1"}, "--seed: \"-1\" is not a whole number"},
        {{"run", "--seed", "18446744073709551616"}, "--seed: \"18446744073709551616\""},
        {{"run", "--seed", "12x"}, "--seed: \"12x\""},
        {{"run", "--seed", ""}, "--seed: \"\""},
        {{"run", "--duration", "nan"}, "--duration: \"nan\""},
        {{"run", "--duration", "inf"}, "--duration: \"inf\""},
        {{"run", "--duration", "-1"}, "--duration: \"-1\""},
        {{"run", "--duration", "2e13"}, "--duration: \"2e13\""},
        {{"run", "--duration", "86400000.1"}, "--duration: \"86400000.1\""},
        {{"run", "--duration", "5ms"}, "--duration: \"5ms\""},
        // The two take the same forms: decimal digits, and a fraction for a duration.
        {{"run", "--duration", "1e3"}, "--duration: \"1e3\""},
        {{"run", "--duration", "0x10"}, "--duration: \"0x10\""},
        {{"run", "--duration", " 5"}, "--duration: \" 5\""},
        {{"run", "--duration", "+5"}, "--duration: \"+5\""},
        {{"run", "--duration", "5."}, "--duration: \"5.\""},
        {{"run", "--seed", "+5"}, "--seed: \"+5\""},
        {{"run", "--seed", "1.5"}, "--seed: \"1.5\""},
        {{"run", dir.file("missing.toml")}, "missing.toml: no such file"},
        {{"run", dir.file("")}, "is a directory"},
        {{"run", "/dev/zero"}, "/dev/zero: is not a regular file"},
        {{"run", "-m", machine, "-r", "/dev/zero"}, "/dev/zero: is not a regular file"},
        {{"run", "-m", machine, "-r", big}, "big.reg: is 16777217 bytes"},
        {{"run", "-m", machine}, "--machine needs --registry"},
        {{"run", "-r", registry}, "--registry needs --machine"},
        {{"run", scenario, "-m", machine, "-r", registry}, "not both"},
        {{"run", "-m", machine, "-r", sourcePath("tests/tools/bad.reg")}, "bad.reg:5: "},
        {{"run", scenario, "--trace", scenario}, "s.toml: is an input of this run"},
        {{"run", "-m", machine, "-r", registry, "--pcap", registry}, "adapters.reg: is an input of this run"},
        {{"run", replaying, "--pcap", replayed}, "old.pcap: is an input of this run"},
        {{"run", scenario, "--trace", dir.file("x"), "--pcap", dir.file("x")}, "the same file"},
        {{"run", scenario, "--trace", dir.file("no/such/dir/t.txt")}, "t.txt: cannot be written"},
        // TAP interfaces: refused before anything is opened.
        {{"run", segment, "--tap", "pcether-tap-name0"}, "\"pcether-tap-name0\": an interface name is 1 to 15 bytes"},
        {{"run", segment, "--tap", "a/b"}, "\"a/b\": not a valid interface name"},
        {{"run", scenario, "--tap", "tap0"}, "--tap: the scenario has no segment to bridge"},
        {{"run", segments, "--tap", "tap0"}, "--tap: the scenario has 2 segments"},
        {{"run", bridged, "--tap", "tap0"}, "--tap: tap0 is bridged by the scenario already"},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        SCOPED_TRACE(joined);
        ToolResult r = runTool(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // rfind with position 0 can match only at the start, so this is a prefix test.
        EXPECT_EQ(r.err.rfind("pcether: ", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // With --json a refusal is a JSON object on stdout as well.
    const std::vector<std::string> jsonCases[] = {
        {"run", "--frob", "--json"},
        {"--json"},
        {"run", "--json", dir.file("missing.toml")},
        {"run", scenario, "--json", "--trace", scenario},
    };
    for (const std::vector<std::string>& args : jsonCases) {
        ToolResult r = runTool(args);
        SCOPED_TRACE(r.err);
        EXPECT_EQ(r.status, 2);
        // Fatal, unlike the checks around it: the substr below needs the nine-character prefix to
        // be there, or its start and length would be out of range.
        ASSERT_EQ(r.err.rfind("pcether: ", 0), 0u);
        // Drops the nine characters of "pcether: " and the final newline, ten in all: "pcether:
        // x\n" has 11 characters and leaves "x".
        std::string line = r.err.substr(9, r.err.size() - 10);
        // The message is pasted in without JSON escaping, so a case added to this table must
        // produce one free of quotes and backslashes.
        EXPECT_EQ(r.out, "{\n  \"schema\": \"pcether-run-error/1\",\n  \"error\": \"" + line +
                             "\",\n  \"exit_status\": 2\n}\n");
    }
    // The inputs named as outputs are left as they were.
    EXPECT_EQ(fileText(scenario), fileText(sourcePath("scenarios/one-card.toml")));
    EXPECT_EQ(fileText(registry), fileText(sourcePath("examples/adapters.reg")));
    EXPECT_EQ(fileText(replayed), pcapHeader());
}

TEST(PcetherCommandLine, HelpOfEveryCommandGivesExitStatusAndWhereFormatsAreDocumented) {
    // The first element spells out its type because the loop's list type is deduced from it; a
    // bare braced list offers nothing to deduce from.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"--help"}, {"run", "--help"}}) {
        SCOPED_TRACE(args.back());
        ToolResult r = runTool(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("Exit status"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("README.md"), std::string::npos) << r.out;
    }
    ToolResult run = runTool({"run", "--help"});
    for (const char* option : {"--seed", "--duration", "--trace", "--pcap", "--json", "--machine", "--registry"})
        EXPECT_NE(run.out.find(option), std::string::npos) << option;
    // Ties the help text to the status the refusal test expects; a change to one needs the other
    // changed too.
    EXPECT_NE(run.out.find("2  the command line, the scenario"), std::string::npos);

    ToolResult version = runTool({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("pcether ", 0), 0u) << version.out;
}

TEST(PcetherCommandLine, SeedAndDurationAtTheEdgesOfTheirRanges) {
    // The default scenario's traffic would not fit; a card alone does.
    std::string oneCard = sourcePath("scenarios/one-card.toml");
    // The seed is 2^64 - 1, the largest 64-bit value and one below the number refused above. The
    // duration is a fraction of a millisecond, so a tool that kept whole milliseconds only would
    // report something other than 0.25.
    ToolResult r = runTool({"run", oneCard, "--seed", "18446744073709551615", "--duration", "0.25"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The trailing comma makes the match end where the number does, so extra digits would fail.
    EXPECT_NE(r.out.find("seed 18446744073709551615,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("ran 0.25 ms of virtual time"), std::string::npos) << r.out;
    // The duration moves the halt: the report's halt time follows it.
    ToolResult longer = runTool({"run", oneCard, "--duration", "3.5"});
    ASSERT_EQ(longer.status, 0);
    EXPECT_NE(longer.out.find("ran 3.5 ms of virtual time"), std::string::npos) << longer.out;
}

TEST(PcetherCommandLine, OldMachineAndRegistryOptionsStillWork) {
    // Takes the machine and the registry from two separate files instead of one scenario.
    ToolResult r = runTool({"run", "--machine", sourcePath("examples/two-cards.toml"), "--registry",
                            sourcePath("examples/two-cards.reg")});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("machine: " + sourcePath("examples/two-cards.toml")), std::string::npos);
    // 0x00000000 is NDIS_STATUS_SUCCESS. Looking for Pcether2 by name shows that this adapter was
    // read from the registry file and initialized, which the overall result line alone would not
    // tell.
    EXPECT_NE(r.out.find("adapter Pcether2: Initialize returned 0x00000000"), std::string::npos);
    EXPECT_NE(r.out.find("result: passed"), std::string::npos);
}

}  // namespace
}  // namespace pcether::test
