// The traffic of a run: an lwIP station bound above each adapter that has a
// stack in the scenario, the peers on the segments (lwIP stations or
// scripted frame sources), and every item of their traffic scheduled on the
// virtual clock. What each station did goes into the report.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sim/ndis/wrapper.h"
#include "sim/net/peer_station.h"
#include "sim/net/segment.h"
#include "sim/scenario/scenario.h"
#include "tools/pcether/report.h"

namespace pcether::tools {

class TrafficRun {
public:
    // Every stack serves HTTP on this port.
    static constexpr std::uint16_t kHttpPort = 80;

    using SegmentLookup = std::function<sim::Segment*(const std::string& name)>;

    // `running`: the adapters that initialized. Stations are bound and peers
    // plugged in at once; traffic times count from now.
    TrafficRun(const sim::Scenario& scenario, sim::Wrapper& wrapper, const std::vector<sim::MiniportBlock*>& running,
               const SegmentLookup& segment);
    ~TrafficRun();
    TrafficRun(const TrafficRun&) = delete;
    TrafficRun& operator=(const TrafficRun&) = delete;

    // Stops the stacks' HTTP servers, dropping their connections without a
    // word on the wire; call before the halt.
    void stopServers();
    // Stations and peers, as the report shows them; call after the halt.
    std::vector<StationReport> results() const;
    // Configuration the run could not honour (a stack over an adapter that did
    // not start, traffic a stack cannot send).
    const std::vector<std::string>& notes() const { return notes_; }

private:
    struct Stack;
    struct Peer;
    void schedule(const sim::Traffic& t, sim::IpStation* station, sim::PeerStation* source, const std::string& who,
                  std::vector<std::string>& notes);

    const sim::Scenario& scenario_;
    sim::Wrapper& wrapper_;
    sim::Machine& machine_;
    sim::Nanoseconds start_ = 0;
    std::vector<std::unique_ptr<Stack>> stacks_;
    std::vector<std::unique_ptr<Peer>> peers_;
    std::vector<std::string> notes_;
    std::uint16_t ipId_ = 0;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);  // scripted datagrams' identification
};

}  // namespace pcether::tools
