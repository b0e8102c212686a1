// The bridge between a segment and a TAP interface, over a datagram socket
// pair that stands in for the TAP device (one frame per read and write):
// frames from the kernel enter the segment padded, with an FCS and wire
// timing, through a bounded queue; frames of the segment leave without their
// FCS; what cannot cross is dropped and counted.
#include "sim/net/tap_bridge.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "sim/net/recorder.h"

namespace pcether::sim {
namespace {

// Each test holds the kernel's end of the pair in kernel_ and hands device_ to the bridge it
// makes, so bridge() is meant to be called once per test: a second call would wrap the same
// descriptor again. TearDown closes only kernel_, and skips it when SetUp failed and left it at
// -1.
class TapBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        int fds[2];
        // SOCK_SEQPACKET keeps message boundaries, so one write is one frame. SOCK_NONBLOCK makes
        // a read of an empty socket fail at once, which is what ends the loop in kernelReads.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds), 0);
        kernel_ = fds[1];
        device_ = fds[0];
    }
    void TearDown() override {
        if (kernel_ >= 0) ::close(kernel_);
    }
    std::unique_ptr<TapBridge> bridge(std::size_t queue = TapBridge::kDefaultQueueFrames) {
        return std::make_unique<TapBridge>(segment_, TapDevice(device_, "t0"), queue);
    }
    // The kernel writes a frame of `length` bytes: destination, source, type, then bytes counting up.
    FrameBytes kernelWrites(std::size_t length) {
        FrameBytes f(length);
        // Counting from 1 leaves no zero byte in a frame shorter than 60, so its data can't be
        // mistaken for padding.
        for (std::size_t i = 0; i < length; ++i) f[i] = static_cast<std::uint8_t>(i + 1);
        EXPECT_EQ(::write(kernel_, f.data(), f.size()), static_cast<ssize_t>(f.size()));
        return f;
    }
    std::vector<FrameBytes> kernelReads() {
        std::vector<FrameBytes> out;
        std::uint8_t buffer[2048];
        for (ssize_t n; (n = ::read(kernel_, buffer, sizeof buffer)) > 0;) out.emplace_back(buffer, buffer + n);
        return out;
    }
    void run(Nanoseconds t) { machine_.runUntil(machine_.now() + t); }

    // Destruction runs in reverse: recorder, segment, then machine. A bridge or peer local to a
    // test goes before all three.
    Machine machine_;
    Segment segment_{machine_};
    Recorder wire_{segment_};
    int kernel_ = -1, device_ = -1;
};

TEST_F(TapBridgeTest, KernelFramesEnterPaddedWithAnFcsAndTooLongOrShortOnesAreDroppedNotCut) {
    auto b = bridge();
    struct Case {
        std::size_t length;
        std::size_t onWire;  // with FCS; 0: dropped
    };
    // 42 bytes gain 18 of padding and 4 of FCS to make 64; 61 need no padding and make 65. 1514 is
    // the longest accepted, and 14, a bare header, the shortest.
    const Case cases[] = {{42, 64}, {59, 64}, {60, 64}, {61, 65}, {1514, 1518}, {1515, 0}, {9000, 0}, {13, 0}, {14, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        wire_.clear();
        FrameBytes sent = kernelWrites(c.length);
        // The count returned is of frames read, so a dropped one gives 1 as well.
        EXPECT_EQ(b->poll(), 1u);
        run(milliseconds(2));
        if (c.onWire == 0) {
            EXPECT_TRUE(wire_.frames().empty());
            continue;
        }
        ASSERT_EQ(wire_.frames().size(), 1u);
        const Recorder::Entry& e = wire_.frames()[0];
        EXPECT_EQ(e.frame.size(), c.onWire);
        EXPECT_TRUE(e.fcsGood);
        FrameBytes body = e.withoutFcs();
        EXPECT_TRUE(std::equal(sent.begin(), sent.end(), body.begin()));
        // For 42 bytes this checks 18 zeros; from 60 up the range is empty and the check passes.
        EXPECT_TRUE(std::all_of(body.begin() + static_cast<std::ptrdiff_t>(sent.size()), body.end(),
                                [](std::uint8_t x) { return x == 0; }));
    }
    const TapBridge::Statistics& s = b->statistics();
    EXPECT_EQ(s.fromKernel, 6u);
    EXPECT_EQ(s.sent, 6u);
    EXPECT_EQ(s.tooLongDropped, 2u);
    EXPECT_EQ(s.tooShortDropped, 1u);
    // Lengths count as the kernel wrote them, before padding and FCS, and dropped frames add
    // nothing.
    EXPECT_EQ(s.bytesFromKernel, 42u + 59 + 60 + 61 + 1514 + 14);
}

TEST_F(TapBridgeTest, SegmentFramesLeaveWithoutTheirFcsAndBadOnesStayBehind) {
    auto b = bridge();
    PeerStation peer(segment_, MacAddress{2, 0, 0, 0, 0, 9});
    FrameBytes good = peer.frameTo(MacAddress{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 60, 7);
    peer.sendAt(0, good);
    FrameBytes bad = good;
    ethernet::appendFcs(bad);
    bad.back() ^= 1;
    // AsGiven keeps the damaged FCS; otherwise the station would append a good one after it.
    peer.sendAt(0, bad, PeerStation::FcsMode::AsGiven);
    FrameBytes longest = peer.frameTo(MacAddress{2, 0, 0, 0, 0, 1}, 1514, 3);
    peer.sendAt(0, longest);
    run(milliseconds(5));
    std::vector<FrameBytes> got = kernelReads();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], good);
    EXPECT_EQ(got[1], longest);
    const TapBridge::Statistics& s = b->statistics();
    EXPECT_EQ(s.toKernel, 2u);
    EXPECT_EQ(s.bytesToKernel, 60u + 1514);
    EXPECT_EQ(s.badFcsDropped, 1u);
}

