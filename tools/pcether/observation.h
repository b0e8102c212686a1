// What a run writes for looking at it: the decoded trace (--trace, limited by
// --trace-from/--trace-to/--trace-card), the handler spans for trace viewers
// (--trace-events) and the signal timelines for waveform viewers (--vcd).
// All three read the machine's one trace as it is made, and stream.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/observe/fanout.h"
#include "sim/observe/trace_events.h"
#include "sim/observe/vcd.h"
#include "sim/scenario/scenario.h"
#include "tools/pcether/report.h"

namespace pcether::sim {
class Card;
}

namespace pcether::tools {

struct RunOptions;

class RunObservation {
public:
    // Opens the files asked for; false, with `error`, when one cannot be
    // written or a limit names nothing in the scenario.
    bool open(const RunOptions& options, const sim::Scenario& scenario, std::string* error);
    // From the machine's start: the text trace.
    void attach(sim::Machine& machine, const sim::Scenario& scenario);
    // Once the cards and segments exist: the trace events and the dump.
    void watch(sim::Machine& machine, const sim::Scenario& scenario,
               const std::vector<std::unique_ptr<sim::Card>>& cards);
    // Stops the trace and completes the files; false, with `error`, when one
    // could not be written whole.
    bool finish(sim::Machine& machine, RunReport& report, std::string* error);

private:
    using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
    std::string tracePath_, eventsPath_, vcdPath_;
    File traceFile_{nullptr, &std::fclose};
    File eventsFile_{nullptr, &std::fclose};
    File vcdFile_{nullptr, &std::fclose};
    sim::TraceFileOptions traceOptions_;
    sim::TraceFanout fanout_;
    std::optional<sim::TraceFileWriter> traceWriter_;
    std::optional<sim::TraceEventWriter> eventWriter_;
    std::optional<sim::VcdWriter> vcdWriter_;
};

}  // namespace pcether::tools
