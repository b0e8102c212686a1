// Runs the pcether command line in this process and keeps what it printed.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "tools/pcether/cli.h"

namespace pcether::test {

struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string readAll(std::FILE* f) {
    std::string text;
    std::rewind(f);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
    return text;
}

inline ToolResult runTool(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"pcether"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ToolResult r;
    r.status = tools::pcetherMain(static_cast<int>(argv.size()), argv.data(), out, err);
    r.out = readAll(out);
    r.err = readAll(err);
    std::fclose(out);
    std::fclose(err);
    return r;
}

inline std::string sourcePath(const std::string& relative) { return std::string(PCETHER_SOURCE_DIR) + "/" + relative; }

inline std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// A pcap file written as a little-endian machine writes one (microsecond
// times): the file header, then records made with pcapRecord.
inline std::string le32(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}
inline std::string pcapHeader(std::uint32_t link = 1, std::uint32_t snapLength = 65535) {
    return le32(0xA1B2C3D4) + le32(0x00040002) + le32(0) + le32(0) + le32(snapLength) + le32(link);
}
// A record of `captured` bytes (a frame to the broadcast address, then
// bytes counting up) that was `length` bytes on the wire, at `micros`.
inline std::string pcapRecord(std::uint32_t micros, std::uint32_t captured, std::uint32_t length) {
    std::string frame(captured, '\0');
    for (std::uint32_t i = 0; i < captured; ++i) frame[i] = i < 6 ? '\xFF' : static_cast<char>(i);
    return le32(micros / 1000000) + le32(micros % 1000000) + le32(captured) + le32(length) + frame;
}

// A directory of its own for one test's files, removed afterwards.
class TempDir {
public:
    TempDir() {
        path_ = std::filesystem::temp_directory_path() /
                ("pcether-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    std::string write(const std::string& name, const std::string& text) const {
        std::ofstream(file(name), std::ios::binary) << text;
        return file(name);
    }

private:
    static int& counter() {
        static int n = 0;
        return n;
    }
    std::filesystem::path path_;
};

}  // namespace pcether::test
