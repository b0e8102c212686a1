// The segment: wire timing, delivery, carrier deferral, collisions and
// backoff, and the scripted stations and the recorder attached to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/net/peer_station.h"
#include "sim/net/recorder.h"
#include "sim/net/segment.h"

namespace pcether::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Ethernet numbers written out from the standard, not taken from the model.
constexpr Nanoseconds kByte = 800, kGap = 9600, kSlot = 51200;
constexpr Nanoseconds wire(std::size_t bytesWithFcs) { return (8 + bytesWithFcs) * kByte; }
constexpr Nanoseconds kJammed = (8 + 4) * kByte;

std::uint32_t referenceCrc(const Bytes& data) {
    std::uint32_t crc = 0xFFFFFFFF;
    for (std::uint8_t b : data) {
        crc ^= b;
        for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0u);
    }
    return ~crc;
}

Bytes withFcs(Bytes f) {
    std::uint32_t fcs = referenceCrc(f);
    for (int i = 0; i < 4; ++i) f.push_back(static_cast<std::uint8_t>(fcs >> (8 * i)));
    return f;
}

const MacAddress kA{0x02, 0, 0, 0, 0, 0x0A}, kB{0x02, 0, 0, 0, 0, 0x0B}, kC{0x02, 0, 0, 0, 0, 0x0C};

class SegmentTest : public ::testing::Test {
protected:
    explicit SegmentTest(std::uint64_t seed = 5) : machine(seed) {}

    struct Heard {
        Nanoseconds at;
        Bytes frame;
    };
    void listen(PeerStation& p, std::vector<Heard>& log) {
        p.onReceive = [this, &log](const FrameBytes& f, bool) { log.push_back({machine.now(), f}); };
    }
    // Start times of the recorded frames.
    std::vector<Nanoseconds> starts() const {
        std::vector<Nanoseconds> s;
        for (const Recorder::Entry& e : recorder.frames()) s.push_back(e.start);
        return s;
    }

    Machine machine;
    Segment segment{machine};
    Recorder recorder{segment};
};

TEST_F(SegmentTest, AFrameReachesEveryOtherAttachmentWhenItsLastBitHasPassed) {
    PeerStation a(segment, kA), b(segment, kB), c(segment, kC);
    std::vector<Heard> atA, atB, atC;
    listen(a, atA);
    listen(b, atB);
    listen(c, atC);
    const Bytes frame = a.frameTo(kB, 60, 0x40);
    a.sendAt(microseconds(10), frame);
    machine.advance(milliseconds(1));

    const Nanoseconds end = microseconds(10) + wire(64);
    ASSERT_EQ(atB.size(), 1u);
    ASSERT_EQ(atC.size(), 1u);
    EXPECT_TRUE(atA.empty()) << "a station hears its own frame";
    EXPECT_EQ(atB[0].at, end);
    EXPECT_EQ(atC[0].at, end);
    EXPECT_EQ(atB[0].frame, withFcs(frame));
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 12),
              (Bytes{0x02, 0, 0, 0, 0, 0x0B, 0x02, 0, 0, 0, 0, 0x0A}));

    ASSERT_EQ(recorder.frames().size(), 1u);
    const Recorder::Entry& e = recorder.frames()[0];
    EXPECT_EQ(e.start, microseconds(10));
    EXPECT_EQ(e.end, end);
    EXPECT_EQ(e.withoutFcs(), frame);
    EXPECT_EQ(e.fcs, referenceCrc(frame));
    EXPECT_TRUE(e.fcsGood);
    ASSERT_EQ(a.outcomes().size(), 1u);
    EXPECT_EQ(a.outcomes()[0].collisions, 0u);
    EXPECT_FALSE(a.outcomes()[0].aborted);
}

