/*
 * Turns the text of an exported registry file into a list of keys with typed values, and makes an
 * adapter of each key whose last part is Parameters. Registry::load reads the file, decodeUtf16
 * converts marked UTF-16 to UTF-8, and Parser walks the result line by line. The parser's
 * position, line number and current key are shared by its methods, so a value lands in the key
 * named last. Adapters get their values only after the whole text is read. The first fault ends
 * the parse with a RegistryError.
 */
#include "sim/ndis/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace pcether::sim {
namespace {

// The cast matters: tolower is undefined for negative values, and a plain char holding a UTF-8
// byte above 0x7F may be negative.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The caller has already checked isHex; 'F' is lowered to 'f' and gives 15.
unsigned hexValue(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    return static_cast<unsigned>(lower(c) - 'a' + 10);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

bool startsWithIgnoringCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && equalsIgnoringCase(s.substr(0, prefix.size()), prefix);
}

// What may follow a complete key or value on its line: nothing or a comment.
bool onlyCommentLeft(std::string_view rest) {
    rest = trim(rest);
    return rest.empty() || rest.front() == ';';
}

// For A\B\C this returns C and sets the parent to A\B; a path without a backslash is returned
// whole with an empty parent. The parent is a view into `path` and must not outlive its text.
std::string lastPart(std::string_view path, std::string_view* parent) {
    std::size_t cut = path.rfind('\\');
    if (cut == std::string_view::npos) {
        *parent = {};
        return std::string(path);
    }
    *parent = path.substr(0, cut);
    return std::string(path.substr(cut + 1));
}

// Holds a view of the text and a reference to the file name, so both must outlive the parser.
class Parser {
public:
    Parser(std::string_view text, const std::string& file) : text_(text), file_(file) {}

    void parse(std::vector<Registry::Key>& keys, std::vector<AdapterConfig>& adapters);

private:
    [[noreturn]] void fail(const std::string& message) const { throw RegistryError(file_, line_, message); }

    bool nextLine(std::string_view& line);
    void parseKey(std::string_view line, std::vector<Registry::Key>& keys);
    void parseValue(std::string_view line);
    std::string parseQuoted(std::string_view& s, const char* what);
    RegistryValue parseHex(std::string_view s, unsigned binaryType);

