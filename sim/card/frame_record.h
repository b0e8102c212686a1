// The card's own account of every frame that reached it from the cable and
// what became of it, kept beside the chip's tally counters (which miss some
// fates: a filtered frame or a runt is counted nowhere), so that a test can
// account for every frame a station sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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

// A frame's bytes as the record keeps them: shared with the wire and the
// other receivers, never copied, read like the vector they are.
class RecordedBytes {
public:
    using Bytes = std::vector<std::uint8_t>;
    using value_type = std::uint8_t;
    using const_iterator = Bytes::const_iterator;
    using iterator = const_iterator;

    RecordedBytes() = default;
    RecordedBytes(std::shared_ptr<const Bytes> bytes) : bytes_(std::move(bytes)) {}  // NOLINT: implicit by design

    const Bytes& get() const { return bytes_ ? *bytes_ : none(); }
    operator const Bytes&() const { return get(); }  // NOLINT: implicit by design
    std::size_t size() const { return get().size(); }
    bool empty() const { return get().empty(); }
    const std::uint8_t* data() const { return get().data(); }
    const_iterator begin() const { return get().begin(); }
    const_iterator end() const { return get().end(); }
    std::uint8_t operator[](std::size_t i) const { return get()[i]; }
    friend bool operator==(const RecordedBytes& a, const Bytes& b) { return a.get() == b; }

private:
    static const Bytes& none() {
        static const Bytes empty;
        return empty;
    }
    std::shared_ptr<const Bytes> bytes_;
};

struct FrameRecord {
    Nanoseconds time = 0;              // when its last bit arrived
    RecordedBytes bytes;               // as it came off the cable, FCS included
    FrameFate fate = FrameFate::Unseen;
    std::uint8_t rsr = 0;              // the status the chip gave it (0 where it gave none)
    std::uint8_t page = 0;             // first ring page, when stored
    std::uint8_t nextPage = 0;         // CURR after it, when stored
    bool headerAltered = false;        // the fault plan changed the stored header
};

}  // namespace pcether::sim
