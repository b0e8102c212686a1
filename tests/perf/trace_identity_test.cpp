// The simulator's fast paths must not change what a run does: a short seeded
// run (initialization, a flood both ways with frames of mixed lengths,
// collisions on the shared segment, the halt) must give, decoded, the very
// trace that the straightforward one-access-at-a-time machine gave. The
// golden file was written by that machine; PCETHER_WRITE_GOLDEN=1 rewrites it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "bench/flood.h"
#include "sim/machine/trace.h"

namespace {

using namespace pcether;

std::string goldenPath(const char* name) { return std::string(PCETHER_TEST_SOURCE_DIR) + "/perf/golden/" + name; }

struct TracedRun {
    std::string initialization;  // decoded, up to the protocol's binding
    std::string traffic;         // decoded, from there through the halt, and the counts
};

TracedRun tracedRun(std::string driverImage = "") {
    bench::FloodOptions o;
    o.driverImage = std::move(driverImage);
    o.receive = true;
    o.send = true;
    o.frameBytes = 100;
    o.seed = 7;
    o.traceInitialization = true;
    static constexpr std::size_t kLengths[] = {64, 1518, 65, 300, 1023, 128, 64, 64};
    o.peerFrameBytes = [](std::size_t i) { return kLengths[i % std::size(kLengths)]; };
    bench::Flood f(o);
    EXPECT_TRUE(f.ok);
    const std::size_t initRecords = f.machine.trace().records().size();
    f.start(30);
    f.run(sim::milliseconds(6));
    f.stop();
    f.run(sim::milliseconds(2));
    f.halt();

    const auto& records = f.machine.trace().records();
    sim::TraceDecoder decoder;
    decoder.addCard(f.d.ioBase);
    TracedRun r;
    // The register trace alone: the interrupt, handler and medium records
    // around it are not part of what the fast paths must keep.
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (!sim::isAccessTrace(records[i].kind)) continue;
        (i < initRecords ? r.initialization : r.traffic) += decoder.decode(records[i]) + "\n";
    }
    std::ostringstream counts;
    counts << "end " << f.machine.now() << " ns; peer sent " << f.peer.framesSent() << ", collisions "
           << f.peer.collisions() << "; indicated " << f.protocol.received << ", transfer failures "
           << f.protocol.transferFailures << "; sends completed " << f.protocol.sendCompletions << ", failed "
           << f.protocol.sendFailures << "; interrupts " << f.block->interruptCount << "\n";
    r.traffic += counts.str();
    return r;
}

// FNV-1a: the initialization's trace is long (the memory test moves 16 KB
// through the data port twice over), so only its length and hash are kept.
std::string digest(const std::string& text) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for (unsigned char c : text) h = (h ^ c) * 0x100000001B3ull;
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    std::ostringstream out;
    out << lines << " lines, fnv1a64 " << std::hex << h << "\n";
    return out.str();
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The first line where two texts part, for a readable failure.
std::string firstDifference(const std::string& now, const std::string& want) {
    std::istringstream a(now), b(want);
    std::string la, lb;
    for (std::size_t line = 1;; ++line) {
        bool ga = static_cast<bool>(std::getline(a, la));
        bool gb = static_cast<bool>(std::getline(b, lb));
        if (!ga && !gb) return "identical";
        if (!ga || !gb || la != lb)
            return "line " + std::to_string(line) + "\n  now:    " + (ga ? la : "<end>") + "\n  golden: " + (gb ? lb : "<end>");
    }
}

TEST(TraceIdentity, ASeededFloodBothWaysGivesTheGoldenTrace) {
    const std::string initPath = goldenPath("initialization.digest");
    const std::string trafficPath = goldenPath("flood_both_ways.trace");
    const TracedRun run = tracedRun();
    if (std::getenv("PCETHER_WRITE_GOLDEN")) {
        std::ofstream(initPath, std::ios::binary) << digest(run.initialization);
        std::ofstream(trafficPath, std::ios::binary) << run.traffic;
        GTEST_SKIP() << "wrote " << initPath << " and " << trafficPath;
    }
    const std::string wantTraffic = readFile(trafficPath);
    ASSERT_FALSE(wantTraffic.empty()) << "no golden trace at " << trafficPath;
    EXPECT_EQ(digest(run.initialization), readFile(initPath)) << "the initialization's trace changed";
    EXPECT_TRUE(run.traffic == wantTraffic) << firstDifference(run.traffic, wantTraffic);
}

}  // namespace

namespace {

// The NT image, run on the emulated i386, makes the very same accesses.
TEST(TraceIdentity, TheImageGivesTheGoldenTraceToo) {
    const std::string image = std::string(PCETHER_NT_BUILD_DIR) + "/pcether.sys";
    if (!std::ifstream(image)) GTEST_SKIP() << "no " << image << ": build the nt preset";
    const TracedRun run = tracedRun(image);
    EXPECT_EQ(digest(run.initialization), readFile(goldenPath("initialization.digest")));
    const std::string wantTraffic = readFile(goldenPath("flood_both_ways.trace"));
    EXPECT_TRUE(run.traffic == wantTraffic) << firstDifference(run.traffic, wantTraffic);
}

}  // namespace
