// One run of a scenario: the machine and its cards built, the driver loaded,
// every configured adapter initialized, virtual time let pass, the adapters
// halted, and the report filled in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/scenario/scenario.h"
#include "tools/pcether/report.h"

namespace pcether::tools {

struct RunOptions {
    std::optional<std::uint64_t> seed;        // over the scenario's
    std::optional<double> durationMs;         // over the scenario's
    std::string tracePath;                    // decoded port-access trace, streamed
    std::string pcapPath;                     // capture of the wire
    // What the trace shows: a window of virtual time, one card (its I/O
    // base, "0x300" or "card@0x300"), the EEPROM's bit-banging as it was.
    std::optional<double> traceFromMs, traceToMs;
    std::string traceCard;
    bool traceRawEeprom = false;
    std::string traceEventsPath;              // handler spans, Trace Event JSON
    std::string vcdPath;                      // signal timelines, Value Change Dump
    std::vector<std::string> inputFiles;      // never overwritten by the trace or capture
    std::string tap;                          // a TAP interface to bridge the scenario's segment to
    std::string driverImage;                  // pcether.sys run on the emulated i386; empty: the host build
    // Called as virtual time passes: now, the time the run ends, frames seen.
    std::function<void(sim::Nanoseconds, sim::Nanoseconds, std::uint64_t)> progress;
};

// A card's receive-ring overflows, counted from its record of what reached
// it as the run goes. An overflow opens at a frame missed while the receiver
// was taking frames, or at one missed after the driver's recovery restarted
// it (it locked anew before it stored anything); the first frame stored
// after it recovers it. The first kListed are kept one by one.
class OverflowTally {
public:
    static constexpr std::size_t kListed = 16;
    void missed(sim::Nanoseconds at);
    void stored(sim::Nanoseconds at);
    void restarted(sim::Nanoseconds at);  // the controller started again

    const std::vector<OverflowReport>& listed() const { return listed_; }
    std::uint64_t count() const { return count_; }
    std::uint64_t recovered() const { return recovered_; }

private:
    std::vector<OverflowReport> listed_;
    std::uint64_t count_ = 0, recovered_ = 0;
    bool locked_ = false;     // an overflow open, no frame stored since
    bool restarted_ = false;  // ... and the controller started again since
};

// Exit status of a run.
enum RunStatus { kPassed = 0, kFailed = 1, kUsage = 2 };

// Fills `report` and returns kPassed or kFailed; kUsage (with `error`) when
// an output file cannot be opened, before anything runs.
int runScenario(const sim::Scenario& scenario, const RunOptions& options, RunReport& report, std::string* error);

}  // namespace pcether::tools
