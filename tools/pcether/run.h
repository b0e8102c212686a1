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

// Exit status of a run.
enum RunStatus { kPassed = 0, kFailed = 1, kUsage = 2 };

// Fills `report` and returns kPassed or kFailed; kUsage (with `error`) when
// an output file cannot be opened, before anything runs.
int runScenario(const sim::Scenario& scenario, const RunOptions& options, RunReport& report, std::string* error);

}  // namespace pcether::tools
