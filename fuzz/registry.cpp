// The .reg parser on arbitrary bytes. A file is either refused with a line
// inside it, or accepted as a registry that is consistent with itself and
// reads back the same when written out as REGEDIT4 again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "sim/ndis/registry.h"

namespace {

using pcether::sim::AdapterConfig;
using pcether::sim::equalsIgnoringCase;
using pcether::sim::Registry;
using pcether::sim::RegistryError;
using pcether::sim::RegistryValue;
using pcether::sim::RegistryValues;

// Puts a backslash before each quote and backslash and leaves other characters as they are: a\b
// becomes "a\\b".
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    return out + "\"";
}

// Only the low 8 bits count, so a caller may pass a wider value already shifted: 0x1234 gives
// "34".
std::string hexByte(unsigned v) {
    const char* digits = "0123456789abcdef";
    return {digits[(v >> 4) & 15], digits[v & 15]};
}

// The registry as the registry editor would export it.
std::string write(const Registry& r) {
    std::string out = "REGEDIT4\n";
    for (const Registry::Key& k : r.keys()) {
        out += "\n[" + k.path + "]\n";
        for (const auto& [name, v] : k.values) {
            // An empty name is the key's default value, which the .reg format writes as a bare @
            // without quotes.
            out += name.empty() ? std::string("@") : quoted(name);
            out += "=";
            switch (v.type) {
            case RegistryValue::Type::String:
                out += quoted(v.string);
                break;
            case RegistryValue::Type::Dword: {
                out += "dword:";
                // Most significant byte first, always eight digits: 0x12AB is written as 000012ab.
                for (int shift = 24; shift >= 0; shift -= 8) out += hexByte(v.dword >> shift);
                break;
            }
            case RegistryValue::Type::Binary: {
                char type[16];
                // The type number is in hex. Even eight digits fit: 4 + 8 + 2 characters and the
                // terminator make 15 of the 16 bytes.
                std::snprintf(type, sizeof type, "hex(%x):", v.binaryType);
                out += type;
                for (std::size_t i = 0; i < v.bytes.size(); ++i) {
                    // The separator goes before each byte but the first, so no comma trails. Bytes
                    // 16, 32 and so on start a new line after a backslash; an empty value leaves
                    // just the prefix.
                    if (i > 0) out += i % 16 == 0 ? ",\\\n  " : ",";
                    out += hexByte(v.bytes[i]);
                }
                break;
            }
            }
            out += "\n";
        }
    }
    return out;
}

// Walks both containers in step, so entries must match by position. The size test comes first
// because the loop watches only the end of a.
bool sameValues(const RegistryValues& a, const RegistryValues& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first) return false;
        const RegistryValue& x = i->second;
        const RegistryValue& y = j->second;
        if (x.type != y.type || x.string != y.string || x.dword != y.dword || x.bytes != y.bytes) return false;
        // The binary type is compared only for binary values, the one case in which write() puts
        // it into the text.
        if (x.type == RegistryValue::Type::Binary && x.binaryType != y.binaryType) return false;
    }
    return true;
}

// Keys and adapters are compared by index, so their order has to survive the round trip too. Equal
// counts, tested first, keep the indexes into b valid.
bool sameRegistry(const Registry& a, const Registry& b) {
    if (a.keys().size() != b.keys().size() || a.adapters().size() != b.adapters().size()) return false;
    for (std::size_t i = 0; i < a.keys().size(); ++i) {
        if (a.keys()[i].path != b.keys()[i].path || !sameValues(a.keys()[i].values, b.keys()[i].values))
            return false;
    }
    for (std::size_t i = 0; i < a.adapters().size(); ++i) {
        const AdapterConfig& x = a.adapters()[i];
        const AdapterConfig& y = b.adapters()[i];
        if (x.name != y.name || x.keyPath != y.keyPath || !sameValues(x.values, y.values)) return false;
    }
    return true;
}

