// The linker's map of a driver image: where each routine and variable is.
// Fault reports name the routine nearest below an address; the report and
// the tests read driver state from guest memory at a variable's address.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pcether::sim::guest {

class LinkerMap {
public:
    // Reads a GNU ld map (-Map) of a PE image; addresses are at the preferred base.
    static LinkerMap parse(std::string_view text);

    // A symbol's address by its plain name ("CardSend", "MediaMode"),
    // whatever decoration or parameter list the map gives it.
    std::optional<std::uint32_t> find(std::string_view name) const;
    // "CardSend+0x1A" for an address in a code section, "" elsewhere.
    std::string nearestRoutine(std::uint32_t address) const;
    std::size_t size() const { return symbols_.size(); }

private:
    struct Section {
        std::string name;
        std::uint32_t start;
        std::uint32_t size;
    };
    std::map<std::uint32_t, std::string> symbols_;  // by address; first name wins
    std::map<std::string, std::uint32_t, std::less<>> byName_;
    std::vector<Section> code_;
};

// "CardHalt(void*)@4" and "_DriverEntry@8" -> "CardHalt", "DriverEntry".
std::string plainName(std::string_view mapName);

}  // namespace pcether::sim::guest