    std::string_view text_;
    const std::string& file_;
    std::size_t pos_ = 0;
    int line_ = 0;
    // An index and not a pointer, because adding a key may move the others.
    std::size_t keyIndex_ = 0;
    std::vector<Registry::Key>* keys_ = nullptr;
};

// Gives the next line without its LF or CR LF and counts it, so line_ is the number of the line
// last read. A newline at the very end of the text does not produce another empty line.
bool Parser::nextLine(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    std::size_t end = text_.find('\n', pos_);
    if (end == std::string_view::npos) end = text_.size();
    line = text_.substr(pos_, end - pos_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // One past the end of the text when the last line has no newline, hence the >= above.
    pos_ = end + 1;
    ++line_;
    return true;
}

// Makes the named key current, adding it if it is new. The line must start with '['.
void Parser::parseKey(std::string_view line, std::vector<Registry::Key>& keys) {
    std::size_t close = line.find(']');
    if (close == std::string_view::npos) fail("expected ']' to close the key path");
    if (!onlyCommentLeft(line.substr(close + 1))) fail("unexpected text after the key path");
    std::string_view path = trim(line.substr(1, close - 1));
    if (!path.empty() && path.front() == '-') fail("key deletion ([-key]) is not supported");
    if (path.empty()) fail("expected a key path inside [ ]");
    if (path.front() == '\\' || path.back() == '\\' || path.find("\\\\") != std::string_view::npos)
        fail("empty key name in the key path");
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // A key that appears again, in whatever case, is continued: it keeps its first spelling
        // and later values join the earlier ones.
        if (equalsIgnoringCase(keys[i].path, path)) {
            keyIndex_ = i;
            return;
        }
    }
    keys.push_back({std::string(path), {}});
    keyIndex_ = keys.size() - 1;
}

// Returns the text with its escapes resolved and moves `s` past the closing quote, so the caller
// goes on with what follows.
std::string Parser::parseQuoted(std::string_view& s, const char* what) {
    // s starts at the opening quote.
    std::string out;
    std::size_t i = 1;
    for (;; ++i) {
        if (i >= s.size()) fail(fmt::format("expected '\"' to close the {}", what));
        char c = s[i];
        if (c == '"') break;
        if (c == '\\') {
            if (i + 1 >= s.size()) fail(fmt::format("expected '\"' to close the {}", what));
            // Taking the escaped character here keeps an escaped quote from ending the string.
            char e = s[++i];
            if (e != '\\' && e != '"') fail(fmt::format("unknown escape '\\{}' in the {}", e, what));
            out.push_back(e);
            continue;
        }
        out.push_back(c);
    }
    s.remove_prefix(i + 1);
    return out;
}

RegistryValue Parser::parseHex(std::string_view s, unsigned binaryType) {
    RegistryValue v;
    v.type = RegistryValue::Type::Binary;
    v.binaryType = binaryType;
    // Long values are wrapped: a line ending in '\' continues on the next.
    for (;;) {
        s = trim(s);
        bool continues = !s.empty() && s.back() == '\\';
        if (continues) s = trim(s.substr(0, s.size() - 1));
        while (!s.empty()) {
            if (s.size() < 2 || !isHex(s[0]) || !isHex(s[1])) fail("expected a hex byte (two hex digits)");
            v.bytes.push_back(static_cast<std::uint8_t>(hexValue(s[0]) * 16 + hexValue(s[1])));
            s = trim(s.substr(2));
            if (s.empty()) break;
            if (s.front() != ',') fail("expected ',' between hex bytes");
            s = trim(s.substr(1));
            // A trailing comma is accepted only when a backslash after it promises another line.
            if (s.empty() && !continues) fail("expected a hex byte after ','");
        }
        if (!continues) return v;
        // Going through nextLine keeps line_ right for errors in a wrapped value, and lets parse()
        // resume after its last line.
        if (!nextLine(s)) fail("expected the hex value to continue on the next line");
    }
}

// Stores one value in the current key; a name given again in the same key replaces the earlier
// value. The line must be trimmed and start with a quote or '@', as parse() sees to.
void Parser::parseValue(std::string_view line) {
    // keyIndex_ means nothing until a first key has been read.
    if (keys_->empty()) fail("value outside any [key]");
    std::string name;
    std::string_view s = line;
    if (s.front() == '@') {
        // The name stays empty, so the default value is stored under the empty name.
        s.remove_prefix(1);  // the key's default value
    } else {
        name = parseQuoted(s, "value name");
    }
    s = trim(s);
    if (s.empty() || s.front() != '=') fail("expected '=' after the value name");
    s = trim(s.substr(1));

    RegistryValue value;
    if (!s.empty() && s.front() == '"') {
        value = RegistryValue::ofString(parseQuoted(s, "string"));
        if (!onlyCommentLeft(s)) fail("unexpected text after the string");
    } else if (startsWithIgnoringCase(s, "dword:")) {
        s.remove_prefix(6);
        std::size_t n = 0;
        std::uint32_t v = 0;
        while (n < s.size() && isHex(s[n])) v = (v << 4) | hexValue(s[n++]);
        // Checked after the loop: more than 8 digits would have shifted the first ones out of v,
        // and such a value is refused here before v is used. dword:0000001f gives 31.
        if (n == 0 || n > 8) fail("expected 1 to 8 hex digits after dword:");
        if (!onlyCommentLeft(s.substr(n))) fail("unexpected text after the dword value");
        value = RegistryValue::ofDword(v);
    } else if (startsWithIgnoringCase(s, "hex:")) {
        // hex: reads the same as hex(3):.
        value = parseHex(s.substr(4), 3);
    } else if (startsWithIgnoringCase(s, "hex(")) {
        std::size_t close = s.find("):");
        unsigned type = 0;
        // Without a closing "):" the digits stay empty and the next check fails, so `close` is
        // valid when it is used below. At most 8 digits keep the type within 32 bits; hex(10): is
        // type 16.
        std::string_view digits = close == std::string_view::npos ? std::string_view{} : s.substr(4, close - 4);
        if (digits.empty() || digits.size() > 8) fail("expected hex(N): with a hex type number");
        for (char c : digits) {
            if (!isHex(c)) fail("expected hex(N): with a hex type number");
            type = type * 16 + hexValue(c);
        }
        value = parseHex(s.substr(close + 2), type);
    } else if (!s.empty() && s.front() == '-') {
        fail("value deletion (=-) is not supported");
    } else {
        fail("expected a \"string\", dword: or hex: value");
    }
    (*keys_)[keyIndex_].values[name] = std::move(value);
}

// `adapters` must be empty on entry, because adapterLines and adapterKeys run parallel to it by
// index.
void Parser::parse(std::vector<Registry::Key>& keys, std::vector<AdapterConfig>& adapters) {
    keys_ = &keys;
    std::string_view line;
    if (!nextLine(line)) {
        line_ = 1;
        fail("expected REGEDIT4 on the first line");
    }
    // A UTF-8 byte order mark may come before the header.
    if (line.substr(0, 3) == "\xEF\xBB\xBF") line.remove_prefix(3);
    if (trim(line) != "REGEDIT4" && trim(line) != "Windows Registry Editor Version 5.00")
        fail("expected REGEDIT4 on the first line");

    // Adapter keys in the order they first appear; filled from keys_ at the end.
    std::vector<std::size_t> adapterKeys;
    std::vector<int> adapterLines;
    while (nextLine(line)) {
        std::string_view t = trim(line);
        if (t.empty() || t.front() == ';') continue;
        if (t.front() == '[') {
            // The count tells a new key from a continued one, as parseKey reports neither.
            std::size_t before = keys.size();
            parseKey(t, keys);
            if (keys.size() == before) continue;  // a key seen before: merged
            std::string_view parent;
            // A path ending in \Card1\Parameters configures the adapter Card1. The views into the
            // stored path hold because no key is added before this line is done with.
            std::string last = lastPart(keys.back().path, &parent);
            if (!equalsIgnoringCase(last, "Parameters")) continue;
            if (parent.empty()) fail("a Parameters key needs the adapter's instance key above it");
            std::string_view grand;
            std::string instance = lastPart(parent, &grand);
            // Only the instance name counts, so A\X\Parameters and B\X\Parameters clash. The same
            // path given twice was merged above and never gets here.
            for (std::size_t i = 0; i < adapters.size(); ++i) {
                if (equalsIgnoringCase(adapters[i].name, instance))
                    fail(fmt::format("adapter {} is already configured on line {}", instance, adapterLines[i]));
            }
            adapters.push_back({instance, keys.back().path, {}});
            adapterLines.push_back(line_);
            adapterKeys.push_back(keys.size() - 1);
        } else if (t.front() == '"' || t.front() == '@') {
            parseValue(t);
        } else {
            fail("expected a [key] or a \"name\"=value line");
        }
    }
    // Copied last because a key's values may be spread over several sections of the text. From
    // here on the adapter's values and the key's are separate copies.
    for (std::size_t i = 0; i < adapters.size(); ++i) adapters[i].values = keys[adapterKeys[i]].values;
}

}  // namespace

