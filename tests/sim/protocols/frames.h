// Frames decoded to one line, for tables of what went over the wire.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pcether::test {

std::string describeFrame(const std::vector<std::uint8_t>& frame);

// The frame with the IP identification and header checksum zeroed: what two
// runs in one process may differ in (lwIP numbers datagrams process-wide).
std::vector<std::uint8_t> withoutIpIdentification(std::vector<std::uint8_t> frame);

}  // namespace pcether::test
