// An attachment that keeps every frame that passes it, with its times and
// whether its FCS is good.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "sim/net/segment.h"

namespace pcether::sim {

class Recorder : public Attachment {
public:
    struct Entry {
        Nanoseconds start;  // first bit of the preamble
        Nanoseconds end;    // last bit
        FrameBytes frame;   // destination through FCS
        std::uint32_t fcs;  // as carried
        bool fcsGood;
        bool dribble;
        // Destination through data.
        FrameBytes withoutFcs() const;
    };

    explicit Recorder(Segment& segment);

    const std::vector<Entry>& frames() const { return frames_; }
    void clear() { frames_.clear(); }
    // Called for each frame as it is recorded.
    std::function<void(const Entry&)> onFrame;

    void frameArrived(const FrameBytes& frameWithFcs, bool dribble) override;

private:
    Machine& machine_;
    std::vector<Entry> frames_;
};

}  // namespace pcether::sim
