// Remote DMA through the data port, the card memory map and the memory and
// DMA faults.
#include <optional>

#include "tests/sim/card/card_fixture.h"

namespace pcether::sim::cardtest {
namespace {

using RemoteDmaTest = CardTest;

constexpr std::uint8_t kUntouched = 0x77;
constexpr std::uint8_t kLastHigh = 0xEE;  // high half of a word that carries a last odd byte

struct RoundTrip {
    const char* what;
    bool wordMode;
    bool wideAccess;  // 16-bit data-port accesses
    std::uint16_t address;
    std::uint16_t count;
};

TEST_F(RemoteDmaTest, WriteAndReadBackRoundTrips) {
    const RoundTrip cases[] = {
        {"word mode, even count", true, true, 0x4010, 8},
        {"word mode, odd count", true, true, 0x4100, 7},
        {"byte mode, 8-bit accesses, odd address", false, false, 0x4201, 5},
        {"byte mode, 16-bit accesses", false, true, 0x4300, 5},
    };
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(c.what);
        for (unsigned i = 0; i < 16; ++i) card.memory().poke(static_cast<std::uint16_t>(c.address - 4 + i), kUntouched);
        Bytes data(c.count);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xA0 + i);
        const unsigned unit = c.wordMode ? 2 : 1;
        const unsigned accesses = (c.count + unit - 1) / unit;
        const auto end = static_cast<std::uint16_t>(c.address + accesses * unit);

        out(DCR, c.wordMode ? DCR_WORD : DCR_BYTE);
        out(ISR, 0xFF);
        remote(c.address, c.count, RD_WRITE);
        EXPECT_EQ(crda(), c.address);  // a write does not fetch ahead
        for (unsigned k = 0; k < accesses; ++k) {
            EXPECT_EQ(in(ISR) & RDC, 0) << "RDC before the count ran out, access " << k;
            std::size_t i = k * unit;
            if (!c.wordMode) {
                if (c.wideAccess) outw(DATA, static_cast<std::uint16_t>(0x5500 | data[i]));
                else out(DATA, data[i]);
            } else {
                std::uint8_t high = i + 1 < data.size() ? data[i + 1] : kLastHigh;
                outw(DATA, static_cast<std::uint16_t>(data[i] | high << 8));
            }
        }
        EXPECT_EQ(in(ISR) & RDC, RDC);
        EXPECT_EQ(crda(), end);
        // The count has run out: further writes are ignored.
        outw(DATA, 0x1234);
        out(DATA, 0x56);

        Bytes expected(16, kUntouched);
        for (std::size_t i = 0; i < data.size(); ++i) expected[4 + i] = data[i];
        if (c.wordMode && c.count % 2) expected[4 + c.count] = kLastHigh;  // the whole last word was written
        EXPECT_EQ(card.memory().read(static_cast<std::uint16_t>(c.address - 4), 16), expected);

        out(ISR, RDC);
        remote(c.address, c.count, RD_READ);
        EXPECT_EQ(crda(), static_cast<std::uint16_t>(c.address + unit));  // fetched ahead
        Bytes got;
        for (unsigned k = 0; k < accesses; ++k) {
            EXPECT_EQ(in(ISR) & RDC, 0) << "RDC before the count ran out, access " << k;
            if (!c.wordMode && !c.wideAccess) {
                got.push_back(in(DATA));
            } else if (!c.wordMode) {
                got.push_back(static_cast<std::uint8_t>(inw(DATA)));
            } else {
                std::uint16_t w = inw(DATA);
                got.push_back(static_cast<std::uint8_t>(w));
                got.push_back(static_cast<std::uint8_t>(w >> 8));
            }
        }
        EXPECT_EQ(in(ISR) & RDC, RDC);
        EXPECT_EQ(crda(), end);
        Bytes readBack(got.begin(), got.begin() + c.count);
        EXPECT_EQ(readBack, data);
        if (c.wordMode && c.count % 2) {
            EXPECT_EQ(got.back(), kLastHigh);
        }
        // Past the count the data port reads all ones.
        EXPECT_EQ(inw(DATA), 0xFFFF);
        EXPECT_EQ(in(DATA), 0xFF);
        EXPECT_EQ(crda(), end);
    }
}

