/*
 * Turns raw Ethernet frames, taken without their FCS, into short text by reading fields at fixed
 * offsets from the destination address at byte 0. describeFrame checks for a full 14-byte header
 * before the helpers index into the frame, since they do no bounds checks of their own.
 */
#include "frames.h"

#include <cstdio>

namespace pcether::test {
namespace {

std::string mac(const std::vector<std::uint8_t>& f, std::size_t at) {
    // Six hex pairs and five dashes make 17 characters, plus the terminator.
    char s[18];
    std::snprintf(s, sizeof s, "%02x-%02x-%02x-%02x-%02x-%02x", f[at], f[at + 1], f[at + 2], f[at + 3], f[at + 4],
                  f[at + 5]);
    return s;
}

std::string ip(const std::vector<std::uint8_t>& f, std::size_t at) {
    return std::to_string(f[at]) + "." + std::to_string(f[at + 1]) + "." + std::to_string(f[at + 2]) + "." +
           std::to_string(f[at + 3]);
}

// Network byte order, high byte first: 08 06 gives 0x0806.
unsigned u16(const std::vector<std::uint8_t>& f, std::size_t at) { return f[at] << 8 | f[at + 1]; }

std::string payload(const std::vector<std::uint8_t>& f) {
    unsigned type = u16(f, 12);
    // An ARP packet for IPv4 over Ethernet ends at byte 42, 14 + 28; a shorter one falls through
    // to the plain type line.
    if (type == 0x0806 && f.size() >= 42) {
        if (u16(f, 20) == 1) return "ARP request who-has " + ip(f, 38) + " tell " + ip(f, 28);
        if (u16(f, 20) == 2) return "ARP reply " + ip(f, 28) + " is-at " + mac(f, 22);
        return "ARP op " + std::to_string(u16(f, 20));
    }
    // The type prints in decimal, so an IPv4 frame too short for its header reads "type 2048".
    if (type != 0x0800 || f.size() < 34) return "type " + std::to_string(type);
    // The low nibble counts 32-bit words, so IP options move the start: 0x45 gives 14 + 5 * 4 =
    // 34.
    std::size_t l4 = 14 + static_cast<std::size_t>(f[14] & 0x0F) * 4;
    std::string route = ip(f, 26) + ">" + ip(f, 30);
    switch (f[23]) {
    case 1:
        if (f[l4] == 8) return "ICMP echo request " + route;
        if (f[l4] == 0) return "ICMP echo reply " + route;
        return "ICMP type " + std::to_string(f[l4]) + " " + route;
    case 2:
        if (f[l4] == 0x16) return "IGMP report " + ip(f, l4 + 4);
        if (f[l4] == 0x17) return "IGMP leave " + ip(f, l4 + 4);
        return "IGMP type " + std::to_string(f[l4]);
    case 17:
        // The UDP length field includes its own 8-byte header: 308 prints as 300 bytes.
        return "UDP " + ip(f, 26) + ":" + std::to_string(u16(f, l4)) + ">" + ip(f, 30) + ":" +
               std::to_string(u16(f, l4 + 2)) + " " + std::to_string(u16(f, l4 + 4) - 8) + " bytes";
    default:
        return "IP protocol " + std::to_string(f[23]) + " " + route;
    }
}

}  // namespace

std::string describeFrame(const std::vector<std::uint8_t>& frame) {
    if (frame.size() < 14) return "runt of " + std::to_string(frame.size());
    return payload(frame) + " to " + mac(frame, 0);
}

std::vector<std::uint8_t> withoutIpIdentification(std::vector<std::uint8_t> frame) {
    if (frame.size() >= 34 && u16(frame, 12) == 0x0800) {
        frame[18] = frame[19] = 0;
        // The header checksum covers the identification, so it would still differ if only that
        // were zeroed.
        frame[24] = frame[25] = 0;
    }
    return frame;
}

}  // namespace pcether::test
