// Every example scenario runs with its exit status and shows what it is
// there to show; runs are the same for the same seed, byte for byte, trace
// and capture included.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <filesystem>
#include <set>

#include "sim/machine/trace.h"
#include "sim/net/pcap_recorder.h"
#include "sim/scenario/scenario.h"
#include "tests/tools/tool_support.h"

namespace pcether::test {
namespace {

// Each row's scenario runs in this process through runTool, and its printed report is searched for
// the row's strings. The table and the scenarios directory are then checked against each other, so
// a new .toml file needs both a row here and an entry in the README before this test passes.
TEST(ExampleScenarios, EachRunsWithItsExitStatusAndShowsWhatItIsFor) {
    struct Case {
        const char* file;
        // The exit status is 1 when the scenario ran but an expectation in it did not hold, as in
        // wrong-expectation.toml.
        int status;
        // Each string is searched for on its own from the start of the output, so their order in
        // the row is not checked. Text with a leading or trailing newline is also pinned to the
        // start or end of its line.
        std::vector<const char*> shows;
    };
    // The times and counts come from the simulated machine, not the host, so they can be written
    // out exactly. A change to the timing of the card, the driver or the traffic moves them: in
    // default.toml the restart at 234.405 ms plus 22.296 ms gives the 256.701 ms of the next
    // frame. In two-stations.toml the two wire lines mirror each other, since the 5 frames one
    // card sends are the 5 that reach the other, and likewise the 7.
    const Case cases[] = {
        {"default.toml", 0,
         {"MediaMode 1 (connector B)",
          "\n  connector: B (moved from A): A: fault bit (0x20) set in 30 of 32 status reads; EEPROM word 4 rewritten "
          "0x0002 -> 0x0000; reload: A -> B; B: fault bit (0x10) set in 0 of 30 status reads; self-test on B: 2 frames "
          "sent, 2 came back, 2 intact\n",
          "on connector B, EEPROM word 4 = 0x0000", "ping: 6 sent, 6 answered; round trip min",
          "expect: held: Pcether1 has at least 3 UDP datagrams delivered",
          "expect: held: at least 1 receive overflows recovered",
          // Restarted by the driver 3.4 ms after the first frame missed; the
          // next frame for the card came 22 ms later.
          "ring overflow at 230.956 ms: 10 frames missed; recovered: the driver restarted the receiver at 234.405 ms, "
          "which took its first frame again 22.296 ms later, at 256.701 ms\n",
          "OID counters: frames sent 8, frames received 71, send errors 0, receive errors 0, missed for no buffer 10",
          "driver: 8 packets sent, 71 receive indications, 3 TransferData calls (2316 bytes)",
          "packets: all 8 handed to the driver completed exactly once", "result: passed"}},
        {"one-card.toml", 0, {"MediaMode 0 (connector A)", "ports and interrupt given back", "error log: empty"}},
        {"two-cards.toml", 0, {"Pcether2: Initialize returned 0x00000000", "PAR0-PAR5): 02-00-00-00-00-22"}},
        {"card-not-found.toml", 0,
         {"Initialize returned 0xC0000001 (failure)", "event 5003 (0xC000138B)  The network adapter was not found.",
          "warning: Pcether1: I/O base 0x280: no card is wired there"}},
        {"card-removed.toml", 0, {"fault: card 1: card removed from 0.000 ms", "(0xC000138B)"}},
        {"bad-interrupt.toml", 0, {"(0xC0001391)", "Data: 0000000D"}},
        {"port-conflict.toml", 0, {"failed with an empty error log: NdisMRegisterIoPortRange"}},
        {"micro-channel.toml", 0, {"Micro Channel bus", "registered: ports 0x3800-0x381F, IRQ 9"}},
        {"two-stations.toml", 0,
         {"Pcether2: Initialize returned 0x00000000", "station Pcether1 (stack above Pcether1, 10.0.0.1",
          "  ping: 3 sent, 3 answered", "echo requests answered by lwIP: 3; UDP: 2 sent",
          // Each card's frames on the shared segment, told apart by their source.
          "wire: 5 frames (434 bytes) sent; 7 reached the card", "wire: 7 frames (638 bytes) sent; 5 reached the card",
          "expect: held: Pcether1 has at least 2 UDP datagrams delivered"}},
        // Three datagrams to the group joined, none of the three to the other.
        {"multicast.toml", 0, {"UDP: 0 sent, 3 delivered to it", "station sender (lwIP peer on lan", "UDP: 6 sent"}},
        {"noisy-segment.toml", 0,
         {"connector A noisy (lan), connector B noisy (lan)", "ping: 20 sent, 20 answered", "with errors",
          "station noise (scripted source on lan, 10.0.0.9, 02-00-00-01-00-01)", "frames: 50 sent",
          // The damaged frame came with a good one: the driver served both in
          // its receive case, which reads no tallies.
          "1 with errors", "receive errors 0,",
          "tally counters left in the card, not yet read by the driver: alignment 0, CRC 1, missed 0",
          "expect: held: Pcether1 gets at least 15 ping replies"}},
        {"wrong-expectation.toml", 1, {"expect: FAILED: Pcether1 is on connector A (it is on connector B)", "result: FAILED"}},
    };
    std::set<std::string> listed;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        listed.insert(c.file);
        ToolResult r = runTool({"run", sourcePath(std::string("scenarios/") + c.file)});
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        // This holds for the failing scenario too: an expectation that does not hold is reported
        // on standard output, not as an error of the tool.
        EXPECT_EQ(r.err, "");
        for (const char* s : c.shows) EXPECT_NE(r.out.find(s), std::string::npos) << s << "\n" << r.out;
        // The backticks are part of the search, so a file name that is only the tail of a longer
        // one does not count as listed.
        EXPECT_NE(fileText(sourcePath("scenarios/README.md")).find(std::string("`") + c.file + "`"), std::string::npos)
            << "not in scenarios/README.md";
    }
    // The walk goes the other way round, from the directory to the table. It does not descend into
    // subdirectories, and README.md is passed over by its extension.
    for (const auto& entry : std::filesystem::directory_iterator(sourcePath("scenarios"))) {
        if (entry.path().extension() != ".toml") continue;
        EXPECT_TRUE(listed.count(entry.path().filename().string())) << entry.path() << " is not run by this test";
    }
}

// The text is compared byte for byte first, so even a changed line ending in either copy fails.
// The two runs then show that naming the file and naming none lead to the same report.
TEST(ExampleScenarios, TheBuiltInDefaultIsScenariosDefaultToml) {
    EXPECT_EQ(sim::Scenario::builtInText(), fileText(sourcePath("scenarios/default.toml")));
    ToolResult builtIn = runTool({"run"});
    ToolResult file = runTool({"run", sourcePath("scenarios/default.toml")});
    EXPECT_EQ(builtIn.status, 0);
    EXPECT_NE(builtIn.out.find("machine: (built-in scenario)"), std::string::npos);
    // The same run but for the file's name.
    auto body = [](const std::string& s) { return s.substr(s.find('\n')); };
    // The body starts at the first newline, which drops the heading line where the scenario is
    // named. Output without a newline would make substr throw and so fail the test.
    EXPECT_EQ(body(builtIn.out), body(file.out));
}

// The default scenario passes by itself, so a status of 1 here can only come from the one
// expectation added to it. The first asks for 7 replies where 6 pings are sent; the second asks
// for a datagram at a peer that gets none.
TEST(ExampleScenarios, ExpectationsOnTrafficThatDoNotHoldFailTheRun) {
    struct Case {
        const char* expectation;
        const char* says;
    };
    const Case cases[] = {
        {"[[expect.peer]]\nname = \"host\"\nping_replies = 7\n",
         "expect: FAILED: host gets at least 7 ping replies (6 of 6 answered)"},
        {"[[expect.peer]]\nname = \"host\"\nudp_delivered = 1\n",
         "expect: FAILED: host has at least 1 UDP datagrams delivered (0 delivered)"},
    };
    TempDir dir;
    std::string base = fileText(sourcePath("scenarios/default.toml"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expectation);
        // An [[expect.peer]] header opens a new table wherever it stands, so it can follow the
        // whole scenario. The newline in between keeps it on a line of its own even if the file
        // does not end with one.
        std::string text = base + "\n" + c.expectation;
        ToolResult r = runTool({"run", dir.write("s.toml", text)});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.out.find(c.says), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("result: FAILED"), std::string::npos);
    }
}

