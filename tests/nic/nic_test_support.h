// Helpers for the NIC access tests: expected register sequences with
// optional values, and a port shim that makes one controller register read
// back a chosen value.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "nic/registers.h"
#include "tests/support/testbed.h"

namespace pcether::test::nic {

// One expected access to a card port. A read without a value matches any
// value (what a register shows that the sequence does not depend on).
struct Step {
    bool write = false;
    unsigned offset = 0;
    std::optional<unsigned> value;
    unsigned width = 1;

    bool matches(const Access& a) const {
        return a.write == write && a.offset == offset && a.width == width && (!value || *value == a.value);
    }
};

inline Step Wr(unsigned offset, unsigned value) { return {true, offset, value, 1}; }
inline Step Rd(unsigned offset, std::optional<unsigned> value = std::nullopt) { return {false, offset, value, 1}; }
inline Step WrData(unsigned word) { return {true, NIC_DATA_PORT, word, 2}; }
inline Step WrAnyData() { return {true, NIC_DATA_PORT, std::nullopt, 2}; }
inline Step RdData(std::optional<unsigned> word = std::nullopt) { return {false, NIC_DATA_PORT, word, 2}; }

inline std::string describe(const Step& s) {
    std::ostringstream os;
    os << (s.write ? "W " : "R ") << std::hex << "0x" << s.offset;
    if (s.value) os << "=0x" << *s.value;
    if (s.width == 2) os << " (16-bit)";
    return os.str();
}

// The accesses, in order, must be exactly the expected ones.
inline ::testing::AssertionResult SameSequence(const std::vector<Access>& actual, const std::vector<Step>& expected) {
    std::size_t n = std::min(actual.size(), expected.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (!expected[i].matches(actual[i])) {
            return ::testing::AssertionFailure() << "access " << i << ": expected " << describe(expected[i])
                                                 << ", got " << ::testing::PrintToString(actual[i]);
        }
    }
    if (actual.size() != expected.size()) {
        auto f = ::testing::AssertionFailure();
        f << actual.size() << " accesses, expected " << expected.size();
        if (actual.size() > n) f << "; first extra: " << ::testing::PrintToString(actual[n]);
        if (expected.size() > n) f << "; first missing: " << describe(expected[n]);
        return f;
    }
    return ::testing::AssertionSuccess();
}

inline void Append(std::vector<Step>& to, const std::vector<Step>& steps) { to.insert(to.end(), steps.begin(), steps.end()); }

// Remote address and count, low bytes first.
inline std::vector<Step> RemoteDma(unsigned address, unsigned count) {
    return {Wr(NIC_RSAR0, address & 0xFF), Wr(NIC_RSAR1, (address >> 8) & 0xFF), Wr(NIC_RBCR0, count & 0xFF),
            Wr(NIC_RBCR1, (count >> 8) & 0xFF)};
}

// The priming read at `start` on a controller that carries it out at once.
inline std::vector<Step> Priming(unsigned start) {
    std::vector<Step> s{Wr(NIC_CR, CR_NO_DMA_PAGE0)};
    Append(s, RemoteDma(start, 2));
    Append(s, {Wr(NIC_CR, CR_START_REMOTE_READ), RdData(), Rd(NIC_CRDA0), Rd(NIC_CRDA1)});
    return s;
}

// A completion poll that sees RDC at its first read.
inline Step CompletionPoll() { return Rd(NIC_ISR); }

inline std::size_t CountOf(const std::vector<Access>& accesses, const Step& step) {
    std::size_t n = 0;
    for (const Access& a : accesses) n += step.matches(a) ? 1 : 0;
    return n;
}

// Sits on the card's ports in its place and forwards every access, except
// that reads of one page-0 register (or of CR, on every page) return a fixed
// value. Puts the card back when it goes.
class ReadOverride : public sim::PortDevice {
public:
    ReadOverride(Testbed& tb, unsigned offset, std::uint8_t value)
        : tb_(tb), card_(tb.card()), base_(card_.description().ioBase), offset_(offset), value_(value) {
        tb_.machine().bus().release(&card_);
        EXPECT_TRUE(tb_.machine().bus().claim(base_, sim::Card::kPortCount, this));
    }
    ~ReadOverride() override {
        tb_.machine().bus().release(this);
        tb_.machine().bus().claim(base_, sim::Card::kPortCount, &card_);
    }
    ReadOverride(const ReadOverride&) = delete;
    ReadOverride& operator=(const ReadOverride&) = delete;

    std::uint8_t readByte(std::uint16_t port) override {
        bool page0 = card_.controller().page() == 0;
        if (port == base_ + offset_ && (offset_ == NIC_CR || page0)) return value_;
        return card_.readByte(port);
    }
    void writeByte(std::uint16_t port, std::uint8_t value) override { card_.writeByte(port, value); }
    std::uint16_t readWord(std::uint16_t port) override { return card_.readWord(port); }
    void writeWord(std::uint16_t port, std::uint16_t value) override { card_.writeWord(port, value); }

private:
    Testbed& tb_;
    sim::Card& card_;
    std::uint16_t base_;
    unsigned offset_;
    std::uint8_t value_;
};

}  // namespace pcether::test::nic
