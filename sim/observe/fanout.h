// One trace, several readers: the text trace, the trace-events file and the
// waveform dump each see every record, in order.
#pragma once

#include <vector>

#include "sim/machine/trace.h"

namespace pcether::sim {

class TraceFanout : public TraceSink {
public:
    void add(TraceSink& sink) { sinks_.push_back(&sink); }
    bool empty() const { return sinks_.empty(); }
    void record(const TraceRecord& record) override {
        for (TraceSink* s : sinks_) s->record(record);
    }

private:
    std::vector<TraceSink*> sinks_;
};

}  // namespace pcether::sim