TEST(RunOutputs, SameSeedSameReportTraceAndCapture) {
    TempDir dir;
    // In one process, so a scenario without stacks: lwIP numbers its
    // datagrams on across runs of a process (same_seed.sh runs the default
    // scenario's traffic in processes of their own).
    std::string scenario = sourcePath("scenarios/two-cards.toml");
    // One list per run, in the order report, JSON, trace, capture. The single comparison at the
    // end covers all four.
    std::vector<std::string> outputs[2];
    for (int i = 0; i < 2; ++i) {
        std::string trace = dir.file("trace" + std::to_string(i)), pcap = dir.file("pcap" + std::to_string(i));
        ToolResult text = runTool({"run", scenario, "--seed", "5", "--trace", trace, "--pcap", pcap});
        // The JSON run gets no output files, so there are no paths in its text to replace.
        ToolResult json = runTool({"run", scenario, "--seed", "5", "--json"});
        ASSERT_EQ(text.status, 0) << text.out << text.err;
        // The output files' own names differ between the two runs.
        std::string report = text.out;
        // Only the first mention of the path is replaced. If the report did not name the file at
        // all, find would return npos and replace would throw, which fails the test as well.
        report.replace(report.find(trace), trace.size(), "TRACE");
        report.replace(report.find(pcap), pcap.size(), "PCAP");
        outputs[i] = {report, json.out, fileText(trace), fileText(pcap)};
    }
    EXPECT_EQ(outputs[0], outputs[1]);
    // Two empty traces would also be equal, so this makes sure there was something to compare.
    EXPECT_FALSE(outputs[0][2].empty());
    // Another seed changes what the seeded source decides, and the report says which seed.
    ToolResult other = runTool({"run", scenario, "--seed", "6"});
    EXPECT_NE(other.out.find("seed 6,"), std::string::npos);
}

