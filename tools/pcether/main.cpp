// pcether: boots the simulated PC, lets the wrapper load the driver and bring
// up the configured adapters, and reports what happened.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/adapter.h"
#include "driver/handlers.h"
#include "sim/card/card.h"
#include "sim/machine/machine.h"
#include "sim/ndis/machine_description.h"
#include "sim/ndis/registry.h"
#include "sim/ndis/wrapper.h"
#include "tools/pcether/report.h"

namespace {

using namespace pcether;

struct RunOptions {
    std::string machinePath;
    std::string registryPath;
    std::optional<std::uint64_t> seed;
    std::string tracePath;
    double runMilliseconds = 0;
};

int run(const RunOptions& options) {
    sim::MachineDescription description;
    sim::Registry registry;
    try {
        description = sim::MachineDescription::load(options.machinePath);
        registry = sim::Registry::load(options.registryPath);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "pcether: %s\n", e.what());
        return 2;
    }
    if (options.seed) description.seed = *options.seed;

    sim::Machine machine(description.seed);
    if (!options.tracePath.empty()) machine.trace().enable(true);
    std::vector<std::unique_ptr<sim::Card>> cards;
    for (const sim::CardDescription& d : description.cards) cards.push_back(std::make_unique<sim::Card>(machine, d));
    sim::Wrapper wrapper(machine);
    wrapper.setMcaSlots(description.mcaSlots);
    sim::Wrapper::Binding binding(wrapper);

    tools::Report report(stdout, machine, wrapper);
    report.machine(description, options.machinePath);

    NDIS_STATUS entry = wrapper.loadDriver(DriverEntry);
    report.driverLoaded(entry);

    bool allUp = wrapper.miniportRegistered();
    std::vector<sim::MiniportBlock*> running;
    for (const sim::AdapterConfig& config : registry.adapters()) {
        sim::MiniportBlock& block = wrapper.addAdapter(config);
        NDIS_STATUS status = wrapper.initializeAdapter(block);
        const sim::Card* card = nullptr;
        for (const auto& c : cards) {
            if (!block.ports.empty() && c->description().ioBase == block.ports.front().first) card = c.get();
        }
        report.adapterInitialized(block, status, MediaMode, card);
        if (status == NDIS_STATUS_SUCCESS) {
            running.push_back(&block);
        } else {
            allUp = false;
        }
    }
    if (registry.adapters().empty()) report.line("registry: no adapter has a Parameters key");

    if (options.runMilliseconds > 0) {
        wrapper.run(static_cast<sim::Nanoseconds>(options.runMilliseconds * 1e6));
        report.ran(options.runMilliseconds);
    }

    for (sim::MiniportBlock* block : running) {
        wrapper.haltAdapter(*block);
        report.adapterHalted(*block);
    }
    report.errorLog();
    bool clean = report.leftovers();

    if (!options.tracePath.empty()) {
        std::ofstream out(options.tracePath);
        sim::TraceDecoder decoder;
        for (const auto& c : cards) decoder.addCard(c->description().ioBase);
        out << decoder.decodeAll(machine.trace().records());
        if (!out) {
            std::fprintf(stderr, "pcether: cannot write the trace to %s\n", options.tracePath.c_str());
            return 2;
        }
        report.line(fmt::format("trace: {} records written to {}", machine.trace().records().size(),
                                options.tracePath));
    }
    return allUp && clean ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"pcether: the card's driver on a simulated PC"};
    app.require_subcommand(1);

    RunOptions options;
    CLI::App* runCommand = app.add_subcommand("run", "Boot the simulated PC, load the driver, bring up its adapters");
    runCommand->add_option("-m,--machine", options.machinePath, "Machine description (TOML)")
        ->required()
        ->check(CLI::ExistingFile);
    runCommand->add_option("-r,--registry", options.registryPath, "Registry of the adapters (REGEDIT4 .reg file)")
        ->required()
        ->check(CLI::ExistingFile);
    runCommand->add_option("-s,--seed", options.seed, "Seed of the machine's random source (overrides the file)");
    runCommand->add_option("-t,--trace", options.tracePath, "Write the decoded port-access trace to this file");
    runCommand->add_option("-d,--duration", options.runMilliseconds,
                           "Let this many milliseconds of virtual time pass before the adapters are halted")
        ->check(CLI::NonNegativeNumber);

    CLI11_PARSE(app, argc, argv);
    return run(options);
}
