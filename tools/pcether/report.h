// The run report: what the machine held, what the driver registered, how each
// adapter came up and went down, and what was left behind. Everything printed
// is read from the machine, the wrapper or the driver's own data.
#pragma once

#include <cstdio>
#include <string>

#include "driver/platform/ndis.h"
#include "sim/card/card.h"
#include "sim/ndis/machine_description.h"
#include "sim/ndis/wrapper.h"

namespace pcether::tools {

std::string statusName(NDIS_STATUS status);

class Report {
public:
    Report(std::FILE* out, sim::Machine& machine, sim::Wrapper& wrapper);

    void machine(const sim::MachineDescription& description, const std::string& path);
    void driverLoaded(NDIS_STATUS entryStatus);
    void adapterInitialized(const sim::MiniportBlock& block, NDIS_STATUS status, LONG mediaMode,
                            const sim::Card* card);
    void ran(double milliseconds);
    void adapterHalted(const sim::MiniportBlock& block);
    void errorLog();
    // Memory still allocated and verifier faults; true when there are none.
    bool leftovers();
    void line(const std::string& text);

private:
    std::string now() const;

    std::FILE* out_;
    sim::Machine& machine_;
    sim::Wrapper& wrapper_;
};

}  // namespace pcether::tools