// Orders by the first character that differs once lowered, and puts a text before any longer one
// it begins. Neither of two texts is less exactly when equalsIgnoringCase holds, so the two agree
// on which names are the same.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
    std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        char x = lower(a[i]), y = lower(b[i]);
        if (x != y) return x < y;
    }
    return a.size() < b.size();
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

RegistryValue RegistryValue::ofString(std::string s) {
    RegistryValue v;
    v.type = Type::String;
    v.string = std::move(s);
    return v;
}

RegistryValue RegistryValue::ofDword(std::uint32_t d) {
    RegistryValue v;
    v.type = Type::Dword;
    v.dword = d;
    return v;
}

// Null when there is no such value. The pointer leads into this config's own map and must not
// outlive it.
const RegistryValue* AdapterConfig::find(std::string_view valueName) const {
    auto it = values.find(valueName);
    return it == values.end() ? nullptr : &it->second;
}

// Adds or replaces, and returns the config so that calls can be chained.
AdapterConfig& AdapterConfig::set(const std::string& valueName, RegistryValue value) {
    values[valueName] = std::move(value);
    return *this;
}

RegistryError::RegistryError(const std::string& file, int line, const std::string& message)
    : std::runtime_error(fmt::format("{}:{}: {}", file, line, message)), file_(file), line_(line), message_(message) {}