TEST_F(SegmentTest, TheRecorderTellsAGoodFcsFromABadOne) {
    PeerStation a(segment, kA);
    Bytes good = withFcs(a.frameTo(kB, 60));
    Bytes bad = good;
    bad[30] ^= 0x01;
    Bytes badFcs = good;
    badFcs[63] ^= 0x80;
    a.sendAt(0, good, PeerStation::FcsMode::AsGiven);
    a.sendAt(0, bad, PeerStation::FcsMode::AsGiven);
    a.sendAt(0, badFcs, PeerStation::FcsMode::AsGiven);
    machine.advance(milliseconds(1));
    ASSERT_EQ(recorder.frames().size(), 3u);
    EXPECT_TRUE(recorder.frames()[0].fcsGood);
    EXPECT_FALSE(recorder.frames()[1].fcsGood);
    EXPECT_FALSE(recorder.frames()[2].fcsGood);
    EXPECT_EQ(recorder.frames()[1].frame, bad);
}

TEST_F(SegmentTest, AStationThatFindsCarrierDefersUntilTheGapAfterTheFrame) {
    struct Case {
        const char* what;
        Nanoseconds second;  // when B wants to send; A sends a 1000-byte frame at 0
        Nanoseconds expectedStart;
        std::uint64_t deferrals;
    };
    const Nanoseconds aEnd = wire(1004);
    const Case cases[] = {
        {"during the frame", microseconds(100), aEnd + kGap, 1},
        {"during the gap", aEnd + kGap - 1, aEnd + kGap, 1},
        {"as the gap ends", aEnd + kGap, aEnd + kGap, 0},
        {"after the gap", aEnd + kGap + 5, aEnd + kGap + 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Machine m(3);
        Segment s(m);
        Recorder r(s);
        PeerStation a(s, kA), b(s, kB);
        a.sendAt(0, a.frameTo(kC, 1000));
        b.sendAt(c.second, b.frameTo(kC, 60));
        m.advance(milliseconds(5));
        ASSERT_EQ(r.frames().size(), 2u);
        EXPECT_EQ(r.frames()[0].start, 0u);
        EXPECT_EQ(r.frames()[1].start, c.expectedStart);
        EXPECT_EQ(s.statistics().deferrals, c.deferrals);
        EXPECT_EQ(s.statistics().collisions, 0u);
    }
}

TEST(Collisions, StationsStartingTogetherCollideJamAndBackOffBySlots) {
    struct Case {
        const char* what;
        bool afterAFrame;  // B and C defer to A's frame, so they start together
        bool handedNow;    // given their frames when they are due, from outside any event
    };
    for (const Case& c : {Case{"same instant", false, false}, Case{"both deferred to one frame", true, false},
                          Case{"same instant, handed then", false, true}}) {
        SCOPED_TRACE(c.what);
        // The first seed whose run has a single collision: the two retries
        // then came after 0 and 1 slot.
        bool found = false;
        for (std::uint64_t seed = 1; seed < 40 && !found; ++seed) {
            Machine m(seed);
            Segment s(m);
            Recorder r(s);
            PeerStation a(s, kA), b(s, kB), cc(s, kC);
            Nanoseconds t = microseconds(20);
            if (c.afterAFrame) {
                a.sendAt(0, a.frameTo(kC, 500));
                t = wire(504) + kGap;
                b.sendAt(microseconds(30), b.frameTo(kA, 60, 1));
                cc.sendAt(microseconds(40), cc.frameTo(kA, 60, 2));
            } else {
                if (c.handedNow) m.advance(t);
                b.sendAt(t, b.frameTo(kA, 60, 1));
                cc.sendAt(t, cc.frameTo(kA, 60, 2));
            }
            m.advance(milliseconds(50));
            ASSERT_EQ(b.framesSent(), 1u);
            ASSERT_EQ(cc.framesSent(), 1u);
            ASSERT_GE(s.statistics().collisions, 1u);
            EXPECT_EQ(b.outcomes()[0].collisions + cc.outcomes()[0].collisions, 2 * s.statistics().collisions);
            if (s.statistics().collisions != 1) continue;

            // Nothing of the collided attempts was delivered; the two frames
            // that went through came one after the other, each intact.
            std::size_t first = c.afterAFrame ? 1 : 0;
            ASSERT_EQ(r.frames().size(), first + 2);
            const Recorder::Entry& x = r.frames()[first];
            const Recorder::Entry& y = r.frames()[first + 1];
            EXPECT_TRUE(x.fcsGood);
            EXPECT_TRUE(y.fcsGood);
            // The one that drew 0 slots went when the gap after the jam had
            // ended; the other, at 1 slot, found its frame and deferred.
            Nanoseconds jamEnd = t + kJammed;
            EXPECT_EQ(x.start, jamEnd + kGap);
            EXPECT_EQ(y.start, x.end + kGap);
            found = true;
        }
        EXPECT_TRUE(found) << "no seed gave a single collision";
    }
}

TEST(Backoff, IsAWholeNumberOfSlotsBelowTwoToTheCollisionCountCappedAtTen) {
    Random random(42);
    struct Case {
        unsigned collisions;
        std::uint64_t slots;  // 2^min(n,10)
    };
    for (const Case& c : {Case{1, 2}, Case{2, 4}, Case{3, 8}, Case{10, 1024}, Case{15, 1024}}) {
        SCOPED_TRACE(c.collisions);
        std::uint64_t highest = 0, lowest = ~0ull;
        for (int i = 0; i < 20000; ++i) {
            Nanoseconds d = ethernet::backoff(random, c.collisions);
            ASSERT_EQ(d % kSlot, 0u);
            highest = std::max(highest, d / kSlot);
            lowest = std::min(lowest, d / kSlot);
        }
        EXPECT_EQ(lowest, 0u);
        EXPECT_LE(highest, c.slots - 1);
        EXPECT_GE(highest, c.slots - 1 - c.slots / 64);  // the whole range is used
    }
}

TEST(Backoff, TheSameSeedGivesTheSameRunAndAnotherSeedAnotherOne) {
    auto run = [](std::uint64_t seed) {
        Machine m(seed);
        Segment s(m);
        Recorder r(s);
        PeerStation a(s, kA), b(s, kB), c(s, kC);
        for (PeerStation* p : {&a, &b, &c}) p->flood(0, 20, PeerStation::kBackToBack, [p](std::size_t i) {
                return p->frameTo(kA, 60 + i);
            });
        m.advance(milliseconds(500));
        std::vector<Nanoseconds> starts;
        for (const Recorder::Entry& e : r.frames()) starts.push_back(e.start);
        EXPECT_EQ(a.framesSent() + a.framesAborted() + b.framesSent() + b.framesAborted() + c.framesSent() +
                      c.framesAborted(),
                  60u);
        return starts;
    };
    std::vector<Nanoseconds> first = run(1);
    EXPECT_EQ(run(1), first);
    EXPECT_NE(run(2), first);
}

TEST(Backoff, AFrameIsGivenUpAfterSixteenCollisions) {
    // A contention window longer than any backoff: the two stations' attempts
    // always overlap.
    Machine m(9);
    Segment::Settings settings;
    settings.collisionWindow = milliseconds(1000);
    Segment s(m, settings);
    Recorder r(s);
    PeerStation a(s, kA), b(s, kB);
    a.sendAt(0, a.frameTo(kB, 60));
    b.sendAt(0, b.frameTo(kA, 60));
    a.sendAt(0, a.frameTo(kB, 61));
    m.advance(milliseconds(100000));
    ASSERT_EQ(a.outcomes().size(), 2u);
    ASSERT_EQ(b.outcomes().size(), 1u);
    EXPECT_TRUE(b.outcomes()[0].aborted);
    EXPECT_EQ(b.outcomes()[0].collisions, 16u);
    EXPECT_TRUE(a.outcomes()[0].aborted);
    EXPECT_EQ(a.outcomes()[0].collisions, 16u);
    // Once B has given up, A's next frame goes alone.
    EXPECT_FALSE(a.outcomes()[1].aborted);
    EXPECT_EQ(a.outcomes()[1].collisions, 0u);
    EXPECT_EQ(s.statistics().collisions, 16u);
    ASSERT_EQ(r.frames().size(), 1u);
    EXPECT_EQ(r.frames()[0].frame.size(), 65u);
}

TEST(Backoff, WithOutcomesOffAStationOnlyCountsWhatBecameOfItsFrames) {
    Machine m(9);
    Segment::Settings settings;
    settings.collisionWindow = milliseconds(1000);
    Segment s(m, settings);
    PeerStation a(s, kA), b(s, kB);
    a.keepOutcomes = false;
    b.keepOutcomes = false;
    a.sendAt(0, a.frameTo(kB, 60));
    b.sendAt(0, b.frameTo(kA, 60));
    a.sendAt(0, a.frameTo(kB, 61));
    m.advance(milliseconds(100000));
    EXPECT_TRUE(a.outcomes().empty());
    EXPECT_TRUE(b.outcomes().empty());
    EXPECT_EQ(a.framesSent(), 1u);
    EXPECT_EQ(a.framesAborted(), 1u);
    EXPECT_EQ(b.framesSent(), 0u);
    EXPECT_EQ(b.framesAborted(), 1u);
    EXPECT_EQ(a.collisions(), 16u);
    EXPECT_TRUE(a.idle());
}

TEST_F(SegmentTest, AFloodGoesAtItsIntervalOrBackToBackAtWireRate) {
    PeerStation a(segment, kA);
    a.flood(0, 100, PeerStation::kBackToBack, [&](std::size_t i) { return a.frameTo(kB, 60, static_cast<std::uint8_t>(i)); });
    machine.advance(milliseconds(20));
    ASSERT_EQ(recorder.frames().size(), 100u);
    std::vector<Nanoseconds> s = starts();
    for (std::size_t i = 1; i < s.size(); ++i) ASSERT_EQ(s[i] - s[i - 1], wire(64) + kGap) << i;
    // 67.2 us a frame: 14,880 frames a second.
    EXPECT_EQ(1'000'000'000ull / (s[1] - s[0]), 14880u);
    for (std::size_t i = 0; i < 100; ++i) ASSERT_EQ(recorder.frames()[i].frame[14], i) << "frames out of order";
    EXPECT_TRUE(a.idle());

    recorder.clear();
    const Nanoseconds t = machine.now();
    a.flood(t, 5, microseconds(300), [&](std::size_t) { return a.frameTo(kB, 1514); });
    // 1518 bytes take 1.22 ms: frames ready every 0.3 ms queue behind each other.
    a.flood(t + milliseconds(20), 3, milliseconds(2), [&](std::size_t) { return a.frameTo(kB, 100); });
    machine.advance(milliseconds(40));
    s = starts();
    ASSERT_EQ(s.size(), 8u);
    for (std::size_t i = 1; i < 5; ++i) EXPECT_EQ(s[i] - s[i - 1], wire(1518) + kGap) << i;
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(s[5 + i], t + milliseconds(20 + 2 * i)) << i;
}

// One frame flooded: each copy goes back to back with the FCS appended once
// (or as given), and takes its turn with the station's other frames by the
// time each is ready.
TEST_F(SegmentTest, AFloodOfOneFrameSendsItsBytesEveryTime) {
    PeerStation a(segment, kA);
    const Bytes frame = a.frameTo(kB, 60, 7);
    a.flood(0, 3, PeerStation::kBackToBack, frame);
    Bytes bad = withFcs(frame);
    bad.back() ^= 0x01;
    a.flood(milliseconds(1), 2, microseconds(100), bad, PeerStation::FcsMode::AsGiven);
    a.sendAt(microseconds(1), a.frameTo(kB, 60, 30));
    machine.advance(milliseconds(2));
    ASSERT_EQ(recorder.frames().size(), 6u);
    std::vector<Bytes> want{withFcs(frame), withFcs(frame), withFcs(frame), withFcs(a.frameTo(kB, 60, 30)), bad, bad};
    // The single is ready at 1 us, after the flood's frames (all ready at 0).
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(recorder.frames()[i].frame, want[i]);
        EXPECT_EQ(recorder.frames()[i].fcsGood, i < 4);
    }
    std::vector<Nanoseconds> s = starts();
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(s[i] - s[i - 1], wire(64) + kGap) << i;
    EXPECT_EQ(s[4], milliseconds(1));
    EXPECT_EQ(s[5], milliseconds(1) + microseconds(100));
    EXPECT_TRUE(a.idle());
}

TEST_F(SegmentTest, FramesGivenForTheSameTimeGoInTheOrderGiven) {
    PeerStation a(segment, kA);
    a.flood(microseconds(5), 2, PeerStation::kBackToBack, [&](std::size_t i) { return a.frameTo(kB, 60, static_cast<std::uint8_t>(10 + i)); });
    a.sendAt(microseconds(5), a.frameTo(kB, 60, 20));
    a.sendAt(microseconds(1), a.frameTo(kB, 60, 30));
    // Frames with their FCS, shared as they are, take their places the same way.
    auto shared = [&](std::uint8_t fill) {
        FrameBytes f = a.frameTo(kB, 60, fill);
        ethernet::appendFcs(f);
        return std::make_shared<const FrameBytes>(std::move(f));
    };
    const SharedFrame forty = shared(40);
    a.sendAt(microseconds(5), forty);
    a.sendAt(microseconds(3), shared(50));
    a.sendAt(microseconds(3), shared(60));
    machine.advance(milliseconds(2));
    std::vector<unsigned> order;
    for (const Recorder::Entry& e : recorder.frames()) order.push_back(e.frame[14]);
    EXPECT_EQ(order, (std::vector<unsigned>{30, 50, 60, 10, 11, 20, 40}));
    EXPECT_EQ(recorder.frames().back().frame, *forty);
    EXPECT_TRUE(recorder.frames().back().fcsGood);
}

// A flood of one frame at an interval shorter than its frame: each copy goes
// by the time it is ready, after whatever else was ready before it.
TEST_F(SegmentTest, AFloodOfOneFrameTakesItsTurnWithTheFramesGivenBesideIt) {
    PeerStation a(segment, kA);
    // With a single frame: ready at 0, 20 and 40 us, and at 5 us.
    a.flood(0, 3, microseconds(20), a.frameTo(kB, 60, 1));
    a.sendAt(microseconds(5), a.frameTo(kB, 60, 2));
    // Then with another flood, from 1 ms: ready at 0, 20, 40 and 60 us, and
    // both at 30 us.
    const Nanoseconds t = milliseconds(1);
    machine.advance(t);
    a.flood(t, 4, microseconds(20), a.frameTo(kB, 60, 4));
    a.flood(t + microseconds(30), 2, PeerStation::kBackToBack, a.frameTo(kB, 60, 3));
    machine.advance(milliseconds(1));
    std::vector<unsigned> order;
    for (const Recorder::Entry& e : recorder.frames()) order.push_back(e.frame[14]);
    EXPECT_EQ(order, (std::vector<unsigned>{1, 2, 1, 1, 4, 4, 3, 3, 4, 4}));
    std::vector<Nanoseconds> s = starts();
    ASSERT_EQ(s.size(), 10u);
    EXPECT_EQ(s[4], t);
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (i == 4) continue;
        EXPECT_EQ(s[i] - s[i - 1], wire(64) + kGap) << i;
    }
    EXPECT_TRUE(a.idle());
}

