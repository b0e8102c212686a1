/*
 * Checks how the driver moves bytes between host memory and card RAM through a 16-bit remote DMA
 * port, where odd addresses and lengths need special care. The fixture opens the card, fills its
 * RAM with a known background and keeps a host-side model of it; a test updates the model with
 * what it expects and then compares the whole RAM. Other checks compare the traced port accesses
 * with an exact sequence, or count them where a poll runs to its limit. The last group covers
 * copying a chain of packet buffers to a transmit page.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <vector>

#include "nic/card_memory.h"
#include "nic/control.h"
#include "nic/registers.h"
#include "sim/ndis/packets.h"
#include "tests/nic/nic_test_support.h"
#include "tests/support/testbed.h"

namespace pcether::test::nic {
namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::NdisPacket;

// The RAM spans 0x4000 to 0x7FFF, so a card address less kRamStart is the index into the model.
constexpr std::uint16_t kRamStart = 0x4000;
constexpr std::size_t kRamSize = 0x4000;

// Distinct non-zero bytes, so that a byte in the wrong place shows.
Bytes Pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    // The remainder runs from 0 to 0x7E, so the bytes lie between 0x80 and 0xFE and can't be
    // mistaken for the 0x5A guards or a 0x00 pad. As 11 and 127 share no factor, a value comes
    // back only after 127 bytes.
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(0x80 + ((seed * 37 + i * 11) % 0x7F));
    return b;
}

// Low byte first, as the data port carries it: 0x11, 0x22 gives 0x2211.
unsigned Word(const Bytes& b, std::size_t at) { return b[at] | (b[at + 1] << 8); }

// A card opened as the driver runs it (16-bit data path), whose RAM holds a
// known background, and what its RAM should hold.
struct CardMemory : ::testing::Test {
    Testbed tb;
    Adapter& a = tb.adapter();
    Bytes expected = Pattern(kRamSize, 5);

    CardMemory() {
        EXPECT_EQ(NicOpen(&a), TRUE);
        // Written straight into the card's memory after opening, so the background does not depend
        // on the driver's write path or on what opening left in RAM.
        tb.card().memory().write(kRamStart, expected);
    }

    Bytes ram() { return tb.card().memory().read(kRamStart, kRamSize); }
    // Stops at the first wrong byte, since a shifted write would otherwise report thousands of
    // failures.
    void expectRamAsExpected() {
        Bytes now = ram();
        for (std::size_t i = 0; i < kRamSize; ++i) {
            if (now[i] != expected[i]) {
                ADD_FAILURE() << "card address 0x" << std::hex << (kRamStart + i) << " holds 0x" << unsigned{now[i]}
                              << ", expected 0x" << unsigned{expected[i]};
                return;
            }
        }
    }
    // Changes the model only, not the card. A test that needs the old byte through at() or
    // wordAt() must fetch it before calling this.
    void expectAt(std::uint32_t address, const Bytes& bytes) {
        std::copy(bytes.begin(), bytes.end(), expected.begin() + (address - kRamStart));
    }
    std::uint8_t at(std::uint32_t address) const { return expected[address - kRamStart]; }
    unsigned wordAt(std::uint32_t address) const { return Word(expected, address - kRamStart); }
};

TEST_F(CardMemory, WritesAndReadsBackAnyAddressAndLength) {
    struct Case {
        std::uint32_t address;
        std::uint32_t length;
    };
    // Mixes even and odd starts with even and odd lengths. 255 bytes at 0x4333 cross a 256-byte
    // page, and the last two cases end exactly at the top of RAM: 0x7FF7 + 9 is 0x8000.
    const Case cases[] = {
        {0x4000, 4}, {0x4001, 4}, {0x4001, 5}, {0x4000, 5}, {0x4C05, 5}, {0x4C06, 4}, {0x4002, 3},
        {0x403B, 1}, {0x4100, 1}, {0x4201, 2}, {0x4333, 255}, {0x5000, 256}, {0x7FF0, 16}, {0x7FF7, 9},
    };
    unsigned seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.length << " bytes at 0x" << std::hex << c.address);
        // Several ranges overlap, so each case takes a new seed; otherwise bytes left by an
        // earlier case could pass for a successful write.
        Bytes data = Pattern(c.length, ++seed);
        EXPECT_EQ(CardWriteMemory(&a, c.address, data.data(), c.length), TRUE);
        expectAt(c.address, data);
        expectRamAsExpected();

        // Guard bytes around the host buffer must survive the read.
        Bytes host(c.length + 4, 0x5A);
        EXPECT_EQ(CardReadMemory(&a, host.data() + 2, c.address, c.length), TRUE);
        EXPECT_EQ(Bytes(host.begin() + 2, host.end() - 2), data);
        EXPECT_EQ(host[0], 0x5A);
        EXPECT_EQ(host[1], 0x5A);
        EXPECT_EQ(host[c.length + 2], 0x5A);
        EXPECT_EQ(host[c.length + 3], 0x5A);
        // Register page 0 has to be selected again after each transfer.
        EXPECT_EQ(tb.card().controller().page(), 0u);
    }
}

TEST_F(CardMemory, ZeroBytesTouchNothing) {
    tb.startTrace();
    std::uint8_t byte = 0;
    // The odd address shows that the zero length is caught before any rounding to a word boundary.
    EXPECT_EQ(CardReadMemory(&a, &byte, 0x4001, 0), TRUE);
    EXPECT_EQ(CardWriteMemory(&a, 0x4001, &byte, 0), TRUE);
    EXPECT_TRUE(tb.cardAccesses().empty());
}

TEST_F(CardMemory, ReadSequences) {
    struct Case {
        std::uint32_t address;
        std::uint32_t length;
        std::uint32_t start;  // RSAR
        std::uint32_t count;  // RBCR
        // Data port reads, which round an odd count up: a count of 3 takes two words. For 5 bytes
        // at 0x4C05 the start moves down to 0x4C04, the count grows to 6 and three words are read.
        unsigned words;
    };
    const Case cases[] = {
        {0x4C05, 5, 0x4C04, 6, 3},  // odd start: the first byte is the high half of a word
        {0x4C06, 4, 0x4C06, 4, 2},
        {0x4C02, 3, 0x4C02, 3, 2},  // odd length: the high half of the last word is dropped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.length << " bytes at 0x" << std::hex << c.address);
        tb.startTrace();
        Bytes host(c.length);
        CardReadMemory(&a, host.data(), c.address, c.length);

        std::vector<Step> s{Rd(NIC_CR), Wr(NIC_CR, 0x00)};
        Append(s, RemoteDma(c.start, c.count));
        s.push_back(Wr(NIC_CR, 0x0A));
        for (unsigned w = 0; w < c.words; ++w) s.push_back(RdData(wordAt(c.start + 2 * w)));
        Append(s, {CompletionPoll(), Wr(NIC_CR, 0x22)});
        EXPECT_TRUE(SameSequence(tb.cardAccesses(), s));
        EXPECT_EQ(host, Bytes(expected.begin() + (c.address - kRamStart),
                              expected.begin() + (c.address - kRamStart + c.length)));
    }
}

TEST_F(CardMemory, WriteOfAnEvenRangeIsPrimedThenWrittenInWords) {
    Bytes data{0x11, 0x22, 0x33, 0x44};
    tb.startTrace();
    CardWriteMemory(&a, 0x4010, data.data(), 4);

    std::vector<Step> s = Priming(0x4010);
    s.push_back(Wr(NIC_CR, 0x00));
    Append(s, RemoteDma(0x4010, 4));
    Append(s, {Wr(NIC_CR, 0x12), WrData(0x2211), WrData(0x4433), CompletionPoll()});
    EXPECT_TRUE(SameSequence(tb.cardAccesses(), s));
    // A write leaves the command register at 0x12, whereas a read ends by writing 0x22.
    EXPECT_EQ(tb.card().controller().registers().cr, 0x12);
}

TEST_F(CardMemory, OneByteAtAnOddAddressIsAReadModifyWrite) {
    // The pad byte behind a 59-byte frame at page 0x40.
    const std::uint8_t pad = 0x20;
    // The low half of the word must go back unchanged, because the port can only write 0x403A and
    // 0x403B together.
    const unsigned below = at(0x403A);
    tb.startTrace();
    EXPECT_EQ(CardWriteMemory(&a, 0x403B, &pad, 1), TRUE);

    std::vector<Step> s = RemoteDma(0x403A, 1);
    Append(s, {Wr(NIC_CR, 0x0A), RdData(wordAt(0x403A))});
    Append(s, Priming(0x403C));
    Append(s, RemoteDma(0x403A, 2));
    // The shift binds tighter than the OR, so the pad 0x20 becomes 0x2000 and the old byte fills
    // the low half.
    Append(s, {Wr(NIC_CR, 0x12), WrData(below | pad << 8), CompletionPoll()});
    Append(s, Priming(0x403C));
    s.push_back(Wr(NIC_CR, 0x00));
    // After the odd first byte nothing is left, yet the even part is still primed and started at
    // 0x403C, with a count of 0 and no data word.
    Append(s, RemoteDma(0x403C, 0));
    Append(s, {Wr(NIC_CR, 0x12), CompletionPoll()});
    EXPECT_TRUE(SameSequence(tb.cardAccesses(), s));

    expected[0x3B] = pad;
    expectRamAsExpected();
}

TEST_F(CardMemory, AnOddLengthWriteKeepsTheByteBehindIt) {
    // The last word goes out whole; its high half is the byte already there.
    Bytes data{0x11, 0x22, 0x33};
    const unsigned behind = at(0x4013);
    tb.startTrace();
    EXPECT_EQ(CardWriteMemory(&a, 0x4010, data.data(), 3), TRUE);

    // The old word at 0x4012 is fetched before the write is set up, because a read in the middle
    // would need the same address and count registers.
    std::vector<Step> s = RemoteDma(0x4012, 2);
    Append(s, {Wr(NIC_CR, 0x0A), RdData(wordAt(0x4012))});
    Append(s, Priming(0x4010));
    s.push_back(Wr(NIC_CR, 0x00));
    // The count stays 3 although two whole words, four bytes, go through the data port.
    Append(s, RemoteDma(0x4010, 3));
    Append(s, {Wr(NIC_CR, 0x12), WrData(0x2211), WrData(0x33 | behind << 8), CompletionPoll()});
    EXPECT_TRUE(SameSequence(tb.cardAccesses(), s));

    expectAt(0x4010, data);
    expectRamAsExpected();
}

TEST_F(CardMemory, WriteThatCannotPrimeWritesNothing) {
    tb.card().faults().remoteDmaStuck = true;
    // An even and an odd start take different paths to the priming, and both must stop there.
    for (std::uint32_t address : {0x4010u, 0x4011u}) {
        SCOPED_TRACE(::testing::Message() << "at 0x" << std::hex << address);
        Bytes data = Pattern(6, 3);
        tb.startTrace();
        EXPECT_EQ(CardWriteMemory(&a, address, data.data(), 6), FALSE);
        std::vector<Access> accesses = tb.cardAccesses();
        // The wait for the priming gives up after 65535 tries. The write is then never started,
        // and no data word goes out.
        EXPECT_EQ(CountOf(accesses, Rd(NIC_CRDA0)), 65535u);
        EXPECT_EQ(CountOf(accesses, Wr(NIC_CR, 0x12)), 0u);
        EXPECT_EQ(CountOf(accesses, WrAnyData()), 0u);
        // CardWriteMemory reports the failure by its result alone; CardCopyPacket also logs it.
        EXPECT_TRUE(tb.wrapper().errorLog().empty());
        expectRamAsExpected();
    }
}

TEST_F(CardMemory, ReadGoesOnWhenRemoteDmaCompleteNeverShows) {
    // With the status forced to zero the completion poll runs to its limit. The data words were
    // read before the poll, so the result is still TRUE and the bytes are right.
    ReadOverride isr(tb, NIC_ISR, 0x00);
    tb.startTrace();
    Bytes host(4);
    EXPECT_EQ(CardReadMemory(&a, host.data(), 0x4100, 4), TRUE);
    EXPECT_EQ(host, Bytes(expected.begin() + 0x100, expected.begin() + 0x104));
    std::vector<Access> accesses = tb.cardAccesses();
    EXPECT_EQ(CountOf(accesses, Rd(NIC_ISR)), 65535u);
    // One stall of 4 for each of the 65535 polls.
    EXPECT_EQ(tb.stalls(), std::vector<std::uint32_t>(65535, 4));
    EXPECT_TRUE(Wr(NIC_CR, 0x22).matches(accesses.back()));
}

// --- CardCopyPacket ------------------------------------------------------------------

std::uint32_t Destination(const Adapter& a) { return a.TxBufferAddress + a.NextTxPage * 256; }

TEST_F(CardMemory, CopyJoinsBuffersAcrossOddBoundaries) {
    // b0-b2, an empty buffer, c0-c4.
    const Bytes frame{0xB0, 0xB1, 0xB2, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4};
    // The cuts are offsets into the frame, and a repeated cut makes an empty buffer.
    NdisPacket packet = NdisPacket::split(frame, {3, 3});
    a.NextTxPage = 2;
    ULONG length = 0;
    tb.startTrace();
    EXPECT_EQ(CardCopyPacket(&a, packet.ndis(), &length), TRUE);

    std::vector<Step> s = Priming(0x4200);
    s.push_back(Wr(NIC_CR, 0x00));
    Append(s, RemoteDma(0x4200, 8));
    // The odd byte B2 is held back until the next buffer with data supplies C0, and the two go out
    // as 0xC0B2. A completion poll follows each buffer that holds data; the empty one adds none.
    Append(s, {Wr(NIC_CR, 0x12), WrData(0xB1B0), CompletionPoll(), WrData(0xC0B2), WrData(0xC2C1),
               WrData(0xC4C3), CompletionPoll()});
    EXPECT_TRUE(SameSequence(tb.cardAccesses(), s));
    EXPECT_EQ(length, 8u);
    expectAt(0x4200, frame);
    expectRamAsExpected();
}

TEST_F(CardMemory, CopyOfAnOddFrameCountsItsOwnLengthAndPadsOneZero) {
    const Bytes frame = Pattern(7, 9);
    NdisPacket packet = NdisPacket::split(frame, {});
    ULONG length = 0;
    tb.startTrace();
    EXPECT_EQ(CardCopyPacket(&a, packet.ndis(), &length), TRUE);

    std::vector<Step> s = Priming(0x4000);
    s.push_back(Wr(NIC_CR, 0x00));
    Append(s, RemoteDma(0x4000, 7));
    // Three words go out before the poll and the leftover byte follows it, with zero as its high
    // half. Unlike CardWriteMemory, the copy does not keep the byte behind the frame. The count
    // written is 7, not 8.
    Append(s, {Wr(NIC_CR, 0x12), WrData(Word(frame, 0)), WrData(Word(frame, 2)), WrData(Word(frame, 4)),
               CompletionPoll(), WrData(frame[6])});
    EXPECT_TRUE(SameSequence(tb.cardAccesses(), s));
    EXPECT_EQ(length, 7u);
}

TEST(CardCopyPacket, AnySplitGivesTheSameCardContents) {
    // Every way of cutting a short frame into three buffers, empty ones
    // included, and a few chains with several empty buffers.
    for (std::size_t frameLength : {1u, 12u, 13u}) {
        const Bytes frame = Pattern(frameLength, 21);
        std::vector<std::vector<std::size_t>> splits;
        // Both ends are included and i may equal j, so the first, middle or last buffer can be
        // empty. A 12-byte frame gives 91 such splits.
        for (std::size_t i = 0; i <= frameLength; ++i) {
            for (std::size_t j = i; j <= frameLength; ++j) splits.push_back({i, j});
        }
        if (frameLength >= 12) {
            splits.push_back({0, 0, 1, 1, 2, 2});
            // Eleven cuts turn 12 bytes into twelve one-byte buffers, so a byte is carried over at
            // every second boundary.
            splits.push_back({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11});
            splits.push_back({5, 5, 5, frameLength, frameLength});
        }

        for (const auto& cuts : splits) {
            SCOPED_TRACE(::testing::Message() << frameLength << " bytes cut at " << ::testing::PrintToString(cuts));
            // A new card for each split, so nothing left by one can hide a fault in the next.
            Testbed tb;
            Adapter& a = tb.adapter();
            ASSERT_EQ(NicOpen(&a), TRUE);
            a.NextTxPage = 5;
            const std::uint32_t d = Destination(a);
            const Bytes background = Pattern(0x200, 4);
            // Covers the page before the destination and the destination page itself, so the frame
            // begins at index 0x100 of the background.
            tb.card().memory().write(static_cast<std::uint16_t>(d - 0x100), background);

            NdisPacket packet = NdisPacket::split(frame, cuts);
            std::size_t filled = 0;
            // Counts the buffers that hold data, which is also the number of completion polls
            // expected below.
            for (std::size_t i = 0; i < packet.bufferCount(); ++i) filled += packet.bufferBytes(i).empty() ? 0 : 1;

            ULONG length = 0;
            tb.startTrace();
            ASSERT_EQ(CardCopyPacket(&a, packet.ndis(), &length), TRUE);
            EXPECT_EQ(length, frameLength);

            // The frame at the page start, one 0x00 behind an odd frame, and
            // nothing else changed.
            Bytes want = background;
            std::copy(frame.begin(), frame.end(), want.begin() + 0x100);
            if (frameLength % 2) want[0x100 + frameLength] = 0x00;
            EXPECT_EQ(tb.card().memory().read(static_cast<std::uint16_t>(d - 0x100), 0x200), want);

            std::vector<Access> accesses = tb.cardAccesses();
            // Rounded up to whole words: 13 bytes need 7 writes, 12 need 6. A byte carried between
            // buffers must not cost an extra write.
            EXPECT_EQ(CountOf(accesses, WrAnyData()),
                      (frameLength + 1) / 2);
            // The length is programmed once for the whole chain, not once per buffer.
            EXPECT_EQ(CountOf(accesses, Wr(NIC_RBCR0, frameLength)), 1u);
            EXPECT_EQ(CountOf(accesses, Rd(NIC_ISR)), filled);

            const NDIS_PACKET_PRIVATE& p = packet.ndis()->Private;
            // The copy leaves the packet's own totals valid, and Count includes the empty buffers.
            EXPECT_EQ(p.ValidCounts, TRUE);
            EXPECT_EQ(p.TotalLength, frameLength);
            EXPECT_EQ(p.Count, packet.bufferCount());
        }
    }
}

TEST_F(CardMemory, CopyOfAFullSizeFrame) {
    const Bytes frame = Pattern(1514, 17);
    // Makes buffers of 13, 1, 0, 20 and 1480 bytes, like short headers in front of a large
    // payload.
    NdisPacket packet = NdisPacket::split(frame, {13, 14, 14, 34});
    a.NextTxPage = 6;
    ULONG length = 0;
    tb.startTrace();
    EXPECT_EQ(CardCopyPacket(&a, packet.ndis(), &length), TRUE);
    EXPECT_EQ(length, 1514u);

    std::vector<Access> accesses = tb.cardAccesses();
    EXPECT_EQ(CountOf(accesses, Wr(NIC_CR, 0x0A)), 1u) << "one priming read";
    // 1514 is 0x05EA, split into a low and a high count byte.
    EXPECT_EQ(CountOf(accesses, Wr(NIC_RBCR0, 0xEA)), 1u);
    EXPECT_EQ(CountOf(accesses, Wr(NIC_RBCR1, 0x05)), 1u);
    EXPECT_TRUE(SameSequence({accesses.begin(), accesses.begin() + 9}, Priming(0x4600)));
    expectAt(0x4600, frame);
    expectRamAsExpected();
}

TEST_F(CardMemory, CopyThatCannotPrimeLogsAndWritesNothing) {
    tb.card().faults().remoteDmaStuck = true;
    NdisPacket packet = NdisPacket::split(Pattern(60, 2), {14});
    a.NextTxPage = 3;
    // A marker value: a failed copy must leave the caller's length alone.
    ULONG length = 0xDEAD;
    tb.startTrace();
    EXPECT_EQ(CardCopyPacket(&a, packet.ndis(), &length), FALSE);

    EXPECT_EQ(length, 0xDEADu);
    std::vector<Access> accesses = tb.cardAccesses();
    EXPECT_EQ(CountOf(accesses, Rd(NIC_CRDA0)), 65535u);
    // Each try reads both halves of the current DMA address.
    EXPECT_EQ(CountOf(accesses, Rd(NIC_CRDA1)), 65535u);
    EXPECT_EQ(tb.stalls(), std::vector<std::uint32_t>(65535, 1));
    EXPECT_EQ(CountOf(accesses, Wr(NIC_CR, 0x12)), 0u);
    EXPECT_EQ(CountOf(accesses, WrAnyData()), 0u);
    ASSERT_EQ(tb.wrapper().errorLog().size(), 1u);
    EXPECT_EQ(tb.wrapper().errorLog()[0].code, 0xC000138Au);
    // The second value is the destination, 0x4000 + 3 * 256.
    EXPECT_EQ(tb.wrapper().errorLog()[0].values, (std::vector<ULONG>{1, 0x4300}));
    expectRamAsExpected();
}

TEST_F(CardMemory, PacketWithoutDataCopiesNothing) {
    struct Case {
        const char* what;
        std::vector<sim::BufferPiece> pieces;
    };
    std::vector<Case> cases;
    cases.push_back({"no buffer", {}});
    cases.push_back({"one empty buffer", {sim::BufferPiece{}}});
    cases.push_back({"three empty buffers", {sim::BufferPiece{}, sim::BufferPiece{}, sim::BufferPiece{}}});
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        NdisPacket packet(std::move(c.pieces));
        // Here the marker must be replaced by 0, because an empty packet counts as a successful
        // copy.
        ULONG length = 0xDEAD;
        tb.startTrace();
        EXPECT_EQ(CardCopyPacket(&a, packet.ndis(), &length), TRUE);
        EXPECT_EQ(length, 0u);
        // Not even the priming runs, so the empty packet is recognised before the card is touched.
        EXPECT_TRUE(tb.cardAccesses().empty());
        EXPECT_TRUE(tb.wrapper().errorLog().empty());
        EXPECT_EQ(packet.ndis()->Private.TotalLength, 0u);
    }
}

}  // namespace
}  // namespace pcether::test::nic
