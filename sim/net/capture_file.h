// Reading a pcap capture whole, for a station to send its frames again: a
// file that is not a pcap of Ethernet frames, or that holds a record that
// cannot be sent as it was captured, is refused with the record and what is
// wrong, never replayed in part.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/machine/time.h"

namespace pcether::sim {

struct CapturedFrame {
    Nanoseconds at = 0;  // from the first record's time
    std::vector<std::uint8_t> bytes;  // destination through data, no FCS
};

struct Capture {
    std::vector<CapturedFrame> frames;
    // Frames under 60 bytes (a capture of a host's own sends) padded with
    // zeros to 60, as the sending card would have.
    std::size_t padded = 0;
};

class CaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `bytes`: the whole file. Throws CaptureError.
Capture parseCapture(std::string_view bytes);

}  // namespace pcether::sim