TEST_F(SegmentTest, AResponderAnswersAfterTheGap) {
    PeerStation a(segment, kA), b(segment, kB);
    Nanoseconds heardAt = 0;
    b.onReceive = [&](const FrameBytes& f, bool) {
        heardAt = machine.now();
        Bytes reply = b.frameTo(kA, 60);
        reply[14] = f[14];
        b.sendAt(machine.now(), reply);
    };
    a.sendAt(0, a.frameTo(kB, 60, 0x77));
    machine.advance(milliseconds(1));
    ASSERT_EQ(recorder.frames().size(), 2u);
    EXPECT_EQ(heardAt, wire(64));
    EXPECT_EQ(recorder.frames()[1].start, wire(64) + kGap);
    EXPECT_EQ(recorder.frames()[1].frame[14], 0x77);
}

// As the gap ends, the deferring stations begin and their contention is
// resolved; whatever runs at that instant before the resolution sees the
// contention unresolved, and a station starting then joins it.
TEST(TheGapsEnd, WhatRunsBeforeTheContentionIsResolvedSeesItAndMayJoinIt) {
    const Nanoseconds gapEnd = wire(1004) + kGap;
    for (const bool frameReadyThen : {true, false}) {
        SCOPED_TRACE(frameReadyThen ? "a frame ready at that instant, its time set after the deferral"
                                    : "an interrupt taken as the deferring station begins");
        Machine m(3);
        Segment s(m);
        PeerStation a(s, kA), b(s, kB), c(s, kC);
        a.sendAt(0, a.frameTo(kC, 1000));
        c.sendAt(microseconds(100), c.frameTo(kA, 60));  // defers to A's frame
        if (frameReadyThen) b.onReceive = [&](const FrameBytes&, bool) { b.sendAt(m.now() + kGap, b.frameTo(kA, 60)); };
        m.advance(gapEnd - 1);
        b.onReceive = nullptr;

        const Station* sending = &a;
        Nanoseconds interruptAt = 0;
        if (!frameReadyThen) {
            m.cpu().connect(5, [&] {
                sending = s.sender();
                interruptAt = m.now();
                m.pic().setLine(5, false);
            });
            m.pic().setMasked(5, false);
            m.pic().setLine(5, true);
        }
        m.advance(milliseconds(5));

        ASSERT_EQ(c.outcomes().size(), 1u);
        if (frameReadyThen) {
            ASSERT_EQ(b.outcomes().size(), 1u);
            // They collide as they begin (and perhaps again after backing off).
            EXPECT_GE(b.outcomes()[0].collisions, 1u);
            EXPECT_GE(c.outcomes()[0].collisions, 1u);
            EXPECT_GE(s.statistics().collisions, 1u);
        } else {
            EXPECT_EQ(interruptAt, gapEnd);
            EXPECT_EQ(sending, nullptr) << "the interrupt found the contention already resolved";
            EXPECT_EQ(c.outcomes()[0].collisions, 0u);
            EXPECT_EQ(c.outcomes()[0].end, gapEnd + wire(64));
        }
    }
}

