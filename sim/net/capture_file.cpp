/*
 * Turns the raw bytes of a pcap file into Ethernet frames with send times. The magic number first
 * settles byte order and timestamp unit, and the later header fields are read through a Bytes
 * reader built with that order. One offset then walks the records, and a record must pass its
 * checks before its data is copied. A throw from one of them leaves the caller with no Capture at
 * all.
 */
#include "sim/net/capture_file.h"

#include <fmt/format.h>

#include <cstdint>

namespace pcether::sim {
namespace {

constexpr std::size_t kFileHeader = 24, kRecordHeader = 16;
constexpr std::uint32_t kLinkEthernet = 1;
constexpr std::size_t kMinFrame = 60, kMaxFrame = 1514, kHeader = 14;

class Bytes {
public:
    Bytes(std::string_view b, bool swapped) : b_(b), swapped_(swapped) {}
    // Checks no bounds, so callers must first make sure that four bytes exist at `at`. The cast
    // through unsigned char keeps bytes from 0x80 up from sign-extending over the others.
    std::uint32_t u32(std::size_t at) const {
        auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b_[at + i])); };
        return swapped_ ? byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3)
                        : byte(0) | byte(1) << 8 | byte(2) << 16 | byte(3) << 24;
    }

private:
    std::string_view b_;
    bool swapped_;
};

}  // namespace

Capture parseCapture(std::string_view b) {
    if (b.size() < 4) throw CaptureError(fmt::format("not a pcap file ({} bytes)", b.size()));
    // The magic number, written in the byte order of the machine that wrote the file.
    const Bytes little(b, false);
    bool swapped = false, nano = false;
    // File bytes D4 C3 B2 A1 read here as 0xA1B2C3D4, so no swap; A1 B2 C3 D4 read as 0xD4C3B2A1,
    // a big-endian file.
    switch (little.u32(0)) {
    case 0xA1B2C3D4: break;
    case 0xA1B23C4D: nano = true; break;
    case 0xD4C3B2A1: swapped = true; break;
    case 0x4D3CB2A1: swapped = nano = true; break;
    case 0x0A0D0D0A: throw CaptureError("a pcapng file, not a pcap file (save it as pcap)");
    default: throw CaptureError("not a pcap file");
    }
    if (b.size() < kFileHeader)
        throw CaptureError(fmt::format("cut off in its file header ({} of {} bytes)", b.size(), kFileHeader));
    const Bytes r(b, swapped);
    const std::uint32_t snapLength = r.u32(16);
    const std::uint32_t link = r.u32(20) & 0xFFFF;  // the upper bits carry FCS flags
    if (link != kLinkEthernet) throw CaptureError(fmt::format("link type {}, not Ethernet ({})", link, kLinkEthernet));

    Capture c;
    std::size_t at = kFileHeader;
    Nanoseconds first = 0;
    // A file that ends after its header gives an empty Capture. `n` counts from 1 for the error
    // texts.
    for (std::size_t n = 1; at < b.size(); ++n) {
        auto fail = [&](const std::string& what) { throw CaptureError(fmt::format("record {}: {}", n, what)); };
        if (b.size() - at < kRecordHeader)
            fail(fmt::format("cut off in its header ({} of {} bytes)", b.size() - at, kRecordHeader));
        const auto seconds = static_cast<Nanoseconds>(r.u32(at));
        const auto fraction = static_cast<Nanoseconds>(r.u32(at + 4));
        const std::uint32_t captured = r.u32(at + 8), length = r.u32(at + 12);
        at += kRecordHeader;
        if (captured > snapLength) fail(fmt::format("{} bytes, more than the file's snap length {}", captured, snapLength));
        // `at` is at most b.size() here, so the subtraction can't wrap.
        if (b.size() - at < captured) fail(fmt::format("cut off ({} of its {} bytes in the file)", b.size() - at, captured));
        if (captured < length) fail(fmt::format("captured {} of its {} bytes", captured, length));
        if (captured > kMaxFrame) fail(fmt::format("{} bytes, longer than an Ethernet frame ({})", captured, kMaxFrame));
        if (captured < kHeader) fail(fmt::format("{} bytes, shorter than an Ethernet header", captured));
        const Nanoseconds t = seconds * 1'000'000'000 + (nano ? fraction : fraction * 1000);
        if (n == 1) first = t;
        CapturedFrame f;
        // A record stamped before the first gets 0. Records keep file order, so times can also
        // step back between later frames.
        f.at = t >= first ? t - first : 0;
        f.bytes.assign(b.begin() + static_cast<std::ptrdiff_t>(at), b.begin() + static_cast<std::ptrdiff_t>(at + captured));
        if (f.bytes.size() < kMinFrame) {
            f.bytes.resize(kMinFrame, 0);
            ++c.padded;
        }
        c.frames.push_back(std::move(f));
        at += captured;
    }
    return c;
}

}  // namespace pcether::sim
