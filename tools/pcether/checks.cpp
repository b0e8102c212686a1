// Configuration the driver will ignore or cannot use, found before the run:
// values it does not read or cannot read, network addresses it will drop or
// should not take, I/O bases and IRQs that lead to no card, ISA cards that
// share an interrupt line.
#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <map>
#include <optional>

#include "tools/pcether/report.h"

namespace pcether::tools {
namespace {

using sim::RegistryValue;

enum class Read { Hex, Decimal, Address, WrapperDword };

struct Keyword {
    const char* name;
    Read read;
    const char* fallback;  // what is used when the read fails
};

// What the driver reads (and the wrapper's SlotNumber), and how.
constexpr Keyword kKeywords[] = {
    {"NetworkAddress", Read::Address, "the card's own address is used"},
    {"BusType", Read::Hex, "bus type 0 is used"},
    {"IoBaseAddress", Read::Hex, "the default 0xC0 is used"},
    {"InterruptNumber", Read::Hex, "the default 10 is used"},
    {"MaximumMulticastList", Read::Decimal, "the default 5 is used"},
    {"SlotNumber", Read::WrapperDword, "slot 1 is used"},
};

const char* typeName(const RegistryValue& v) {
    switch (v.type) {
    case RegistryValue::Type::String: return "REG_SZ";
    case RegistryValue::Type::Dword: return "REG_DWORD";
    case RegistryValue::Type::Binary: return v.binaryType == 3 ? "REG_BINARY" : "a hex(N) value";
    }
    return "?";
}

int digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A REG_SZ as NdisReadConfiguration reads it into an integer (the wrapper's
// rule): decimal with an optional sign, or hexadecimal with an optional 0x;
// nothing else in the string, at most 32 bits.
std::optional<std::uint32_t> stringInteger(const std::string& s, unsigned base) {
    std::size_t i = 0;
    bool negative = false;
    if (base == 10 && i < s.size() && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
    if (base == 16 && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) i = 2;
    if (i == s.size()) return std::nullopt;
    std::uint64_t v = 0;
    for (; i < s.size(); ++i) {
        int d = digit(s[i]);
        if (d < 0 || static_cast<unsigned>(d) >= base) return std::nullopt;
        v = v * base + static_cast<unsigned>(d);
        if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(negative ? 0u - static_cast<std::uint32_t>(v) : v);
}

// NdisReadNetworkAddress's rule: two hex digits a byte, '-' or ':' between bytes.
std::optional<std::vector<std::uint8_t>> addressBytes(const std::string& s) {
    std::vector<std::uint8_t> bytes;
    std::size_t i = 0;
    while (i < s.size()) {
        if (!bytes.empty() && (s[i] == '-' || s[i] == ':')) ++i;
        if (i + 1 >= s.size()) return std::nullopt;
        int hi = digit(s[i]), lo = digit(s[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
        i += 2;
    }
    if (bytes.empty()) return std::nullopt;
    return bytes;
}

// A registry string as a warning quotes it: whole when it is short, else
// its start and its length, so that a long value cannot swamp the report.
std::string quoted(const std::string& s) {
    constexpr std::size_t kShown = 40;
    if (s.size() <= kShown) return "\"" + s + "\"";
    return fmt::format("\"{}...\" ({} characters)", s.substr(0, kShown), s.size());
}

// The integer the driver gets for a keyword, if its read succeeds.
std::optional<std::uint32_t> integerRead(const sim::AdapterConfig& a, const char* name, unsigned base) {
    const RegistryValue* v = a.find(name);
    if (!v) return std::nullopt;
    if (v->type == RegistryValue::Type::Dword) return v->dword;
    if (v->type == RegistryValue::Type::String) return stringInteger(v->string, base);
    return std::nullopt;
}

void checkValues(const sim::AdapterConfig& a, std::vector<Warning>& out) {
    auto warn = [&](std::string text) { out.push_back({a.name, std::move(text)}); };
    for (const auto& [name, v] : a.values) {
        const Keyword* k = nullptr;
        for (const Keyword& kw : kKeywords) {
            if (sim::equalsIgnoringCase(kw.name, name)) k = &kw;
        }
        if (!k) {
            warn(fmt::format("{} is not a value the driver reads: ignored", quoted(name)));
            continue;
        }
        switch (k->read) {
        case Read::Hex:
        case Read::Decimal: {
            unsigned base = k->read == Read::Hex ? 16 : 10;
            if (v.type == RegistryValue::Type::Binary) {
                warn(fmt::format("{} is {}, a type the driver cannot read as a number: {}", k->name, typeName(v),
                                 k->fallback));
            } else if (v.type == RegistryValue::Type::String && !stringInteger(v.string, base)) {
                warn(fmt::format("{} {} is not a {} number: the read fails and {}", k->name, quoted(v.string),
                                 base == 16 ? "hexadecimal" : "decimal", k->fallback));
            }
            break;
        }
        case Read::WrapperDword:
            if (v.type != RegistryValue::Type::Dword)
                warn(fmt::format("{} is {}, but only a REG_DWORD is taken: {}", k->name, typeName(v), k->fallback));
            break;
        case Read::Address: {
            if (v.type != RegistryValue::Type::String) {
                warn(fmt::format("NetworkAddress is {}, a type the driver cannot read: {}", typeName(v), k->fallback));
                break;
            }
            std::optional<std::vector<std::uint8_t>> bytes = addressBytes(v.string);
            if (!bytes) {
                warn(fmt::format("NetworkAddress {} is malformed (six hex bytes like 02-00-00-00-00-01 are "
                                 "expected): {}", quoted(v.string), k->fallback));
            } else if (bytes->size() != 6) {
                warn(fmt::format("NetworkAddress {} has {} bytes, not 6: {}", quoted(v.string), bytes->size(), k->fallback));
            } else if ((*bytes)[0] & 1) {
                warn(fmt::format("NetworkAddress \"{}\" is a group address (first byte odd): the driver takes it "
                                 "as the station address, which no station may have", v.string));
            }
            break;
        }
        }
    }
}

void checkWiring(const sim::Scenario& s, const sim::AdapterConfig& a, std::vector<Warning>& out) {
    std::uint32_t busType = integerRead(a, "BusType", 16).value_or(0) & 0xFF;
    if (busType == 3) return;  // the I/O base and IRQ come from POS data
    std::uint32_t io = integerRead(a, "IoBaseAddress", 16).value_or(0xC0);
    if (io > 0xFFFF) return;  // refused by the driver itself, with an error-log entry
    auto irqByte = static_cast<std::int8_t>(integerRead(a, "InterruptNumber", 16).value_or(10) & 0xFF);
    const sim::CardSetup* card = nullptr;
    for (const sim::CardSetup& c : s.cards) {
        if (c.description.ioBase == io) card = &c;
    }
    if (!card) {
        out.push_back({a.name, fmt::format("I/O base 0x{:X}: no card is wired there", io)});
        return;
    }
    if (irqByte >= 3 && irqByte <= 12 && irqByte != card->description.irq)
        out.push_back({a.name, fmt::format("IRQ {}: the card at 0x{:X} is wired to IRQ {}", irqByte, io,
                                           card->description.irq)});
}

}  // namespace

std::vector<Warning> configurationWarnings(const sim::Scenario& s) {
    std::vector<Warning> out;
    if (s.bus == sim::BusType::Isa) {
        // One warning per shared line, naming every card on it.
        std::map<int, std::vector<std::size_t>> byIrq;
        for (std::size_t i = 0; i < s.cards.size(); ++i) byIrq[s.cards[i].description.irq].push_back(i + 1);
        for (const auto& [irq, on] : byIrq) {
            if (on.size() < 2) continue;
            std::string names;
            for (std::size_t k = 0; k < on.size(); ++k)
                names += fmt::format("{}{}", k == 0 ? "" : k + 1 == on.size() ? " and " : ", ", on[k]);
            out.push_back({"", fmt::format("cards {} are {} wired to IRQ {}; an ISA interrupt line cannot be shared",
                                           names, on.size() == 2 ? "both" : "all", irq)});
        }
    }
    const std::vector<sim::AdapterConfig>& adapters = s.registry.adapters();
    for (std::size_t i = 0; i < adapters.size(); ++i) {
        checkValues(adapters[i], out);
        checkWiring(s, adapters[i], out);
        auto io = [](const sim::AdapterConfig& a) { return integerRead(a, "IoBaseAddress", 16).value_or(0xC0); };
        auto pos = [](const sim::AdapterConfig& a) { return (integerRead(a, "BusType", 16).value_or(0) & 0xFF) == 3; };
        for (std::size_t j = 0; j < i && !pos(adapters[i]); ++j) {
            if (!pos(adapters[j]) && io(adapters[j]) == io(adapters[i]))
                out.push_back({adapters[i].name, fmt::format("I/O base 0x{:X} is {}'s too: only one adapter can have "
                                                             "its ports", io(adapters[i]), adapters[j].name)});
        }
    }
    return out;
}

}  // namespace pcether::tools