// A station whose frame is ready as the gap ends, its time set before the
// others deferred, begins first; the deferring one joins it, and the two
// collide once, in one contention.
TEST(TheGapsEnd, AStationReadyThenBeginsFirstAndTheDeferringOneJoinsIt) {
    const Nanoseconds gapEnd = wire(1004) + kGap;
    Machine m(3);
    Segment s(m);
    PeerStation a(s, kA), b(s, kB), c(s, kC);
    a.sendAt(0, a.frameTo(kC, 1000));
    b.sendAt(gapEnd, b.frameTo(kA, 60));
    c.sendAt(microseconds(100), c.frameTo(kA, 60));  // defers to A's frame
    m.advance(gapEnd + kJammed + 1);
    EXPECT_EQ(s.statistics().collisions, 1u);
    EXPECT_EQ(b.collisions(), 1u);
    EXPECT_EQ(c.collisions(), 1u);
    m.advance(milliseconds(5));
    ASSERT_EQ(b.outcomes().size(), 1u);
    ASSERT_EQ(c.outcomes().size(), 1u);
    EXPECT_FALSE(b.outcomes()[0].aborted || c.outcomes()[0].aborted);
}

TEST_F(SegmentTest, UnpluggingASenderCutsItsFrameOffAndFreesTheMedium) {
    auto a = std::make_unique<PeerStation>(segment, kA);
    PeerStation b(segment, kB);
    a->sendAt(0, a->frameTo(kB, 1000));
    b.sendAt(microseconds(50), b.frameTo(kA, 60));
    machine.runUntil(microseconds(100));
    EXPECT_TRUE(segment.carrier());
    a.reset();  // unplugged mid-frame
    EXPECT_EQ(segment.attachmentCount(), 2u);
    machine.advance(milliseconds(2));
    ASSERT_EQ(recorder.frames().size(), 1u);
    EXPECT_EQ(recorder.frames()[0].start, microseconds(100) + kGap);
    EXPECT_EQ(recorder.frames()[0].frame[6 + 5], 0x0B);
}