TEST_F(RemoteDmaTest, ByteModeMovesOneBytePerAccessWhateverItsWidth) {
    card.memory().poke(0x4400, 0x12);
    card.memory().poke(0x4401, 0x34);
    out(DCR, DCR_BYTE);
    remote(0x4400, 2, RD_READ);
    EXPECT_EQ(inw(DATA) & 0xFF, 0x12);
    EXPECT_EQ(crda(), 0x4402);
    EXPECT_EQ(inw(DATA) & 0xFF, 0x34);
    EXPECT_EQ(in(ISR) & RDC, RDC);
}

TEST_F(RemoteDmaTest, AddressWrapsFromPstopToPstart) {
    out(PSTART, 0x4C);
    out(PSTOP, 0x80);
    const Bytes data{1, 2, 3, 4, 5, 6, 7, 8};
    writeMemory(0x7FFC, data);
    EXPECT_EQ(card.memory().read(0x7FFC, 4), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(card.memory().read(0x4C00, 4), (Bytes{5, 6, 7, 8}));
    EXPECT_EQ(crda(), 0x4C04);

    for (bool wordMode : {true, false}) {
        SCOPED_TRACE(wordMode ? "word mode" : "byte mode");
        out(DCR, wordMode ? DCR_WORD : DCR_BYTE);
        remote(0x7FFC, 8, RD_READ);
        Bytes got;
        while (got.size() < data.size()) {
            if (wordMode) {
                std::uint16_t w = inw(DATA);
                got.push_back(static_cast<std::uint8_t>(w));
                got.push_back(static_cast<std::uint8_t>(w >> 8));
            } else {
                got.push_back(in(DATA));
            }
        }
        EXPECT_EQ(got, data);
        EXPECT_EQ(crda(), 0x4C04);
    }
}

TEST_F(RemoteDmaTest, AbortEndsTheTransferWithoutRdc) {
    card.memory().write(0x4000, Bytes{0x11, 0x22, 0x33, 0x44});
    out(DCR, DCR_WORD);
    out(ISR, 0xFF);
    remote(0x4000, 8, RD_READ);
    EXPECT_EQ(inw(DATA), 0x2211);
    out(CR, STA | RD_ABORT);
    EXPECT_EQ(inw(DATA), 0xFFFF);
    EXPECT_EQ(in(ISR) & RDC, 0);

    remote(0x4100, 8, RD_WRITE);
    outw(DATA, 0xBBAA);
    out(CR, STA | RD_ABORT);
    outw(DATA, 0xDDCC);
    EXPECT_EQ(card.memory().read(0x4100, 4), (Bytes{0xAA, 0xBB, 0x00, 0x00}));
    EXPECT_EQ(in(ISR) & RDC, 0);

    // RD2 aborts whatever else the field holds, and the send-packet command
    // starts nothing here: neither fetches a word ahead.
    for (std::uint8_t field : {std::uint8_t{RD_ABORT | RD_READ}, std::uint8_t{0x18}}) {
        SCOPED_TRACE(unsigned{field});
        remote(0x4000, 8, RD_READ);
        out(CR, STA | RD_ABORT);
        const std::uint16_t address = crda();
        out(CR, static_cast<std::uint8_t>(STA | field));
        EXPECT_FALSE(card.controller().remoteDmaActive());
        EXPECT_EQ(crda(), address);
        EXPECT_EQ(in(ISR) & RDC, 0);
    }
    // An abort given with TXP ends a running transfer too.
    remote(0x4000, 8, RD_READ);
    out(CR, STA | TXP | RD_ABORT);
    EXPECT_TRUE(card.controller().transmitting());
    EXPECT_FALSE(card.controller().remoteDmaActive());
    EXPECT_EQ(inw(DATA), 0xFFFF);
}

// Card memory is a 16-bit array: a word transfer at an odd address moves the
// aligned word that holds it (even byte low), and the address still moves by 2.
TEST_F(RemoteDmaTest, WordTransferAtAnOddAddressMovesTheAlignedWord) {
    card.memory().write(0x4C04, Bytes{0x11, 0x22, 0x33, 0x44});
    out(DCR, DCR_WORD);
    remote(0x4C05, 4, RD_READ);
    EXPECT_EQ(crda(), 0x4C07);
    EXPECT_EQ(inw(DATA), 0x2211);
    EXPECT_EQ(inw(DATA), 0x4433);
    EXPECT_EQ(crda(), 0x4C09);

    remote(0x4C05, 2, RD_WRITE);
    outw(DATA, 0xBBAA);
    EXPECT_EQ(card.memory().read(0x4C04, 4), (Bytes{0xAA, 0xBB, 0x33, 0x44}));
    EXPECT_EQ(crda(), 0x4C07);
}

TEST_F(RemoteDmaTest, ZeroCountCompletesAtOnceAndMovesNothing) {
    out(IMR, RDC);
    for (std::uint8_t command : {RD_READ, RD_WRITE}) {
        out(ISR, 0xFF);
        ASSERT_FALSE(machine.pic().line(description_.irq));
        out(DCR, DCR_WORD);
        remote(0x4000, 0, command);
        // The command's own RDC raises INT at once.
        EXPECT_TRUE(machine.pic().line(description_.irq));
        EXPECT_EQ(in(ISR) & RDC, RDC);
        EXPECT_EQ(crda(), 0x4000);
        outw(DATA, 0x1234);
        EXPECT_EQ(card.memory().peek(0x4000), 0x00);
        EXPECT_EQ(inw(DATA), 0xFFFF);
    }
}

// RSAR and RBCR load the running address and count as they are written; a
// command uses them as they stand.
TEST_F(RemoteDmaTest, ACommandWithoutANewAddressAndCountContinuesWhereTheLastEnded) {
    out(DCR, DCR_WORD);
    out(ISR, 0xFF);
    card.memory().write(0x4008, Bytes{0x99, 0x98, 0x97, 0x96});

    // A write of 8 bytes cut short after two words...
    remote(0x4000, 8, RD_WRITE);
    outw(DATA, 0x2211);
    outw(DATA, 0x4433);
    out(CR, STA | RD_ABORT);
    EXPECT_EQ(crda(), 0x4004);
    // ...continues at CRDA with the four bytes left.
    out(CR, STA | RD_WRITE);
    EXPECT_EQ(crda(), 0x4004);
    outw(DATA, 0x6655);
    EXPECT_EQ(in(ISR) & RDC, 0);
    outw(DATA, 0x8877);
    EXPECT_EQ(in(ISR) & RDC, RDC);
    outw(DATA, 0xAAAA);  // the count has run out
    EXPECT_EQ(card.memory().read(0x4000, 10), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0x98}));

    // The count is 0 now: a command completes at once and moves nothing.
    for (std::uint8_t command : {RD_READ, RD_WRITE}) {
        out(ISR, RDC);
        out(CR, STA | command);
        EXPECT_EQ(in(ISR) & RDC, RDC);
        EXPECT_EQ(crda(), 0x4008);
        EXPECT_EQ(inw(DATA), 0xFFFF);
        outw(DATA, 0x1234);
    }
    EXPECT_EQ(card.memory().read(0x4008, 2), (Bytes{0x99, 0x98}));

    // A new count alone: the next read starts at CRDA.
    out(ISR, RDC);
    out(RBCR0, 4);
    out(RBCR1, 0);
    out(CR, STA | RD_READ);
    EXPECT_EQ(inw(DATA), 0x9899);
    EXPECT_EQ(inw(DATA), 0x9697);
    EXPECT_EQ(in(ISR) & RDC, RDC);
    EXPECT_EQ(crda(), 0x400C);
}

