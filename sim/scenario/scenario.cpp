/*
 * Turns a TOML scenario or machine description into a checked Scenario, or throws a ScenarioError
 * that names the file, line and key at fault. The public entry points meet in parseText, which
 * hands the top-level sections to reader functions; these take values through Reader, whose
 * accessors check type and range and throw on the first mistake. The registry is loaded once the
 * other keys are read. checkMachine and checkNames then compare the sections with each other, and
 * checkNames also fills in segment names that were left out.
 */
#include "sim/scenario/scenario.h"

#include <fmt/format.h>

#include <toml++/toml.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>

#include "sim/machine/pic.h"

namespace pcether::sim {
namespace {

// toml++ counts lines from 1, which leaves 0 free for a message about no particular line;
// ScenarioError then prints the file name alone.
int lineOf(const toml::node& n) { return static_cast<int>(n.source().begin.line); }

// Why a card cannot be wired to IRQ 2: it is where the second 8259 is cascaded.
constexpr const char* kCascadeIrq =
    "2 is the cascade of the second interrupt controller: on an AT a card's IRQ 2 line arrives as IRQ 9 "
    "(write 9)";

// Counts entries from 1 for whoever reads the message: the first [[card]] has index 0 and is shown
// as card[1].
std::string indexed(const std::string& path, std::size_t i) { return fmt::format("{}[{}]", path, i + 1); }
// Builds the dotted key path shown in messages: "card[1]" and "irq" give card[1].irq, and an empty
// path gives the bare key.
std::string child(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Typed access to TOML nodes, shared by the reader functions below. An accessor gets the node and
// the key path to show, and either returns a value that passed its checks or leaves through fail,
// so callers need no error path of their own. It holds no parse state, just the names needed for
// messages and relative paths.
class Reader {
public:
    Reader(const std::string& file, const std::string& dir) : file_(file), dir_(dir) {}

    // [[noreturn]] lets functions such as cableState end in a call to fail with no return after
    // it. This overload serves the checks made after a table was read, when the stored line is at
    // hand rather than a node.
    [[noreturn]] void fail(int line, const std::string& key, const std::string& message) const {
        throw ScenarioError(file_, line, key, message);
    }
    [[noreturn]] void fail(const toml::node& n, const std::string& key, const std::string& message) const {
        fail(lineOf(n), key, message);
    }

    // Both bounds are inclusive. Callers rely on them when they cast the result to a narrower
    // type: a value read with 0 to 0xFFFF fits a uint16_t without loss.
    std::int64_t integer(const toml::node& n, const std::string& key, std::int64_t min, std::int64_t max) const {
        // value_exact makes no conversion, so 3.0 or true is refused where an integer is expected
        // instead of being cast.
        std::optional<std::int64_t> v = n.value_exact<std::int64_t>();
        if (!n.is_integer() || !v) fail(n, key, "must be an integer");
        if (*v < min || *v > max) fail(n, key, fmt::format("must be {} to {}, not {}", min, max, *v));
        return *v;
    }

    // A list of at most `count` integers from 0 to `max`; item i is key[i]
    // (a word or byte number, from 0). The messages name them "a list of
    // `items`" and "at most `count` `unit`".
    std::vector<std::int64_t> integers(const toml::node& n, const std::string& key, std::size_t count,
                                       std::int64_t max, std::string_view items, std::string_view unit) const {
        const toml::array* a = n.as_array();
        if (!a) fail(n, key, fmt::format("must be a list of {}", items));
        // A shorter list is accepted and returned at its own length; what the absent items mean is
        // up to the caller.
        if (a->size() > count) fail(n, key, fmt::format("holds at most {} {}", count, unit));
        std::vector<std::int64_t> out;
        for (std::size_t i = 0; i < a->size(); ++i) out.push_back(integer(*a->get(i), fmt::format("{}[{}]", key, i), 0, max));
        return out;
    }

    double number(const toml::node& n, const std::string& key, double min, double max) const {
        // Integers are accepted as well as floats, so 5 and 5.0 mean the same here.
        if (!n.is_number()) fail(n, key, "must be a number");
        double v = n.is_integer() ? static_cast<double>(*n.value<std::int64_t>()) : *n.value<double>();
        // TOML can write inf and nan. A nan would slip past both comparisons, as each is false for
        // it, so isfinite has to catch it.
        if (!std::isfinite(v) || v < min || v > max) fail(n, key, fmt::format("must be a number from {} to {}", min, max));
        return v;
    }

    double probability(const toml::node& n, const std::string& key) const { return number(n, key, 0.0, 1.0); }

    // A time in milliseconds, kept in whole nanoseconds.
    Nanoseconds milliseconds(const toml::node& n, const std::string& key) const {
        // The bound is checked before the conversion to an integer, which then rounds to the
        // nearest nanosecond: 1.5 gives 1500000, and 0.0000004 gives 0.
        double ms = number(n, key, 0.0, kMaxDurationMilliseconds);
        return static_cast<Nanoseconds>(std::llround(ms * 1e6));
    }

    std::string string(const toml::node& n, const std::string& key) const {
        if (!n.is_string()) fail(n, key, "must be a string");
        return std::string(n.as_string()->get());
    }

    bool boolean(const toml::node& n, const std::string& key) const {
        if (!n.is_boolean()) fail(n, key, "must be true or false");
        return *n.value<bool>();
    }

    MacAddress mac(const toml::node& n, const std::string& key) const {
        std::string s = string(n, key);
        std::optional<MacAddress> a = parseMac(s);
        if (!a) fail(n, key, fmt::format("must be six hex bytes like \"02-00-00-00-00-01\", not \"{}\"", s));
        return *a;
    }

    Ipv4Address ip(const toml::node& n, const std::string& key) const {
        std::string s = string(n, key);
        Ipv4Address a{};
        unsigned part = 0;
        std::size_t i = 0;
        bool ok = true;
        // Each pass reads one part: a dot before the second to fourth, then one to three decimal
        // digits with a value up to 255. Leading zeros stay decimal, so 010 is 10. For "10.0.0"
        // the fourth pass finds no dot and clears ok. After that i may lie past the end, so the
        // digit loop tests ok before it looks at s again.
        for (; part < 4 && ok; ++part) {
            if (part > 0) {
                if (i >= s.size() || s[i] != '.') ok = false;
                ++i;
            }
            std::size_t start = i;
            unsigned v = 0;
            while (ok && i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) v = v * 10 + unsigned(s[i++] - '0');
            if (i == start || v > 255) ok = false;
            a[part] = static_cast<std::uint8_t>(v);
        }
        // The second test refuses anything after the fourth part. In "10.0.0.1234" the digit loop
        // stops after 123, which leaves the 4 unread.
        if (!ok || i != s.size()) fail(n, key, fmt::format("must be an IPv4 address like \"10.0.0.1\", not \"{}\"", s));
        return a;
    }

    std::vector<Ipv4Address> groups(const toml::node& n, const std::string& key) const {
        const toml::array* a = n.as_array();
        if (!a) fail(n, key, "must be a list of multicast group addresses");
        std::vector<Ipv4Address> out;
        for (std::size_t i = 0; i < a->size(); ++i) out.push_back(group(*a->get(i), indexed(key, i)));
        return out;
    }

    Ipv4Address group(const toml::node& n, const std::string& key) const {
        Ipv4Address g = ip(n, key);
        // The top four bits must be 1110: 224 (0xE0) and 239 (0xEF) both mask to 0xE0, while 240
        // (0xF0) does not.
        if ((g[0] & 0xF0) != 0xE0) fail(n, key, "must be a multicast group (224.0.0.0 to 239.255.255.255)");
        return g;
    }

    const toml::table& table(const toml::node& n, const std::string& key) const {
        if (!n.is_table()) fail(n, key, "must be a table");
        return *n.as_table();
    }

    // [[name]] entries: an array of tables.
    const toml::array& tables(const toml::node& n, const std::string& key) const {
        // Callers depend on both conditions: once they hold, as_table() on an entry cannot give
        // null, so their loops dereference it without a check.
        const toml::array* a = n.as_array();
        if (!a || !a->is_array_of_tables()) fail(n, key, fmt::format("must be written as [[{}]] tables", key));
        return *a;
    }

    // The key chains of the readers end here, so a misspelt key stops the load instead of silently
    // leaving a default in place.
    [[noreturn]] void unknown(const toml::node& n, const std::string& key) const { fail(n, key, "unknown key"); }

    // A path relative to the scenario's folder; the file must exist.
    std::string inputFile(const toml::node& n, const std::string& key) const {
        std::string s = string(n, key);
        if (s.empty()) fail(n, key, "must name a file");
        std::filesystem::path p(s);
        // Taken from dir_ rather than from the process's current directory, so a scenario loaded
        // by path keeps finding the files beside it.
        if (p.is_relative()) p = std::filesystem::path(dir_) / p;
        // The overloads that take an error_code return false on a file system error instead of
        // throwing, so the user gets a message with key and line in that case too.
        std::error_code ec;
        if (!std::filesystem::exists(p, ec)) fail(n, key, fmt::format("\"{}\": no such file", p.string()));
        if (!std::filesystem::is_regular_file(p, ec))
            fail(n, key, fmt::format("\"{}\" is not a regular file", p.string()));
        return p.lexically_normal().string();
    }

    // A capture to replay, read whole: refused here, with the record and
    // what is wrong, rather than replayed in part.
    std::shared_ptr<const Capture> capture(const toml::node& n, const std::string& key, const std::string& path) const {
        // Both handlers end in fail, which does not return, so control leaves this function with a
        // capture or with an exception. The result is shared and const, so its holders can be
        // copied without copying the records.
        try {
            return std::make_shared<const Capture>(parseCapture(readInputFile(path)));
        } catch (const InputFileError& e) {
            fail(n, key, fmt::format("\"{}\": {}", path, e.message()));
        } catch (const CaptureError& e) {
            fail(n, key, fmt::format("\"{}\": {}", path, e.what()));
        }
    }

    // Accepts twelve hex digits in either case with an optional '-' or ':' between bytes, so
    // 02-00-00-00-00-01, 02:00:00:00:00:01 and 020000000001 give the same address. It returns
    // nullopt rather than failing, which leaves the message to mac().
    static std::optional<MacAddress> parseMac(std::string_view s) {
        MacAddress a{};
        std::size_t i = 0;
        for (std::size_t byte = 0; byte < a.size(); ++byte) {
            if (byte > 0 && i < s.size() && (s[i] == '-' || s[i] == ':')) ++i;
            unsigned v = 0;
            for (int digit = 0; digit < 2; ++digit, ++i) {
                // Past the end c becomes '\0', which is no hex digit, so a short string ends in
                // nullopt. A byte needs both its digits: in "2-00-00-00-00-01" the first '-' is
                // taken for the second digit and refused.
                char c = i < s.size() ? s[i] : '\0';
                int d = (c >= '0' && c <= '9')   ? c - '0'
                        : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                        : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                 : -1;
                if (d < 0) return std::nullopt;
                v = v * 16 + static_cast<unsigned>(d);
            }
            a[byte] = static_cast<std::uint8_t>(v);
        }
        if (i != s.size()) return std::nullopt;
        return a;
    }

    const std::string& file() const { return file_; }

private:
    // Both members are references, so the strings given to the constructor must outlive the
    // Reader. parseText meets this by keeping it as a local beside its own parameters.
    const std::string& file_;
    const std::string& dir_;
};

// Cable states are matched without regard to case, unlike the kind words of faults, traffic and
// peers, which must be written in lower case.
CableState cableState(const Reader& r, const toml::node& n, const std::string& key) {
    std::string s = r.string(n, key);
    if (equalsIgnoringCase(s, "sound")) return CableState::Sound;
    if (equalsIgnoringCase(s, "faulty")) return CableState::Faulty;
    if (equalsIgnoringCase(s, "noisy")) return CableState::Noisy;
    if (equalsIgnoringCase(s, "none")) return CableState::None;
    r.fail(n, key, fmt::format("must be \"sound\", \"faulty\", \"noisy\" or \"none\", not \"{}\"", s));
}

Connector connectorName(const Reader& r, const toml::node& n, const std::string& key) {
    std::string s = r.string(n, key);
    if (equalsIgnoringCase(s, "A")) return Connector::A;
    if (equalsIgnoringCase(s, "B")) return Connector::B;
    r.fail(n, key, fmt::format("must be \"A\" or \"B\", not \"{}\"", s));
}

// `connector_a = "sound"`, or a table with the segment and the noise.
ConnectorSetup readConnector(const Reader& r, const toml::node& n, const std::string& key) {
    ConnectorSetup c;
    // The short form sets nothing but the state. The segment stays empty, for checkNames to fill
    // in when the scenario has a single one.
    if (n.is_string()) {
        c.state = cableState(r, n, key);
        return c;
    }
    if (!n.is_table()) r.fail(n, key, "must be a cable state (\"sound\", ...) or a table");
    for (auto&& [k, v] : *n.as_table()) {
        std::string name = child(key, k.str());
        if (k == "state") c.state = cableState(r, v, name);
        else if (k == "segment") c.segment = r.string(v, name);
        else if (k == "collision_chance") c.noise.collisionProbability = r.probability(v, name);
        else if (k == "crc_error_rate") c.noise.crcErrorRate = r.probability(v, name);
        else if (k == "alignment_error_rate") c.noise.alignmentErrorRate = r.probability(v, name);
        else r.unknown(v, name);
        // Set when a rate is written at all, even as 0. The value alone could not show whether the
        // key was there.
        if (k == "collision_chance" || k == "crc_error_rate" || k == "alignment_error_rate") c.noiseGiven = true;
    }
    // This has to wait for the end of the loop: toml++ hands out a table's keys in sorted order,
    // so collision_chance is seen before state. A sound cable with crc_error_rate = 0.1 fails
    // here.
    if (c.noiseGiven && c.state != CableState::Noisy) r.fail(n, key, "noise rates need state = \"noisy\"");
    if (c.state == CableState::None && !c.segment.empty()) r.fail(n, key, "a connector with state \"none\" leads to no segment");
    return c;
}

// Reads one fault table of a card. The flags record which keys were written, so the checks after
// the loop can demand them for the kinds that need them. Keys the kind has no use for, such as a
// mask on a removed card, are still checked for range and stored.
CardFault readFault(const Reader& r, const toml::table& t, const std::string& key) {
    CardFault f;
    f.line = lineOf(t);
    std::optional<std::string> kind;
    bool hasAddress = false, hasConnector = false, hasState = false;
    for (auto&& [k, v] : t) {
        std::string name = child(key, k.str());
        if (k == "kind") {
            kind = r.string(v, name);
            if (*kind == "removed") f.kind = CardFaultKind::Removed;
            else if (*kind == "remote_dma_stuck") f.kind = CardFaultKind::RemoteDmaStuck;
            else if (*kind == "eeprom_wont_program") f.kind = CardFaultKind::EepromWontProgram;
            else if (*kind == "eeprom_never_ready") f.kind = CardFaultKind::EepromNeverReady;
            else if (*kind == "stuck_ram") f.kind = CardFaultKind::StuckRam;
            else if (*kind == "cable") f.kind = CardFaultKind::Cable;
            else
                r.fail(v, name, fmt::format("must be \"removed\", \"remote_dma_stuck\", \"eeprom_wont_program\", "
                                            "\"eeprom_never_ready\", \"stuck_ram\" or \"cable\", not \"{}\"", *kind));
        } else if (k == "at_ms") {
            f.at = r.milliseconds(v, name);
        } else if (k == "address") {
            f.address = static_cast<std::uint16_t>(r.integer(v, name, 0, 0xFFFF));
            hasAddress = true;
        } else if (k == "mask") {
            f.bits.mask = static_cast<std::uint8_t>(r.integer(v, name, 0, 0xFF));
        } else if (k == "value") {
            f.bits.value = static_cast<std::uint8_t>(r.integer(v, name, 0, 0xFF));
        } else if (k == "connector") {
            f.connector = connectorName(r, v, name);
            hasConnector = true;
        } else if (k == "state") {
            f.cable = cableState(r, v, name);
            hasState = true;
        } else {
            r.unknown(v, name);
        }
    }
    // kind stays empty when the table has no such key, which f.kind by itself could not show.
    if (!kind) r.fail(f.line, child(key, "kind"), "is missing");
    // Address 0 is legal, so its presence is judged by the flag, whereas a mask is judged by its
    // value and 0 is refused.
    if (f.kind == CardFaultKind::StuckRam && (!hasAddress || f.bits.mask == 0))
        r.fail(f.line, key, "a stuck_ram fault needs an address and a non-zero mask");
    if (f.kind == CardFaultKind::Cable && (!hasConnector || !hasState))
        r.fail(f.line, key, "a cable fault needs a connector and a state");
    return f;
}

// The station PROM has 16 words; prom_high_bytes gives their high bytes.
constexpr std::size_t kPromHighBytes = 16;

// Reads one [[card]] table over the defaults of CardDescription. index is the card's position from
// 0, and the station address is derived from it unless the table gives one.
CardSetup readCard(const Reader& r, const toml::table& t, const std::string& key, std::size_t index) {
    CardSetup c;
    c.line = lineOf(t);
    c.description.stationAddress = defaultCardAddress(index);
    std::optional<std::uint16_t> word4;
    for (auto&& [k, v] : t) {
        std::string name = child(key, k.str());
        CardDescription& d = c.description;
        if (k == "io_base") {
            // The highest base is 0xFFE0 (0x10000 - 32), which keeps the last of the card's 32
            // ports, 0xFFFF, inside the 16-bit port range.
            d.ioBase = static_cast<std::uint16_t>(r.integer(v, name, 0, 0x10000 - 32));
        } else if (k == "irq") {
            d.irq = static_cast<int>(r.integer(v, name, 0, 15));
            // 2 lies within 0 to 15 and passes the range check, so it needs this refusal of its
            // own.
            if (d.irq == 2) r.fail(v, name, kCascadeIrq);
        } else if (k == "station_address") {
            d.stationAddress = r.mac(v, name);
        } else if (k == "chip_station_address") {
            d.chipStationAddress = r.mac(v, name);
        } else if (k == "eeprom") {
            std::vector<std::int64_t> words = r.integers(v, name, d.eeprom.size(), 0xFFFF, "16-bit words", "words");
            // A list replaces the default contents as a whole, and words missing from it read as
            // 0xFFFF: three words fill 0 to 2 and leave the rest all ones. The fill must therefore
            // come before the copy.
            d.eeprom.fill(0xFFFF);
            std::copy(words.begin(), words.end(), d.eeprom.begin());
        } else if (k == "prom_high_bytes") {
            std::vector<std::int64_t> bytes = r.integers(v, name, kPromHighBytes, 0xFF, "bytes", "bytes");
            // Unlike the EEPROM words, a short list is not padded; promHighBytes keeps just the
            // bytes given.
            d.promHighBytes.assign(bytes.begin(), bytes.end());
        } else if (k == "eeprom_word4") {
            word4 = static_cast<std::uint16_t>(r.integer(v, name, 0, 0xFFFF));
        } else if (k == "connector_a") {
            c.connectorA = readConnector(r, v, name);
        } else if (k == "connector_b") {
            c.connectorB = readConnector(r, v, name);
        } else if (k == "fault_signal_when_sound") {
            d.faultSignalWhenSound = r.probability(v, name);
        } else if (k == "fault_signal_when_faulty") {
            d.faultSignalWhenFaulty = r.probability(v, name);
        } else if (k == "fault") {
            const toml::array& faults = r.tables(v, name);
            for (std::size_t i = 0; i < faults.size(); ++i)
                c.faults.push_back(readFault(r, *faults.get(i)->as_table(), indexed(name, i)));
        } else {
            r.unknown(v, name);
        }
    }
    // Held back until the loop is over, so it wins over word 4 of an eeprom list whichever of the
    // two is read first. Without a list it changes that one word of the default contents.
    if (word4) c.description.eeprom[4] = *word4;
    const NoisyMedium& a = c.connectorA.noise;
    const NoisyMedium& b = c.connectorB.noise;
    // A card passes on a single set of rates, so two noisy connectors must agree on all three.
    // With one noisy connector there is nothing to compare, as readConnector refuses rates on the
    // other.
    if (c.connectorA.state == CableState::Noisy && c.connectorB.state == CableState::Noisy &&
        (a.collisionProbability != b.collisionProbability || a.crcErrorRate != b.crcErrorRate ||
         a.alignmentErrorRate != b.alignmentErrorRate))
        r.fail(c.line, key, "both connectors are noisy: they must have the same noise rates");
    return c;
}

// Only the slot number is required, and it is stored as written, counted from 1. checkMachine
// later refuses two slots with the same number, and slots on a bus other than Micro Channel.
McaSlot readSlot(const Reader& r, const toml::table& t, const std::string& key) {
    McaSlot s;
    bool numbered = false;
    for (auto&& [k, v] : t) {
        std::string name = child(key, k.str());
        if (k == "number") {
            s.slot = static_cast<unsigned>(r.integer(v, name, 1, 8));
            numbered = true;
        } else if (k == "adapter_id") {
            s.pos.AdapterId = static_cast<USHORT>(r.integer(v, name, 0, 0xFFFF));
        } else if (k == "pos_data1") {
            s.pos.PosData1 = static_cast<UCHAR>(r.integer(v, name, 0, 0xFF));
        } else if (k == "pos_data2") {
            s.pos.PosData2 = static_cast<UCHAR>(r.integer(v, name, 0, 0xFF));
        } else if (k == "pos_data3") {
            s.pos.PosData3 = static_cast<UCHAR>(r.integer(v, name, 0, 0xFF));
        } else if (k == "pos_data4") {
            s.pos.PosData4 = static_cast<UCHAR>(r.integer(v, name, 0, 0xFF));
        } else {
            r.unknown(v, name);
        }
    }
    if (!numbered) r.fail(lineOf(t), child(key, "number"), "is missing (1 to 8)");
    return s;
}

// Reads one traffic table of a stack or a peer. The loop checks each value by itself; the rules
// that tie keys to the kind come after it, because keys arrive in sorted order and at_ms, count or
// file is seen before kind.
Traffic readTraffic(const Reader& r, const toml::table& t, const std::string& key) {
    Traffic x;
    x.line = lineOf(t);
    bool hasKind = false, hasGroup = false, hasRate = false, hasDuration = false;
    for (auto&& [k, v] : t) {
        std::string name = child(key, k.str());
        if (k == "kind") {
            std::string s = r.string(v, name);
            // The words here, the message below and toString(TrafficKind) have to agree, so a new
            // kind needs a change in all three.
            static const std::pair<const char*, TrafficKind> kinds[] = {
                {"arp", TrafficKind::Arp},           {"ping", TrafficKind::Ping},   {"udp", TrafficKind::Udp},
                {"multicast", TrafficKind::Multicast}, {"broadcast", TrafficKind::Broadcast},
                {"flood", TrafficKind::Flood},       {"replay", TrafficKind::Replay},
            };
            auto it = std::find_if(std::begin(kinds), std::end(kinds), [&](const auto& p) { return s == p.first; });
            if (it == std::end(kinds))
                r.fail(v, name, fmt::format("must be \"arp\", \"ping\", \"udp\", \"multicast\", \"broadcast\", "
                                            "\"flood\" or \"replay\", not \"{}\"", s));
            x.kind = it->second;
            hasKind = true;
        } else if (k == "at_ms") {
            x.at = r.milliseconds(v, name);
        } else if (k == "to") {
            x.to = r.ip(v, name);
        } else if (k == "group") {
            x.group = r.group(v, name);
            hasGroup = true;
        } else if (k == "port") {
            x.port = static_cast<std::uint16_t>(r.integer(v, name, 1, 65535));
        } else if (k == "count") {
            x.count = static_cast<std::uint32_t>(r.integer(v, name, 1, 1000000));
        } else if (k == "interval_ms") {
            x.interval = r.milliseconds(v, name);
        } else if (k == "size") {
            x.size = static_cast<std::uint32_t>(r.integer(v, name, 0, 1472));
        } else if (k == "rate") {
            x.rate = r.number(v, name, 0.0, 20000.0);
            hasRate = true;
        } else if (k == "duration_ms") {
            x.duration = r.milliseconds(v, name);
            hasDuration = true;
        } else if (k == "file") {
            // inputFile does not return an empty path, so x.file.empty() in the checks below means
            // that the key was left out. The capture is parsed before the kind is known, so a bad
            // file is reported ahead of a missing or wrong kind.
            x.file = r.inputFile(v, name);
            x.capture = r.capture(v, name, x.file);
        } else {
            r.unknown(v, name);
        }
    }
    if (!hasKind) r.fail(x.line, child(key, "kind"), "is missing");
    // These four kinds are aimed at one IPv4 address. Multicast is checked for a group instead,
    // and broadcast and replay need neither.
    bool needsTo = x.kind == TrafficKind::Arp || x.kind == TrafficKind::Ping || x.kind == TrafficKind::Udp ||
                   x.kind == TrafficKind::Flood;
    if (needsTo && !x.to) r.fail(x.line, child(key, "to"), fmt::format("is missing (a {} needs an address)", toString(x.kind)));
    if (x.kind == TrafficKind::Multicast && !hasGroup) r.fail(x.line, child(key, "group"), "is missing");
    // The flags alone are not enough: a rate of 0 is inside the range read above, and a duration
    // of 0.0000004 ms has been rounded to 0 by now.
    if (x.kind == TrafficKind::Flood && (!hasRate || x.rate <= 0 || !hasDuration || x.duration == 0))
        r.fail(x.line, key, "a flood needs a rate above 0 and a duration_ms above 0");
    if (x.kind == TrafficKind::Replay && x.file.empty()) r.fail(x.line, child(key, "file"), "is missing");
    if (x.kind != TrafficKind::Replay && !x.file.empty())
        r.fail(x.line, child(key, "file"), fmt::format("only a replay takes a file, not a {}", toString(x.kind)));
    return x;
}

// Serves both stacks and peers, so the caller's path is carried along and messages read like
// peer[1].traffic[2].kind.
std::vector<Traffic> readTrafficList(const Reader& r, const toml::node& n, const std::string& key) {
    std::vector<Traffic> out;
    const toml::array& items = r.tables(n, key);
    for (std::size_t i = 0; i < items.size(); ++i) out.push_back(readTraffic(r, *items.get(i)->as_table(), indexed(key, i)));
    return out;
}

// Reads one [[stack]] table. Here the adapter must merely be named; checkNames finds out whether
// the registry has it once that is loaded.
StackSetup readStack(const Reader& r, const toml::table& t, const std::string& key) {
    StackSetup s;
    s.line = lineOf(t);
    bool hasIp = false;
    for (auto&& [k, v] : t) {
        std::string name = child(key, k.str());
        if (k == "adapter") s.adapter = r.string(v, name);
        else if (k == "ip") { s.ip = r.ip(v, name); hasIp = true; }
        else if (k == "netmask") s.netmask = r.ip(v, name);
        else if (k == "join") s.groups = r.groups(v, name);
        else if (k == "traffic") s.traffic = readTrafficList(r, v, name);
        else r.unknown(v, name);
    }
    if (s.adapter.empty()) r.fail(s.line, child(key, "adapter"), "is missing");
    // readTraffic does not know whose list it reads, so the ban on replays is applied here. It is
    // reported on the line of the traffic entry, not on that of the stack.
    for (std::size_t i = 0; i < s.traffic.size(); ++i) {
        if (s.traffic[i].kind == TrafficKind::Replay)
            r.fail(s.traffic[i].line, indexed(child(key, "traffic"), i),
                   "a stack above an adapter sends only what lwIP makes; a replay belongs to a [[peer]]");
    }
    if (!hasIp) r.fail(s.line, child(key, "ip"), "is missing");
    return s;
}

// Reads one [[peer]] table. A peer without a mac gets one from its position in the list, and a
// segment left out stays empty until checkNames knows how many segments there are.
PeerSetup readPeer(const Reader& r, const toml::table& t, const std::string& key, std::size_t index) {
    PeerSetup p;
    p.line = lineOf(t);
    p.mac = defaultPeerAddress(index);
    bool hasIp = false;
    for (auto&& [k, v] : t) {
        std::string name = child(key, k.str());
        if (k == "name") {
            p.name = r.string(v, name);
        } else if (k == "kind") {
            std::string s = r.string(v, name);
            if (s == "stack") p.kind = PeerSetup::Kind::Stack;
            else if (s == "scripted") p.kind = PeerSetup::Kind::Scripted;
            else r.fail(v, name, fmt::format("must be \"stack\" or \"scripted\", not \"{}\"", s));
        } else if (k == "segment") {
            p.segment = r.string(v, name);
        } else if (k == "mac") {
            p.mac = r.mac(v, name);
            // On Ethernet the lowest bit of the first byte marks a group address: 02 has it clear,
            // while 01 and 03 have it set and are refused.
            if (p.mac[0] & 1) r.fail(v, name, "must be a station's address, not a group address");
        } else if (k == "ip") {
            p.ip = r.ip(v, name);
            hasIp = true;
        } else if (k == "netmask") {
            p.netmask = r.ip(v, name);
        } else if (k == "join") {
            p.groups = r.groups(v, name);
        } else if (k == "traffic") {
            p.traffic = readTrafficList(r, v, name);
        } else {
            r.unknown(v, name);
        }
    }
    if (p.name.empty()) r.fail(p.line, child(key, "name"), "is missing");
    // A scripted peer may go without an address. The kind can also come from the default, so the
    // question is settled only when the whole table has been read.
    if (p.kind == PeerSetup::Kind::Stack && !hasIp) r.fail(p.line, child(key, "ip"), "is missing (a stack needs one)");
    return p;
}

// Looks up a short name without regard to case; the NDIS_ERROR_CODE_ prefix is not part of it.
// nullopt leaves the failure to the caller, which knows the item's line. A name added here belongs
// in the message of readAdapterExpectation too.
std::optional<NDIS_ERROR_CODE> errorCodeNamed(std::string_view s) {
    static const std::pair<const char*, NDIS_ERROR_CODE> codes[] = {
        {"HARDWARE_FAILURE", NDIS_ERROR_CODE_HARDWARE_FAILURE},
        {"ADAPTER_NOT_FOUND", NDIS_ERROR_CODE_ADAPTER_NOT_FOUND},
        {"INTERRUPT_CONNECT", NDIS_ERROR_CODE_INTERRUPT_CONNECT},
        {"DRIVER_FAILURE", NDIS_ERROR_CODE_DRIVER_FAILURE},
        {"UNSUPPORTED_CONFIGURATION", NDIS_ERROR_CODE_UNSUPPORTED_CONFIGURATION},
    };
    for (const auto& [name, code] : codes) {
        if (equalsIgnoringCase(s, name)) return code;
    }
    return std::nullopt;
}

// Reads one [[expect.adapter]] table. The codes of error_log are collected in the order of the
// list, and the adapter's name is compared with the registry later, in checkNames.
AdapterExpectation readAdapterExpectation(const Reader& r, const toml::table& t, const std::string& key) {
    AdapterExpectation e;
    e.line = lineOf(t);
    for (auto&& [k, v] : t) {
        std::string name = child(key, k.str());
        if (k == "name") {
            e.adapter = r.string(v, name);
        } else if (k == "initialize") {
            std::string s = r.string(v, name);
            if (s == "success") e.initializes = true;
            else if (s == "failure") e.initializes = false;
            else r.fail(v, name, fmt::format("must be \"success\" or \"failure\", not \"{}\"", s));
        } else if (k == "connector") {
            e.connector = connectorName(r, v, name);
        } else if (k == "error_log") {
            const toml::array* a = v.as_array();
            if (!a) r.fail(v, name, "must be a list of error codes");
            std::vector<NDIS_ERROR_CODE> codes;
            for (std::size_t i = 0; i < a->size(); ++i) {
                const toml::node& c = *a->get(i);
                std::string item = indexed(name, i);
                // A number can stand for a code that errorCodeNamed has no name for. The bound is
                // the largest value of 32 bits.
                if (c.is_integer()) {
                    codes.push_back(static_cast<NDIS_ERROR_CODE>(r.integer(c, item, 0, 0xFFFFFFFF)));
                } else {
                    std::optional<NDIS_ERROR_CODE> code = errorCodeNamed(r.string(c, item));
                    if (!code)
                        r.fail(c, item, "must be an error code: a number or ADAPTER_NOT_FOUND, INTERRUPT_CONNECT, "
                                        "UNSUPPORTED_CONFIGURATION, HARDWARE_FAILURE, DRIVER_FAILURE");
                    codes.push_back(*code);
                }
            }
            e.errorLog = std::move(codes);
        } else {
            r.unknown(v, name);
        }
    }
    if (e.adapter.empty()) r.fail(e.line, child(key, "name"), "is missing");
    return e;
}

// The name may be that of a peer or of an adapter with a stack above it. checkNames decides, so
// nothing is looked up here.
PeerExpectation readPeerExpectation(const Reader& r, const toml::table& t, const std::string& key) {
    PeerExpectation e;
    e.line = lineOf(t);
    for (auto&& [k, v] : t) {
        std::string name = child(key, k.str());
        if (k == "name") e.peer = r.string(v, name);
        else if (k == "ping_replies") e.pingReplies = static_cast<std::uint32_t>(r.integer(v, name, 0, 1000000));
        else if (k == "udp_delivered") e.udpDelivered = static_cast<std::uint32_t>(r.integer(v, name, 0, 1000000));
        else r.unknown(v, name);
    }
    if (e.peer.empty()) r.fail(e.line, child(key, "name"), "is missing");
    return e;
}

// Reads the one [expect] table, hence the fixed path prefix. Its names cannot be resolved yet: in
// key order expect comes before peer, registry and stack.
Expectations readExpectations(const Reader& r, const toml::table& t) {
    Expectations e;
    for (auto&& [k, v] : t) {
        std::string name = child("expect", k.str());
        if (k == "clean") {
            e.clean = r.boolean(v, name);
        } else if (k == "overflows_recovered") {
            e.overflowsRecovered = static_cast<std::uint32_t>(r.integer(v, name, 0, 1000000));
        } else if (k == "adapter") {
            const toml::array& a = r.tables(v, name);
            for (std::size_t i = 0; i < a.size(); ++i)
                e.adapters.push_back(readAdapterExpectation(r, *a.get(i)->as_table(), indexed(name, i)));
        } else if (k == "peer") {
            const toml::array& a = r.tables(v, name);
            for (std::size_t i = 0; i < a.size(); ++i)
                e.peers.push_back(readPeerExpectation(r, *a.get(i)->as_table(), indexed(name, i)));
        } else {
            r.unknown(v, name);
        }
    }
    return e;
}

// Writes straight into s, so a key left out keeps the value s started with. Access times are whole
// nanoseconds of at least 1. Costs are microseconds and may have a fraction: 2.5 is stored as 2500
// ns.
void readMachine(const Reader& r, const toml::table& t, Scenario& s) {
    for (auto&& [k, v] : t) {
        std::string name = child("machine", k.str());
        if (k == "byte_access_ns") s.timing.byteAccess = static_cast<Nanoseconds>(r.integer(v, name, 1, 1000000));
        else if (k == "word_access_ns") s.timing.wordAccess = static_cast<Nanoseconds>(r.integer(v, name, 1, 1000000));
        else if (k == "receive_cost_us")
            s.receiveIndicationCost = static_cast<Nanoseconds>(std::llround(r.number(v, name, 0, 1e6) * 1e3));
        else if (k == "send_cost_us") s.sendCost = static_cast<Nanoseconds>(std::llround(r.number(v, name, 0, 1e6) * 1e3));
        else r.unknown(v, name);
    }
}

// Characters a REGEDIT4 key name or quoted string cannot carry as they are.
bool plainName(std::string_view s) {
    // Refusing brackets, quotes and line ends keeps a name from closing its section header or
    // value name early in the text built below. The cast matters where char is signed: a UTF-8
    // byte such as 0xC3 is negative there and would count as a control character.
    return !s.empty() && std::none_of(s.begin(), s.end(), [](char c) {
        return c == '\\' || c == '[' || c == ']' || c == '"' || c == '\n' || c == '\r' ||
               static_cast<unsigned char>(c) < 0x20;
    });
}

// Escapes as .reg files do, with a backslash before each backslash and quote: C:\lan becomes
// "C:\\lan". Line ends are not escaped, so callers must refuse them beforehand.
std::string regQuoted(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '\\' || c == '"') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// [registry.<Instance>] tables: each holds the values of that adapter's
// Parameters key. They are written out as a REGEDIT4 text and read back, so
// inline values mean exactly what the same lines of a .reg file mean.
Registry readInlineRegistry(const Reader& r, const toml::table& t) {
    std::vector<std::pair<int, std::string>> sections;
    std::set<std::string, CaseInsensitiveLess> instances;
    for (auto&& [k, v] : t) {
        std::string instance(k.str());
        std::string key = child("registry", instance);
        if (!v.is_table()) r.fail(v, key, "must be a table of the adapter's parameters, or registry = \"file.reg\"");
        if (!plainName(instance)) r.fail(v, key, "is not a usable instance name");
        // Registry names are not case-sensitive; TOML keys are.
        if (!instances.insert(instance).second) r.fail(v, key, "names an adapter already given in another case");
        std::set<std::string, CaseInsensitiveLess> valueNames;
        std::string section =
            fmt::format("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\{}\\Parameters]\n", instance);
        for (auto&& [vk, vv] : *v.as_table()) {
            std::string valueName(vk.str());
            std::string vkey = child(key, valueName);
            if (!plainName(valueName)) r.fail(vv, vkey, "is not a usable value name");
            if (!valueNames.insert(valueName).second) r.fail(vv, vkey, "names a value already given in another case");
            std::string line = regQuoted(valueName) + "=";
            if (vv.is_integer()) {
                // Uses the eight-digit form of a .reg file: 16 becomes dword:00000010. A negative
                // or wider number, which no REG_DWORD can hold, is refused by integer.
                line += fmt::format("dword:{:08x}", r.integer(vv, vkey, 0, 0xFFFFFFFF));
            } else if (vv.is_string()) {
                std::string s = r.string(vv, vkey);
                // A line break would end the value's line, and the rest would be taken for a line
                // of its own.
                if (s.find_first_of("\r\n") != std::string::npos) r.fail(vv, vkey, "must be on one line");
                line += regQuoted(s);
            } else if (vv.is_array()) {
                const toml::array& bytes = *vv.as_array();
                if (bytes.empty()) r.fail(vv, vkey, "a binary value needs at least one byte");
                // The list [1, 255] becomes hex:01,ff, with a comma before every item but the
                // first.
                line += "hex:";
                for (std::size_t i = 0; i < bytes.size(); ++i)
                    line += fmt::format("{}{:02x}", i ? "," : "", r.integer(*bytes.get(i), indexed(vkey, i), 0, 255));
            } else {
                r.fail(vv, vkey, "must be an integer (REG_DWORD), a string (REG_SZ) or a list of bytes (REG_BINARY)");
            }
            section += line + "\n";
        }
        sections.emplace_back(lineOf(v), section);
    }
    std::sort(sections.begin(), sections.end());  // file order, not key order
    // This header has to be the first line of a REGEDIT4 text. An empty [registry] table leaves it
    // as the only one.
    std::string text = "REGEDIT4\n";
    for (const auto& s : sections) text += "\n" + s.second;
    return Registry::parse(text, r.file() + " [registry]");
}

// Cards whose ports the PC could not give them, and slots that cannot be.
// `slotLines` are the lines of the [[slot]] tables.
void checkMachine(const Reader& r, const Scenario& s, const std::vector<int>& slotLines) {
    // Each card is compared with those before it, so a pair is tested once and a clash is reported
    // against the later card.
    for (std::size_t i = 0; i < s.cards.size(); ++i) {
        unsigned a = s.cards[i].description.ioBase;
        std::string key = indexed("card", i) + ".io_base";
        for (unsigned own : {unsigned{PicPair::kMasterMaskPort}, unsigned{PicPair::kSlaveMaskPort}}) {
            if (own >= a && own < a + 32)
                r.fail(s.cards[i].line, key,
                       fmt::format("ports 0x{:X}-0x{:X} include the 8259 mask register at 0x{:X}", a, a + 31, own));
        }
        for (std::size_t j = 0; j < i; ++j) {
            unsigned b = s.cards[j].description.ioBase;
            // Two ranges of 32 ports overlap when each starts before the other ends. 0x300 and
            // 0x310 clash, as 0x300 < 0x330 and 0x310 < 0x320; 0x300 and 0x320 do not, as 0x320 <
            // 0x320 is false.
            if (a < b + 32 && b < a + 32)
                r.fail(s.cards[i].line, key, fmt::format("ports 0x{:X}-0x{:X} overlap those of card[{}]", a, a + 31, j + 1));
        }
    }
    // slotLines is filled side by side with mcaSlots, so a non-empty slot list means that
    // slotLines[0] exists.
    if (s.bus != BusType::Mca && !s.mcaSlots.empty())
        r.fail(slotLines[0], "slot", "Micro Channel slots need bus = \"mca\"");
    for (std::size_t i = 0; i < s.mcaSlots.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (s.mcaSlots[i].slot == s.mcaSlots[j].slot)
                r.fail(slotLines[i], indexed("slot", i) + ".number",
                       fmt::format("{} is also slot[{}]'s", s.mcaSlots[i].slot, j + 1));
        }
    }
}

// Resolves the names that link one section to another, and needs the complete scenario with its
// registry loaded. s is not const because segments left out are filled in. Names are compared
// without regard to case, except for bridge interfaces.
void checkNames(const Reader& r, Scenario& s) {
    std::set<std::string, CaseInsensitiveLess> segments;
    for (const SegmentSetup& g : s.segments) {
        if (!segments.insert(g.name).second)
            r.fail(g.line, "segment", fmt::format("\"{}\" is named twice", g.name));
    }
    // A cable that names no segment leads to the only one there is.
    auto attach = [&](ConnectorSetup& c, const CardSetup& card, std::size_t i, const char* which) {
        // The default goes in before the lookup. With several segments an unnamed cable keeps its
        // empty name and passes, whereas a peer or bridge in that position is refused further
        // down.
        if (c.segment.empty() && c.state != CableState::None && s.segments.size() == 1) c.segment = s.segments[0].name;
        if (!c.segment.empty() && !segments.count(c.segment))
            r.fail(card.line, fmt::format("card[{}].{}.segment", i + 1, which),
                   fmt::format("\"{}\" is no segment of this scenario", c.segment));
    };
    for (std::size_t i = 0; i < s.cards.size(); ++i) {
        attach(s.cards[i].connectorA, s.cards[i], i, "connector_a");
        attach(s.cards[i].connectorB, s.cards[i], i, "connector_b");
    }

    auto adapterKnown = [&](const std::string& name) {
        return std::any_of(s.registry.adapters().begin(), s.registry.adapters().end(),
                           [&](const AdapterConfig& a) { return equalsIgnoringCase(a.name, name); });
    };
    // An adapter carries one stack at most; a second is refused even if it writes the name in
    // another case.
    std::set<std::string, CaseInsensitiveLess> stacked;
    for (std::size_t i = 0; i < s.stacks.size(); ++i) {
        const StackSetup& st = s.stacks[i];
        if (!adapterKnown(st.adapter))
            r.fail(st.line, indexed("stack", i) + ".adapter", fmt::format("\"{}\" is no adapter of the registry", st.adapter));
        if (!stacked.insert(st.adapter).second)
            r.fail(st.line, indexed("stack", i) + ".adapter", fmt::format("\"{}\" has a stack already", st.adapter));
    }
    std::set<std::string, CaseInsensitiveLess> peers;
    for (std::size_t i = 0; i < s.peers.size(); ++i) {
        PeerSetup& p = s.peers[i];
        if (!peers.insert(p.name).second) r.fail(p.line, indexed("peer", i) + ".name", fmt::format("\"{}\" is named twice", p.name));
        // The order of these steps counts: the default, then the test for a missing name, then the
        // lookup. With two segments and none named, the user is told that the key is missing, not
        // that "" is unknown.
        if (p.segment.empty() && s.segments.size() == 1) p.segment = s.segments[0].name;
        if (p.segment.empty()) r.fail(p.line, indexed("peer", i) + ".segment", "is missing");
        if (!segments.count(p.segment))
            r.fail(p.line, indexed("peer", i) + ".segment", fmt::format("\"{}\" is no segment of this scenario", p.segment));
    }
    // A plain set, so interface names must match exactly to count as the same one: eth0 and ETH0
    // are two.
    std::set<std::string> bridged;
    for (std::size_t i = 0; i < s.bridges.size(); ++i) {
        BridgeSetup& b = s.bridges[i];
        if (b.segment.empty() && s.segments.size() == 1) b.segment = s.segments[0].name;
        if (b.segment.empty()) r.fail(b.line, indexed("bridge", i) + ".segment", "is missing");
        if (!segments.count(b.segment))
            r.fail(b.line, indexed("bridge", i) + ".segment", fmt::format("\"{}\" is no segment of this scenario", b.segment));
        if (!bridged.insert(b.interface).second)
            r.fail(b.line, indexed("bridge", i) + ".interface", fmt::format("\"{}\" is bridged twice", b.interface));
    }
    for (std::size_t i = 0; i < s.expect.adapters.size(); ++i) {
        const AdapterExpectation& e = s.expect.adapters[i];
        if (!adapterKnown(e.adapter))
            r.fail(e.line, indexed("expect.adapter", i) + ".name", fmt::format("\"{}\" is no adapter of the registry", e.adapter));
    }
    for (std::size_t i = 0; i < s.expect.peers.size(); ++i) {
        const PeerExpectation& e = s.expect.peers[i];
        // A stack above an adapter goes by the adapter's name.
        bool stack = std::any_of(s.stacks.begin(), s.stacks.end(),
                                 [&](const StackSetup& st) { return equalsIgnoringCase(st.adapter, e.peer); });
        if (!peers.count(e.peer) && !stack)
            r.fail(e.line, indexed("expect.peer", i) + ".name",
                   fmt::format("\"{}\" is no peer or stack of this scenario", e.peer));
    }
}

}  // namespace

ScenarioError::ScenarioError(const std::string& file, int line, const std::string& key, const std::string& message)
    : std::runtime_error(fmt::format("{}{}: {}{}", file, line > 0 ? fmt::format(":{}", line) : std::string(),
                                     key.empty() ? std::string() : key + ": ", message)),
      file_(file),
      line_(line),
      key_(key) {}

// Gives the words readTraffic accepts, so messages use the spelling of the scenario file. Without
// a default case a compiler can warn about a kind that was added and forgotten here; "?" is for a
// value that matches no case.
const char* toString(TrafficKind kind) {
    switch (kind) {
    case TrafficKind::Arp: return "arp";
    case TrafficKind::Ping: return "ping";
    case TrafficKind::Udp: return "udp";
    case TrafficKind::Multicast: return "multicast";
    case TrafficKind::Broadcast: return "broadcast";
    case TrafficKind::Flood: return "flood";
    case TrafficKind::Replay: return "replay";
    }
    return "?";
}

// Puts index + 1 into the last two bytes, high byte first: index 0 gives 02-00-00-00-00-01 and
// index 255 gives 02-00-00-00-01-00. The leading 02 marks a locally administered address of a
// single station. The addresses repeat after 65536 cards.
MacAddress defaultCardAddress(std::size_t index) {
    return {0x02, 0x00, 0x00, 0x00, static_cast<std::uint8_t>((index + 1) >> 8), static_cast<std::uint8_t>(index + 1)};
}

// The same scheme with 1 in the fourth byte, so a default peer address cannot equal a default card
// address: index 0 gives 02-00-00-01-00-01.
MacAddress defaultPeerAddress(std::size_t index) {
    return {0x02, 0x00, 0x00, 0x01, static_cast<std::uint8_t>((index + 1) >> 8), static_cast<std::uint8_t>(index + 1)};
}

// A stack counts even if it has nothing but group memberships, while a peer counts through its
// traffic entries.
bool Scenario::hasTraffic() const {
    for (const StackSetup& s : stacks) {
        if (!s.traffic.empty() || !s.groups.empty()) return true;
    }
    for (const PeerSetup& p : peers) {
        if (!p.traffic.empty()) return true;
    }
    return false;
}

// Works on copies, so the scenario stays as parsed, and keeps the order of the cards. When both
// connectors are noisy, readCard has made sure that their rates agree, so taking those of A loses
// nothing. When neither is, those of B are taken, and readConnector has let no rates be written
// there.
std::vector<CardDescription> Scenario::cardDescriptions() const {
    auto medium = [](const ConnectorSetup& c) {
        switch (c.state) {
        case CableState::Sound: return MediumState::Sound;
        case CableState::Noisy: return MediumState::Noisy;
        case CableState::Faulty: return MediumState::Faulty;
        case CableState::None: return MediumState::None;
        }
        return MediumState::None;
    };
    std::vector<CardDescription> out;
    for (const CardSetup& c : cards) {
        CardDescription d = c.description;
        d.connectorA = medium(c.connectorA);
        d.connectorB = medium(c.connectorB);
        // The card has one noise setting, for whichever connector is noisy.
        d.noise = c.connectorA.state == CableState::Noisy ? c.connectorA.noise : c.connectorB.noise;
        out.push_back(d);
    }
    return out;
}

namespace {

// What a machine description may hold: the machine, no registry, network or traffic.
bool machineKey(std::string_view k) {
    return k == "bus" || k == "seed" || k == "machine" || k == "card" || k == "slot";
}

// The one parser behind the entry points: file names the text in messages and dir is the base for
// relative paths. machineOnly refuses the keys that machineKey does not list, but the final checks
// run all the same. There are no segments then, so a connector that names one is refused as well.
Scenario parseText(std::string_view text, const std::string& file, const std::string& dir, bool machineOnly) {
    toml::table root;
    try {
        // Syntax errors, among them a key defined twice, surface here and are turned into the
        // exception type that callers get for other mistakes.
        root = toml::parse(text, file);
    } catch (const toml::parse_error& e) {
        throw ScenarioError(file, static_cast<int>(e.source().begin.line), "", std::string(e.description()));
    }
    Reader r(file, dir);
    Scenario s;
    s.file = file;
    // Points into root, which lives until the function returns. Reading the registry after the
    // loop means that mistakes in the other sections are reported first.
    const toml::node* registryNode = nullptr;
    std::vector<int> slotLines;
    // toml++ keeps a table sorted by key, so this order is not that of the file: card and expect
    // are seen before segment and stack. Code in this loop must not count on another section being
    // read already.
    for (auto&& [key, node] : root) {
        std::string k(key.str());
        // Tested ahead of the chain, so a scenario key in a machine description gets this
        // explanation. A misspelt key ends up here too.
        if (machineOnly && !machineKey(k)) {
            r.fail(node, k, "is not part of a machine description (bus, seed, [machine], [[card]], [[slot]]); "
                            "run the file as a scenario instead");
        } else if (k == "description") {
            s.description = r.string(node, k);
        } else if (k == "seed") {
            // TOML integers are signed 64-bit numbers, so a seed can use 0 to INT64_MAX, not the
            // full range of uint64_t.
            s.seed = static_cast<std::uint64_t>(r.integer(node, k, 0, INT64_MAX));
        } else if (k == "duration_ms") {
            s.duration = r.milliseconds(node, k);
        } else if (k == "bus") {
            std::string b = r.string(node, k);
            if (equalsIgnoringCase(b, "isa")) s.bus = BusType::Isa;
            else if (equalsIgnoringCase(b, "mca")) s.bus = BusType::Mca;
            else r.fail(node, k, fmt::format("must be \"isa\" or \"mca\", not \"{}\"", b));
        } else if (k == "machine") {
            readMachine(r, r.table(node, k), s);
        } else if (k == "card") {
            const toml::array& cards = r.tables(node, k);
            for (std::size_t i = 0; i < cards.size(); ++i)
                s.cards.push_back(readCard(r, *cards.get(i)->as_table(), indexed(k, i), i));
        } else if (k == "slot") {
            const toml::array& slots = r.tables(node, k);
            for (std::size_t i = 0; i < slots.size(); ++i) {
                const toml::table& t = *slots.get(i)->as_table();
                s.mcaSlots.push_back(readSlot(r, t, indexed(k, i)));
                // Must stay in step with mcaSlots, one line per entry, because checkMachine uses
                // the same index for both.
                slotLines.push_back(lineOf(t));
            }
        } else if (k == "registry") {
            registryNode = &node;
        } else if (k == "segment") {
            const toml::array& segs = r.tables(node, k);
            for (std::size_t i = 0; i < segs.size(); ++i) {
                const toml::table& t = *segs.get(i)->as_table();
                SegmentSetup g;
                g.line = lineOf(t);
                for (auto&& [sk, sv] : t) {
                    std::string name = child(indexed(k, i), sk.str());
                    if (sk == "name") g.name = r.string(sv, name);
                    else r.unknown(sv, name);
                }
                // An empty name has to be refused, since checkNames takes an empty segment name to
                // mean that none was given.
                if (g.name.empty()) r.fail(g.line, indexed(k, i) + ".name", "is missing");
                s.segments.push_back(g);
            }
        } else if (k == "stack") {
            const toml::array& stacks = r.tables(node, k);
            for (std::size_t i = 0; i < stacks.size(); ++i)
                s.stacks.push_back(readStack(r, *stacks.get(i)->as_table(), indexed(k, i)));
        } else if (k == "peer") {
            const toml::array& peers = r.tables(node, k);
            for (std::size_t i = 0; i < peers.size(); ++i)
                s.peers.push_back(readPeer(r, *peers.get(i)->as_table(), indexed(k, i), i));
        } else if (k == "bridge") {
            const toml::array& bridges = r.tables(node, k);
            for (std::size_t i = 0; i < bridges.size(); ++i) {
                const toml::table& t = *bridges.get(i)->as_table();
                BridgeSetup b;
                b.line = lineOf(t);
                for (auto&& [bk, bv] : t) {
                    std::string name = child(indexed(k, i), bk.str());
                    if (bk == "segment") b.segment = r.string(bv, name);
                    else if (bk == "interface") b.interface = r.string(bv, name);
                    else r.unknown(bv, name);
                }
                // There is no default for the interface, so it is checked at once. The segment can
                // still be filled in by checkNames.
                if (b.interface.empty()) r.fail(b.line, indexed(k, i) + ".interface", "is missing");
                s.bridges.push_back(b);
            }
        } else if (k == "expect") {
            s.expect = readExpectations(r, r.table(node, k));
        } else {
            r.unknown(node, k);
        }
    }

    if (registryNode) {
        // The handlers translate errors of the registry and of file reading. A ScenarioError
        // thrown by fail in here passes them unchanged, with its own line and key.
        try {
            if (registryNode->is_string()) {
                s.registryFile = r.inputFile(*registryNode, "registry");
                // The path is already resolved against the scenario's folder here. registryFile is
                // not set for an inline registry.
                s.registry = Registry::load(s.registryFile);
            } else if (registryNode->is_table()) {
                s.registry = readInlineRegistry(r, *registryNode->as_table());
            } else {
                r.fail(*registryNode, "registry", "must be a .reg file's path or [registry.<Instance>] tables");
            }
        } catch (const RegistryError& e) {
            // Shown as the registry's own file and line.
            throw ScenarioError(e.file(), e.line(), "", e.message());
        } catch (const InputFileError& e) {
            // Covers a .reg file that exists but cannot be read; it is reported on the scenario
            // line that names it.
            throw ScenarioError(file, lineOf(*registryNode), "registry", e.what());
        }
    }
    // These come last because they compare sections with each other, and checkNames looks up
    // adapters in the registry loaded just above.
    checkMachine(r, s, slotLines);
    checkNames(r, s);
    return s;
}

Scenario loadText(const std::string& path, bool machineOnly) {
    std::string text;
    try {
        text = readInputFile(path);
    } catch (const InputFileError& e) {
        throw ScenarioError(path, 0, "", e.message());
    }
    // A bare name such as lab.toml has an empty parent path, which is replaced by "." below;
    // labs/one.toml gives labs.
    std::string dir = std::filesystem::path(path).parent_path().string();
    return parseText(text, path, dir.empty() ? "." : dir, machineOnly);
}

}  // namespace

// For text already in memory: file serves as a label and need not exist, while dir is used when
// the text names a relative file.
Scenario Scenario::parse(std::string_view text, const std::string& file, const std::string& dir) {
    return parseText(text, file, dir, false);
}

Scenario Scenario::load(const std::string& path) { return loadText(path, false); }

// None of the keys a machine description may hold names a file, so the folder passed on has no
// effect.
Scenario Scenario::parseMachine(std::string_view text, const std::string& file) {
    return parseText(text, file, ".", true);
}

Scenario Scenario::loadMachine(const std::string& path) { return loadText(path, true); }

// Goes through the same parser and checks as a file, so a mistake in the built-in text shows up as
// a ScenarioError too.
Scenario Scenario::builtIn() { return parse(builtInText(), "(built-in scenario)", "."); }

}  // namespace pcether::sim
