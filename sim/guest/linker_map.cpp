/*
 * Turns a linker map's text into a two-way symbol index and a list of code sections. parse reads
 * the text once, line by line, and strips each kept name with plainName before storing it, so find
 * expects undecorated names. nearestRoutine combines both results: the sections decide whether an
 * address is code, and the ordered symbols supply the name below it.
 */
#include "sim/guest/linker_map.h"

#include <charconv>

#include <fmt/format.h>

namespace pcether::sim::guest {

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// "0x0001a2b0" at the front of s: its value, and s past it.
std::optional<std::uint32_t> hexAt(std::string_view& s) {
    if (s.substr(0, 2) != "0x") return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), v, 16);
    // s moves on only after success, so a failed read leaves the caller's text as it was. A bare
    // "0x" has no digits and fails here too.
    if (ec != std::errc() || v > 0xFFFFFFFFu) return std::nullopt;
    s.remove_prefix(static_cast<std::size_t>(end - s.data()));
    return static_cast<std::uint32_t>(v);
}

bool isCodeSection(std::string_view name) { return name == ".text" || name == "INIT"; }

}  // namespace

std::string plainName(std::string_view mapName) {
    // The underscore goes only if the name also has an '@' and no parameter list: "_DriverEntry@8"
    // gives "DriverEntry", but "_x" stays "_x".
    if (!mapName.empty() && mapName.front() == '_' && mapName.find('@') != std::string_view::npos &&
        mapName.find('(') == std::string_view::npos) {
        mapName.remove_prefix(1);
    }
    const std::size_t cut = mapName.find_first_of("(@");
    return std::string(mapName.substr(0, cut));
}

LinkerMap LinkerMap::parse(std::string_view text) {
    LinkerMap m;
    std::string current;
    while (!text.empty()) {
        const std::size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
        if (line.empty()) continue;
        if (line.front() != ' ') {
            // An output section: "name  0xADDRESS  0xSIZE" (a long name breaks the line).
            const std::size_t space = line.find_first_of(" \t");
            current = std::string(line.substr(0, space));
            std::string_view rest = trim(space == std::string_view::npos ? std::string_view() : line.substr(space));
            std::optional<std::uint32_t> start = hexAt(rest);
            rest = trim(rest);
            std::optional<std::uint32_t> size = hexAt(rest);
            if (start && size && isCodeSection(current)) m.code_.push_back({current, *start, *size});
            continue;
        }
        // A symbol: "                0xADDRESS                name" (its name alone, no assignment).
        if (line.size() < 17 || line.substr(0, 16) != std::string_view("                ")) continue;
        std::string_view rest = trim(line);
        std::optional<std::uint32_t> address = hexAt(rest);
        std::string_view name = trim(rest);
        // A second number where the name belongs marks a section's continuation line, not a
        // symbol.
        if (!address || name.empty() || name.substr(0, 2) == "0x" || name.find('=') != std::string_view::npos ||
            name.find("PROVIDE") != std::string_view::npos || name.substr(0, 5) == "_imp_" ||
            name.substr(0, 6) == "__imp_" || name.substr(0, 6) == "_head_" || name.substr(0, 7) == "__head_" ||
            name.find("_iname") != std::string_view::npos) {
            continue;
        }
        std::string plain = plainName(name);
        if (plain.empty()) continue;
        // emplace keeps the earlier entry in both maps: a second name for an address can still be
        // found by name, but nearestRoutine reports the first.
        m.symbols_.emplace(*address, plain);
        m.byName_.emplace(plain, *address);
    }
    return m;
}

std::optional<std::uint32_t> LinkerMap::find(std::string_view name) const {
    auto it = byName_.find(name);
    if (it == byName_.end()) return std::nullopt;
    return it->second;
}

std::string LinkerMap::nearestRoutine(std::uint32_t address) const {
    for (const Section& s : code_) {
        if (address < s.start || address >= s.start + s.size) continue;
        // upper_bound finds the first symbol above the address, so the one before it is at or
        // below. With CardSend at 0x1000 as the nearest, 0x101A gives "CardSend+0x1A".
        auto it = symbols_.upper_bound(address);
        if (it == symbols_.begin()) return "";
        --it;
        // The nearest symbol lies before this section, so it can't name code inside it.
        if (it->first < s.start) return "";
        return address == it->first ? it->second : fmt::format("{}+0x{:X}", it->second, address - it->first);
    }
    return "";
}

}  // namespace pcether::sim::guest
