// Sits on a card's ports in its place and forwards every access, except that
// reads of chosen page-0 registers return scripted values, one per read, for
// as long as their script lasts. Puts the card back when it goes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>

#include "sim/card/card.h"
#include "tests/support/testbed.h"

namespace pcether::test {

class ScriptedReads : public sim::PortDevice {
public:
    explicit ScriptedReads(sim::Machine& machine, sim::Card& card)
        : machine_(machine), card_(card), base_(card.description().ioBase) {
        machine_.bus().release(&card_);
        EXPECT_TRUE(machine_.bus().claim(base_, sim::Card::kPortCount, this));
    }
    ~ScriptedReads() override {
        machine_.bus().release(this);
        machine_.bus().claim(base_, sim::Card::kPortCount, &card_);
    }
    ScriptedReads(const ScriptedReads&) = delete;
    ScriptedReads& operator=(const ScriptedReads&) = delete;

    // The next reads of `offset` (page 0) return these values, in order.
    void script(unsigned offset, std::deque<std::uint8_t> values) { scripts_[offset] = std::move(values); }
    bool used(unsigned offset) const {
        auto it = scripts_.find(offset);
        return it == scripts_.end() || it->second.empty();
    }

    std::uint8_t readByte(std::uint16_t port) override {
        unsigned offset = unsigned{port} - base_;
        auto it = scripts_.find(offset);
        if (it != scripts_.end() && !it->second.empty() && card_.controller().page() == 0) {
            std::uint8_t v = it->second.front();
            it->second.pop_front();
            return v;
        }
        return card_.readByte(port);
    }
    void writeByte(std::uint16_t port, std::uint8_t value) override { card_.writeByte(port, value); }
    std::uint16_t readWord(std::uint16_t port) override { return card_.readWord(port); }
    void writeWord(std::uint16_t port, std::uint16_t value) override { card_.writeWord(port, value); }

private:
    sim::Machine& machine_;
    sim::Card& card_;
    std::uint16_t base_;
    std::map<unsigned, std::deque<std::uint8_t>> scripts_;
};

}  // namespace pcether::test