// The result is a view into the caller's string and must not outlive it. A path without a
// backslash is returned whole.
std::string_view lastPart(std::string_view path) {
    std::size_t cut = path.rfind('\\');
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// Keys are unique; an adapter is a Parameters key, named by its parent, and
// carries that key's values; no two adapters share a name.
void checkConsistent(const Registry& r) {
    for (std::size_t i = 0; i < r.keys().size(); ++i) {
        const std::string& path = r.keys()[i].path;
        FUZZ_CHECK(!path.empty(), "a key with an empty path");
        // Compares addresses, not contents: the lookup must lead to this very element of keys().
        FUZZ_CHECK(r.findKey(path) == &r.keys()[i], "key " + path + " is not found by its own path");
        for (std::size_t j = 0; j < i; ++j)
            FUZZ_CHECK(!equalsIgnoringCase(r.keys()[j].path, path), "key " + path + " is there twice");
    }
    // Counting from the keys' side catches a Parameters key that got no adapter, which the loop
    // over the adapters below could not notice.
    std::size_t parameterKeys = 0;
    for (const Registry::Key& k : r.keys()) {
        if (equalsIgnoringCase(lastPart(k.path), "Parameters")) ++parameterKeys;
    }
    FUZZ_CHECK(r.adapters().size() == parameterKeys, "not one adapter per Parameters key");
    for (std::size_t i = 0; i < r.adapters().size(); ++i) {
        const AdapterConfig& a = r.adapters()[i];
        const Registry::Key* key = r.findKey(a.keyPath);
        // Must come before the value comparison below, which dereferences key.
        FUZZ_CHECK(key != nullptr, "adapter " + a.name + " has no key");
        FUZZ_CHECK(equalsIgnoringCase(lastPart(a.keyPath), "Parameters"), a.keyPath + " is not a Parameters key");
        std::string_view parent(a.keyPath);
        // Cuts off the last part, so that for X\Pcether1\Parameters the parent is X\Pcether1 and
        // the expected name Pcether1. The name must match in case, unlike the word Parameters.
        parent = parent.substr(0, parent.rfind('\\'));
        FUZZ_CHECK(!a.name.empty() && a.name == lastPart(parent), "adapter " + a.name + " named after " + a.keyPath);
        FUZZ_CHECK(sameValues(a.values, key->values), "adapter " + a.name + " does not carry its key's values");
        for (std::size_t j = 0; j < i; ++j)
            FUZZ_CHECK(!equalsIgnoringCase(r.adapters()[j].name, a.name), "adapter " + a.name + " is there twice");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    Registry registry;
    try {
        registry = Registry::parse(text, "fuzz.reg");
    } catch (const RegistryError& e) {
        // One more than the newlines: "a\nb" has 2 lines, empty input has 1, and a final newline
        // still allows the empty line after it.
        std::size_t lines = 1;
        for (char c : text) lines += c == '\n';
        // A UTF-16 file with an odd number of bytes is refused as a whole, on no line.
        const bool wholeFile = e.line() == 0 && e.message().find("odd number of bytes") != std::string::npos;
        // The test for at least 1 runs before the cast, so a negative line cannot turn into a huge
        // unsigned number.
        FUZZ_CHECK(wholeFile || (e.line() >= 1 && static_cast<std::size_t>(e.line()) <= lines),
                   "refused on line " + std::to_string(e.line()) + " of " + std::to_string(lines));
        FUZZ_CHECK(!e.message().empty() && e.file() == "fuzz.reg", std::string("a bare refusal: ") + e.what());
        return 0;
    }
    checkConsistent(registry);

    // The input's own layout is lost here, so the round trip is judged on the parsed registries,
    // not on the text.
    std::string again = write(registry);
    Registry reread;
    try {
        reread = Registry::parse(again, "rewritten.reg");
    } catch (const RegistryError& e) {
        // fail() does not return, so past this point reread holds a parsed registry. The export is
        // added to the message because it is not the input the fuzzer saves.
        pcether::fuzz::fail(__FILE__, __LINE__, std::string("its own export is refused: ") + e.what() + "\n" + again);
    }
    FUZZ_CHECK(sameRegistry(registry, reread), "the export reads back differently:\n" + again);
    return 0;
}