TEST_F(RemoteDmaTest, ClearingTheByteCountEndsARunningTransferWithRdc) {
    for (std::uint8_t command : {RD_READ, RD_WRITE}) {
        SCOPED_TRACE(command == RD_READ ? "read" : "write");
        out(DCR, DCR_WORD);
        out(ISR, 0xFF);
        out(IMR, RDC);
        remote(0x4100, 0x0104, command);
        if (command == RD_READ) inw(DATA);
        else outw(DATA, 0xBBAA);
        out(RBCR0, 0);  // 0x0100 left: still running
        EXPECT_TRUE(card.controller().remoteDmaActive());
        EXPECT_EQ(in(ISR) & RDC, 0);
        EXPECT_FALSE(machine.pic().line(card.description().irq));
        out(RBCR1, 0);
        EXPECT_FALSE(card.controller().remoteDmaActive());
        EXPECT_EQ(in(ISR) & RDC, RDC);
        EXPECT_TRUE(machine.pic().line(card.description().irq)) << "RDC unmasked raises INT with the write";
        EXPECT_EQ(inw(DATA), 0xFFFF);
        outw(DATA, 0xDDCC);
        EXPECT_EQ(card.memory().read(0x4102, 2), (Bytes{0x00, 0x00}));
    }
}

TEST_F(RemoteDmaTest, MemoryMapHasThePromRamAndNothingElse) {
    out(DCR, DCR_WORD);
    remote(0x0000, 32, RD_READ);
    for (unsigned i = 0; i < 16; ++i) {
        std::uint8_t b = i < 6 ? station[i] : i >= 14 ? 0x57 : 0x00;
        EXPECT_EQ(inw(DATA), b | b << 8) << "PROM word " << i;
    }
    // RAM starts zeroed.
    EXPECT_EQ(card.memory().read(0x4000, 0x4000), Bytes(0x4000, 0x00));

    // Outside the PROM and RAM: reads FF, writes are lost; the PROM is read-only.
    for (std::uint16_t address : {0x0006, 0x0020, 0x3FFE, 0x8000, 0xFFFE}) {
        SCOPED_TRACE(address);
        std::uint16_t before = 0;
        remote(address, 2, RD_READ);
        before = inw(DATA);
        remote(address, 2, RD_WRITE);
        outw(DATA, 0x0102);
        remote(address, 2, RD_READ);
        EXPECT_EQ(inw(DATA), before);
        EXPECT_EQ(before, address == 0x0006 ? station[3] * 0x0101 : 0xFFFF);
    }
    EXPECT_EQ(card.memory().peek(0x3FFF), 0xFF);
    EXPECT_EQ(card.memory().peek(0x4000), 0x00);
    EXPECT_EQ(card.memory().peek(0x7FFF), 0x00);
}

