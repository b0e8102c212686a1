/*
 * Turns a TOML description of a simulated PC into a MachineDescription, or throws at the first
 * problem with the file and, where known, the line. load reads the whole file and hands its text
 * to parse, which walks the root table and has readCard and readSlot build one entry per table,
 * with Reader checking the type and range of each value. Keys may come in any order, so rules that
 * span several keys or entries are checked only after the walk. The line of each card and slot is
 * saved beside it for those later messages.
 */
#include "sim/ndis/machine_description.h"

#include <fmt/format.h>

#include <toml++/toml.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "sim/machine/pic.h"
#include "sim/ndis/registry.h"

namespace pcether::sim {
namespace {

// toml++ counts lines from 1. A 0 means that the position is unknown, and the error text then
// leaves the line out.
int lineOf(const toml::node& n) { return static_cast<int>(n.source().begin.line); }

// Keeps a reference to the file name, not a copy, so the string must outlive the Reader; parse's
// own parameter does.
class Reader {
public:
    explicit Reader(const std::string& file) : file_(file) {}

    // Being noreturn lets the checks below go on to use a value straight after the test that would
    // have failed.
    [[noreturn]] void fail(int line, const std::string& message) const {
        throw MachineDescriptionError(file_, line, message);
    }
    [[noreturn]] void fail(const toml::node& n, const std::string& message) const { fail(lineOf(n), message); }

    // Both bounds are inclusive, and callers rely on them when they narrow the result to 8 or 16
    // bits. A float such as 3.0 is refused, not rounded. An irq of 16 on the first card reads
    // "card 1 irq must be 0x0 to 0xf, not 0x10".
    std::int64_t integer(const toml::node& n, const std::string& what, std::int64_t min, std::int64_t max) const {
        std::optional<std::int64_t> v = n.value_exact<std::int64_t>();
        if (!n.is_integer() || !v) fail(n, fmt::format("{} must be an integer", what));
        if (*v < min || *v > max) fail(n, fmt::format("{} must be {:#x} to {:#x}, not {:#x}", what, min, max, *v));
        return *v;
    }

    double probability(const toml::node& n, const std::string& what) const {
        if (!n.is_number()) fail(n, fmt::format("{} must be a number from 0 to 1", what));
        // Integers are accepted too, so 0 and 1 can be written without a decimal point.
        double v = n.is_integer() ? static_cast<double>(*n.value<std::int64_t>()) : *n.value<double>();
        // Written as a negated range test because TOML allows nan, which compares false with
        // everything; testing v < 0 || v > 1 would let it through.
        if (!(v >= 0.0 && v <= 1.0)) fail(n, fmt::format("{} must be a number from 0 to 1", what));
        return v;
    }

    std::string string(const toml::node& n, const std::string& what) const {
        if (!n.is_string()) fail(n, fmt::format("{} must be a string", what));
        return std::string(n.as_string()->get());
    }

    MacAddress address(const toml::node& n, const std::string& what) const {
        std::string s = string(n, what);
        MacAddress a{};
        std::size_t i = 0;
        for (std::size_t byte = 0; byte < a.size(); ++byte) {
            // The separator is optional and allowed only between bytes, so "020000123456" is
            // accepted as well.
            if (byte > 0 && i < s.size() && (s[i] == '-' || s[i] == ':')) ++i;
            unsigned v = 0;
            for (int digit = 0; digit < 2; ++digit, ++i) {
                // Past the end of the string a NUL stands in, which is no hex digit, so a short
                // address fails below without an out-of-range read.
                char c = i < s.size() ? s[i] : '\0';
                int d = (c >= '0' && c <= '9') ? c - '0'
                        : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                 : -1;
                if (d < 0) fail(n, fmt::format("{} must be six hex bytes like \"02-00-00-12-34-56\"", what));
                v = v * 16 + static_cast<unsigned>(d);
            }
            a[byte] = static_cast<std::uint8_t>(v);
        }
        // Anything left after the last byte is an error, so a longer address is not silently cut
        // short.
        if (i != s.size()) fail(n, fmt::format("{} must be six hex bytes like \"02-00-00-12-34-56\"", what));
        return a;
    }

    MediumState medium(const toml::node& n, const std::string& what) const {
        std::string s = string(n, what);
        if (equalsIgnoringCase(s, "sound")) return MediumState::Sound;
        if (equalsIgnoringCase(s, "faulty")) return MediumState::Faulty;
        if (equalsIgnoringCase(s, "none")) return MediumState::None;
        fail(n, fmt::format("{} must be \"sound\", \"faulty\" or \"none\", not \"{}\"", what, s));
    }

    const toml::table& table(const toml::node& n, const std::string& what) const {
        if (!n.is_table()) fail(n, fmt::format("{} must be a table", what));
        return *n.as_table();
    }