InputFileError::InputFileError(const std::string& path, const std::string& message)
    : std::runtime_error(fmt::format("{}: {}", path, message)), path_(path), message_(message) {}

std::string readInputFile(const std::string& path, std::uintmax_t limit) {
    namespace fs = std::filesystem;
    // With an error_code these calls report failures through it, and each one becomes an
    // InputFileError.
    std::error_code ec;
    fs::file_status st = fs::status(path, ec);
    if (ec || !fs::exists(st)) throw InputFileError(path, "no such file");
    if (fs::is_directory(st)) throw InputFileError(path, "is a directory, not a file");
    // The size is needed before reading, and a pipe or device has no useful one.
    if (!fs::is_regular_file(st)) throw InputFileError(path, "is not a regular file");
    std::uintmax_t size = fs::file_size(path, ec);
    if (ec) throw InputFileError(path, "cannot be read");
    // Refused before the string is sized, so an oversized file costs no memory.
    if (size > limit) throw InputFileError(path, fmt::format("is {} bytes, more than the {} an input file may have", size, limit));
    // Binary mode keeps the bytes as they are; translated line ends could make the count differ
    // from the file's size.
    std::ifstream in(path, std::ios::binary);
    if (!in) throw InputFileError(path, "cannot be read");
    std::string text;
    text.resize(static_cast<std::size_t>(size));
    in.read(text.data(), static_cast<std::streamsize>(size));
    // A file that shrank since it was measured gives a short read and is refused; bytes added
    // since then are not read.
    if (in.gcount() != static_cast<std::streamsize>(size)) throw InputFileError(path, "cannot be read");
    return text;
}

// Only a byte order mark selects UTF-16, in either byte order; text without one is returned
// unchanged. The mark itself is left out of the result.
std::string decodeUtf16(std::string_view text, const std::string& file) {
    bool little = text.size() >= 2 && text[0] == '\xFF' && text[1] == '\xFE';
    bool big = text.size() >= 2 && text[0] == '\xFE' && text[1] == '\xFF';
    if (!little && !big) return std::string(text);
    int line = 1;
    // Reads two bytes, so i + 1 must be inside the text; the check for an odd length below ensures
    // that for the loop.
    auto unit = [&](std::size_t i) {
        auto a = static_cast<unsigned char>(text[i]), b = static_cast<unsigned char>(text[i + 1]);
        return little ? static_cast<char32_t>(a | (b << 8)) : static_cast<char32_t>((a << 8) | b);
    };
    if (text.size() % 2) throw RegistryError(file, 0, "UTF-16 text with an odd number of bytes");
    std::string out;
    for (std::size_t i = 2; i < text.size(); i += 2) {
        char32_t c = unit(i);
        if (c >= 0xD800 && c <= 0xDBFF) {
            // A high surrogate at the end of the text has no partner; the 0 used in its place
            // fails the range check below.
            char32_t low = i + 3 < text.size() ? unit(i + 2) : 0;
            if (low < 0xDC00 || low > 0xDFFF) throw RegistryError(file, line, "malformed UTF-16 (a lone surrogate)");
            // Each half carries 10 bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            // Steps over the low half; the loop steps over the high one.
            i += 2;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            throw RegistryError(file, line, "malformed UTF-16 (a lone surrogate)");
        }
        if (c == '\n') ++line;
        // UTF-8 in one to four bytes by size: U+00E9 becomes C3 A9. Surrogates cannot reach the
        // three-byte case, having been joined or refused above.
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

Registry Registry::parse(std::string_view text, const std::string& file) {
    Registry r;
    // A named local, because the parser keeps only a view of it.
    std::string decoded = decodeUtf16(text, file);
    Parser(decoded, file).parse(r.keys_, r.adapters_);
    return r;
}

Registry Registry::load(const std::string& path) { return parse(readInputFile(path), path); }

// Compares the whole path, ignoring case; parsing merges repeated keys, so at most one matches.
// Null when there is none.
const Registry::Key* Registry::findKey(std::string_view path) const {
    for (const Key& k : keys_) {
        if (equalsIgnoringCase(k.path, path)) return &k;
    }
    return nullptr;
}

}  // namespace pcether::sim