// The first half drives a Trace directly and shows that records go either to the sink or into
// memory. The second half runs the tool and checks the file it leaves.
TEST(RunOutputs, TheTraceIsStreamedToItsFileAsTheRunGoes) {
    // The sink takes every record; none are held.
    sim::Trace trace;
    struct Sink : sim::TraceSink {
        std::vector<sim::TraceRecord> seen;
        // The record arrives by reference, so the sink keeps a copy to look at after the calls
        // have returned.
        void record(const sim::TraceRecord& r) override { seen.push_back(r); }
    } sink;
    trace.enable(true);
    trace.streamTo(&sink);
    trace.access(5, sim::TraceKind::Write, 0x300, 1, 0x21, sim::AccessPath::Hal);
    trace.stall(6, 250);
    trace.note(7, "card: hello");
    EXPECT_TRUE(trace.records().empty());
    ASSERT_EQ(sink.seen.size(), 3u);
    EXPECT_EQ(sink.seen[1].micros, 250u);
    EXPECT_EQ(sink.seen[2].text, "card: hello");
    // With the sink detached, the next record is held in memory again. A count of exactly one
    // shows that the three streamed before were not kept as well. It also leaves no pointer to the
    // sink, which is destroyed before the trace because it was declared after it.
    trace.streamTo(nullptr);
    trace.note(8, "kept");
    EXPECT_EQ(trace.records().size(), 1u);

    // Through the tool: a line per record, decoded with register names.
    TempDir dir;
    std::string path = dir.file("t.txt");
    ToolResult r = runTool({"run", sourcePath("scenarios/one-card.toml"), "--trace", path});
    ASSERT_EQ(r.status, 0);
    std::string text = fileText(path);
    // The trace has one line for each record, so the number of newlines must equal the count in
    // the report.
    std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    EXPECT_NE(r.out.find(fmt::format("trace: {} records written to {}", lines, path)), std::string::npos) << r.out;
    // 0x21 is 0x20 (RD2) plus 0x01 (STP): the controller stopped, with remote DMA aborted.
    EXPECT_NE(text.find("W CR          0x21 [STP RD2]"), std::string::npos);
    EXPECT_NE(text.find("R CHIP_STATUS"), std::string::npos);
}