TEST_F(TapBridgeTest, TheQueueFromTheKernelIsBoundedAndGoesOutInOrderAtWireTiming) {
    auto b = bridge(4);
    // Each length differs, so the wire shows which frames were kept: the first four, 100 to 103
    // bytes, appear as 104 to 107.
    for (int i = 0; i < 10; ++i) kernelWrites(100 + static_cast<std::size_t>(i));
    // One poll empties the socket even though the queue holds four; the other six are dropped, not
    // left for later.
    EXPECT_EQ(b->poll(), 10u);
    EXPECT_EQ(b->queued(), 4u);
    run(milliseconds(5));
    ASSERT_EQ(wire_.frames().size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(wire_.frames()[i].frame.size(), 104u + i) << i;
        // Back to back: each after the gap that follows the one before.
        if (i > 0) {
            EXPECT_EQ(wire_.frames()[i].start, wire_.frames()[i - 1].end + ethernet::kInterframeGap) << i;
        }
    }
    const TapBridge::Statistics& s = b->statistics();
    EXPECT_EQ(s.fromKernel, 4u);
    EXPECT_EQ(s.queueDropped, 6u);
    EXPECT_EQ(s.deepestQueue, 4u);
    // Room again once they have gone.
    kernelWrites(100);
    b->poll();
    // A frame counts as soon as poll queues it, before virtual time moves on to send it.
    EXPECT_EQ(b->statistics().fromKernel, 5u);
}

TEST_F(TapBridgeTest, AKernelFrameDefersToAFrameOnTheWire) {
    auto b = bridge();
    PeerStation peer(segment_, MacAddress{2, 0, 0, 0, 0, 9});
    peer.sendAt(0, peer.frameTo(MacAddress{2, 0, 0, 0, 0, 1}, 1514));
    // 1514 bytes take about 1.22 ms with preamble and FCS, so at 100 us the wire is still busy.
    run(microseconds(100));  // the peer's frame is on the wire
    kernelWrites(60);
    b->poll();
    run(milliseconds(3));
    ASSERT_EQ(wire_.frames().size(), 2u);
    EXPECT_EQ(wire_.frames()[1].start, wire_.frames()[0].end + ethernet::kInterframeGap);
    EXPECT_EQ(segment_.statistics().deferrals, 1u);
}

TEST(WallPacer, SaysHowFarVirtualTimeIsAheadAndRecordsHowLongItFellBehind) {
    WallPacer pacer(milliseconds(100));
    auto ahead = pacer.ahead(milliseconds(100) + milliseconds(500));
    // Wall time has run since the pacer was made, so the answer falls a little short of 500 ms;
    // the 100 ms of slack allows for a slow host.
    EXPECT_GT(ahead, std::chrono::milliseconds(400));
    EXPECT_LE(ahead, std::chrono::milliseconds(500));
    EXPECT_EQ(pacer.lag().spells, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Virtual time is back at the starting point while at least 10 ms have really passed: behind
    // gives zero, not a negative wait, and opens a spell.
    EXPECT_EQ(pacer.ahead(milliseconds(100)), std::chrono::nanoseconds(0));
    EXPECT_EQ(pacer.ahead(milliseconds(101)), std::chrono::nanoseconds(0));  // the same spell
    // A spell still on counts up to now.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    // No call to ahead() has closed the spell, so lag() itself must include the time since it
    // began.
    EXPECT_GE(pacer.lag().behindFor, milliseconds(3));
    WallPacer::Lag lag = pacer.lag();
    EXPECT_EQ(lag.spells, 1u);
    EXPECT_GE(lag.worst, milliseconds(10));
    // Caught up again: the spell ends, and lasted until then.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_GT(pacer.ahead(milliseconds(100) + milliseconds(1000)), std::chrono::nanoseconds(0));
    lag = pacer.lag();
    EXPECT_EQ(lag.spells, 1u);
    EXPECT_GE(lag.behindFor, milliseconds(5));
    EXPECT_LT(lag.behindFor, milliseconds(1000));
}

TEST(TapDevice, NamesThatCannotBeInterfacesAreRefusedBeforeAnythingIsOpened) {
    struct Case {
        std::string name;
        const char* says;
    };
    const Case cases[] = {
        {"", "1 to 15 bytes"},
        {std::string(16, 'a'), "1 to 15 bytes"},
        {"a b", "not a valid interface name"},
        {"a/b", "not a valid interface name"},
        {"..", "not a valid interface name"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(TapDevice::open(c.name, &error).has_value()) << c.name;
        // The message tells a refused name from a failure to open the device, which a host without
        // TAP access could also give.
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
    }
}

}  // namespace
}  // namespace pcether::sim