// A receiver may plug attachments in and out as a frame reaches it: the
// frame goes on to the others in the list as it stood when the frame ended,
// skipping those unplugged meanwhile; the next frame goes by the new list.
TEST(Delivery, AReceiverThatPlugsInAndUnplugsChangesTheListForTheNextFrame) {
    const MacAddress kD{0x02, 0, 0, 0, 0, 0x0D}, kE{0x02, 0, 0, 0, 0, 0x0E};
    Machine m(1);
    Segment s(m);
    PeerStation a(s, kA), b(s, kB), c(s, kC), d(s, kD);
    std::unique_ptr<PeerStation> e;
    std::vector<char> heard;
    auto listen = [&heard](PeerStation& p, char name) {
        p.onReceive = [&heard, name](const FrameBytes&, bool) { heard.push_back(name); };
    };
    listen(c, 'c');
    listen(d, 'd');
    b.onReceive = [&](const FrameBytes&, bool) {
        heard.push_back('b');
        if (e) return;
        s.detach(c);  // after b: the frame does not reach it
        e = std::make_unique<PeerStation>(s, kE);  // from the next frame
        listen(*e, 'e');
        s.detach(d);  // plugged in again at once: still reached, in its old place
        s.attach(d);
        s.detach(b);
        s.attach(b);
    };
    a.sendAt(0, a.frameTo(kB, 60));
    a.sendAt(0, a.frameTo(kB, 60));
    m.advance(milliseconds(1));
    EXPECT_EQ(a.framesSent(), 2u);
    EXPECT_EQ(heard, (std::vector<char>{'b', 'd', 'e', 'd', 'b'}));
    EXPECT_EQ(s.attachmentCount(), 4u);
}

