// The scenario reader (TOML) on arbitrary bytes, as `pcether run` and
// `pcether run --machine` read them. A scenario is either refused with a
// message that starts with its file (or the registry file it names), or
// accepted with every value inside its range, every name it uses resolved,
// and a machine that can be built from it: every card on the port bus, every
// slot where the wrapper finds it. An accepted text is a valid machine
// description too unless it holds more than the machine.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "sim/card/card.h"
#include "sim/machine/machine.h"
#include "sim/scenario/scenario.h"

namespace {

using namespace pcether::sim;

// Relative paths (a registry file, a replayed capture) lead nowhere: an
// input reads no file of the fuzzer's working directory.
constexpr const char* kNoDirectory = "/nonexistent/pcether-fuzz";

void checkRefusal(const ScenarioError& e) {
    std::string what = e.what();
    FUZZ_CHECK(!e.file().empty() && what.rfind(e.file(), 0) == 0, "a refusal that does not name its file: " + what);
    FUZZ_CHECK(what.size() > e.file().size() + 2, "a bare refusal: " + what);
    FUZZ_CHECK(e.line() >= 0, "refused on line " + std::to_string(e.line()));
    FUZZ_CHECK(e.key().empty() || what.find(e.key()) != std::string::npos, "a refusal without its key: " + what);
}

void checkMachineInRange(const Scenario& s) {
    std::vector<CardDescription> cards = s.cardDescriptions();
    for (std::size_t i = 0; i < cards.size(); ++i) {
        const CardDescription& c = cards[i];
        std::string card = "card " + std::to_string(i + 1);
        FUZZ_CHECK(c.ioBase + 32u <= 0x10000u, card + " ports run past 0xFFFF");
        FUZZ_CHECK(c.irq >= 0 && c.irq <= 15 && c.irq != 2, card + " irq out of range");
        FUZZ_CHECK(c.promHighBytes.size() <= 16, card + " PROM of more than 16 words");
        FUZZ_CHECK(c.faultSignalWhenSound >= 0.0 && c.faultSignalWhenSound <= 1.0, card + " probability out of range");
        FUZZ_CHECK(c.faultSignalWhenFaulty >= 0.0 && c.faultSignalWhenFaulty <= 1.0,
                   card + " probability out of range");
        for (std::size_t j = 0; j < i; ++j) {
            unsigned a = c.ioBase, b = cards[j].ioBase;
            FUZZ_CHECK(!(a < b + 32 && b < a + 32), card + " overlaps card " + std::to_string(j + 1));
        }
        for (const CardFault& f : s.cards[i].faults)
            FUZZ_CHECK(f.kind != CardFaultKind::StuckRam || f.bits.mask != 0, card + " stuck RAM with no bit stuck");
    }
    FUZZ_CHECK(s.bus == BusType::Mca || s.mcaSlots.empty(), "slots on a machine without Micro Channel");
    for (std::size_t i = 0; i < s.mcaSlots.size(); ++i) {
        FUZZ_CHECK(s.mcaSlots[i].slot >= 1 && s.mcaSlots[i].slot <= 8, "slot number out of range");
        for (std::size_t j = 0; j < i; ++j)
            FUZZ_CHECK(s.mcaSlots[i].slot != s.mcaSlots[j].slot, "two slots with one number");
    }
}

void checkTraffic(const std::vector<Traffic>& traffic, const std::string& who) {
    for (const Traffic& t : traffic) {
        std::string item = who + " " + toString(t.kind);
        FUZZ_CHECK(t.count >= 1 && t.count <= 1000000, item + " count out of range");
        FUZZ_CHECK(t.size <= 1472 && t.port >= 1, item + " size or port out of range");
        if (t.kind == TrafficKind::Flood) FUZZ_CHECK(t.rate > 0 && t.duration > 0, item + " without rate or duration");
        if (t.kind == TrafficKind::Replay) FUZZ_CHECK(t.capture != nullptr, item + " without its capture");
        if (t.kind == TrafficKind::Ping || t.kind == TrafficKind::Udp || t.kind == TrafficKind::Flood)
            FUZZ_CHECK(t.to.has_value(), item + " to nobody");
        if (t.kind == TrafficKind::Multicast) FUZZ_CHECK((t.group[0] & 0xF0) == 0xE0, item + " to no group");
    }
}

// What the run looks up by name is there.
void checkNamesResolve(const Scenario& s) {
    auto segment = [&](const std::string& name) {
        for (const SegmentSetup& g : s.segments) {
            if (equalsIgnoringCase(g.name, name)) return true;
        }
        return false;
    };
    auto adapter = [&](const std::string& name) {
        for (const AdapterConfig& a : s.registry.adapters()) {
            if (equalsIgnoringCase(a.name, name)) return true;
        }
        return false;
    };
    for (const CardSetup& c : s.cards) {
        for (const ConnectorSetup* k : {&c.connectorA, &c.connectorB})
            FUZZ_CHECK(k->segment.empty() || segment(k->segment), "a cable to no segment: " + k->segment);
    }
    for (const PeerSetup& p : s.peers) {
        FUZZ_CHECK(segment(p.segment), "peer " + p.name + " on no segment");
        checkTraffic(p.traffic, "peer " + p.name);
    }
    for (const StackSetup& st : s.stacks) {
        FUZZ_CHECK(adapter(st.adapter), "a stack above no adapter: " + st.adapter);
        checkTraffic(st.traffic, "stack " + st.adapter);
    }
    for (const BridgeSetup& b : s.bridges) FUZZ_CHECK(segment(b.segment), "a bridge to no segment: " + b.segment);
    for (const AdapterExpectation& e : s.expect.adapters)
        FUZZ_CHECK(adapter(e.adapter), "an expectation of no adapter: " + e.adapter);
}

// Builds the PC the way `pcether run` does.
void checkBuildable(const Scenario& s) {
    Machine machine(s.seed);
    std::vector<std::unique_ptr<Card>> cards;
    for (const CardDescription& d : s.cardDescriptions()) cards.push_back(std::make_unique<Card>(machine, d));
    for (std::size_t i = 0; i < cards.size(); ++i)
        FUZZ_CHECK(cards[i]->attached(), "card " + std::to_string(i + 1) + " could not claim its ports");
    Wrapper wrapper(machine);
    wrapper.setMcaSlots(s.mcaSlots);
    for (const McaSlot& slot : s.mcaSlots) {
        AdapterConfig config;
        config.name = "Slot" + std::to_string(slot.slot);
        config.setDword("SlotNumber", slot.slot);
        std::optional<McaSlot> found = wrapper.mcaSlotOf(wrapper.addAdapter(config));
        FUZZ_CHECK(found && found->slot == slot.slot && found->pos.AdapterId == slot.pos.AdapterId &&
                       found->pos.PosData1 == slot.pos.PosData1,
                   "slot " + std::to_string(slot.slot) + " is not found by its number");
    }
}

// A text of the machine alone reads the same as a machine description.
void checkMachineDescription(std::string_view text, const Scenario& s) {
    bool machineOnly = s.registry.adapters().empty() && s.registryFile.empty() && s.segments.empty() &&
                       s.stacks.empty() && s.peers.empty() && s.bridges.empty() && s.expect.adapters.empty() &&
                       s.expect.peers.empty();
    if (!machineOnly) return;
    try {
        Scenario m = Scenario::parseMachine(text, "fuzz.toml");
        FUZZ_CHECK(m.cards.size() == s.cards.size() && m.mcaSlots.size() == s.mcaSlots.size() && m.seed == s.seed &&
                       m.bus == s.bus,
                   "the machine description reads otherwise than the scenario");
    } catch (const ScenarioError& e) {
        checkRefusal(e);
        // Only a key of the scenario beyond the machine may refuse it.
        FUZZ_CHECK(std::string(e.what()).find("is not part of a machine description") != std::string::npos,
                   std::string("a machine refused as a description but not as a scenario: ") + e.what());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Scenario s;
    try {
        s = Scenario::parse(text, "fuzz.toml", kNoDirectory);
    } catch (const ScenarioError& e) {
        checkRefusal(e);
        return 0;
    }
    checkMachineInRange(s);
    checkNamesResolve(s);
    checkBuildable(s);
    checkMachineDescription(text, s);
    return 0;
}