TEST(RunOutputs, ACapturedFrameKeepsItsVirtualTimeToTheNanosecondAndLosesItsFcs) {
    TempDir dir;
    std::string path = dir.file("one.pcap");
    std::string why;
    {
        // The writer lives only in this block, so the file is closed before libpcap opens it
        // below.
        std::unique_ptr<sim::PcapFile> file = sim::PcapFile::open(path, &why);
        ASSERT_TRUE(file) << why;
        std::vector<std::uint8_t> frame(64);
        // Each byte equals its own index, so the content shows which end was cut: byte 59 must
        // still be 59 once the last four bytes are gone.
        for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i);
        // The time is in nanoseconds: 1 second and 234,567,891 ns. A file with microsecond times
        // would come back as 234,567,000 and fail the check below.
        file->write(1'234'567'891, frame);
        EXPECT_EQ(file->frames(), 1u);
    }
    char error[PCAP_ERRBUF_SIZE];
    // With nanosecond precision asked for, libpcap puts nanoseconds into tv_usec despite the
    // field's name.
    pcap_t* p = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
    ASSERT_NE(p, nullptr) << error;
    pcap_pkthdr* h;
    const u_char* data;
    ASSERT_EQ(pcap_next_ex(p, &h, &data), 1);
    EXPECT_EQ(h->ts.tv_sec, 1);
    EXPECT_EQ(h->ts.tv_usec, 234'567'891);
    EXPECT_EQ(h->caplen, 60u);
    EXPECT_EQ(h->len, 60u);
    EXPECT_EQ(data[59], 59);
    // This is libpcap's result for the end of a capture file, so there is exactly one record.
    EXPECT_EQ(pcap_next_ex(p, &h, &data), PCAP_ERROR_BREAK);
    pcap_close(p);
    EXPECT_FALSE(sim::PcapFile::open(dir.file("no/dir/x.pcap"), &why));
    EXPECT_FALSE(why.empty());
}

TEST(RunOutputs, TheCaptureHoldsTheWiresFramesWithVirtualTimestamps) {
    TempDir dir;
    std::string path = dir.file("c.pcap");
    ToolResult r = runTool({"run", "--pcap", path});
    ASSERT_EQ(r.status, 0) << r.err;
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
    ASSERT_NE(p, nullptr) << error;
    // The address offsets used below hold only for Ethernet frames.
    EXPECT_EQ(pcap_datalink(p), DLT_EN10MB);
    pcap_pkthdr* h;
    const u_char* data;
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> frames;
    while (pcap_next_ex(p, &h, &data) == 1) {
        // libpcap reuses its buffer on the next read, so the bytes are copied out here. Seconds
        // and nanoseconds are joined into one number for the order check.
        frames.emplace_back(std::uint64_t(h->ts.tv_sec) * 1000000000u + std::uint64_t(h->ts.tv_usec),
                            std::vector<std::uint8_t>(data, data + h->caplen));
        EXPECT_EQ(h->caplen, h->len);
    }
    pcap_close(p);
    // Media selection's test frames on connector B's segment come first, sent
    // by the card to itself; then the traffic both ways. FCS stripped, in
    // time order.
    ASSERT_FALSE(frames.empty());
    EXPECT_NE(r.out.find(fmt::format("capture: {} frames written to {}", frames.size(), path)), std::string::npos);
    const std::vector<std::uint8_t> card{0x02, 0, 0, 0, 0, 0x01};
    auto to = [](const auto& f) { return std::vector<std::uint8_t>(f.begin(), f.begin() + 6); };
    auto from = [](const auto& f) { return std::vector<std::uint8_t>(f.begin() + 6, f.begin() + 12); };
    EXPECT_EQ(to(frames[0].second), card);
    EXPECT_EQ(from(frames[0].second), card);
    std::size_t fromCard = 0, toCard = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        // Ethernet frames are 64 to 1518 bytes with their four-byte FCS, so 60 to 1514 without it.
        EXPECT_GE(frames[i].second.size(), 60u);
        EXPECT_LE(frames[i].second.size(), 1514u);
        // The comparison adds 0 or 1. A test frame the card sends to itself counts in both totals.
        fromCard += from(frames[i].second) == card;
        toCard += to(frames[i].second) == card;
        if (i > 0) {
            EXPECT_GT(frames[i].first, frames[i - 1].first);
        }
    }
    // Media selection accounts for two frames from the card, so more than two means the driver's
    // own traffic is in the capture as well.
    EXPECT_GT(fromCard, 2u);
    EXPECT_GT(toCard, 50u);
    EXPECT_GT(frames[0].first, 0u);
}