TEST(SegmentLifetime, EitherSideMayGoFirst) {
    Machine m;
    auto s = std::make_unique<Segment>(m);
    PeerStation a(*s, kA);
    {
        Recorder r(*s);
        EXPECT_EQ(s->attachmentCount(), 2u);
    }
    EXPECT_EQ(s->attachmentCount(), 1u);
    a.sendAt(0, a.frameTo(kB, 60));
    s.reset();
    EXPECT_EQ(a.segment(), nullptr);
    m.advance(milliseconds(1));
    EXPECT_TRUE(m.events().empty());
}

}  // namespace
}  // namespace pcether::sim

namespace pcether::sim {
namespace {

// A receiver that keeps what it is given: a frame kept stays as it was sent
// while the station sends others, whether or not an earlier one was let go;
// for a station with the segment's default sharing of its frame, and for a
// peer's single frames.
TEST(SharedFrames, AFrameAReceiverKeepsIsNeverRewrittenByTheNextSend) {
    struct Sender : Station {
        FrameBytes frame;
        std::size_t attemptLength() override { return frame.size(); }
        void attemptCollided() override {}
        const FrameBytes& frameOnWire() override { return frame; }
        void attemptSucceeded() override {}
        void frameArrived(const FrameBytes&, bool) override {}
    };
    struct Keeper : Attachment {
        std::vector<SharedFrame> kept;
        bool keep = true;
        void frameArrived(const FrameBytes&, bool) override {}
        void frameArrivedShared(const SharedFrame& f, bool) override {
            if (keep) kept.push_back(f);
        }
    };
    for (bool peer : {false, true}) {
        SCOPED_TRACE(peer ? "peer station" : "default sharing");
        Machine machine(1);
        Segment segment(machine);
        Sender sender;
        PeerStation peerStation(segment, kA);
        Keeper keeper;
        if (!peer) segment.attach(sender);
        segment.attach(keeper);
        auto send = [&](std::uint8_t fill, std::size_t size) {
            if (peer) {
                peerStation.sendAt(machine.now(), FrameBytes(size, fill), PeerStation::FcsMode::AsGiven);
            } else {
                sender.frame.assign(size, fill);
                segment.requestStart(sender);
            }
            machine.advance(milliseconds(1));
        };
        send(0x11, 64);
        keeper.keep = false;
        send(0x22, 64);  // not kept: its storage may be used again
        send(0x33, 100);
        keeper.keep = true;
        send(0x44, 70);
        send(0x55, 64);
        ASSERT_EQ(keeper.kept.size(), 3u);
        EXPECT_EQ(*keeper.kept[0], FrameBytes(64, 0x11));
        EXPECT_EQ(*keeper.kept[1], FrameBytes(70, 0x44));
        EXPECT_EQ(*keeper.kept[2], FrameBytes(64, 0x55));
    }
}

}  // namespace
}  // namespace pcether::sim
