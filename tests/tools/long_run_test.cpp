// What a run says of a card pulled while it carried traffic, and that a run's
// memory does not grow with its length.
#include <gtest/gtest.h>
#include <filesystem>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "tests/tools/tool_support.h"

namespace pcether::test {
namespace {

// One card on a segment, a stack above its adapter, and `more` after that.
std::string withStack(int durationMs, const std::string& cardFault, const std::string& more) {
    return fmt::format("duration_ms = {}\n[[card]]\nio_base = 0x300\nirq = 10\n"
                       "connector_a = {{ state = \"sound\", segment = \"lan\" }}\n{}"
                       "[registry.Pcether1]\nIoBaseAddress = 0x300\n[[segment]]\nname = \"lan\"\n"
                       "[[stack]]\nadapter = \"Pcether1\"\nip = \"10.0.0.1\"\n{}",
                       durationMs, cardFault, more);
}

// The card is pulled 10 ms into the traffic while its stack sends datagrams
// back to back and the peer pings it.
const std::string kPulled = withStack(40, "[[card.fault]]\nkind = \"removed\"\nat_ms = 130\n", R"([[stack.traffic]]
kind = "udp"
to = "10.0.0.2"
count = 30
interval_ms = 0.3
at_ms = 8
[[peer]]
name = "host"
ip = "10.0.0.2"
[[peer.traffic]]
kind = "ping"
to = "10.0.0.1"
count = 40
interval_ms = 0.5
at_ms = 1
)");

TEST(RemovalReport, SaysWhenWhoSawItAndWhatBecameOfThePackets) {
    TempDir dir;
    ToolResult r = runTool({"run", dir.write("pulled.toml", kPulled)});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    for (const char* line : {
             "packets: all 55 handed to the driver completed exactly once (50 completed by the driver as sent, 5 by "
             "the wrapper with a failure after Halt)\n",
             "removal: card 1 pulled from its socket at 130.000 ms; the driver first touched it after that in "
             "Pcether1's Send at 130.221 ms (port 0x300)\n",
             "  Pcether1: 50 packets completed by the driver as sent, 12 of them never left the card; 5 completed by "
             "the wrapper with a failure after Halt\n",
             "17 while the receiver was off\n",
             "verifier: clean\n",
         })
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;

    ToolResult json = runTool({"run", "--json", dir.file("pulled.toml")});
    EXPECT_NE(json.out.find("\"sent_ok\": 50,\n          \"sent_failed\": 0,\n          \"aborted_at_halt\": 5\n"),
              std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"removals\": [\n    {\n      \"card\": 1,\n      \"at_ns\": 130000000,\n"
                            "      \"first_touch\": {\n        \"adapter\": \"Pcether1\",\n        \"handler\": \"Send\",\n"
                            "        \"time_ns\": 130221000,\n        \"port\": 768\n      },\n      \"adapter\": \"Pcether1\",\n"
                            "      \"completed_as_sent\": 50,\n      \"never_left\": 12,\n      \"aborted_at_halt\": 5\n"),
              std::string::npos)
        << json.out;
}

// The peer goes on sending while the adapter is halted: what reaches the
// card then is counted apart from what reached it during the run.
TEST(RunReport, FramesThatArriveDuringTheHaltAreCountedApart) {
    TempDir dir;
    std::string peer = "[[peer]]\nname = \"host\"\nkind = \"scripted\"\nip = \"10.0.0.2\"\n[[peer.traffic]]\n"
                       "kind = \"broadcast\"\ncount = 400\ninterval_ms = 1\n";
    ToolResult r = runTool({"run", dir.write("halt.toml", withStack(5, "", peer))});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("; 5 reached the card: 5 stored, 0 filtered, 0 missed, 0 with errors, 0 runts; 251 more "
                         "reached it while it was being halted\n"),
              std::string::npos)
        << r.out;
}

// The peak resident memory of a child process that runs `args`.
long peakKilobytes(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        ToolResult r = runTool(args);
        _exit(r.status);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return usage.ru_maxrss;
}

// A flood at wire rate, short and long: the longer run sends many times the
// frames and holds no more memory (it held some 400 MB more over 60 s when
// every frame left a record behind). With the trace events and the dump the
// long run is 4 s, which writes some 100 MB; the writers stream, so a writer
// that kept its file in memory would hold 60 MB more. bench/observe_memory.sh
// measures 1 s against 60 s with both files.
TEST(LongRun, PeakMemoryDoesNotGrowWithTheLengthOfAFlood) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer holds freed memory back (its quarantine): peak memory then grows with any run.
    GTEST_SKIP() << "peak memory means nothing under the address sanitizer";
#endif
    TempDir dir;
    auto flood = [&](int ms) {
        std::string more = fmt::format("[[peer]]\nname = \"host\"\nip = \"10.0.0.2\"\n[[peer.traffic]]\nkind = \"flood\"\n"
                                       "to = \"10.0.0.1\"\nrate = 14880\nduration_ms = {}\nsize = 18\n",
                                       ms);
        return dir.write(fmt::format("flood{}.toml", ms), withStack(ms, "", more));
    };
    struct Case {
        const char* outputs;
        int longMs;
        bool files;
    };
    for (const Case& c : {Case{"no files", 60000, false}, Case{"trace events and dump", 4000, true}}) {
        auto peak = [&](int ms) {
            std::vector<std::string> args{"run", "--no-progress", flood(ms)};
            if (c.files)
                args.insert(args.end(), {"--trace-events", dir.file("e.json"), "--vcd", dir.file("w.vcd")});
            long kb = peakKilobytes(args);
            if (c.files) {
                EXPECT_GT(std::filesystem::file_size(dir.file("e.json")), std::uintmax_t(ms) * 10000) << c.outputs;
                std::filesystem::remove(dir.file("e.json"));
                std::filesystem::remove(dir.file("w.vcd"));
            }
            return kb;
        };
        long shortRun = peak(1000);
        long longRun = peak(c.longMs);
        EXPECT_LT(longRun, shortRun + 8 * 1024)
            << c.outputs << ": 1 s: " << shortRun << " KB, " << c.longMs / 1000 << " s: " << longRun << " KB";
    }
}

}  // namespace
}  // namespace pcether::test
