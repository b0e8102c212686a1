// The configuration registry, as NT's registry editor exports it (REGEDIT4
// text): a `REGEDIT4` first line, `[key path]` sections and values
//
//     "Name"="string"          REG_SZ (\\ and \" escapes)
//     "Name"=dword:0000012c    REG_DWORD
//     "Name"=hex:01,02,...     REG_BINARY (hex(N): for other types; kept, unused)
//
// with `;` comments and blank lines. The first line may also be the header
// newer registry editors write ("Windows Registry Editor Version 5.00"), and
// the text may be UTF-16 with a byte-order mark, as those editors save it. Key paths and value names are compared
// without regard to case, as the registry does. Every key whose last part is
// `Parameters` configures one adapter; the adapter's instance name is the
// key's parent (`...\Services\Pcether1\Parameters` -> "Pcether1").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pcether::sim {

// Orders strings without regard to ASCII case.
struct CaseInsensitiveLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};
bool equalsIgnoringCase(std::string_view a, std::string_view b);

struct RegistryValue {
    enum class Type { String, Dword, Binary };
    Type type = Type::String;
    std::string string;               // String
    std::uint32_t dword = 0;          // Dword
    std::vector<std::uint8_t> bytes;  // Binary
    unsigned binaryType = 3;          // the N of hex(N): (3 = REG_BINARY for plain hex:)

    static RegistryValue ofString(std::string s);
    static RegistryValue ofDword(std::uint32_t v);
};

using RegistryValues = std::map<std::string, RegistryValue, CaseInsensitiveLess>;

// The parameters of one configured adapter.
struct AdapterConfig {
    std::string name;     // instance name, e.g. "Pcether1"
    std::string keyPath;  // full path of its Parameters key
    RegistryValues values;

    const RegistryValue* find(std::string_view valueName) const;
    AdapterConfig& set(const std::string& valueName, RegistryValue value);
    AdapterConfig& setString(const std::string& valueName, std::string s) {
        return set(valueName, RegistryValue::ofString(std::move(s)));
    }
    AdapterConfig& setDword(const std::string& valueName, std::uint32_t v) {
        return set(valueName, RegistryValue::ofDword(v));
    }
};

// A malformed registry file: what() reads "adapters.reg:7: expected ...".
class RegistryError : public std::runtime_error {
public:
    RegistryError(const std::string& file, int line, const std::string& message);
    const std::string& file() const { return file_; }
    int line() const { return line_; }
    // The message without the "file:line: " prefix.
    const std::string& message() const { return message_; }

private:
    std::string file_;
    int line_;
    std::string message_;
};

// An input file that cannot be taken: missing, not a regular file, too large.
class InputFileError : public std::runtime_error {
public:
    InputFileError(const std::string& path, const std::string& message);
    const std::string& path() const { return path_; }
    const std::string& message() const { return message_; }

private:
    std::string path_;
    std::string message_;
};

// Input files are text of a few kilobytes; anything far larger is a mistake
// (a device, a log, the wrong file), refused before it is read.
inline constexpr std::uintmax_t kMaxInputFileBytes = 16u << 20;

// The whole contents of a regular file no larger than `limit` bytes.
std::string readInputFile(const std::string& path, std::uintmax_t limit = kMaxInputFileBytes);

// UTF-16 text (little- or big-endian, with its byte-order mark) as UTF-8;
// any other text unchanged. Throws RegistryError for malformed UTF-16.
std::string decodeUtf16(std::string_view text, const std::string& file);

class Registry {
public:
    struct Key {
        std::string path;  // as first written in the file
        RegistryValues values;
    };

    // Throws RegistryError (InputFileError from load). `file` names the
    // source in error messages.
    static Registry parse(std::string_view text, const std::string& file = "registry");
    static Registry load(const std::string& path);

    // Every key, in the order it first appears (a key written twice is merged).
    const std::vector<Key>& keys() const { return keys_; }
    const Key* findKey(std::string_view path) const;
    // One per Parameters key, in file order.
    const std::vector<AdapterConfig>& adapters() const { return adapters_; }

private:
    std::vector<Key> keys_;
    std::vector<AdapterConfig> adapters_;
};

}  // namespace pcether::sim
