// The machine description (TOML) on arbitrary bytes. A description is either
// refused with a message, or accepted with every value inside its range and a
// machine that can be built from it: every card on the port bus, every slot
// where the wrapper finds it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "sim/card/card.h"
#include "sim/machine/machine.h"
#include "sim/ndis/machine_description.h"

namespace {

using namespace pcether::sim;

// Each card or slot is compared only with those before it, so every pair is tested once. Messages
// count cards from 1.
void checkInRange(const MachineDescription& m) {
    for (std::size_t i = 0; i < m.cards.size(); ++i) {
        const CardDescription& c = m.cards[i];
        std::string card = "card " + std::to_string(i + 1);
        // The highest base that passes is 0xFFE0: 0xFFE0 + 32 = 0x10000, which puts the last port
        // at 0xFFFF.
        FUZZ_CHECK(c.ioBase + 32u <= 0x10000u, card + " ports run past 0xFFFF");
        FUZZ_CHECK(c.irq >= 0 && c.irq <= 15, card + " irq out of range");
        // Stated as what must be true, so a NaN, for which both comparisons are false, is caught
        // as well.
        FUZZ_CHECK(c.faultSignalWhenSound >= 0.0 && c.faultSignalWhenSound <= 1.0, card + " probability out of range");
        FUZZ_CHECK(c.faultSignalWhenFaulty >= 0.0 && c.faultSignalWhenFaulty <= 1.0,
                   card + " probability out of range");
        for (std::size_t j = 0; j < i; ++j) {
            unsigned a = c.ioBase, b = m.cards[j].ioBase;
            // Ranges are half-open: bases 0x300 and 0x320 are neighbours and pass, while 0x300 and
            // 0x31F share a port and fail.
            FUZZ_CHECK(!(a < b + 32 && b < a + 32), card + " overlaps card " + std::to_string(j + 1));
        }
    }
    FUZZ_CHECK(m.bus == BusType::Mca || m.mcaSlots.empty(), "slots on a machine without Micro Channel");
    for (std::size_t i = 0; i < m.mcaSlots.size(); ++i) {
        FUZZ_CHECK(m.mcaSlots[i].slot >= 1 && m.mcaSlots[i].slot <= 8, "slot number out of range");
        for (std::size_t j = 0; j < i; ++j)
            FUZZ_CHECK(m.mcaSlots[i].slot != m.mcaSlots[j].slot, "two slots with one number");
    }
}

// Builds the PC the way `pcether run` does.
void checkBuildable(const MachineDescription& m) {
    Machine machine(m.seed);
    std::vector<std::unique_ptr<Card>> cards;
    // Each card lives on the heap, so its address stays the same when the vector grows.
    for (const CardDescription& d : m.cards) cards.push_back(std::make_unique<Card>(machine, d));
    for (std::size_t i = 0; i < cards.size(); ++i)
        FUZZ_CHECK(cards[i]->attached(), "card " + std::to_string(i + 1) + " could not claim its ports");
    Wrapper wrapper(machine);
    wrapper.setMcaSlots(m.mcaSlots);
    for (const McaSlot& s : m.mcaSlots) {
        AdapterConfig config;
        config.name = "Slot" + std::to_string(s.slot);
        config.setDword("SlotNumber", s.slot);
        // The adapter is added but never initialized; only the lookup from its SlotNumber to the
        // slot is exercised.
        std::optional<McaSlot> found = wrapper.mcaSlotOf(wrapper.addAdapter(config));
        // The POS values are compared too, so a lookup that returns the right number with another
        // slot's data is caught.
        FUZZ_CHECK(found && found->slot == s.slot && found->pos.AdapterId == s.pos.AdapterId &&
                       found->pos.PosData1 == s.pos.PosData1,
                   "slot " + std::to_string(s.slot) + " is not found by its number");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    MachineDescription m;
    try {
        // Only the parser's own error type counts as a refusal; another exception leaves the
        // function uncaught and ends the run as a finding.
        m = MachineDescription::parse(text, "fuzz.toml");
    } catch (const MachineDescriptionError& e) {
        std::string what = e.what();
        // The prefix is 10 characters long, so at least two more must follow it.
        FUZZ_CHECK(what.rfind("fuzz.toml:", 0) == 0 && what.size() > 11, "a bare refusal: " + what);
        FUZZ_CHECK(e.line() >= 0, "refused on line " + std::to_string(e.line()));
        return 0;
    }
    checkInRange(m);
    checkBuildable(m);
    return 0;
}