// A write runs on through unmapped memory, losing its bytes, and comes back
// into RAM once the address wraps at 16 bits.
TEST(CardMemoryWrite, BytesPastTheEndOfRamAreLostUntilTheAddressWrapsIntoRamAgain) {
    FaultPlan faults;
    CardMemory memory(MacAddress{2, 4, 6, 8, 10, 12}, faults);
    const Bytes prom = memory.read(0x0000, CardMemory::kPromSize);
    Bytes in(2 + 0xC000 + 2);
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i % 251 + 1);
    memory.write(0x7FFE, in.data(), in.size());
    EXPECT_EQ(memory.read(0x7FFE, 2), (Bytes{in[0], in[1]}));
    EXPECT_EQ(memory.read(0x4000, 4), (Bytes{in[in.size() - 2], in[in.size() - 1], 0, 0}));
    EXPECT_EQ(memory.read(0x4004, 0x3FFA), Bytes(0x3FFA, 0x00));
    EXPECT_EQ(memory.read(0x0000, CardMemory::kPromSize), prom);
}

TEST_F(RemoteDmaTest, StuckDmaTakesCommandsButMovesNothing) {
    card.faults().remoteDmaStuck = true;
    card.memory().write(0x4000, Bytes{0x11, 0x22});
    out(DCR, DCR_WORD);
    out(ISR, 0xFF);
    for (std::uint8_t command : {RD_READ, RD_WRITE}) {
        remote(0x4000, 2, command);
        EXPECT_EQ(in(CR), STA | command);
        for (int i = 0; i < 4; ++i) {
            outw(DATA, 0xBBAA);
            inw(DATA);
        }
        EXPECT_EQ(crda(), 0x4000);
        EXPECT_EQ(in(ISR) & RDC, 0);
    }
    EXPECT_EQ(card.memory().read(0x4000, 2), (Bytes{0x11, 0x22}));
    remote(0x4000, 2, RD_READ);
    EXPECT_EQ(inw(DATA), 0xFFFF);
}

TEST_F(RemoteDmaTest, StuckRamBitsReadAsTheirStuckValue) {
    card.faults().ramFaults[0x6001] = StuckBits{0x81, 0x01};
    card.faults().ramFaults[0x6002] = StuckBits{0x0F, 0x05};
    writeMemory(0x6000, Bytes(6, 0xAA));
    out(DCR, DCR_WORD);
    remote(0x6000, 6, RD_READ);
    EXPECT_EQ(inw(DATA), 0x2BAA);  // bit 7 stuck at 0, bit 0 at 1
    EXPECT_EQ(inw(DATA), 0xAAA5);  // fetched ahead as the word before it was read
    EXPECT_EQ(inw(DATA), 0xAAAA);
    card.faults().ramFaults.erase(0x6002);
    // The same in a run of words.
    card.faults().ramFaults[0x6005] = StuckBits{0xFF, 0x00};
    writeMemory(0x6000, Bytes(8, 0xAA));
    out(DCR, DCR_WORD);
    remote(0x5FFE, 10, RD_READ);
    std::uint16_t words[5];
    machine.inWords(static_cast<std::uint16_t>(base + DATA), words, 5);
    EXPECT_EQ(words[1], 0x2BAA);
    EXPECT_EQ(words[2], 0xAAAA);
    EXPECT_EQ(words[3], 0x00AA);
}

