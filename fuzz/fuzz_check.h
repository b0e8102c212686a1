// What every fuzz target shares: a check that stops the run with a message
// (libFuzzer keeps the input that caused it), and the invariants of the
// simulated PC that hold after any run, whatever the input was.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "driver/adapter.h"
#include "sim/ndis/wrapper.h"

namespace pcether::fuzz {

[[noreturn]] inline void fail(const char* file, int line, const std::string& what) {
    std::fprintf(stderr, "%s:%d: invariant broken: %s\n", file, line, what.c_str());
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_CHECK(condition, what)                                        \
    do {                                                                   \
        if (!(condition)) ::pcether::fuzz::fail(__FILE__, __LINE__, what); \
    } while (0)

inline std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += "\n  " + l;
    return out;
}

// After every adapter was halted or failed: the wrapper's verifier saw
// nothing wrong, all memory came back, no port range or interrupt is held and
// the driver's list of adapters is empty again.
inline void checkMachineLeftClean(sim::Wrapper& wrapper) {
    FUZZ_CHECK(wrapper.verifierFaults().empty(), "verifier faults:" + joined(wrapper.verifierFaults()));
    FUZZ_CHECK(wrapper.memoryFaults().empty(), "memory faults:" + joined(wrapper.memoryFaults()));
    FUZZ_CHECK(wrapper.allocations().empty(),
               std::to_string(wrapper.allocations().size()) + " allocations left behind");
    FUZZ_CHECK(wrapper.openConfigurations() == 0, "a configuration handle left open");
    for (const auto& block : wrapper.adapters()) {
        FUZZ_CHECK(block->ports.empty(), block->name() + " still holds a port range");
        FUZZ_CHECK(block->interrupt == nullptr, block->name() + " still holds its interrupt");
    }
    FUZZ_CHECK(AdapterList == nullptr, "AdapterList is not empty after every adapter is gone");
}

}  // namespace pcether::fuzz