    // [[name]] entries: an array of tables.
    const toml::array& tables(const toml::node& n, const std::string& what) const {
        const toml::array* a = n.as_array();
        if (!a || !a->is_array_of_tables()) fail(n, fmt::format("{} must be written as [[{}]] tables", what, what));
        return *a;
    }

private:
    const std::string& file_;
};

CardDescription readCard(const Reader& r, const toml::table& t, const std::string& what) {
    CardDescription d;
    // Held back until all keys are read, because eeprom fills the whole array and would wipe out a
    // word set before it.
    std::optional<std::uint16_t> word4;
    for (auto&& [key, node] : t) {
        std::string k(key.str());
        std::string name = what + " " + k;
        if (k == "io_base") {
            // The upper bound leaves room for all 32 ports: 0xFFE0 + 31 = 0xFFFF.
            d.ioBase = static_cast<std::uint16_t>(r.integer(node, name, 0, 0x10000 - 32));
        } else if (k == "irq") {
            d.irq = static_cast<int>(r.integer(node, name, 0, 15));
            // IRQ 2 lies inside the accepted range but is the cascade input between the two 8259s,
            // so no card can use it.
            if (d.irq == 2) r.fail(node, fmt::format("{} {}", name, kCascadeIrq));
        } else if (k == "station_address") {
            d.stationAddress = r.address(node, name);
        } else if (k == "chip_station_address") {
            d.chipStationAddress = r.address(node, name);
        } else if (k == "eeprom") {
            const toml::array* words = node.as_array();
            if (!words) r.fail(node, name + " must be a list of 16-bit words");
            if (words->size() > d.eeprom.size()) r.fail(node, fmt::format("{} holds at most 256 words", name));
            // Words that the list leaves out become 0xFFFF instead of keeping the defaults: a list
            // of three words sets 0 to 2 and leaves the rest at 0xFFFF.
            d.eeprom.fill(0xFFFF);
            for (std::size_t i = 0; i < words->size(); ++i) {
                std::string word = fmt::format("{} word {}", name, i);
                d.eeprom[i] = static_cast<std::uint16_t>(r.integer(*words->get(i), word, 0, 0xFFFF));
            }
        } else if (k == "prom_high_bytes") {
            const toml::array* bytes = node.as_array();
            if (!bytes) r.fail(node, name + " must be a list of bytes");
            if (bytes->size() > 16) r.fail(node, fmt::format("{} holds at most 16 bytes", name));
            // The list replaces the default bytes entirely and is not padded, so promHighBytes may
            // end up shorter than 16 or empty.
            d.promHighBytes.clear();
            for (std::size_t i = 0; i < bytes->size(); ++i) {
                std::string byte = fmt::format("{} byte {}", name, i);
                d.promHighBytes.push_back(static_cast<std::uint8_t>(r.integer(*bytes->get(i), byte, 0, 0xFF)));
            }
        } else if (k == "eeprom_word4") {
            word4 = static_cast<std::uint16_t>(r.integer(node, name, 0, 0xFFFF));
        } else if (k == "connector_a") {
            d.connectorA = r.medium(node, name);
        } else if (k == "connector_b") {
            d.connectorB = r.medium(node, name);
        } else if (k == "fault_signal_when_sound") {
            d.faultSignalWhenSound = r.probability(node, name);
        } else if (k == "fault_signal_when_faulty") {
            d.faultSignalWhenFaulty = r.probability(node, name);
        } else {
            // Unknown keys are errors, so a misspelt key can't quietly leave a default in force.
            r.fail(node, fmt::format("{}: unknown key \"{}\"", what, k));
        }
    }
    if (word4) d.eeprom[4] = *word4;
    return d;
}

// The name in messages is the slot's position in the file, which may differ from the number it
// declares. Only that number is required; other keys left out keep the defaults of McaSlot.
McaSlot readSlot(const Reader& r, const toml::table& t, const std::string& what) {
    McaSlot s;
    bool numbered = false;
    for (auto&& [key, node] : t) {
        std::string k(key.str());
        std::string name = what + " " + k;
        if (k == "number") {
            s.slot = static_cast<unsigned>(r.integer(node, name, 1, 8));
            numbered = true;
        } else if (k == "adapter_id") {
            s.pos.AdapterId = static_cast<USHORT>(r.integer(node, name, 0, 0xFFFF));
        } else if (k == "pos_data1") {
            s.pos.PosData1 = static_cast<UCHAR>(r.integer(node, name, 0, 0xFF));
        } else if (k == "pos_data2") {
            s.pos.PosData2 = static_cast<UCHAR>(r.integer(node, name, 0, 0xFF));
        } else if (k == "pos_data3") {
            s.pos.PosData3 = static_cast<UCHAR>(r.integer(node, name, 0, 0xFF));
        } else if (k == "pos_data4") {
            s.pos.PosData4 = static_cast<UCHAR>(r.integer(node, name, 0, 0xFF));
        } else {
            r.fail(node, fmt::format("{}: unknown key \"{}\"", what, k));
        }
    }
    // A missing key has no node to point at, so the error uses the line of the table itself.
    if (!numbered) r.fail(lineOf(t), what + " needs a number (1 to 8)");
    return s;
}

}  // namespace

MachineDescriptionError::MachineDescriptionError(const std::string& file, int line, const std::string& message)
    : std::runtime_error(line > 0 ? fmt::format("{}:{}: {}", file, line, message)
                                  : fmt::format("{}: {}", file, message)),
      line_(line) {}

MachineDescription MachineDescription::parse(std::string_view text, const std::string& file) {
    toml::table root;
    try {
        root = toml::parse(text, file);
    } catch (const toml::parse_error& e) {
        // Syntax errors are rethrown as the same type as the other failures, so callers have one
        // exception to catch.
        throw MachineDescriptionError(file, static_cast<int>(e.source().begin.line), std::string(e.description()));
    }
    Reader r(file);
    MachineDescription m;
    // Runs parallel to m.cards, as slotLines does to m.mcaSlots. An entry and its line must be
    // added together, or later errors would point at the wrong table.
    std::vector<int> cardLines;
    std::vector<int> slotLines;
    for (auto&& [key, node] : root) {
        std::string k(key.str());
        if (k == "bus") {
            std::string s = r.string(node, "bus");
            if (equalsIgnoringCase(s, "isa")) m.bus = BusType::Isa;
            else if (equalsIgnoringCase(s, "mca")) m.bus = BusType::Mca;
            else r.fail(node, fmt::format("bus must be \"isa\" or \"mca\", not \"{}\"", s));
        } else if (k == "seed") {
            // TOML integers are signed 64-bit, so the upper half of the seed's range can't be
            // written.
            m.seed = static_cast<std::uint64_t>(r.integer(node, "seed", 0, INT64_MAX));
        } else if (k == "card") {
            const toml::array& cards = r.tables(node, "card");
            for (std::size_t i = 0; i < cards.size(); ++i) {
                const toml::table& t = *cards.get(i)->as_table();
                m.cards.push_back(readCard(r, t, fmt::format("card {}", i + 1)));
                cardLines.push_back(lineOf(t));
            }
        } else if (k == "slot") {
            const toml::array& slots = r.tables(node, "slot");
            for (std::size_t i = 0; i < slots.size(); ++i) {
                const toml::table& t = *slots.get(i)->as_table();
                m.mcaSlots.push_back(readSlot(r, t, fmt::format("slot {}", i + 1)));
                slotLines.push_back(lineOf(t));
            }
        } else {
            r.fail(node, fmt::format("unknown key \"{}\"", k));
        }
    }

    for (std::size_t i = 0; i < m.cards.size(); ++i) {
        // The PC's own ports: a card there could not claim its range.
        unsigned a = m.cards[i].ioBase;
        for (unsigned own : {unsigned{PicPair::kMasterMaskPort}, unsigned{PicPair::kSlaveMaskPort}}) {
            // Each card covers a up to but not including a + 32, so a mask register at a + 31 is a
            // clash and one at a + 32 is not.
            if (own >= a && own < a + 32)
                r.fail(cardLines[i], fmt::format("card {}: ports 0x{:X}-0x{:X} include the 8259 mask register at "
                                                 "0x{:X}", i + 1, a, a + 31, own));
        }
        // Comparing only with earlier cards tests each pair once and puts the blame on the later
        // one.
        for (std::size_t j = 0; j < i; ++j) {
            unsigned b = m.cards[j].ioBase;
            // Two ranges overlap when each starts before the other ends. 0x300 and 0x310 clash,
            // while 0x300 and 0x320 only touch and are allowed. The unsigned sums don't wrap at 16
            // bits, so a base of 0xFFE0 ends at 0x10000.
            if (a < b + 32 && b < a + 32)
                r.fail(cardLines[i], fmt::format("card {}: ports 0x{:X}-0x{:X} overlap those of card {}", i + 1, a,
                                                 a + 31, j + 1));
        }
    }
    // Waits until here because bus may be read after the slots. slotLines[0] exists whenever there
    // is a slot.
    if (m.bus != BusType::Mca && !m.mcaSlots.empty())
        r.fail(slotLines[0], "Micro Channel slots need bus = \"mca\"");
    for (std::size_t i = 0; i < m.mcaSlots.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            // Compares the declared numbers, not the positions, and reports the later of the two
            // slots.
            if (m.mcaSlots[i].slot == m.mcaSlots[j].slot)
                r.fail(slotLines[i], fmt::format("slot {}: number {} is also slot {}'s", i + 1, m.mcaSlots[i].slot,
                                                 j + 1));
        }
    }
    return m;
}

MachineDescription MachineDescription::load(const std::string& path) {
    // Binary mode hands the bytes to the parser without newline translation.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw MachineDescriptionError(path, 0, "cannot be read");
    std::ostringstream text;
    // An empty file gives an empty string, which parses to a description made of defaults.
    text << in.rdbuf();
    return parse(text.str(), path);
}

}  // namespace pcether::sim