// A stack's datagrams carry bytes counting up from their index, so a
// payload damaged or repeated on its way shows in the capture; over 256
// datagrams the start wraps.
TEST(RunOutputs, AStacksDatagramsCountUpFromTheirIndex) {
    TempDir dir;
    // The duration stands first because a TOML key after a table header would belong to that
    // table. The last of the 300 datagrams is due at 5 + 299 * 0.2 = 64.8 ms, which leaves time
    // within the 120 ms for it to go out.
    std::string scenario = dir.write("udp.toml", R"(duration_ms = 120
[[card]]
connector_a = { state = "sound", segment = "lan" }
[registry.Pcether1]
IoBaseAddress = 0x300
InterruptNumber = 10
[[segment]]
name = "lan"
[[stack]]
adapter = "Pcether1"
ip = "10.0.0.1"
[[peer]]
name = "host"
segment = "lan"
ip = "10.0.0.2"
[[stack.traffic]]
kind = "udp"
to = "10.0.0.2"
port = 4000
count = 300
size = 40
interval_ms = 0.2
at_ms = 5
)");
    std::string path = dir.file("udp.pcap");
    ToolResult r = runTool({"run", "--no-progress", scenario, "--pcap", path});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    char error[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, error);
    ASSERT_NE(p, nullptr) << error;
    pcap_pkthdr* h;
    const u_char* data;
    std::size_t index = 0;
    // Other frames, such as ARP, are skipped. The offsets assume an IPv4 header of 20 bytes
    // without options: protocol at 23, last byte of the source address at 29, destination port at
    // 36, payload at 14 + 20 + 8 = 42.
    while (pcap_next_ex(p, &h, &data) == 1) {
        // IPv4 from 10.0.0.1, UDP to port 4000.
        if (h->caplen < 42 || data[12] != 0x08 || data[13] != 0x00 || data[23] != 17 || data[29] != 1 ||
            (data[36] << 8 | data[37]) != 4000)
            continue;
        // The UDP length counts its own 8-byte header, so 48 stands for 40 bytes of payload.
        std::size_t size = static_cast<std::size_t>(data[38] << 8 | data[39]) - 8;
        ASSERT_EQ(size, 40u);
        for (std::size_t k = 0; k < size; ++k)
            ASSERT_EQ(data[42 + k], static_cast<std::uint8_t>(index + k)) << "datagram " << index << ", byte " << k;
        // Only matching datagrams are counted. One lost or repeated puts the index out of step
        // with the payload, and the first byte of the next one fails. Datagram 299 must end in
        // (299 + 39) mod 256 = 82.
        ++index;
    }
    pcap_close(p);
    // Datagrams missing at the end shift nothing in the loop, so only this count catches them.
    EXPECT_EQ(index, 300u);
}

}  // namespace
}  // namespace pcether::test