// Only the data port moves remote DMA words: a string of words read from a
// register port during a remote read reads registers and leaves the
// transfer where it was.
TEST_F(RemoteDmaTest, StringWordsOfAnotherPortLeaveTheTransferAlone) {
    writeMemory(0x4000, Bytes{0x11, 0x22, 0x33, 0x44});
    out(DCR, DCR_WORD);
    remote(0x4000, 4, RD_READ);
    std::uint16_t words[2];
    machine.inWords(static_cast<std::uint16_t>(base + ISR), words, 2);
    EXPECT_EQ(card.controller().remoteDmaRemaining(), 4u);
    EXPECT_EQ(crda(), 0x4002);  // one word fetched ahead, as the command left it
    EXPECT_EQ(inw(DATA), 0x2211);
    EXPECT_EQ(inw(DATA), 0x4433);
}

}  // namespace
}  // namespace pcether::sim::cardtest

namespace pcether::sim::cardtest {
namespace {

// Runs of data-port words moved in one go must be the words the card gives
// or takes one access at a time: aligned pairs of card memory (the even byte
// low unless DCR.BOS), the address wrapping from page PSTOP to page PSTART,
// unmapped memory reading FF. Both ways are checked against that.
TEST_F(RemoteDmaTest, WordRunsMoveTheAlignedPairsThroughTheRingWithOrWithoutByteSwap) {
    struct Case {
        const char* what;
        std::uint16_t address;
        std::uint16_t count;
        bool bos;
        std::uint8_t pstop;
        std::size_t split = 0;  // as a run: that many words, then the rest
    };
    const Case cases[] = {
        {"inside a page", 0x4010, 64, false, 0x80},
        {"odd address, odd count", 0x4C05, 41, false, 0x80},
        {"across the wrap at PSTOP", 0x5FF0, 40, false, 0x60},
        {"odd address across the wrap", 0x5FF7, 33, false, 0x60},
        {"ending at the wrap", 0x5FF0, 16, false, 0x60},
        {"a run up to the wrap, then one after it", 0x5FF0, 40, false, 0x60, 8},
        {"byte swap", 0x4100, 32, true, 0x80},
        {"byte swap across the wrap, odd count", 0x5FFA, 13, true, 0x60},
        {"past the end of RAM", 0x7FF0, 40, false, 0x90},
        {"a run up to the end of RAM, then one past it", 0x7FF0, 40, false, 0x90, 8},
        {"from the PROM into unmapped memory", 0x0010, 40, false, 0x80},
        {"two words below RAM, one alone, then on into RAM", 0x3FFC, 40, false, 0x80, 1},
        {"a run up to a wrap at the end of RAM, then one after it", 0x7FF0, 40, false, 0x80, 8},
    };
    constexpr std::uint8_t kPstart = 0x4C;
    constexpr std::uint8_t BOS = 0x02;
    auto pattern = [](unsigned i) { return static_cast<std::uint8_t>(i * 7 + 3); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t words = (c.count + 1u) / 2;
        // The aligned pairs in order, as the chip walks them.
        std::vector<std::uint16_t> pairs;
        for (unsigned e = c.address & ~1u; pairs.size() < words + 1;) {
            pairs.push_back(static_cast<std::uint16_t>(e));
            e += 2;
            if ((e & 0xFF) == 0 && (e >> 8) == c.pstop) e = kPstart << 8;
        }
        const auto end = static_cast<std::uint16_t>(pairs[words] | (c.address & 1u));
        for (bool block : {true, false}) {
            SCOPED_TRACE(block ? "as a run" : "one access at a time");
            for (unsigned a = CardMemory::kRamStart; a < CardMemory::kRamStart + CardMemory::kRamSize; ++a)
                card.memory().poke(static_cast<std::uint16_t>(a), pattern(a));
            out(PSTART, kPstart);
            out(PSTOP, c.pstop);
            out(DCR, static_cast<std::uint8_t>(DCR_WORD | (c.bos ? BOS : 0)));
            out(ISR, 0xFF);

            remote(c.address, c.count, RD_READ);
            std::vector<std::uint16_t> got(words);
            const auto port = static_cast<std::uint16_t>(base + DATA);
            if (block) {
                machine.inWords(port, got.data(), c.split);
                machine.inWords(port, got.data() + c.split, words - c.split);
            } else {
                for (auto& w : got) w = inw(DATA);
            }
            EXPECT_EQ(in(ISR) & RDC, RDC);
            EXPECT_EQ(crda(), end);
            EXPECT_EQ(inw(DATA), 0xFFFF);
            for (std::size_t k = 0; k < words; ++k) {
                std::uint8_t even = card.memory().peek(pairs[k]), odd = card.memory().peek(pairs[k] + 1u);
                auto want = static_cast<std::uint16_t>(c.bos ? even << 8 | odd : odd << 8 | even);
                ASSERT_EQ(got[k], want) << "word " << k << " from 0x" << std::hex << pairs[k];
            }

            std::vector<std::uint16_t> put(words);
            for (std::size_t k = 0; k < words; ++k) put[k] = static_cast<std::uint16_t>(0xA000 + 0x0101 * k);
            out(ISR, 0xFF);
            remote(c.address, c.count, RD_WRITE);
            if (block) {
                machine.outWords(port, put.data(), c.split);
                machine.outWords(port, put.data() + c.split, words - c.split);
            } else {
                for (std::uint16_t w : put) outw(DATA, w);
            }
            EXPECT_EQ(in(ISR) & RDC, RDC);
            EXPECT_EQ(crda(), end);
            std::vector<std::uint8_t> want(CardMemory::kRamSize);
            for (unsigned a = 0; a < want.size(); ++a) want[a] = pattern(CardMemory::kRamStart + a);
            for (std::size_t k = 0; k < words; ++k) {
                if (!CardMemory::isRam(pairs[k])) continue;
                auto low = static_cast<std::uint8_t>(put[k]), high = static_cast<std::uint8_t>(put[k] >> 8);
                want[pairs[k] - CardMemory::kRamStart] = c.bos ? high : low;
                want[pairs[k] + 1u - CardMemory::kRamStart] = c.bos ? low : high;
            }
            ASSERT_EQ(card.memory().read(CardMemory::kRamStart, CardMemory::kRamSize), want);
        }
    }
}


// The access that ends a transfer sets RDC. Where IMR lets RDC through, the
// interrupt is served right after that access, at its end, whether the
// words go as one run or one at a time; masked, the run ends the same with
// nothing served.
TEST_F(RemoteDmaTest, RdcFromTheLastWordOfARunIsServedRightAfterIt) {
    constexpr std::uint16_t kWords = 12;
    machine.pic().setMasked(PicPair::kCascadeLine, false);
    machine.pic().setMasked(description_.irq, false);
    std::optional<Nanoseconds> servedAt;
    // The request is an edge: served once, the line left high.
    machine.cpu().connect(description_.irq, [&] { servedAt = machine.now(); });
    for (bool write : {false, true})
    for (bool unmasked : {false, true})
    for (bool block : {true, false}) {
        SCOPED_TRACE(::testing::Message() << (write ? "write" : "read") << (unmasked ? ", RDC unmasked" : ", RDC masked")
                                          << (block ? ", as a run" : ", one access at a time"));
        out(DCR, DCR_WORD);
        out(ISR, 0xFF);
        out(IMR, unmasked ? RDC : 0);
        remote(0x4400, 2 * kWords - 1, write ? RD_WRITE : RD_READ);
        servedAt.reset();
        std::uint16_t words[kWords] = {};
        const Nanoseconds start = machine.now();
        const auto port = static_cast<std::uint16_t>(base + DATA);
        if (block && write) machine.outWords(port, words, kWords);
        else if (block) machine.inWords(port, words, kWords);
        else for (auto& w : words) write ? outw(DATA, w) : void(w = inw(DATA));
        const Nanoseconds end = start + kWords * machine.timing().wordAccess;
        EXPECT_EQ(machine.now(), end);
        if (unmasked) {
            EXPECT_EQ(servedAt, end);
        } else {
            EXPECT_FALSE(servedAt.has_value());
            EXPECT_EQ(in(ISR) & RDC, RDC);
        }
    }
    out(IMR, 0);
}

}  // namespace
}  // namespace pcether::sim::cardtest
