// Handler calls, indications, interrupts and the frames on each segment in the
// Trace Event JSON format that trace viewers open: one process per adapter
// with a track for each level (interrupt, deferred), one per segment. Written
// as the records come; spans still open at finish() are closed there.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/machine/trace.h"

namespace pcether::sim {

class TraceEventWriter : public TraceSink {
public:
    explicit TraceEventWriter(std::FILE* file);
    void record(const TraceRecord& record) override;
    // Closes what is open at `end` and the JSON document. Call once.
    void finish(Nanoseconds end);
    std::uint64_t events() const { return events_; }
    bool ok() const { return ok_; }

private:
    enum Track : int { kInterruptTrack = 1, kDeferredTrack = 2, kMediumTrack = 1 };
    int processOf(const std::string& name);
    void span(char phase, int pid, int tid, Nanoseconds t, std::string name, const std::string& args);
    void instant(int pid, int tid, Nanoseconds t, const std::string& name);
    void metadata(int pid, int tid, const char* what, const std::string& name);
    void emit(const std::string& json);

    std::FILE* file_;
    std::map<std::string, int> pids_;            // adapter, card or segment -> process
    std::map<std::uint16_t, std::string> adapterOfCard_;  // learned from the handler records
    std::set<int> segmentPids_;
    std::map<std::uint16_t, int> pidOfIrq_;  // learned from the line's records
    std::set<std::pair<int, int>> namedTracks_;
    std::map<std::pair<int, int>, std::vector<std::string>> open_;  // spans open on each track
    std::uint64_t events_ = 0;
    bool first_ = true;
    bool ok_ = true;
};

}  // namespace pcether::sim
