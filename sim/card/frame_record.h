// The card's own account of every frame that reached it from the cable and
// what became of it, kept beside the chip's tally counters (which miss some
// fates: a filtered frame or a runt is counted nowhere), so that a test can
// account for every frame a station sent.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/machine/time.h"

namespace pcether::sim {

enum class FrameFate : std::uint8_t {
    Stored,    // written into the ring at `page` (with SEP, possibly with an error status)
    Filtered,  // refused by the address filter
    Missed,    // counted in CNTR2: overflow, the receiver locked after one, or monitor mode
    Error,     // counted in CNTR0 or CNTR1 and dropped
    Runt,      // under 64 bytes with its FCS and dropped, counted nowhere
    Unseen,    // the controller was stopped or in loopback
};
const char* toString(FrameFate fate);

struct FrameRecord {
    Nanoseconds time = 0;              // when its last bit arrived
    std::vector<std::uint8_t> bytes;   // as it came off the cable, FCS included
    FrameFate fate = FrameFate::Unseen;
    std::uint8_t rsr = 0;              // the status the chip gave it (0 where it gave none)
    std::uint8_t page = 0;             // first ring page, when stored
    std::uint8_t nextPage = 0;         // CURR after it, when stored
    bool headerAltered = false;        // the fault plan changed the stored header
};

}  // namespace pcether::sim
