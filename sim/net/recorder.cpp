/*
 * Attaches to a segment and appends each delivered frame to a list, its start worked back from its
 * arrival time, then reports it through a callback.
 */
#include "sim/net/recorder.h"

namespace pcether::sim {

Recorder::Recorder(Segment& segment) : machine_(segment.machine()) { segment.attach(*this); }

FrameBytes Recorder::Entry::withoutFcs() const {
    if (frame.size() < ethernet::kFcsBytes) return {};
    return FrameBytes(frame.begin(), frame.end() - ethernet::kFcsBytes);
}

void Recorder::frameArrived(const FrameBytes& frameWithFcs, bool dribble) {
    Nanoseconds end = machine_.now();
    Nanoseconds wire = ethernet::wireTime(frameWithFcs.size());
    Entry e{end >= wire ? end - wire : 0, end,      frameWithFcs, ethernet::carriedFcs(frameWithFcs),
            ethernet::fcsGood(frameWithFcs), dribble};
    frames_.push_back(std::move(e));
    // The reference points into the vector, so it lasts only until the next frame or clear().
    if (onFrame) onFrame(frames_.back());
}

}  // namespace pcether::sim
